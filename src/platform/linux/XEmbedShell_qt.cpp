#include <QApplication>
#include <QString>
#include <utility>

#include "platform/linux/TrayPicture.h"
#include "platform/linux/TrayShell.h"

// Xlib last: its macros clash with Qt's names.
#include "platform/linux/XEmbedShell.h"
#include "platform/linux/XEmbedTray.h"
#include <xcb/xcb.h>

namespace sys::desktop {

TXEmbedShell::TXEmbedShell(const QElapsedTimer& Since) : FSince(Since) {
  ::Display* D = XDisplay();
  FManagerAtom = XInternAtom(D, "MANAGER", False);
  FSelection = SelectionAtom(D);
  // Watch the root window for a new tray manager, keeping Qt's own mask.
  const Window Root = DefaultRootWindow(D);
  XWindowAttributes Attributes{};
  XGetWindowAttributes(D, Root, &Attributes);
  XSelectInput(D, Root, Attributes.your_event_mask | StructureNotifyMask);
  WatchManager();
  qApp->installNativeEventFilter(this);
}

bool TXEmbedShell::NotifyIcon(uint32_t Message, const NOTIFYICONDATA& Data) {
  const QString Tip = QString::fromLocal8Bit(Data.szTip);
  auto Found = FIcons.find(Data.hWnd);
  switch (Message) {
    case NIM_ADD: {
      if (Found != FIcons.end()) return false;
      auto Dock = std::make_unique<TDockWindow>(Data.hWnd, Data.uCallbackMessage, TrayWantsAlpha(XDisplay()));
      Dock->SetPicture(ImageOf(Data.hIcon), Tip);
      if (!Dock->Dock()) return false;
      if (!Dock->WaitEmbedded(qMax<qint64>(kTrayWaitMs - FSince.elapsed(), kEmbedWaitMs))) return false;
      FIcons.emplace(Data.hWnd, std::move(Dock));
      return true;
    }
    case NIM_MODIFY:
      if (Found == FIcons.end()) return false;
      Found->second->SetPicture(ImageOf(Data.hIcon), Tip);
      return true;
    case NIM_DELETE:
      if (Found == FIcons.end()) return false;
      Found->second->hide();  // out of the tray now: at shutdown no loop runs the deferred delete
      Found->second.release()->deleteLater();
      FIcons.erase(Found);
      return true;
    default:
      return false;
  }
}

bool TXEmbedShell::nativeEventFilter(const QByteArray& Type, void* Message, qintptr*) {
  if (Type != "xcb_generic_event_t") return false;
  auto* Event = static_cast<xcb_generic_event_t*>(Message);
  const uint8_t Kind = Event->response_type & 0x7F;
  if (Kind == XCB_CLIENT_MESSAGE) {
    auto* Client = reinterpret_cast<xcb_client_message_event_t*>(Event);
    if (Client->type == FManagerAtom && Client->data.data32[1] == FSelection) {
      // A tray manager (re)started: dock every icon again.
      WatchManager();
      for (auto& [Window, Dock] : FIcons) Dock->Dock();
    }
  } else if (Kind == XCB_REPARENT_NOTIFY) {
    auto* Moved = reinterpret_cast<xcb_reparent_notify_event_t*>(Event);
    for (auto& [Window, Dock] : FIcons) {
      if (static_cast<xcb_window_t>(Dock->winId()) == Moved->window) {
        Dock->Reparented(Moved->parent == DefaultRootWindow(XDisplay()));
      }
    }
  } else if (Kind == XCB_DESTROY_NOTIFY) {
    auto* Destroyed = reinterpret_cast<xcb_destroy_notify_event_t*>(Event);
    if (FManager != None && Destroyed->window == FManager) {
      // The tray went away and handed our windows back to the root: hide
      // them until a new tray takes them.
      FManager = None;
      for (auto& [Window, Dock] : FIcons) Dock->hide();
    }
  }
  return false;
}

void TXEmbedShell::WatchManager() {
  ::Display* D = XDisplay();
  FManager = TrayManager(D);
  if (FManager != None) XSelectInput(D, FManager, StructureNotifyMask);
  XFlush(D);
}

}  // namespace sys::desktop
