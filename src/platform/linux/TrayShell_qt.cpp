// Two notification areas: an XEmbed system tray on X11, where a small window
// of ours docks into the tray and reports raw pointer events (the only way to
// see a right-button double click there), and Qt's tray icon elsewhere
// (D-Bus tray hosts, Wayland).
#include <QAbstractNativeEventFilter>
#include <QCloseEvent>
#include <QTimer>
#include <QApplication>
#include <QElapsedTimer>
#include <QIcon>
#include <QImage>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <QStyleHints>
#include <QSystemTrayIcon>
#include <QThread>
#include <QWidget>
#include <map>
#include <memory>

#include "platform/linux/Loop.h"
#include "platform/linux/TrayShell.h"

// Xlib last: its macros clash with Qt's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <xcb/xcb.h>

namespace sys::desktop {

using namespace platform;

namespace {

constexpr int kTrayWaitMs = 10000;

QImage ImageOf(HICON Handle) {
  const TIconImage* Image = IconImageFromHandle(Handle);
  if (Image == nullptr || Image->Width <= 0) return {};
  QImage Result(Image->Width, Image->Height, QImage::Format_ARGB32);
  for (int Y = 0; Y < Image->Height; ++Y) {
    for (int X = 0; X < Image->Width; ++X) Result.setPixel(X, Y, Image->Pixels[static_cast<size_t>(Y * Image->Width + X)]);
  }
  return Result;
}

// Sends a mouse message to the record's window, from Qt's loop.
void Deliver(HWND Window, uint32_t CallbackMessage, uint32_t MouseMessage) {
  Guarded([&] { SendMessage(Window, CallbackMessage, 0, MouseMessage); });
}

// ---- XEmbed -------------------------------------------------------------

::Display* XDisplay() {
  auto* X11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  return X11 != nullptr ? X11->display() : nullptr;
}

Atom SelectionAtom(::Display* D) {
  const std::string Name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(D));
  return XInternAtom(D, Name.c_str(), False);
}

Window TrayManager(::Display* D) { return XGetSelectionOwner(D, SelectionAtom(D)); }

class TDockWindow final : public QWidget {
 public:
  TDockWindow(HWND Target, uint32_t CallbackMessage)
      : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::BypassWindowManagerHint),
        FTarget(Target),
        FCallbackMessage(CallbackMessage) {
    setObjectName("vellarix-tray");
    setAttribute(Qt::WA_AlwaysShowToolTips, true);
    setAttribute(Qt::WA_QuitOnClose, false);
    const QSize Size(22, 22);
    setGeometry(QRect(QPoint(0, 0), Size));
    setMinimumSize(Size);
    setMouseTracking(true);
    setAutoFillBackground(true);
    winId();
    ::Display* D = XDisplay();
    XClassHint Class{const_cast<char*>("vellarix-tray"), const_cast<char*>("Vellarix")};
    XSetClassHint(D, static_cast<Window>(winId()), &Class);
    // XEmbed: protocol version 0, mapped.
    const long Info[2] = {0, 1};
    const Atom XEmbedInfo = XInternAtom(D, "_XEMBED_INFO", False);
    XChangeProperty(D, static_cast<Window>(winId()), XEmbedInfo, XEmbedInfo, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(Info), 2);
  }

  void SetPicture(const QImage& Image, const QString& Tip) {
    FImage = Image;
    setToolTip(Tip);
    update();
  }

  // Asks the tray manager to take the window in.
  bool Dock() {
    ::Display* D = XDisplay();
    const Window Manager = TrayManager(D);
    if (Manager == None) return false;
    XEvent Event{};
    Event.xclient.type = ClientMessage;
    Event.xclient.window = Manager;
    Event.xclient.message_type = XInternAtom(D, "_NET_SYSTEM_TRAY_OPCODE", False);
    Event.xclient.format = 32;
    Event.xclient.data.l[0] = CurrentTime;
    Event.xclient.data.l[1] = 0;  // SYSTEM_TRAY_REQUEST_DOCK
    Event.xclient.data.l[2] = static_cast<long>(winId());
    XSendEvent(D, Manager, False, NoEventMask, &Event);
    XFlush(D);
    // Shown only once the tray has taken the window in (Reparented): mapped
    // any earlier, on the root, the tray would size it 1 pixel wide.
    return true;
  }

  // The window has a new parent: a tray's socket, or the root again when a
  // tray let go of it (while it starts up, or when it ends).
  void Reparented(bool ToRoot) {
    if (!ToRoot) {
      FRedocks = 0;
      show();
      update();
      return;
    }
    hide();
    // A tray that is still there wants the window again; try a few times.
    if (TrayManager(XDisplay()) != None && FRedocks < kMaxRedocks) {
      ++FRedocks;
      QTimer::singleShot(200, this, [this] { Dock(); });
    }
  }

 protected:
  // A tray that drops its socket asks the window inside to close: the icon
  // stays, and docks again.
  void closeEvent(QCloseEvent* Event) override { Event->ignore(); }

  void paintEvent(QPaintEvent*) override {
    if (FImage.isNull()) return;
    QPainter Painter(this);
    Painter.setRenderHint(QPainter::SmoothPixmapTransform);
    const int Side = qMin(width(), height());
    const QRect Target((width() - Side) / 2, (height() - Side) / 2, Side, Side);
    Painter.drawImage(Target, FImage);
  }

