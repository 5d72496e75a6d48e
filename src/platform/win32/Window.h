// The windows of the Win32 realisation: the application's hidden top-level
// window and the conversion between the platform's window handles and the
// system's; the guard every window procedure runs program code in comes with
// it.
// Internal to the Win32 realisation.
#pragma once

#include <cstdint>
#include <string>

#include "platform/Controls.h"
#include "platform/Forms.h"
#include "platform/Guarded.h"
#include "platform/win32/Win32.h"

namespace sys {

// The application's hidden top-level window, titled with the application
// title: the owner of message boxes and the parent of controls' windows.
// Made by InitializeProcess, or at the first call when that has not run.
::HWND ApplicationWindow();

// Waits up to Millis for the shell's "TaskbarCreated" broadcast, handling
// the thread's messages meanwhile; returns at once when it came.
void WaitForShell(unsigned Millis);

// The program's window class Name with Proc as its window procedure,
// registered the first time it is asked for; returns Name.
const wchar_t* WindowClass(const wchar_t* Name, WNDPROC Proc);
// A hidden message-only window of the class; nullptr when the system refused.
::HWND NewMessageWindow(const wchar_t* Class);

// The system keeps window handles within 32 bits, so a handle survives the
// platform's 32-bit form: it is cut on the way there and sign-extended on
// the way back.
inline platform::HWND ToPlatformHandle(::HWND Window) {
  return static_cast<platform::HWND>(reinterpret_cast<uintptr_t>(Window));
}
inline ::HWND ToSystemHandle(platform::HWND Window) {
  return reinterpret_cast<::HWND>(static_cast<intptr_t>(static_cast<int32_t>(Window)));
}

}  // namespace sys
