// The notification area as an XEmbed system tray: each icon a window of ours
// that the tray takes in. Internal to the Linux realisation.
// Brings in Xlib, whose macros clash with Qt's names: include it after every
// Qt header.
#pragma once

#include <QAbstractNativeEventFilter>
#include <QByteArray>
#include <QElapsedTimer>
#include <cstdint>
#include <map>
#include <memory>

#include "platform/Shell.h"
#include "platform/linux/DockWindow.h"

namespace sys::desktop {
using namespace platform;

// Made once, by the choice of tray (DesktopTrayShell), and never freed: it
// lives as long as the process and stays installed as a filter of the
// application's X events. It owns each icon's window until the icon is
// deleted, when the window goes to Qt's deferred delete.
class TXEmbedShell final : public TShell, public QAbstractNativeEventFilter {
 public:
  // Since: the start of the first add, which waits kTrayWaitMs in all.
  explicit TXEmbedShell(const QElapsedTimer& Since);

  bool NotifyIcon(uint32_t Message, const NOTIFYICONDATA& Data) override;

  bool nativeEventFilter(const QByteArray& Type, void* Message, qintptr*) override;

 private:
  void WatchManager();

  QElapsedTimer FSince;
  Atom FManagerAtom;
  Atom FSelection;
  Window FManager = None;
  std::map<HWND, std::unique_ptr<TDockWindow>> FIcons;
};

}  // namespace sys::desktop
