// The notification area on a desktop. Internal to the Linux realisation.
#pragma once

#include "platform/Shell.h"

namespace sys::desktop {

// Chooses, at the first add, an XEmbed system tray on X11 when a tray manager
// owns the selection, otherwise Qt's tray icon when Qt reports a system tray;
// it waits up to 10 s for either before it refuses.
TShell& DesktopTrayShell();

}  // namespace sys::desktop
