// The notification area of the desktop shell: one call that adds, modifies
// or deletes an icon described by a notification record. While the shell
// holds an icon it sends the record's callback message to the record's
// window, with LParam the mouse message describing what the user did.
#pragma once

#include <cstdint>

#include "platform/Controls.h"
#include "platform/Graphics.h"

namespace platform {

constexpr uint32_t NIM_ADD = 0, NIM_MODIFY = 1, NIM_DELETE = 2;
constexpr uint32_t NIF_MESSAGE = 1, NIF_ICON = 2, NIF_TIP = 4;

struct NOTIFYICONDATA {
  uint32_t cbSize;
  HWND hWnd;
  uint32_t uID;
  uint32_t uFlags;
  uint32_t uCallbackMessage;
  HICON hIcon;
  char szTip[64];  // zero-terminated
};

// The size of the record's first version, whose tip field is 64 bytes, as
// the platform's shell counts it. Realised by the platform.
extern const uint32_t kNotifyIconDataV1Size;

// Nonzero when the shell carried the request out.
int Shell_NotifyIconA(uint32_t Message, const NOTIFYICONDATA* Data);

// The side in pixels of the pictures the notification area shows, as the
// shell asks for them at the display's scale (Windows' small-icon size), or
// 32 where the shell scales any picture itself.
int SmallIconSize();

}  // namespace platform

class TShell {
 public:
  virtual ~TShell() = default;
  // Carries the request out; false when the shell refused it.
  virtual bool NotifyIcon(uint32_t Message, const platform::NOTIFYICONDATA& Data) = 0;

  // The shell in use: the platform's unless a test installed another.
  static TShell& Current();
  static void SetCurrent(TShell* Shell);
};
