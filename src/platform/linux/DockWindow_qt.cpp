/*
 * Gives one tray icon an X window of its own, asks the tray manager to take it in, and draws the
 * picture on it with Xlib. SetPicture and resizeEvent run Redraw, which builds FDrawn, FOrigin and
 * FMask; paintEvent puts FDrawn at FOrigin, clipped by FMask. Dock only sends the request; the
 * shell reports the new parent through Reparented, which shows the window or hides it and docks
 * again. Pointer events go to FTarget as FCallbackMessage, with the mouse message as the value.
 */
#include <QCloseEvent>
#include <QElapsedTimer>
#include <QMouseEvent>
#include <QThread>
#include <QTimer>
#include <vector>

#include "platform/linux/TrayPicture.h"
#include "platform/linux/TrayShell.h"

// Xlib last: its macros clash with Qt's names.
#include "platform/linux/DockWindow.h"
#include "platform/linux/XEmbedTray.h"
#include <X11/Xutil.h>

namespace sys::desktop {

TDockWindow::TDockWindow(HWND Target, uint32_t CallbackMessage, bool Alpha)
    : QWidget(nullptr, Qt::Window | Qt::FramelessWindowHint | Qt::BypassWindowManagerHint),
      FTarget(Target),
      FCallbackMessage(CallbackMessage),
      FAlpha(Alpha) {
  setObjectName("vellarix-tray");
  setAttribute(Qt::WA_AlwaysShowToolTips, true);
  // Closing this window must never count towards ending the application.
  setAttribute(Qt::WA_QuitOnClose, false);
  setAttribute(Qt::WA_TranslucentBackground, Alpha);
  setAttribute(Qt::WA_PaintOnScreen, true);
  setAttribute(Qt::WA_NoSystemBackground, true);
  const QSize Size(22, 22);
  setGeometry(QRect(QPoint(0, 0), Size));
  setMinimumSize(Size);
  setMouseTracking(true);
  // Forces the native window now, so the Xlib calls below have a window to work on.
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

TDockWindow::~TDockWindow() {
  if (FMask != None) XFreePixmap(XDisplay(), FMask);
}

void TDockWindow::SetPicture(const QImage& Image, const QString& Tip) {
  FImage = Image;
  setToolTip(Tip);
  Redraw();
}

bool TDockWindow::Dock() {
  ::Display* D = XDisplay();
  const Window Manager = TrayManager(D);
  if (Manager == None) return false;
  XEvent Event{};
  Event.xclient.type = ClientMessage;
  Event.xclient.window = Manager;
  Event.xclient.message_type = XInternAtom(D, "_NET_SYSTEM_TRAY_OPCODE", False);
  Event.xclient.format = 32;
  // The tray is given no real timestamp.
  Event.xclient.data.l[0] = CurrentTime;
  Event.xclient.data.l[1] = 0;  // SYSTEM_TRAY_REQUEST_DOCK
  Event.xclient.data.l[2] = static_cast<long>(winId());
  XSendEvent(D, Manager, False, NoEventMask, &Event);
  XFlush(D);
  // Shown only once the tray has taken the window in (Reparented): mapped
  // any earlier, on the root, the tray would size it 1 pixel wide.
  return true;
}

bool TDockWindow::WaitEmbedded(qint64 Ms) {
  ::Display* D = XDisplay();
  QElapsedTimer Waited;
  Waited.start();
  for (;;) {
    Window Root = None, Parent = None, *Children = nullptr;
    unsigned Count = 0;
    // A failed query counts as not yet docked and is tried again until the time is up. With Ms
    // 1000 that is about twenty queries, 50 ms apart.
    if (XQueryTree(D, static_cast<Window>(winId()), &Root, &Parent, &Children, &Count) != 0) {
      if (Children != nullptr) XFree(Children);
      // A parent other than the root can only be the tray's socket.
      if (Parent != None && Parent != Root) return true;
    }
    if (Waited.elapsed() >= Ms) return false;
    QThread::msleep(50);
  }
}

void TDockWindow::Reparented(bool ToRoot) {
  if (!ToRoot) {
    // Counted afresh on each embedding, so a later loss gets its own five attempts.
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
    // With this as the context, the request is dropped if the window is destroyed before the 200
    // ms pass.
    QTimer::singleShot(200, this, [this] { Dock(); });
  }
}

// Ignoring the close keeps the window, so Reparented can dock it again.
void TDockWindow::closeEvent(QCloseEvent* Event) { Event->ignore(); }

QPaintEngine* TDockWindow::paintEngine() const { return nullptr; }

void TDockWindow::paintEvent(QPaintEvent*) {
  if (FDrawn.isNull() || FDrawn.width() == 0) return;
  ::Display* D = XDisplay();
  const Window Self = static_cast<Window>(winId());
  XWindowAttributes Attributes{};
  // A window the server no longer knows is not drawn.
  if (XGetWindowAttributes(D, Self, &Attributes) == 0) return;
  const int Side = FDrawn.width();
  // The picture's pixels as the window's visual takes them: 32 bits a
  // pixel, alpha (premultiplied) in the top byte for a window that has it.
  XImage* Image = XCreateImage(D, Attributes.visual, static_cast<unsigned>(Attributes.depth), ZPixmap, 0,
                               reinterpret_cast<char*>(FDrawn.bits()), static_cast<unsigned>(Side),
                               static_cast<unsigned>(Side), 32, static_cast<int>(FDrawn.bytesPerLine()));
  if (Image == nullptr) return;
  Image->byte_order = LSBFirst;  // QImage keeps each pixel as a native 32-bit word
  // On a big-endian host the native 32-bit word starts with its most significant byte.
  if (QSysInfo::ByteOrder == QSysInfo::BigEndian) Image->byte_order = MSBFirst;
  const GC Context = XCreateGC(D, Self, 0, nullptr);
  XSetClipMask(D, Context, FMask);
  // The mask covers only FDrawn, so its origin must match where FDrawn is put.
  XSetClipOrigin(D, Context, FOrigin.x(), FOrigin.y());
  XPutImage(D, Self, Context, Image, 0, 0, FOrigin.x(), FOrigin.y(), static_cast<unsigned>(Side),
            static_cast<unsigned>(Side));
  XFreeGC(D, Context);
  // Without this, XDestroyImage would free the QImage's buffer.
  Image->data = nullptr;  // FDrawn's
  XDestroyImage(Image);
  XFlush(D);
}

void TDockWindow::resizeEvent(QResizeEvent*) { Redraw(); }

void TDockWindow::mouseMoveEvent(QMouseEvent*) { Send(WM_MOUSEMOVE); }

void TDockWindow::mousePressEvent(QMouseEvent* E) { SendButton(E, WM_LBUTTONDOWN, WM_RBUTTONDOWN); }

void TDockWindow::mouseReleaseEvent(QMouseEvent* E) { SendButton(E, WM_LBUTTONUP, WM_RBUTTONUP); }

void TDockWindow::mouseDoubleClickEvent(QMouseEvent* E) { SendButton(E, WM_LBUTTONDBLCLK, WM_RBUTTONDBLCLK); }

void TDockWindow::SendButton(QMouseEvent* E, uint32_t Left, uint32_t Right) {
  // Buttons other than left and right send nothing.
  if (E->button() == Qt::LeftButton) Send(Left);
  else if (E->button() == Qt::RightButton) Send(Right);
}

void TDockWindow::Send(uint32_t MouseMessage) { Deliver(FTarget, FCallbackMessage, MouseMessage); }

void TDockWindow::FollowParentBackground(bool InTray) {
  // A window with an alpha channel keeps the transparent background its constructor gave it.
  if (FAlpha) return;
  ::Display* D = XDisplay();
  const Window Self = static_cast<Window>(winId());
  bool Follow = false;
  Window Root = None, Parent = None, *Children = nullptr;
  unsigned Count = 0;
  if (InTray && XQueryTree(D, Self, &Root, &Parent, &Children, &Count) != 0) {
    if (Children != nullptr) XFree(Children);
    XWindowAttributes Own{}, Socket{};
    // Any failed query leaves Follow false, so the window gets no background.
    Follow = Parent != None && XGetWindowAttributes(D, Self, &Own) != 0 &&
             XGetWindowAttributes(D, Parent, &Socket) != 0 && Own.depth == Socket.depth;
  }
  XSetWindowBackgroundPixmap(D, Self, Follow ? ParentRelative : None);
}

void TDockWindow::Redraw() {
  const qreal Ratio = devicePixelRatio();
  // At a ratio of 1.5 a window 22 wide is 33 pixels of the screen.
  const int Width = qRound(width() * Ratio);
  const int Height = qRound(height() * Ratio);
  const int Side = qMin(Width, Height);
  FDrawn = CrispPicture(FImage, Side);
  // A window of 33 by 30 pixels gives Side 30 and FOrigin (1, 0).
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
        // Any pixel that is not fully transparent is drawn whole; its alpha is not blended.
        if (qAlpha(FDrawn.pixel(X, Y)) != 0) Bits[static_cast<size_t>(Y * Stride + X / 8)] |= static_cast<char>(1 << (X % 8));
      }
    }
    FMask = XCreateBitmapFromData(D, Self, Bits.data(), static_cast<unsigned>(Side), static_cast<unsigned>(Side));
  }
  // Clears the old picture, which the mask would otherwise leave wherever the new one is
  // transparent.
  if (isVisible()) XClearWindow(D, Self);  // the background, then the picture
  update();
}

}  // namespace sys::desktop
