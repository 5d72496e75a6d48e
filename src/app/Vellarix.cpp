// Entry point: builds the application and its hidden main form, runs the
// message loop, and ends the process. The only place that exits.
#include <string>

#include "app/Main.h"
#include "platform/FileIO.h"
#include "platform/Forms.h"

namespace {

const char kHelp[] =
    "Usage: vellarix [--version | --help]\n"
    "       vellarix --service\n"
    "\n"
    "A raw network printing endpoint: every byte each peer sends to its TCP port\n"
    "is kept until the peer closes or the job's time limit runs out, then the\n"
    "header file, the bytes and the trailer file go to the output in one write.\n"
    "Its settings come from Vellarix.Ini in the current directory; see\n"
    "vellarix(1) for the keys. Other arguments are ignored.\n"
    "\n"
    "  --version  print the version and exit\n"
    "  --help     print this text and exit\n"
    "  --service  run as a service of the system's service manager: no icon, no\n"
    "             message boxes, errors to the system's log and the job log (on\n"
    "             Windows the event log, in the folder %ProgramData%\\Vellarix)\n";

// A service's errors, which no box shows, are kept in the job log too.
void LogServiceError(const std::string& Text) {
  if (JobLog != nullptr) JobLog->Append(JobLogLine({{"event", "error"}, {"error", Text}}));
}

}  // namespace

int main(int argc, char** argv) {
  // Only these are arguments; anything else is ignored, as it always was.
  bool Service = false;
  for (int I = 1; I < argc; ++I) {
    const std::string Arg = argv[I];
    if (Arg == "--version") return WriteStandardOutput("vellarix " VELLARIX_VERSION "\n") ? 0 : 1;
    if (Arg == "--help") return WriteStandardOutput(kHelp) ? 0 : 1;
    if (Arg == "--service") Service = true;
  }
  try {
    if (Service) {
      Application->OnError = LogServiceError;
      Application->RunAsService();
    }
    // A process that cannot be prepared (no event loop, too few
    // descriptors) ends here as a form that cannot be built does.
    Application->Initialize();
    Application->CreateForm(MainForm);
  } catch (...) {
    Application->ShowFatalException(std::current_exception());
    return Application->Ended(1);
  }
  try {
    // Deliberate: the tip is set a second time, to the same text, once the form is built.
    MainForm->TrayIcon1->SetTip("Tolvane");
  } catch (...) {
    Application->HandleException(std::current_exception());
  }
  // Under a service manager a start that left no listener is a failed start:
  // its message is out, and the exit code tells the manager.
  if (Application->ServiceManaged() && !MainForm->ServerSocket1->Active()) {
    Application->DestroyForms();
    return Application->Ended(1);
  }
  Application->NotifyServiceManager("READY=1");
  Application->ShowMainForm = false;
  Application->Run();
  Application->NotifyServiceManager("STOPPING=1");
  Application->DestroyForms();
  return Application->Ended(0);
}
