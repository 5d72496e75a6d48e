// An icon's own window in an XEmbed system tray. Internal to the Linux
// realisation.
// Brings in Xlib, whose macros clash with Qt's names: include it after every
// Qt header.
#pragma once

#include <QImage>
#include <QPoint>
#include <QString>
#include <QWidget>
#include <cstdint>

#include "platform/Controls.h"
#include "platform/linux/XEmbedTray.h"

namespace sys::desktop {
using namespace platform;

// The icon's window in the tray. Around the picture the panel shows: in a
// tray that asks for an alpha channel the window has one and is transparent
// there; otherwise, inside a socket of its own depth, its background is the
// socket's (ParentRelative), which the X server paints. The picture is put on top pixel for pixel, through a
// mask of its opaque pixels, by the window itself: Qt's painting would cover
// the whole window with its own background.
// Owned by the XEmbed shell, one for each icon it holds; a top-level window,
// without a Qt parent. The window owns its mask.
class TDockWindow final : public QWidget {
 public:
  // Target, CallbackMessage: where the pointer's messages go. Alpha: the
  // tray asks for an alpha channel.
  TDockWindow(HWND Target, uint32_t CallbackMessage, bool Alpha);
  ~TDockWindow() override;

  void SetPicture(const QImage& Image, const QString& Tip);

  // Asks the tray manager to take the window in.
  bool Dock();

  // Waits, without running the loop, until the tray has taken the window in
  // or Ms milliseconds have passed. A tray that owns the selection but never
  // takes the window (a hung panel) shows nothing.
  // It holds the program's one thread: see where TMainForm's constructor
  // (src/app/Main.cpp) adds the icon.
  bool WaitEmbedded(qint64 Ms);

  // The window has a new parent: a tray's socket, or the root again when a
  // tray let go of it (while it starts up, or when it ends).
  void Reparented(bool ToRoot);

 protected:
  // A tray that drops its socket asks the window inside to close: the icon
  // stays, and docks again.
  void closeEvent(QCloseEvent* Event) override;

  // Painted by the window itself (see paintEvent): no engine of Qt's.
  QPaintEngine* paintEngine() const override;

  // The X server has filled the exposed part with the background; the
  // picture's opaque pixels go on top.
  void paintEvent(QPaintEvent*) override;

  void resizeEvent(QResizeEvent*) override;

  void mouseMoveEvent(QMouseEvent*) override;
  void mousePressEvent(QMouseEvent* E) override;
  void mouseReleaseEvent(QMouseEvent* E) override;
  void mouseDoubleClickEvent(QMouseEvent* E) override;

 private:
  void SendButton(QMouseEvent* E, uint32_t Left, uint32_t Right);
  void Send(uint32_t MouseMessage);

  // A window without an alpha channel takes its socket's background while it
  // is in one of its own depth. Anywhere else it has none of its own: a
  // window whose background is its parent's cannot be moved into a parent of
  // another depth, and a tray of another kind may take it in next.
  void FollowParentBackground(bool InTray);

  // Draws the picture anew for the window's size, centred, pixel for pixel
  // of the screen (Qt's sizes are scaled on a screen of high density).
  void Redraw();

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

}  // namespace sys::desktop
