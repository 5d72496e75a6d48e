// Text for the person who started the program when its standard handle took
// none, as a windowed program started from a command prompt has none: the
// prompt's console, which the program joins for the moment, else a message
// box.
#include "platform/System.h"
#include "platform/win32/Text.h"
#include "platform/win32/Win32.h"

namespace {

// The console shows "\n" as a line feed without a return.
std::wstring ConsoleText(std::string_view Text) {
  std::wstring Lines;
  for (const wchar_t C : sys::Wide(Text)) {
    if (C == L'\n') Lines += L'\r';
    Lines += C;
  }
  return Lines;
}

}  // namespace

bool sys::ShowTextElsewhere(std::string_view Text, const std::string& Caption, bool Error) {
  try {
    if (AttachConsole(ATTACH_PARENT_PROCESS)) {
      bool Shown = false;
      const HANDLE Console = CreateFileW(L"CONOUT$", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                         nullptr, OPEN_EXISTING, 0, nullptr);
      if (Console != INVALID_HANDLE_VALUE) {
        const std::wstring Lines = ConsoleText(Text);
        DWORD Written = 0;
        Shown = WriteConsoleW(Console, Lines.data(), static_cast<DWORD>(Lines.size()), &Written, nullptr) &&
                Written == Lines.size();
        CloseHandle(Console);
      }
      FreeConsole();
      if (Shown) return true;
    }
    return MessageBoxW(nullptr, Wide(Text).c_str(), Wide(Caption).c_str(),
                       platform::MB_OK | (Error ? platform::MB_ICONERROR : MB_ICONINFORMATION)) != 0;
  } catch (...) {
    return false;
  }
}
