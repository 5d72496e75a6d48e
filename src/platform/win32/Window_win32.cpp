// The program's window classes and message-only windows on Win32.
#include <set>
#include <string>

#include "platform/win32/Window.h"

const char* sys::WindowClass(const char* Name, WNDPROC Proc) {
  static auto* const Registered = new std::set<std::string>();
  if (Registered->count(Name) == 0) {
    WNDCLASSA Class{};
    Class.hInstance = GetModuleHandleA(nullptr);
    Class.lpfnWndProc = Proc;
    Class.lpszClassName = Name;
    if (RegisterClassA(&Class) != 0) Registered->insert(Name);
  }
  return Name;
}

::HWND sys::NewMessageWindow(const char* Class) {
  return CreateWindowExA(0, Class, "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleA(nullptr), nullptr);
}
