// The notification area on a desktop. Internal to the Linux realisation.
#pragma once

#include <cstdint>

#include "platform/Shell.h"

namespace sys::desktop {

// How long the first add waits for a tray to appear and take the icon in.
constexpr int kTrayWaitMs = 10000;
// Any add waits at least this long for the tray to take the icon in.
constexpr int kEmbedWaitMs = 3000;

// Chooses, at the first add, an XEmbed system tray on X11 whenever a tray
// manager owns the selection (whatever Qt reports), otherwise Qt's tray icon
// when Qt reports a system tray; it waits up to 10 s for either before it
// refuses. An add to an XEmbed tray is carried out only once the tray has
// taken the icon's window in, within those 10 s (at least 3 s after the
// request); a tray that never does is refused like no tray at all.
// The shell is made at the first call and lives as long as the process.
TShell& DesktopTrayShell();

// Sends a mouse message to the record's window, from Qt's loop. For the
// trays behind DesktopTrayShell.
void Deliver(platform::HWND Window, uint32_t CallbackMessage, uint32_t MouseMessage);

}  // namespace sys::desktop
