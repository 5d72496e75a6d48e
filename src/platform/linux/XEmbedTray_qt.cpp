/*
 * Finds the X11 system tray manager for the default screen and asks whether it wants icons with an
 * alpha channel. XDisplay gets Qt's X display, SelectionAtom builds the per-screen selection name,
 * TrayManager reads who owns that selection, and TrayWantsAlpha reads the manager's visual
 * property and checks its depth.
 */
#include <QApplication>
#include <string>

// Xlib last: its macros clash with Qt's names.
#include "platform/linux/XEmbedTray.h"
#include <X11/Xatom.h>
#include <X11/Xutil.h>

namespace sys::desktop {

::Display* XDisplay() {
  // Null when the application is not running on X11, so callers then get no display.
  auto* X11 = qApp->nativeInterface<QNativeInterface::QX11Application>();
  return X11 != nullptr ? X11->display() : nullptr;
}

Atom SelectionAtom(::Display* D) {
  // The selection name is per screen: on screen 0 it is _NET_SYSTEM_TRAY_S0.
  const std::string Name = "_NET_SYSTEM_TRAY_S" + std::to_string(DefaultScreen(D));
  return XInternAtom(D, Name.c_str(), False);
}

Window TrayManager(::Display* D) { return XGetSelectionOwner(D, SelectionAtom(D)); }

bool TrayWantsAlpha(::Display* D) {
  const Window Manager = TrayManager(D);
  // No owner of the selection means no tray is running.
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
    // Only a single 32-bit VISUALID is taken; anything else leaves Visual at 0, which counts as no
    // preference.
    if (Type == XA_VISUALID && Format == 32 && Count == 1) Visual = *reinterpret_cast<const unsigned long*>(Data);
    XFree(Data);
  }
  if (Visual == 0) return false;
  XVisualInfo Template{};
  Template.visualid = Visual;
  int Found = 0;
  XVisualInfo* Info = XGetVisualInfo(D, VisualIDMask, &Template, &Found);
  // Depth 32 is the visual with an alpha channel.
  const bool Alpha = Info != nullptr && Found > 0 && Info->depth == 32;
  if (Info != nullptr) XFree(Info);
  return Alpha;
}

}  // namespace sys::desktop
