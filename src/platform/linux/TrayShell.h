// The notification area on a desktop. Internal to the Linux realisation.
#pragma once

#include "platform/Shell.h"

namespace sys::desktop {

// Chooses, at the first add, an XEmbed system tray on X11 whenever a tray
// manager owns the selection (whatever Qt reports), otherwise Qt's tray icon
// when Qt reports a system tray; it waits up to 10 s for either before it
// refuses. An add to an XEmbed tray is carried out only once the tray has
// taken the icon's window in, within those 10 s (at least 3 s after the
// request); a tray that never does is refused like no tray at all.
TShell& DesktopTrayShell();

}  // namespace sys::desktop
