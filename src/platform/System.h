// What a realisation of the platform layer provides: everything the neutral
// code of src/platform reaches the system through, one line each. A new
// system implements this file (src/platform/win32 is the example to follow)
// and nothing else; neutral classes have no method bodies in a realisation.
// Only the platform layer includes it.
//
// The classes a realisation derives from, each described in its header:
//   TServerWinSocket        (ServerWinSocket.h)        the listening socket, for NewServerWinSocket
//   TServerClientWinSocket  (ServerClientWinSocket.h)  one accepted connection
//   TSystemTimer            (SystemTimer.h)            a timer of the system, for TEnv::NewTimer
//   TEnv                    (Env.h)                    the tick count and the timers, for SystemEnv
//   TShell                  (Shell.h)                  the notification area, for DefaultShell
//   TMessageDisplay         (Forms.h)                  message boxes, for DefaultMessageDisplay
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/Controls.h"
#include "platform/Env.h"
#include "platform/Forms.h"
#include "platform/Shell.h"

class TServerSocket;
class TServerWinSocket;

// The constants of the system.
extern const char PathDelim;  // joins a directory and a file name (FileIO.h)
namespace platform {
extern const uint32_t kNotifyIconDataV1Size;  // the notification record's first size, as the shell counts it (Shell.h)
}  // namespace platform

namespace sys {

// The process and its loop.
void InitializeProcess();   // prepares the process; throws when it cannot run at all (see TApplication::Initialize)
void RunLoop();             // runs the loop until StopLoop; close requests go to Application->CloseRequested
void StopLoop();            // the loop ends after the event being handled
void ProcessMessages();     // handles the events ready now, without waiting
std::string ExeFileName();  // the executable's name without directory, as it was when first asked
uintptr_t ModuleOffset(const void* Address);  // a code address's offset from the start of the executable's image
std::string SystemErrorText(int Code);        // the system's text for one of its error codes; empty when none

// Windows, the display and the shell.
void FormCreated(TForm* Form);    // the form's hidden window, made once its creation handler has run
void FormDestroyed(TForm* Form);  // its window goes
platform::HWND NewControlWindow(TWinControl* Control);  // a control's hidden window; EOutOfResources when none
void DestroyControlWindow(platform::HWND Window);       // a control's window goes
intptr_t DefaultWindowProc(platform::HWND Window, const TMessage& Message);  // the system's default handling
TMessageDisplay& DefaultMessageDisplay();  // message boxes, or standard error without a desktop
TShell& DefaultShell();                    // the notification area, or one that shows nothing

// Time.
TEnv& SystemEnv();          // the tick count and the timers of the system
TLocalTime LocalTimeNow();  // the wall clock now, in local time with its offset from UTC

// Configuration files.
std::string ReadProfileString(const std::string& FileName, const std::string& Section, const std::string& Ident,
                              const std::string& Default);  // one value, as TIniFile::ReadString describes

// Sockets.
std::unique_ptr<TServerWinSocket> NewServerWinSocket(TServerSocket* Component);  // a listener, not listening yet

}  // namespace sys

// Declared for its callers in Controls.h: a message sent to a control's
// window, handled at once.
namespace platform {
intptr_t SendMessage(HWND Window, uint32_t Msg, uintptr_t WParam, intptr_t LParam);
}  // namespace platform
