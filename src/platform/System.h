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
//   TMessageDisplay         (Forms.h)                  message boxes, for DefaultMessageDisplay; TBoxGate decides
//     ShowError, MessageBox   one modal box with its own loop, returning when it is dismissed
//     NoteError               an error's record besides any box (optional; a desktop's line on standard error)
//     BringToFront            the open box to the front (optional)
//     CanOpenNow, Post        whether a box can open here, and running it from the loop after the event (optional)
//   TFileHandle             (FileHandle.h)             an open file, device or stream, for the file functions
// And, where the system needs it, an object library vxprogramstart that only
// the program's executable links (the Linux one holds the signals the
// program handles from its first instruction).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "platform/Controls.h"
#include "platform/Env.h"
#include "platform/FileHandle.h"
#include "platform/FileIO.h"
#include "platform/Forms.h"
#include "platform/Journal.h"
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
void PostFromThread(std::function<void()> Work);  // from any thread: Work runs on the loop later; dropped once it ended
void ProcessMessages();     // handles the events ready now, without waiting
std::string ExeFileName();  // the executable's name without directory, as it was when first asked
uintptr_t ModuleOffset(const void* Address);  // a code address's offset from the start of the executable's image
std::string SystemErrorText(int Code);        // the system's text for one of its error codes; empty when none
// Text for the person who started the program where its standard output or error took none: the console it was
// started from, or a message box with Caption; false where the system has no such place.
bool ShowTextElsewhere(std::string_view Text, const std::string& Caption, bool Error);

// Windows, the display and the shell.
void FormCreated(TForm* Form);    // the form's hidden window, made once its creation handler has run
void FormDestroyed(TForm* Form);  // its window goes
platform::HWND NewControlWindow(TWinControl* Control);  // a control's hidden window; EOutOfResources when none
void DestroyControlWindow(platform::HWND Window);       // a control's window goes
intptr_t DefaultWindowProc(platform::HWND Window, const TMessage& Message);  // the system's default handling
TMessageDisplay& DefaultMessageDisplay();  // message boxes, or standard error without a desktop
TShell& DefaultShell();                    // the notification area, or one that shows nothing
int SmallIconSize();                       // the side in pixels of the notification area's pictures

// The service manager and the journal.
bool ServiceManaged();  // started by a service manager that waits to be told the program is ready
void NotifyServiceManager(const std::string& State);  // one notice ("READY=1", "STOPPING=1"); none when not managed
bool StandardErrorIsJournal();  // standard error is the system journal's stream, which reads a priority per line
// A reload's outcome, for the process that requested it, if one waits.
void AnswerReload(bool Done, const std::string& Text);
// Asks the program of process Pid to reload and waits up to TimeoutMillis: 0 and its words when it reloaded, 1 and
// why not when it did not, could not be asked or did not answer.
int RequestReload(long Pid, unsigned TimeoutMillis, std::string& Answer);
// The program runs as a service (--service): takes the manager's requests from now on (a stop is a close request,
// a change of parameters a reload) and enters the service's folder where the system has one; throws when it
// cannot (the manager did not start it). ServiceManaged is true afterwards.
void ConnectServiceManager();
void ReportServiceEvent(TPriority Priority, const std::string& Text);  // one entry of the system's log of services
void ServiceStopped(int ExitCode);  // the last notice: stopped, with the exit code; none when not managed

// Time.
TEnv& SystemEnv();          // the tick count and the timers of the system
TLocalTime LocalTimeNow();  // the wall clock now, in local time with its offset from UTC

// Configuration files.
// The whole file as UTF-8 text for ProfileString; nothing when it cannot be read.
std::optional<std::string> ReadProfileContent(const std::string& FileName);

// Files, devices and the printer; a failure that raises gives EInOutError with the program's code.
std::unique_ptr<TFileHandle> StandardOutput();  // never regular, whatever it leads to; never closed
std::unique_ptr<TFileHandle> StandardError();   // for a log: a write that would wait takes nothing instead
std::unique_ptr<TFileHandle> OpenForOutput(const std::string& Name);    // created or truncated to zero; raises
// What an output's name leads to now, without opening it. Device: it exists and is not a regular file or folder
// (a device, pipe or FIFO), opened only at its block's turn. Identity: the same for every name of that device.
struct TOutputKind {
  bool Device = false;
  bool MayBlock = true;  // a device whose writes may wait (not a memory device)
  std::string Identity;
};
TOutputKind ExamineOutput(const std::string& Name);
// Must not exist (nor be a link); raises. Hidden: left out of listings, where a leading dot does not do that already.
std::unique_ptr<TFileHandle> CreateNewFile(const std::string& Name, bool Hidden = false);
std::unique_ptr<TFileHandle> OpenForAppend(const std::string& Name);    // for a log, created when missing; raises
std::unique_ptr<TOutputFile> OpenPrinter(const std::string& JobTitle);  // null: "prn" is a device of that name
// Appends the whole content of the named existing file to Target (FileIO.h's LoadFile), the file opened with
// Access and shared for reading and writing. Raises: 5 for a directory, and for a file marked read-only when Access
// asks for writing, whoever the user is.
enum class TLoadAccess { ReadWrite, Read };
void LoadWhole(const std::string& Name, TLoadAccess Access, TByteString& Target);
// Taken: To exists. A file created hidden is no longer hidden under its new name.
TRenameResult RenameNoReplace(const std::string& From, const std::string& To) noexcept;
void RemoveFile(const std::string& Name) noexcept;                                       // a failure is not reported
// A file in Dir without a name until TFileHandle::LinkAs gives it one, which nobody sees before and which goes when
// closed unnamed, also when the process ends; null where the system or Dir's file system makes none.
std::unique_ptr<TFileHandle> CreateUnnamedFile(const std::string& Dir) noexcept;
// A spool file in Dir, open for reading and writing, never seen under a name where the system allows it, gone when
// closed and when the process ends however it ends (as TSpoolFile describes it); raises.
std::unique_ptr<TFileHandle> CreateSpoolFile(const std::string& Dir);

// Sockets.
std::unique_ptr<TServerWinSocket> NewServerWinSocket(TServerSocket* Component);  // a listener, not listening yet

}  // namespace sys

// Realised by the system, declared for their callers in the headers named.
namespace platform {
intptr_t SendMessage(HWND Window, uint32_t Msg, uintptr_t WParam, intptr_t LParam);  // handled at once (Controls.h)
}  // namespace platform
bool FileExists(const std::string& Name);                     // (FileIO.h)
void CreateEmptyFile(const std::string& Name);                // (FileIO.h)
std::string GetCurrentDir();                                  // (FileIO.h)
std::string DefaultSpoolDir();                                // (Spool.h)
