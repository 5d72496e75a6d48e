// The notification area as Qt's tray icon, for the trays Qt reaches and ours
// does not (tray hosts on D-Bus, Wayland). Internal to the Linux realisation.
#pragma once

#include <QSystemTrayIcon>
#include <cstdint>
#include <map>
#include <memory>

#include "platform/Shell.h"

namespace sys::desktop {
using namespace platform;

// Made once, by the choice of tray (DesktopTrayShell), and never freed: it
// lives as long as the process. It owns each icon's tray icon until the icon
// is deleted, when the tray icon goes to Qt's deferred delete.
class TQtTrayShell final : public TShell {
 public:
  bool NotifyIcon(uint32_t Message, const NOTIFYICONDATA& Data) override;

 private:
  static void Apply(QSystemTrayIcon& Icon, const NOTIFYICONDATA& Data);
  std::map<HWND, std::unique_ptr<QSystemTrayIcon>> FIcons;
};

}  // namespace sys::desktop
