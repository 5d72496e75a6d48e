/*
 * Serves the tray calls with one QSystemTrayIcon per window handle, kept in FIcons. NIM_ADD makes
 * and shows the icon and wires its activated signal through a TClickPairs, which turns Qt's click
 * reasons into callback messages. NIM_MODIFY repaints the picture and tip through Apply, and
 * NIM_DELETE hides the icon and hands it to Qt's deferred delete. The messages reach the window
 * through Deliver, queued on the event loop rather than sent from inside Qt's signal.
 */
#include <QApplication>
#include <QElapsedTimer>
#include <QIcon>
#include <QPixmap>
#include <QStyleHints>
#include <QTimer>
#include <utility>
#include <vector>

#include "platform/linux/QtTrayShell.h"
#include "platform/linux/TrayClicks.h"
#include "platform/linux/TrayPicture.h"
#include "platform/linux/TrayShell.h"

namespace sys::desktop {

bool TQtTrayShell::NotifyIcon(uint32_t Message, const NOTIFYICONDATA& Data) {
  auto Found = FIcons.find(Data.hWnd);
  switch (Message) {
    case NIM_ADD: {
      // A second add for the same window, or no tray that Qt can reach, is refused with false and
      // changes nothing.
      if (Found != FIcons.end() || !QSystemTrayIcon::isSystemTrayAvailable()) return false;
      auto Icon = std::make_unique<QSystemTrayIcon>();
      Apply(*Icon, Data);
      const HWND Target = Data.hWnd;
      const uint32_t Callback = Data.uCallbackMessage;
      // Shared by every copy of the handler; the clock gives each click its time, measured against
      // the desktop's double-click interval.
      auto Pairs = std::make_shared<TClickPairs>(QGuiApplication::styleHints()->mouseDoubleClickInterval());
      auto Clock = std::make_shared<QElapsedTimer>();
      Clock->start();
      QObject::connect(Icon.get(), &QSystemTrayIcon::activated,
                       [Target, Callback, Pairs, Clock](QSystemTrayIcon::ActivationReason Reason) {
                         std::vector<uint32_t> Messages;
                         switch (Reason) {
                           case QSystemTrayIcon::Trigger:
                             Messages = Pairs->Click(mbLeft, Clock->elapsed());
                             break;
                           case QSystemTrayIcon::Context:
                             Messages = Pairs->Click(mbRight, Clock->elapsed());
                             break;
                           case QSystemTrayIcon::DoubleClick:
                             Messages = Pairs->DoubleClick(mbLeft);
                             break;
                           default:
                             return;
                         }
                         // The host's call returns with this handler (a D-Bus
                         // host waits for its answer); what the messages set off,
                         // the exit confirmation, runs from the loop afterwards.
                         for (const uint32_t Message : Messages) {
                           QTimer::singleShot(0, qApp, [Target, Callback, Message] { Deliver(Target, Callback, Message); });
                         }
                       });
      Icon->show();
      FIcons.emplace(Data.hWnd, std::move(Icon));
      return true;
    }
    case NIM_MODIFY:
      if (Found == FIcons.end()) return false;
      Apply(*Found->second, Data);
      return true;
    case NIM_DELETE:
      if (Found == FIcons.end()) return false;
      Found->second->hide();
      // Released before the erase so the map's pointer does not destroy the icon at once;
      // deleteLater frees it from the event loop instead of within this call.
      Found->second.release()->deleteLater();
      FIcons.erase(Found);
      return true;
    default:
      return false;
  }
}

void TQtTrayShell::Apply(QSystemTrayIcon& Icon, const NOTIFYICONDATA& Data) {
  // The common tray sizes drawn crisply, so the host need not shrink it.
  const QImage Picture = ImageOf(Data.hIcon);
  QIcon Sizes;
  for (const int Side : {16, 22, 24, 32}) Sizes.addPixmap(QPixmap::fromImage(CrispPicture(Picture, Side)));
  Icon.setIcon(Sizes);
  Icon.setToolTip(QString::fromLocal8Bit(Data.szTip));
}

}  // namespace sys::desktop
