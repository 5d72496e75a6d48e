// Controls' windows on Win32: each control owns a real hidden child window of
// the application's window, and a message sent to that window reaches the
// control's WndProc.
#include "platform/Controls.h"
#include "platform/Exceptions.h"
#include "platform/System.h"
#include "platform/win32/Window.h"

namespace {

// Window class shared by every control window.
constexpr wchar_t kControlClass[] = L"VellarixControl";

LRESULT CALLBACK ControlProc(::HWND Window, UINT Msg, WPARAM WParam, LPARAM LParam) {
  // NewControlWindow stores the control in the window's user data; before that and after
  // DestroyControlWindow clears it the pointer is null, and messages get default handling.
  auto* Control = reinterpret_cast<TWinControl*>(GetWindowLongPtrW(Window, GWLP_USERDATA));
  if (Control == nullptr) return DefWindowProcW(Window, Msg, WParam, LParam);
  // Result starts at 0; whatever WndProc leaves there is returned to the system.
  TMessage Message{Msg, WParam, LParam, 0};
  sys::Guarded([&] { Control->WndProc(Message); });
  return Message.Result;
}

}  // namespace

// Created zero-sized and without WS_VISIBLE, as a child of the application window.
platform::HWND sys::NewControlWindow(TWinControl* Control) {
  ::HWND Window = CreateWindowExW(0, WindowClass(kControlClass, ControlProc), L"", WS_CHILD | WS_CLIPSIBLINGS, 0, 0, 0,
                                  0, ApplicationWindow(), nullptr, GetModuleHandleW(nullptr), nullptr);
  if (Window == nullptr) throw EOutOfResources("Error creating window");
  SetWindowLongPtrW(Window, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(Control));
  return ToPlatformHandle(Window);
}

void sys::DestroyControlWindow(platform::HWND Handle) {
  ::HWND Window = ToSystemHandle(Handle);
  // Cleared first, so messages sent while the window is destroyed no longer reach the control.
  SetWindowLongPtrW(Window, GWLP_USERDATA, 0);
  DestroyWindow(Window);
}

// The system's default handling.
intptr_t sys::DefaultWindowProc(platform::HWND Window, const TMessage& Message) {
  return DefWindowProcW(ToSystemHandle(Window), Message.Msg, Message.WParam, Message.LParam);
}

intptr_t platform::SendMessage(HWND Window, uint32_t Msg, uintptr_t WParam, intptr_t LParam) {
  // A zero handle sends nothing and yields 0.
  if (Window == 0) return 0;
  return SendMessageW(sys::ToSystemHandle(Window), Msg, WParam, LParam);
}
