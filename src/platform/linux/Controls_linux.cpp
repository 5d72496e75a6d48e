// Controls' windows without a window system of their own: a table from
// handle to control, and a message sent to a handle is handed to its control.
#include <unordered_map>

#include "platform/Controls.h"
#include "platform/System.h"

using platform::HWND;

namespace {
std::unordered_map<HWND, TWinControl*>& Windows() {
  static auto* const Map = new std::unordered_map<HWND, TWinControl*>();
  return *Map;
}
HWND LastHandle = 0;
}  // namespace

HWND sys::NewControlWindow(TWinControl* Control) {
  Windows()[++LastHandle] = Control;
  return LastHandle;
}

void sys::DestroyControlWindow(HWND Window) { Windows().erase(Window); }

// There is no default handling.
intptr_t sys::DefaultWindowProc(HWND, const TMessage&) { return 0; }

intptr_t platform::SendMessage(HWND Window, uint32_t Msg, uintptr_t WParam, intptr_t LParam) {
  const auto Found = Windows().find(Window);
  if (Found == Windows().end()) return 0;
  TMessage Message{Msg, WParam, LParam, 0};
  Found->second->WndProc(Message);
  return Message.Result;
}
