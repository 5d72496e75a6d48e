// The desktop realisation of the application shell on Qt Widgets: Qt's loop
// drives the libuv loop, message boxes are real, and the notification area is
// an XEmbed system tray or Qt's tray icon. Internal to the Linux realisation.
#pragma once

#include "platform/Forms.h"
#include "platform/Shell.h"

namespace sys::desktop {

// True when the session has a display this process can open.
bool Available();
// Creates the Qt application object; from here on the desktop realisation
// is active.
void Initialize();
bool Active();

void RunLoop();
void StopLoop();
void ProcessMessages();

TMessageDisplay& Display();
TShell& Shell();

// The hidden, never-shown window of a form, titled with its caption.
void FormCreated(TForm* Form);
void FormDestroyed(TForm* Form);

// True while libuv runs one of its callbacks: no message box may open then.
bool InsideLoopCallback();

}  // namespace sys::desktop
