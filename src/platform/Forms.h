// The application object, forms and the error display.
#pragma once

#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "platform/BoxGate.h"
#include "platform/Classes.h"

// Where the application shows messages: a message box on a desktop, standard
// error on a console. Tests install a fake. The display only shows what it is
// asked to; which box opens when is decided by the application (TBoxGate).
class TMessageDisplay {
 public:
  virtual ~TMessageDisplay() = default;
  // A box with a stop icon and one OK button; returns when it is dismissed.
  virtual void ShowError(const std::string& Text, const std::string& Caption) = 0;
  // A modal box with the given buttons (MB_ flags); returns the button
  // chosen (IDOK, IDCANCEL, ...). Cancel, Escape and the close button give
  // IDCANCEL.
  virtual int MessageBox(const std::string& Text, const std::string& Caption, unsigned Flags) = 0;
  // The record every error gets besides any box, also one shown in no box of
  // its own (a desktop keeps a line on standard error); none by default.
  virtual void NoteError(const std::string&, const std::string&) {}
  // Brings the open box to the front; nothing by default.
  virtual void BringToFront() {}
  // False where no box can open now: inside a handler of an event library
  // whose loop cannot run again inside it.
  virtual bool CanOpenNow() { return true; }
  // Runs Show from the loop, after the event being handled, where a box can
  // open; at once by default.
  virtual void Post(std::function<void()> Show) { Show(); }
};

// A form: a window of the program that is never shown. Owned by the
// application object, which destroys it at shutdown.
class TForm : public TComponent {
 public:
  TForm();
  ~TForm() override;
  std::string Caption;
  TNotifyEvent OnCreate;
  // Closes the form. Closing the application's main form ends the program:
  // the message loop stops.
  void Close();
};

namespace platform {
constexpr unsigned MB_OK = 0, MB_OKCANCEL = 1, MB_ICONERROR = 16;
constexpr int IDOK = 1, IDCANCEL = 2;
}  // namespace platform

class TApplication {
 public:
  // Built once, as the process starts; takes the title then.
  TApplication();

  // Prepares the process: ignores SIGPIPE and SIGXFSZ, gives the standard
  // handles a target when they have none, raises the descriptor limit, starts
  // the event loop. Throws when the program cannot run at all (no event loop,
  // too few descriptors to serve one connection).
  void Initialize();

  // Builds a form and runs its creation handler inside a guard that passes
  // any exception to HandleException. The first form becomes the main form.
  // If building the form fails, Ref is cleared and the exception passes on.
  template <class TFormClass>
  void CreateForm(TFormClass*& Ref) {
    Ref = nullptr;
    auto* Form = new TFormClass();
    Ref = Form;
    AddForm(Form);
  }

  // Dispatches events until the main form is closed or Terminate is called.
  void Run();
  // Handles the events that are ready now, without waiting for more.
  void ProcessMessages();
  // Asks the message loop to stop; it ends after the event being handled.
  void Terminate();
  // A close request of the system (a stop signal, the end of the session, a
  // close of the application's window): the main form closes, which ends the
  // program; without a main form yet, the loop is stopped.
  void CloseRequested();
  bool Terminated() const { return FTerminated; }
  // The end of the user's session (log-off, shutdown), after which the
  // system may end the process at any moment: the close request, then the
  // forms destroyed now, as at the end of Run (the job log's lines, the
  // icon's removal, the outputs' short grace).
  void EndSession();

  // A request of the system to read the configuration again (SIGUSR1 on
  // Linux, from the service manager's reload): OnReload, when set; nothing
  // once the program is stopping.
  void ReloadRequested();
  std::function<void()> OnReload;
  // The outcome of a reload, for another process that asked for it
  // (RequestReload) and waits: Done, or not, and the program's words.
  void ReloadDone(bool Done, const std::string& Text);
  // Asks the program running as process Pid to reload, and waits up to
  // TimeoutMillis for its answer: 0 and its words when it reloaded, 1 and
  // why not when it did not, could not be asked or did not answer. Needs no
  // application of its own: a process does this and ends.
  static int RequestReload(long Pid, unsigned TimeoutMillis, std::string& Answer);

  // Destroys the forms in the reverse order of their creation.
  void DestroyForms();

  // Whether a service manager started the program and waits to be told that
  // it is ready.
  bool ServiceManaged() const;
  // Tells the service manager, if there is one, of a change of state.
  void NotifyServiceManager(const std::string& State);
  // Runs the program as a service (Service.h): no icon and no boxes from now
  // on, errors to the system's log of services; then connects to the service
  // manager, which raises when the manager did not start the program.
  void RunAsService();
  // The program's end with ExitCode, told to the service manager; returns
  // ExitCode, for the entry point to end with.
  int Ended(int ExitCode);

  // Shows an exception that escaped an event handler (EAbort excepted); one
  // raised while a box is open is counted and told when it closes.
  void HandleException(std::exception_ptr E);
  // Told the text of every error the application shows or records
  // (HandleException, ShowFatalException), before it shows it.
  std::function<void(const std::string& Text)> OnError;
  // The last resort for an exception that left the entry point: the
  // "Application Error" display.
  void ShowFatalException(std::exception_ptr E);

  // The executable's name without directory, cut at its first ".", every
  // character after the first in lower case; taken when the application
  // object is built.
  const std::string& Title() const;
  TForm* MainForm() const { return FMainForm; }

  // A modal box owned by the application's window; while another box is
  // open, that one comes to the front instead and IDCANCEL is returned.
  int MessageBox(const std::string& Text, const std::string& Caption, unsigned Flags) {
    return FBoxes.MessageBox(Text, Caption, Flags);
  }

  // Text for the person who started the program (its help, its version, a
  // usage error), before anything else runs: to the standard output, or
  // standard error for an Error; where the program has none (a windowed
  // program on Windows), to the console it was started from, else in a
  // message box. False when it could not be shown.
  bool ShowText(const std::string& Text, bool Error);

  // The display in use; nullptr restores the platform's.
  void SetMessageDisplay(TMessageDisplay* Display) { FDisplay = Display; }
  TMessageDisplay& MessageDisplay();

 private:
  void AddForm(TForm* Form);
  std::vector<TForm*> FForms;
  TForm* FMainForm = nullptr;
  bool FTerminated = false;
  std::string FTitle;
  TMessageDisplay* FDisplay = nullptr;
  TBoxGate FBoxes{[this]() -> TMessageDisplay& { return MessageDisplay(); }};
};

extern TApplication* Application;

// The text the error display shows for a message: "." is appended when the
// message is not empty and its last character sorts after ".".
std::string ErrorDisplayText(const std::string& Message);
// The application title made from an executable's file name.
std::string TitleFromExeName(const std::string& FileName);
