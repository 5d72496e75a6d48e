// The desktop realisation of the application shell on Qt Widgets: Qt's loop
// drives the libuv loop, message boxes are real, and the notification area is
// an XEmbed system tray or Qt's tray icon. It lives in the desktop module,
// loaded only in a desktop session. Internal to the Linux realisation.
#pragma once

#include "platform/Forms.h"
#include "platform/Shell.h"

namespace sys {

struct TDesktopApi {
  // True when the session has a display this process can open.
  bool (*Available)();
  // Creates the Qt application object; from here on the desktop is in use.
  // False when Qt could not connect to the display after all: then nothing of
  // the desktop is in use and the program goes on as a console program.
  bool (*Initialize)();
  void (*RunLoop)();
  void (*StopLoop)();
  void (*ProcessMessages)();
  TMessageDisplay& (*Display)();
  TShell& (*Shell)();
  // The hidden, never-shown window of a form, titled with its caption.
  void (*FormCreated)(TForm* Form);
  void (*FormDestroyed)(TForm* Form);
};

}  // namespace sys

// Exported by the desktop module.
extern "C" const sys::TDesktopApi* VellarixDesktopApi();
