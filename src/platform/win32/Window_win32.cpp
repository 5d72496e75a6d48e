// The program's window classes and message-only windows on Win32.
#include <set>
#include <string>

#include "platform/win32/Window.h"

// Registers the class only on the first request for Name; a later request with another Proc keeps
// the first procedure. A failed registration is not recorded, so the next request tries again.
const wchar_t* sys::WindowClass(const wchar_t* Name, WNDPROC Proc) {
  static auto* const Registered = new std::set<std::wstring>();
  if (Registered->count(Name) == 0) {
    WNDCLASSW Class{};
    Class.hInstance = GetModuleHandleW(nullptr);
    Class.lpfnWndProc = Proc;
    Class.lpszClassName = Name;
    if (RegisterClassW(&Class) != 0) Registered->insert(Name);
  }
  return Name;
}

::HWND sys::NewMessageWindow(const wchar_t* Class) {
  // The HWND_MESSAGE parent makes the window message-only, never shown, so its size and style stay
  // zero.
  return CreateWindowExW(0, Class, L"", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, GetModuleHandleW(nullptr), nullptr);
}