  void mouseMoveEvent(QMouseEvent*) override { Send(WM_MOUSEMOVE); }
  void mousePressEvent(QMouseEvent* E) override { SendButton(E, WM_LBUTTONDOWN, WM_RBUTTONDOWN); }
  void mouseReleaseEvent(QMouseEvent* E) override { SendButton(E, WM_LBUTTONUP, WM_RBUTTONUP); }
  void mouseDoubleClickEvent(QMouseEvent* E) override { SendButton(E, WM_LBUTTONDBLCLK, WM_RBUTTONDBLCLK); }

 private:
  void SendButton(QMouseEvent* E, uint32_t Left, uint32_t Right) {
    if (E->button() == Qt::LeftButton) Send(Left);
    else if (E->button() == Qt::RightButton) Send(Right);
  }
  void Send(uint32_t MouseMessage) { Deliver(FTarget, FCallbackMessage, MouseMessage); }

  static constexpr int kMaxRedocks = 5;
  HWND FTarget;
  uint32_t FCallbackMessage;
  QImage FImage;
  int FRedocks = 0;
};

class TXEmbedShell final : public TShell, public QAbstractNativeEventFilter {
 public:
  TXEmbedShell() {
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

  bool NotifyIcon(uint32_t Message, const NOTIFYICONDATA& Data) override {
    const QString Tip = QString::fromLocal8Bit(Data.szTip);
    auto Found = FIcons.find(Data.hWnd);
    switch (Message) {
      case NIM_ADD: {
        if (Found != FIcons.end()) return false;
        auto Dock = std::make_unique<TDockWindow>(Data.hWnd, Data.uCallbackMessage);
        Dock->SetPicture(ImageOf(Data.hIcon), Tip);
        if (!Dock->Dock()) return false;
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

  bool nativeEventFilter(const QByteArray& Type, void* Message, qintptr*) override {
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

 private:
  void WatchManager() {
    ::Display* D = XDisplay();
    FManager = TrayManager(D);
    if (FManager != None) XSelectInput(D, FManager, StructureNotifyMask);
    XFlush(D);
  }

  Atom FManagerAtom;
  Atom FSelection;
  Window FManager = None;
  std::map<HWND, std::unique_ptr<TDockWindow>> FIcons;
};

// ---- Qt's tray icon -----------------------------------------------------

class TQtTrayShell final : public TShell {
 public:
  bool NotifyIcon(uint32_t Message, const NOTIFYICONDATA& Data) override {
    auto Found = FIcons.find(Data.hWnd);
    switch (Message) {
      case NIM_ADD: {
        if (Found != FIcons.end() || !QSystemTrayIcon::isSystemTrayAvailable()) return false;
        auto Icon = std::make_unique<QSystemTrayIcon>();
        Apply(*Icon, Data);
        const HWND Target = Data.hWnd;
        const uint32_t Callback = Data.uCallbackMessage;
        auto LastTrigger = std::make_shared<QElapsedTimer>();
        QObject::connect(Icon.get(), &QSystemTrayIcon::activated,
                         [Target, Callback, LastTrigger](QSystemTrayIcon::ActivationReason Reason) {
                           switch (Reason) {
                             case QSystemTrayIcon::Trigger:
                               // D-Bus hosts send no double click: two triggers in
                               // quick succession are one.
                               if (LastTrigger->isValid() &&
                                   LastTrigger->elapsed() <= QGuiApplication::styleHints()->mouseDoubleClickInterval()) {
                                 LastTrigger->invalidate();
                                 Deliver(Target, Callback, WM_LBUTTONDBLCLK);
                                 Deliver(Target, Callback, WM_LBUTTONUP);
                               } else {
                                 LastTrigger->start();
                                 Deliver(Target, Callback, WM_LBUTTONDOWN);
                                 Deliver(Target, Callback, WM_LBUTTONUP);
                               }
                               break;
                             case QSystemTrayIcon::DoubleClick:
                               LastTrigger->invalidate();
                               Deliver(Target, Callback, WM_LBUTTONDBLCLK);
                               break;
                             case QSystemTrayIcon::Context:
                               Deliver(Target, Callback, WM_RBUTTONDOWN);
                               Deliver(Target, Callback, WM_RBUTTONUP);
                               break;
                             default:
                               break;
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
        Found->second.release()->deleteLater();
        FIcons.erase(Found);
        return true;
      default:
        return false;
    }
  }

 private:
  static void Apply(QSystemTrayIcon& Icon, const NOTIFYICONDATA& Data) {
    Icon.setIcon(QIcon(QPixmap::fromImage(ImageOf(Data.hIcon))));
    Icon.setToolTip(QString::fromLocal8Bit(Data.szTip));
  }
  std::map<HWND, std::unique_ptr<QSystemTrayIcon>> FIcons;
};

// ---- The choice ---------------------------------------------------------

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
    // start with it.
    QElapsedTimer Waited;
    Waited.start();
    for (;;) {
      ::Display* D = XDisplay();
      if (D != nullptr && TrayManager(D) != None) return new TXEmbedShell();
      if (QSystemTrayIcon::isSystemTrayAvailable()) return new TQtTrayShell();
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
