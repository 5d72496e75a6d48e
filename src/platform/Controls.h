// Windows of controls and the messages they receive. A control's window is
// created with the control and destroyed with it; a message sent to it is
// handled at once, on the program's one thread.
#pragma once

#include <cstdint>

#include "platform/Classes.h"

// The names of this layer that the Windows API also uses live in namespace
// platform, so that a realisation can include the system's own headers beside
// them; the values are the same.
namespace platform {
using HWND = uint32_t;  // 0 is no window

constexpr uint32_t WM_APP = 0x8000;
constexpr uint32_t WM_MOUSEMOVE = 512, WM_LBUTTONDOWN = 513, WM_LBUTTONUP = 514, WM_LBUTTONDBLCLK = 515,
                   WM_RBUTTONDOWN = 516, WM_RBUTTONUP = 517, WM_RBUTTONDBLCLK = 518;
}  // namespace platform

struct TMessage {
  uint32_t Msg;
  uintptr_t WParam;
  intptr_t LParam;
  intptr_t Result;
};

enum TMouseButton { mbLeft = 0, mbRight = 1, mbMiddle = 2 };

// A control with a window of the platform: hidden, a child of the
// application's window.
class TWinControl : public TComponent {
 public:
  explicit TWinControl(TComponent* AOwner);
  ~TWinControl() override;
  // The window's handle, valid from the control's creation.
  platform::HWND Handle() const { return FHandle; }
  // Handles one message; the default is the system's default handling, or
  // a result of 0 where the system has none.
  virtual void WndProc(TMessage& Message);

 private:
  platform::HWND FHandle;
};

namespace platform {
// Delivers a message to the window's control and returns its result; 0 when
// no such window exists (any longer).
intptr_t SendMessage(HWND Window, uint32_t Msg, uintptr_t WParam, intptr_t LParam);
}  // namespace platform
