// Windows of controls and the messages they receive. A control's window is
// created with the control and destroyed with it; a message sent to it is
// handled at once, on the program's one thread.
#pragma once

#include <cstdint>

#include "platform/Classes.h"

using HWND = uint32_t;  // 0 is no window

struct TMessage {
  uint32_t Msg;
  uintptr_t WParam;
  intptr_t LParam;
  intptr_t Result;
};

constexpr uint32_t WM_APP = 0x8000;
constexpr uint32_t WM_MOUSEMOVE = 512, WM_LBUTTONDOWN = 513, WM_LBUTTONUP = 514, WM_LBUTTONDBLCLK = 515,
                   WM_RBUTTONDOWN = 516, WM_RBUTTONUP = 517, WM_RBUTTONDBLCLK = 518;

enum TMouseButton { mbLeft = 0, mbRight = 1, mbMiddle = 2 };

// A control with a window of the platform: hidden, a child of the
// application's window.
class TWinControl : public TComponent {
 public:
  explicit TWinControl(TComponent* AOwner);
  ~TWinControl() override;
  // The window's handle, valid from the control's creation.
  HWND Handle() const { return FHandle; }
  // Handles one message; the default sets its result to 0.
  virtual void WndProc(TMessage& Message);

 private:
  HWND FHandle;
};

// Delivers a message to the window's control and returns its result; 0 when
// no such window exists (any longer).
intptr_t SendMessage(HWND Window, uint32_t Msg, uintptr_t WParam, intptr_t LParam);
