#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "platform/Shell.h"
#include "platform/System.h"
#include "platform/linux/Desktop.h"
#include "platform/linux/Module.h"
#include "platform/linux/Loop.h"

// No shell of this system counts the record: the Windows value.
const uint32_t platform::kNotifyIconDataV1Size = 88;

namespace sys {

namespace {

// A console has no message boxes: a message goes to standard error as one
// "<caption>: <text>" line.
class TConsoleDisplay final : public TMessageDisplay {
 public:
  void ShowError(const std::string& Text, const std::string& Caption) override {
    std::string Line = Caption + ": " + Text + "\n";
    std::fwrite(Line.data(), 1, Line.size(), stderr);
    std::fflush(stderr);
  }
  // A console cannot ask: nothing is confirmed.
  int MessageBox(const std::string&, const std::string&, unsigned) override { return platform::IDCANCEL; }
};

// Without a desktop there is no notification area: every request is carried
// out and nothing is shown.
class TConsoleShell final : public TShell {
 public:
  bool NotifyIcon(uint32_t, const platform::NOTIFYICONDATA&) override { return true; }
};

// The desktop realisation, once loaded and started; nullptr on a console.
const TDesktopApi* Desktop = nullptr;

uv_signal_t CloseSignals[3];
const int CloseSignalNumbers[3] = {SIGINT, SIGTERM, SIGHUP};

void OnCloseSignal(uv_signal_t*, int) {
  Guarded([] {
    if (TForm* Main = Application->MainForm()) Main->Close();
    else Application->Terminate();
  });
}

}  // namespace

void InitializeProcess() {
  // A peer or reader that went away must not end the process: writes to it
  // fail with EPIPE instead.
  signal(SIGPIPE, SIG_IGN);
  // A standard handle that is not open would be taken by the next descriptor
  // the program opens, and a job meant for the standard output would land in
  // a socket or file. Give each one the null device instead.
  for (int Fd = 0; Fd <= 2; ++Fd) {
    if (fcntl(Fd, F_GETFD) == -1 && errno == EBADF) {
      const int Null = open("/dev/null", O_RDWR);
      if (Null >= 0 && Null != Fd) {
        dup2(Null, Fd);
        close(Null);
      }
    }
  }
  // Every open connection holds a descriptor: allow as many as the system lets.
  rlimit Limit{};
  if (getrlimit(RLIMIT_NOFILE, &Limit) == 0 && Limit.rlim_cur < Limit.rlim_max) {
    Limit.rlim_cur = Limit.rlim_max;
    setrlimit(RLIMIT_NOFILE, &Limit);
  }
  // Job buffers above this size live in their own mappings: they grow by
  // remapping, never by copying, and give their memory back when freed.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  // The close requests: watched from the start, handled by the loop, so one
  // that arrives during start-up ends the program once the loop runs.
  for (int I = 0; I < 3; ++I) {
    uv_signal_init(MainLoop(), &CloseSignals[I]);
    uv_signal_start(&CloseSignals[I], OnCloseSignal, CloseSignalNumbers[I]);
  }
  // A desktop session gets the desktop realisation; a console keeps this one.
  const char* X11 = std::getenv("DISPLAY");
  const char* Wayland = std::getenv("WAYLAND_DISPLAY");
  if ((X11 != nullptr && *X11 != '\0') || (Wayland != nullptr && *Wayland != '\0')) {
    using TGetApi = const TDesktopApi* (*)();
    auto Get = reinterpret_cast<TGetApi>(ModuleSymbol(LoadModule("vellarix-desktop.so"), "VellarixDesktopApi"));
    const TDesktopApi* Api = Get != nullptr ? Get() : nullptr;
    if (Api != nullptr && Api->Available()) {
      Api->Initialize();
      Desktop = Api;
    }
  }
}

void RunLoop() {
  uv_loop_t* Loop = MainLoop();
  if (Desktop != nullptr) Desktop->RunLoop();
  else uv_run(Loop, UV_RUN_DEFAULT);
  for (int I = 0; I < 3; ++I) uv_close(reinterpret_cast<uv_handle_t*>(&CloseSignals[I]), nullptr);
}

void StopLoop() {
  if (Desktop != nullptr) Desktop->StopLoop();
  else uv_stop(MainLoop());
}

void ProcessMessages() {
  if (Desktop != nullptr) Desktop->ProcessMessages();
  else uv_run(MainLoop(), UV_RUN_NOWAIT);
}

void FormCreated(TForm* Form) {
  if (Desktop != nullptr) Desktop->FormCreated(Form);
}

void FormDestroyed(TForm* Form) {
  if (Desktop != nullptr) Desktop->FormDestroyed(Form);
}

TMessageDisplay& DefaultMessageDisplay() {
  if (Desktop != nullptr) return Desktop->Display();
  static TConsoleDisplay* const Display = new TConsoleDisplay();
  return *Display;
}

TShell& DefaultShell() {
  if (Desktop != nullptr) return Desktop->Shell();
  static TConsoleShell* const Shell = new TConsoleShell();
  return *Shell;
}

std::string ExeFileName() {
  std::string Full = ExecutablePath();
  if (Full.empty()) Full = program_invocation_name;
  const size_t Slash = Full.rfind('/');
  return Slash == std::string::npos ? Full : Full.substr(Slash + 1);
}

uintptr_t ModuleOffset(const void* Address) {
  Dl_info Info{};
  if (dladdr(Address, &Info) == 0 || Info.dli_fbase == nullptr) return reinterpret_cast<uintptr_t>(Address);
  return reinterpret_cast<uintptr_t>(Address) - reinterpret_cast<uintptr_t>(Info.dli_fbase);
}

}  // namespace sys
