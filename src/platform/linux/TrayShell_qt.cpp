// Two notification areas: an XEmbed system tray on X11, where a small window
// of ours docks into the tray and reports raw pointer events (the only way to
// see a right-button double click there), and Qt's tray icon elsewhere
// (D-Bus tray hosts, Wayland). Here the choice between them, at the first add.
#include <QElapsedTimer>
#include <QSystemTrayIcon>
#include <QThread>

#include "platform/Guarded.h"
#include "platform/linux/QtTrayShell.h"
#include "platform/linux/TrayShell.h"

// Xlib last: its macros clash with Qt's names.
#include "platform/linux/XEmbedShell.h"
#include "platform/linux/XEmbedTray.h"

namespace sys::desktop {

using namespace platform;

void Deliver(HWND Window, uint32_t CallbackMessage, uint32_t MouseMessage) {
  Guarded([&] { SendMessage(Window, CallbackMessage, 0, MouseMessage); });
}

namespace {

// Made once, by DesktopTrayShell, and never freed; neither is the shell it
// chooses.
class TChoosingShell final : public TShell {
 public:
  bool NotifyIcon(uint32_t Message, const NOTIFYICONDATA& Data) override {
    if (FChosen == nullptr) {
      if (Message != NIM_ADD) return false;
      FChosen = Choose();
      if (FChosen == nullptr) return false;
    }
    return FChosen->NotifyIcon(Message, Data);
  }

 private:
  TShell* Choose() {
    // A session's tray may appear a few seconds after the programs that
    // start with it. The wait holds the program's one thread: see where
    // TMainForm's constructor (src/app/Main.cpp) adds the icon.
    QElapsedTimer Waited;
    Waited.start();
    for (;;) {
      // Qt is asked first: an XEmbed tray that Qt sees is still there when
      // we look, and one that appears in between is found by our look. An
      // XEmbed tray always gets our own icon, which sees every click.
      const bool QtTray = QSystemTrayIcon::isSystemTrayAvailable();
      ::Display* D = XDisplay();
      if (D != nullptr && TrayManager(D) != None) return new TXEmbedShell(Waited);
      if (QtTray) return new TQtTrayShell();
      if (Waited.elapsed() >= kTrayWaitMs) return nullptr;
      QThread::msleep(100);
    }
  }
  TShell* FChosen = nullptr;
};

}  // namespace

TShell& DesktopTrayShell() {
  static auto* const Shell = new TChoosingShell();
  return *Shell;
}

}  // namespace sys::desktop
