// The windows of the Win32 realisation: the application's hidden top-level
// window, the guard every window procedure runs program code in, and the
// conversion between the platform's window handles and the system's.
// Internal to the Win32 realisation.
#pragma once

#include <cstdint>
#include <exception>
#include <string>

#include "platform/Controls.h"
#include "platform/Forms.h"
#include "platform/win32/Win32.h"

namespace sys {

// The application's hidden top-level window, titled with the application
// title: the owner of message boxes and the parent of controls' windows.
// Made by InitializeProcess, or at the first call when that has not run.
::HWND ApplicationWindow();

// Runs F and passes any exception that escapes it to the application's
// error display, so that no exception crosses a frame of the system.
template <class F>
void Guarded(F&& Fn) noexcept {
  try {
    Fn();
  } catch (...) {
    try {
      Application->HandleException(std::current_exception());
    } catch (...) {
    }
  }
}

// The system keeps window handles within 32 bits, so a handle survives the
// platform's 32-bit form: it is cut on the way there and sign-extended on
// the way back.
inline platform::HWND ToPlatformHandle(::HWND Window) {
  return static_cast<platform::HWND>(reinterpret_cast<uintptr_t>(Window));
}
inline ::HWND ToSystemHandle(platform::HWND Window) {
  return reinterpret_cast<::HWND>(static_cast<intptr_t>(static_cast<int32_t>(Window)));
}

// The system's text for an error code, as FormatMessage gives it; empty
// when it has none.
std::string SystemErrorText(DWORD Code);

}  // namespace sys
