// The notification area of the desktop shell: one call that adds, modifies
// or deletes an icon described by a notification record. While the shell
// holds an icon it sends the record's callback message to the record's
// window, with LParam the mouse message describing what the user did.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

#include "platform/Controls.h"
#include "platform/Graphics.h"
#include "platform/Timer.h"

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

// A shell may come up after the program (at the start of a logon) and may
// restart while the program runs, losing every icon it held. The program's
// requests go through Request, which keeps what the shell holds: an add the
// shell refuses before any add of this shell succeeded is tried again for
// StartRetryMillis (the shell's start, not a refusal of a running shell),
// and when the realisation tells of a restart, every icon the shell held is
// added again as it was last given.
//
// A shell that is still coming up may also take an icon and then show it
// blank, or never pass its clicks on, with nothing to tell the program so.
// An icon added while the shell is younger than kSettleMillis is therefore
// added afresh (deleted, then added as last given) once the shell has been
// up that long; the realisation tells the shell's age.
class TShell {
 public:
  virtual ~TShell() = default;
  // Carries the request out; false when the shell refused it.
  virtual bool NotifyIcon(uint32_t Message, const platform::NOTIFYICONDATA& Data) = 0;
  // How long a refused first add is tried again; 0: its refusal stands at
  // once (a shell that waits for its tray itself).
  virtual unsigned StartRetryMillis() const { return 0; }
  // Waits up to Millis, handling the program's events meanwhile; returns
  // sooner when the shell tells it has (re)started. For StartRetryMillis.
  virtual void AwaitShell(unsigned Millis) { (void)Millis; }
  // How long ago the shell's notification area came up; nothing where the
  // realisation cannot tell (then no icon is added afresh).
  virtual std::optional<uint32_t> ShellAgeMillis() { return std::nullopt; }
  // How long a shell takes to settle after it has come up.
  static constexpr uint32_t kSettleMillis = 10000;

  // The request with the rules above; false when the shell refused it.
  bool Request(uint32_t Message, const platform::NOTIFYICONDATA& Data);
  // The shell has (re)built its notification area: the icons it held are
  // added again. A refused one is kept for the next restart.
  void Restarted();

  // The shell in use: the platform's unless a test installed another.
  static TShell& Current();
  static void SetCurrent(TShell* Shell);

 private:
  void Keep(uint32_t Message, const platform::NOTIFYICONDATA& Data);
  bool RetryAdd(const platform::NOTIFYICONDATA& Data);
  // After an add: a fresh add of every held icon once a young shell has
  // settled.
  void Added();
  void AddAfresh();
  std::vector<platform::NOTIFYICONDATA> FHeld;  // as last given, one per window and identifier
  bool FAddedOnce = false;
  std::unique_ptr<TTimer> FSettle;  // set while a fresh add is due
};
