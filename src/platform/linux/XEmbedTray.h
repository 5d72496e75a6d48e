// The XEmbed system tray as X shows it: the display Qt opened, the tray
// manager that owns the screen's selection, and the visual it asks its icons
// for. Internal to the Linux realisation.
// Brings in Xlib, whose macros clash with Qt's names: include it after every
// Qt header.
#pragma once

#include <X11/Xlib.h>

namespace sys::desktop {

// Qt's connection to the X server; nullptr when Qt does not run on X11.
::Display* XDisplay();

// The selection a tray manager of the display's default screen owns.
Atom SelectionAtom(::Display* D);

// The tray manager's window; None while no tray runs.
Window TrayManager(::Display* D);

// True when the tray manager asks for icons in a visual with an alpha channel
// (_NET_SYSTEM_TRAY_VISUAL): it blends them onto the panel itself.
bool TrayWantsAlpha(::Display* D);

}  // namespace sys::desktop
