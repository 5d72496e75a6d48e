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
#include <QPixmap>
#include <QStyleHints>
#include <QSystemTrayIcon>
#include <QThread>
#include <QWidget>
#include <map>
#include <memory>
#include <vector>

#include "platform/linux/Loop.h"
#include "platform/linux/TrayClicks.h"
#include "platform/linux/TrayShell.h"

// Xlib last: its macros clash with Qt's names.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <xcb/xcb.h>

namespace sys::desktop {

using namespace platform;

namespace {

// How long the first add waits for a tray to appear and take the icon in.
constexpr int kTrayWaitMs = 10000;
// Any add waits at least this long for the tray to take the icon in.
constexpr int kEmbedWaitMs = 3000;

QImage ImageOf(HICON Handle) {
  const TIconImage* Image = IconImageFromHandle(Handle);
  if (Image == nullptr || Image->Width <= 0) return {};
  QImage Result(Image->Width, Image->Height, QImage::Format_ARGB32);
  for (int Y = 0; Y < Image->Height; ++Y) {
    for (int X = 0; X < Image->Width; ++X) Result.setPixel(X, Y, Image->Pixels[static_cast<size_t>(Y * Image->Width + X)]);
  }
  return Result;
}

// The picture at Side x Side pixels, never blended: the square around its
// opaque pixels, enlarged by a whole factor when it fits, otherwise shrunk by
// taking the nearest pixel. A black-and-white drawing stays black and white
// at every size.
QImage CrispPicture(const QImage& Picture, int Side) {
  QImage Result(qMax(Side, 0), qMax(Side, 0), QImage::Format_ARGB32);
  Result.fill(Qt::transparent);
  const int Width = Picture.width();
  const int Height = Picture.height();
  int Left = Width, Top = Height, Right = -1, Bottom = -1;
  for (int Y = 0; Y < Height; ++Y) {
    for (int X = 0; X < Width; ++X) {
      if (qAlpha(Picture.pixel(X, Y)) == 0) continue;
      Left = qMin(Left, X), Right = qMax(Right, X);
      Top = qMin(Top, Y), Bottom = qMax(Bottom, Y);
    }
  }
  if (Right < 0 || Side <= 0) return Result;
  const int Square = qMax(Right - Left + 1, Bottom - Top + 1);
  const int X0 = Left - (Square - (Right - Left + 1)) / 2;
  const int Y0 = Top - (Square - (Bottom - Top + 1)) / 2;
  const auto Source = [&](int X, int Y) -> QRgb {
    X += X0, Y += Y0;
    return X < 0 || Y < 0 || X >= Width || Y >= Height ? 0 : Picture.pixel(X, Y);
  };
  if (Side >= Square) {
    const int Factor = Side / Square;
    const int Offset = (Side - Square * Factor) / 2;
    for (int Y = 0; Y < Square * Factor; ++Y) {
      for (int X = 0; X < Square * Factor; ++X) Result.setPixel(Offset + X, Offset + Y, Source(X / Factor, Y / Factor));
    }
  } else {
    // The source pixel under the centre of each target pixel.
    for (int Y = 0; Y < Side; ++Y) {
      for (int X = 0; X < Side; ++X) {
        Result.setPixel(X, Y, Source((2 * X + 1) * Square / (2 * Side), (2 * Y + 1) * Square / (2 * Side)));
      }
    }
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

// True when the tray manager asks for icons in a visual with an alpha channel
// (_NET_SYSTEM_TRAY_VISUAL): it blends them onto the panel itself.
bool TrayWantsAlpha(::Display* D) {
  const Window Manager = TrayManager(D);
  if (Manager == None) return false;
  Atom Type = None;
  int Format = 0;
  unsigned long Count = 0, After = 0;
  unsigned char* Data = nullptr;
  const Atom Property = XInternAtom(D, "_NET_SYSTEM_TRAY_VISUAL", False);
  if (XGetWindowProperty(D, Manager, Property, 0, 1, False, XA_VISUALID, &Type, &Format, &Count, &After, &Data) !=
      Success) {
    return false;
  }
  VisualID Visual = 0;
  if (Data != nullptr) {
    if (Type == XA_VISUALID && Format == 32 && Count == 1) Visual = *reinterpret_cast<const unsigned long*>(Data);
    XFree(Data);
  }
  if (Visual == 0) return false;
  XVisualInfo Template{};
  Template.visualid = Visual;
  int Found = 0;
  XVisualInfo* Info = XGetVisualInfo(D, VisualIDMask, &Template, &Found);
  const bool Alpha = Info != nullptr && Found > 0 && Info->depth == 32;
  if (Info != nullptr) XFree(Info);
  return Alpha;
}

// The icon's window in the tray. Around the picture the panel shows: in a
// tray that asks for an alpha channel the window has one and is transparent
// there; otherwise, inside a socket of its own depth, its background is the
// socket's (ParentRelative), which the X server paints. The picture is put on top pixel for pixel, through a
// mask of its opaque pixels, by the window itself: Qt's painting would cover
// the whole window with its own background.
class TDockWindow final : public QWidget {
 public:
  TDockWindow(HWND Target, uint32_t CallbackMessage, bool Alpha)
      : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::BypassWindowManagerHint),
        FTarget(Target),
        FCallbackMessage(CallbackMessage),
        FAlpha(Alpha) {
    setObjectName("vellarix-tray");
    setAttribute(Qt::WA_AlwaysShowToolTips, true);
    setAttribute(Qt::WA_QuitOnClose, false);
    setAttribute(Qt::WA_TranslucentBackground, Alpha);
    setAttribute(Qt::WA_PaintOnScreen, true);
    setAttribute(Qt::WA_NoSystemBackground, true);
    const QSize Size(22, 22);
    setGeometry(QRect(QPoint(0, 0), Size));
    setMinimumSize(Size);
    setMouseTracking(true);
    winId();
    ::Display* D = XDisplay();
    if (Alpha) XSetWindowBackground(D, static_cast<Window>(winId()), 0);  // transparent
    XClassHint Class{const_cast<char*>("vellarix-tray"), const_cast<char*>("Vellarix")};
    XSetClassHint(D, static_cast<Window>(winId()), &Class);
    // XEmbed: protocol version 0, mapped.
    const long Info[2] = {0, 1};
    const Atom XEmbedInfo = XInternAtom(D, "_XEMBED_INFO", False);
    XChangeProperty(D, static_cast<Window>(winId()), XEmbedInfo, XEmbedInfo, 32, PropModeReplace,
                    reinterpret_cast<const unsigned char*>(Info), 2);
  }

  ~TDockWindow() override {
    if (FMask != None) XFreePixmap(XDisplay(), FMask);
  }

  void SetPicture(const QImage& Image, const QString& Tip) {
    FImage = Image;
    setToolTip(Tip);
    Redraw();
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

  // Waits, without running the loop, until the tray has taken the window in
  // or Ms milliseconds have passed. A tray that owns the selection but never
  // takes the window (a hung panel) shows nothing.
  bool WaitEmbedded(qint64 Ms) {
    ::Display* D = XDisplay();
    QElapsedTimer Waited;
    Waited.start();
    for (;;) {
      Window Root = None, Parent = None, *Children = nullptr;
      unsigned Count = 0;
      if (XQueryTree(D, static_cast<Window>(winId()), &Root, &Parent, &Children, &Count) != 0) {
        if (Children != nullptr) XFree(Children);
        if (Parent != None && Parent != Root) return true;
      }
      if (Waited.elapsed() >= Ms) return false;
      QThread::msleep(50);
    }
  }

  // The window has a new parent: a tray's socket, or the root again when a
  // tray let go of it (while it starts up, or when it ends).
  void Reparented(bool ToRoot) {
    if (!ToRoot) {
      FRedocks = 0;
      FollowParentBackground(true);
      show();
      update();
      return;
    }
    hide();
    FollowParentBackground(false);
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

  // Painted by the window itself (see paintEvent): no engine of Qt's.
  QPaintEngine* paintEngine() const override { return nullptr; }

  // The X server has filled the exposed part with the background; the
  // picture's opaque pixels go on top.
  void paintEvent(QPaintEvent*) override {
    if (FDrawn.isNull() || FDrawn.width() == 0) return;
    ::Display* D = XDisplay();
    const Window Self = static_cast<Window>(winId());
    XWindowAttributes Attributes{};
    if (XGetWindowAttributes(D, Self, &Attributes) == 0) return;
    const int Side = FDrawn.width();
    // The picture's pixels as the window's visual takes them: 32 bits a
    // pixel, alpha (premultiplied) in the top byte for a window that has it.
    XImage* Image = XCreateImage(D, Attributes.visual, static_cast<unsigned>(Attributes.depth), ZPixmap, 0,
                                 reinterpret_cast<char*>(FDrawn.bits()), static_cast<unsigned>(Side),
                                 static_cast<unsigned>(Side), 32, static_cast<int>(FDrawn.bytesPerLine()));
    if (Image == nullptr) return;
    Image->byte_order = LSBFirst;  // QImage keeps each pixel as a native 32-bit word
    if (QSysInfo::ByteOrder == QSysInfo::BigEndian) Image->byte_order = MSBFirst;
    const GC Context = XCreateGC(D, Self, 0, nullptr);
    XSetClipMask(D, Context, FMask);
    XSetClipOrigin(D, Context, FOrigin.x(), FOrigin.y());
    XPutImage(D, Self, Context, Image, 0, 0, FOrigin.x(), FOrigin.y(), static_cast<unsigned>(Side),
              static_cast<unsigned>(Side));
    XFreeGC(D, Context);
    Image->data = nullptr;  // FDrawn's
    XDestroyImage(Image);
    XFlush(D);
  }

  void resizeEvent(QResizeEvent*) override { Redraw(); }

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

  // A window without an alpha channel takes its socket's background while it
  // is in one of its own depth. Anywhere else it has none of its own: a
  // window whose background is its parent's cannot be moved into a parent of
  // another depth, and a tray of another kind may take it in next.
  void FollowParentBackground(bool InTray) {
    if (FAlpha) return;
    ::Display* D = XDisplay();
    const Window Self = static_cast<Window>(winId());
    bool Follow = false;
    Window Root = None, Parent = None, *Children = nullptr;
    unsigned Count = 0;
    if (InTray && XQueryTree(D, Self, &Root, &Parent, &Children, &Count) != 0) {
      if (Children != nullptr) XFree(Children);
      XWindowAttributes Own{}, Socket{};
      Follow = Parent != None && XGetWindowAttributes(D, Self, &Own) != 0 &&
               XGetWindowAttributes(D, Parent, &Socket) != 0 && Own.depth == Socket.depth;
    }
    XSetWindowBackgroundPixmap(D, Self, Follow ? ParentRelative : None);
  }

  // Draws the picture anew for the window's size, centred, pixel for pixel
  // of the screen (Qt's sizes are scaled on a screen of high density).
  void Redraw() {
    const qreal Ratio = devicePixelRatio();
    const int Width = qRound(width() * Ratio);
    const int Height = qRound(height() * Ratio);
    const int Side = qMin(Width, Height);
    FDrawn = CrispPicture(FImage, Side);
    FOrigin = QPoint((Width - Side) / 2, (Height - Side) / 2);
    ::Display* D = XDisplay();
    const Window Self = static_cast<Window>(winId());
    if (FMask != None) XFreePixmap(D, FMask);
    FMask = None;
    if (Side > 0) {
      // One bit a pixel, the lowest bit first, each row a whole number of bytes.
      const int Stride = (Side + 7) / 8;
      std::vector<char> Bits(static_cast<size_t>(Stride * Side), 0);
      for (int Y = 0; Y < Side; ++Y) {
        for (int X = 0; X < Side; ++X) {
          if (qAlpha(FDrawn.pixel(X, Y)) != 0) Bits[static_cast<size_t>(Y * Stride + X / 8)] |= static_cast<char>(1 << (X % 8));
        }
      }
      FMask = XCreateBitmapFromData(D, Self, Bits.data(), static_cast<unsigned>(Side), static_cast<unsigned>(Side));
    }
    if (isVisible()) XClearWindow(D, Self);  // the background, then the picture
    update();
  }

  static constexpr int kMaxRedocks = 5;
  HWND FTarget;
  uint32_t FCallbackMessage;
  bool FAlpha;     // the window has an alpha channel
  QImage FImage;   // the picture as given
  QImage FDrawn;   // the picture at the window's size
  QPoint FOrigin;  // where FDrawn goes in the window
  Pixmap FMask = None;  // FDrawn's opaque pixels; owned
  int FRedocks = 0;
};

class TXEmbedShell final : public TShell, public QAbstractNativeEventFilter {
 public:
  // Since: the start of the first add, which waits kTrayWaitMs in all.
  explicit TXEmbedShell(const QElapsedTimer& Since) : FSince(Since) {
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

  QElapsedTimer FSince;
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
        Found->second.release()->deleteLater();
        FIcons.erase(Found);
        return true;
      default:
        return false;
    }
  }

 private:
  static void Apply(QSystemTrayIcon& Icon, const NOTIFYICONDATA& Data) {
    // The common tray sizes drawn crisply, so the host need not shrink it.
    const QImage Picture = ImageOf(Data.hIcon);
    QIcon Sizes;
    for (const int Side : {16, 22, 24, 32}) Sizes.addPixmap(QPixmap::fromImage(CrispPicture(Picture, Side)));
    Icon.setIcon(Sizes);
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
