// Entry point: builds the application and its hidden main form, runs the
// message loop, and ends the process. The only place that exits.
#include <cstdlib>
#include <string>

#include "app/Main.h"
#include "platform/FileIO.h"
#include "platform/Forms.h"

namespace {

const char kUsage[] = "Usage: vellarix [--version | --help | --reload PID]\n";

const char kHelp[] =
    "Usage: vellarix [--version | --help | --reload PID]\n"
    "\n"
    "A raw network printing endpoint: every byte each peer sends to its TCP port\n"
    "is kept until the peer closes or the job's time limit runs out, then the\n"
    "header file, the bytes and the trailer file go to the output in one write.\n"
    "Its settings come from Vellarix.Ini in the current directory; see\n"
    "vellarix(1) for the keys. Arguments that are no option are ignored.\n"
    "\n"
    "  --version       print the version and exit\n"
    "  --help, -h, -?  print this text and exit (also /? and /h)\n"
    "  --reload PID    ask the program running as process PID to read its\n"
    "                  configuration again, and exit with 0 when it did, 1 when\n"
    "                  it did not (what it said is printed)\n"
    "  --service       run as a service of the system's service manager: no icon,\n"
    "                  no message boxes, errors to the system's log and the job\n"
    "                  log (on Windows the event log, in %ProgramData%\\Vellarix)\n";

// A start under a service manager that found a value of the configuration it
// cannot use: trying again cannot help (sysexits' EX_CONFIG, which systemd
// calls "CONFIG"), so the manager is told not to.
constexpr int kExitConfiguration = 78;
// An option the program does not know: nothing was started.
constexpr int kExitUsage = 2;
// How long --reload waits for the program's answer.
constexpr unsigned kReloadWaitMillis = 30000;

enum class TCommand { Run, Service, Version, Help, Usage, Reload };

// What the arguments ask for: the first option decides; arguments that are
// no option are ignored. An option starts with "-", or with "/" where a path
// cannot start with it.
TCommand ReadArguments(int argc, char** argv, long& Pid) {
  for (int I = 1; I < argc; ++I) {
    const std::string Arg = argv[I];
    if (Arg == "--version") return TCommand::Version;
    if (Arg == "--help" || Arg == "-h" || Arg == "-?" || Arg == "/?" || Arg == "/h" || Arg == "/H") {
      return TCommand::Help;
    }
    if (Arg == "--reload") {
      if (I + 1 >= argc) return TCommand::Usage;
      const std::string Number = argv[I + 1];
      char* End = nullptr;
      Pid = std::strtol(Number.c_str(), &End, 10);
      const bool Digits = !Number.empty() && Number.find_first_not_of("0123456789") == std::string::npos;
      return Digits && *End == '\0' && Pid > 0 ? TCommand::Reload : TCommand::Usage;
    }
    if (Arg == "--service") return TCommand::Service;
    if (Arg.starts_with("-") || (PathDelim != '/' && Arg.starts_with("/"))) return TCommand::Usage;
  }
  return TCommand::Run;
}

// A service's errors, which no box shows, are kept in the job log too.
void LogServiceError(const std::string& Text) {
  WriteJobLog({{"event", "error"}, {"error", Text}}, TPriority::Error);
}

}  // namespace

int main(int argc, char** argv) {
  long Pid = 0;
  const TCommand Command = ReadArguments(argc, argv, Pid);
  switch (Command) {
    case TCommand::Version: return Application->ShowText("vellarix " VELLARIX_VERSION "\n", false) ? 0 : 1;
    case TCommand::Help: return Application->ShowText(kHelp, false) ? 0 : 1;
    case TCommand::Usage: Application->ShowText(kUsage, true); return kExitUsage;
    case TCommand::Reload: {
      std::string Answer;
      const int Code = TApplication::RequestReload(Pid, kReloadWaitMillis, Answer);
      Application->ShowText(Application->Title() + (Code == 0 ? ": reloaded, " : ": reload failed: ") + Answer + "\n",
                            Code != 0);
      return Code;
    }
    case TCommand::Run:
    case TCommand::Service: break;
  }
  try {
    if (Command == TCommand::Service) {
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
  // its message is out, and the exit code tells the manager whether to try
  // again.
  if (Application->ServiceManaged() && !MainForm->ServerSocket1->Active()) {
    const int Code = MainForm->BadConfiguration() ? kExitConfiguration : 1;
    Application->DestroyForms();
    return Application->Ended(Code);
  }
  Application->NotifyServiceManager("READY=1");
  Application->Run();
  Application->NotifyServiceManager("STOPPING=1");
  Application->DestroyForms();
  return Application->Ended(0);
}
