#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <malloc.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <deque>
#include <mutex>
#include <string>
#include <utility>

#include "platform/Exceptions.h"
#include "platform/Journal.h"
#include "platform/Shell.h"
#include "platform/System.h"
#include "platform/linux/Descriptors_linux.h"
#include "platform/linux/Desktop.h"
#include "platform/linux/Module.h"
#include "platform/linux/Loop.h"
#include "platform/linux/Signals_linux.h"

// No shell of this system counts the record: the Windows value.
const uint32_t platform::kNotifyIconDataV1Size = 88;

namespace sys {

namespace {

// A console has no message boxes: a message goes to standard error as one
// "<caption>: <text>" line.
class TConsoleDisplay final : public TMessageDisplay {
 public:
  void ShowError(const std::string& Text, const std::string& Caption) override {
    const std::string Line = JournalLines(Caption + ": " + Text + "\n", TPriority::Error);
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

// The signals' watchers stay in place until the process ends: once the loop
// has stopped, a signal that comes is taken by them and never handled, so a
// second close request during the stop, or a reload request, changes
// nothing, and none of them ends the process by its default action.
uv_signal_t CloseSignals[std::size(kCloseSignals)];

void OnCloseSignal(uv_signal_t*, int) {
  Guarded([] { Application->CloseRequested(); });
}

uv_signal_t ReloadSignal;

void OnReloadSignal(uv_signal_t*, int) {
  Guarded([] { Application->ReloadRequested(); });
}

// Work posted from other threads (PostFromThread), run from the loop through
// one wake-up; Posting is false before the loop is ready and after it ended.
uv_async_t PostedWake;
std::mutex PostedLock;
std::deque<std::function<void()>> PostedWork;
bool Posting = false;

void OnPostedWake(uv_async_t*) {
  std::deque<std::function<void()>> Ready;
  {
    const std::lock_guard<std::mutex> Held(PostedLock);
    Ready.swap(PostedWork);
  }
  for (std::function<void()>& Work : Ready) Guarded(Work);
}

// The descriptors libuv's loop and its signal watching hold: the epoll
// instance, two pipes and the loop's wake-up.
constexpr int kLoopDescriptors = 6;

// What serving needs besides: the listening socket, the listener's set of
// connections, one connection, and the reserve the listener keeps free for
// that connection's job.
constexpr int kServingDescriptors = 1 + 1 + 1 + kDescriptorReserve;

// Raises EOutOfResources unless Count more descriptors can be had now.
void RequireDescriptors(int Count) {
  int Source = 0;
  while (Source <= 2 && fcntl(Source, F_GETFD) == -1) ++Source;
  if (Source > 2) return;  // nothing to count with; libuv's own checks remain
  static_assert(kLoopDescriptors + kServingDescriptors <= kMostProbed);
  const int Free = FreeDescriptors(Source, Count);
  if (Free >= Count) return;
  rlimit Limit{};
  const std::string Of = getrlimit(RLIMIT_NOFILE, &Limit) == 0 && Limit.rlim_cur != RLIM_INFINITY
                             ? " under the limit of " + std::to_string(Limit.rlim_cur)
                             : "";
  throw EOutOfResources("Too few file descriptors: " + std::to_string(Free) + " free" + Of + ", " +
                        std::to_string(Count) + " needed to listen and serve a connection");
}

}  // namespace

void InitializeProcess() {
  // A peer or reader that went away must not end the process: writes to it
  // fail with EPIPE instead. Nor must a file-size limit (ulimit -f, a
  // service's LimitFSIZE): a write that crosses it fails with EFBIG, and that
  // job's output fails like any other, silently.
  signal(SIGPIPE, SIG_IGN);
  signal(SIGXFSZ, SIG_IGN);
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
  // libuv gives up (it aborts) when it cannot make the descriptors of its
  // loop and signal watching, so their number is checked before it is asked.
  RequireDescriptors(kLoopDescriptors + kServingDescriptors);
  // Job buffers above this size live in their own mappings: they grow by
  // remapping, never by copying, and give their memory back when freed.
  mallopt(M_MMAP_THRESHOLD, 128 * 1024);
  if (const int Code = OpenMainLoop(); Code != 0) {
    throw EOutOfResources("Cannot start the event loop: " + SystemErrorText(SystemCode(Code)));
  }
  // The close and reload requests: watched from the start, handled by the
  // loop, so one that arrives during start-up is handled once the loop runs.
  // They were held from the program's first instruction, and are let
  // through only now that their watchers are in place.
  auto Watch = [](uv_signal_t& Handle, uv_signal_cb Handler, int Signal, const char* What) {
    int Code = uv_signal_init(MainLoop(), &Handle);
    if (Code == 0) Code = uv_signal_start(&Handle, Handler, Signal);
    if (Code != 0)
      throw EOutOfResources(std::string("Cannot watch the ") + What + ": " + SystemErrorText(SystemCode(Code)));
  };
  for (size_t I = 0; I < std::size(kCloseSignals); ++I) {
    Watch(CloseSignals[I], OnCloseSignal, kCloseSignals[I], "stop signals");
  }
  Watch(ReloadSignal, OnReloadSignal, kReloadSignal, "reload signal");
  const sigset_t Handled = HandledSignals();
  pthread_sigmask(SIG_UNBLOCK, &Handled, nullptr);
  // Other threads' work reaches the loop through its own wake-up, which
  // takes no descriptor of its own.
  if (const int Code = uv_async_init(MainLoop(), &PostedWake, OnPostedWake); Code != 0) {
    throw EOutOfResources("Cannot start the event loop: " + SystemErrorText(SystemCode(Code)));
  }
  {
    const std::lock_guard<std::mutex> Held(PostedLock);
    Posting = true;
  }
  // A desktop session gets the desktop realisation; a console keeps this one.
  const char* X11 = std::getenv("DISPLAY");
  const char* Wayland = std::getenv("WAYLAND_DISPLAY");
  if ((X11 != nullptr && *X11 != '\0') || (Wayland != nullptr && *Wayland != '\0')) {
    using TGetApi = const TDesktopApi* (*)();
    auto Get = reinterpret_cast<TGetApi>(ModuleSymbol(LoadModule("vellarix-desktop.so"), "VellarixDesktopApi"));
    const TDesktopApi* Api = Get != nullptr ? Get() : nullptr;
    if (Api != nullptr && Api->Available() && Api->Initialize()) {
      Desktop = Api;
    } else if (Api != nullptr) {
      // A display that cannot be opened: said once, then the program runs as
      // a console program.
      const std::string Line = JournalLines(Application->Title() + ": cannot open display " +
                                                (X11 != nullptr ? X11 : "") + "; running without an icon\n",
                                            TPriority::Warning);
      std::fwrite(Line.data(), 1, Line.size(), stderr);
      std::fflush(stderr);
    }
  }
  // What the loop, the signals and a desktop took is known now: a listener
  // that could never accept a connection is refused here, before it starts.
  RequireDescriptors(kServingDescriptors);
}

bool ServiceManaged() {
  static const bool Managed = [] {
    const char* Socket = std::getenv("NOTIFY_SOCKET");
    return Socket != nullptr && *Socket != '\0';
  }();
  return Managed;
}

// The notice is one datagram to the socket the manager named: a path, or an
// abstract name written with a leading '@'. One that cannot be sent is lost;
// the manager then goes by its own time limits.
void NotifyServiceManager(const std::string& State) {
  if (!ServiceManaged()) return;
  const std::string Path = std::getenv("NOTIFY_SOCKET");
  sockaddr_un Address{};
  Address.sun_family = AF_UNIX;
  if (Path.size() >= sizeof Address.sun_path || (Path[0] != '/' && Path[0] != '@')) return;
  std::memcpy(Address.sun_path, Path.data(), Path.size());
  if (Path[0] == '@') Address.sun_path[0] = '\0';
  const auto Length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + Path.size());
  const int Fd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (Fd < 0) return;
  ssize_t Sent;
  do {
    Sent = sendto(Fd, State.data(), State.size(), MSG_NOSIGNAL, reinterpret_cast<sockaddr*>(&Address), Length);
  } while (Sent < 0 && errno == EINTR);
  close(Fd);
}

// The journal names the stream it gave the process as "device:inode"; it is
// standard error only while that is still the same file.
bool StandardErrorIsJournal() {
  static const bool Journal = [] {
    const char* Stream = std::getenv("JOURNAL_STREAM");
    unsigned long long Device = 0, Inode = 0;
    if (Stream == nullptr || std::sscanf(Stream, "%llu:%llu", &Device, &Inode) != 2) return false;
    struct stat St {};
    return fstat(STDERR_FILENO, &St) == 0 && static_cast<unsigned long long>(St.st_dev) == Device &&
           static_cast<unsigned long long>(St.st_ino) == Inode;
  }();
  return Journal;
}

void RunLoop() {
  uv_loop_t* Loop = MainLoop();
  if (Desktop != nullptr) Desktop->RunLoop();
  else uv_run(Loop, UV_RUN_DEFAULT);
  {
    const std::lock_guard<std::mutex> Held(PostedLock);
    Posting = false;
    PostedWork.clear();
  }
  uv_close(reinterpret_cast<uv_handle_t*>(&PostedWake), nullptr);
}

void PostFromThread(std::function<void()> Work) {
  const std::lock_guard<std::mutex> Held(PostedLock);
  if (!Posting) return;
  PostedWork.push_back(std::move(Work));
  uv_async_send(&PostedWake);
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

// The trays scale a picture to their own size: the drawing's own 32 pixels.
int SmallIconSize() { return 32; }

std::string ExeFileName() {
  // Read once, at start-up: /proc/self/exe of an executable replaced since
  // reads "<path> (deleted)".
  static const std::string Name = [] {
    std::string Full = ExecutablePath();
    if (Full.empty()) Full = program_invocation_name;
    const size_t Slash = Full.rfind('/');
    return Slash == std::string::npos ? Full : Full.substr(Slash + 1);
  }();
  return Name;
}

std::string SystemErrorText(int Code) { return std::strerror(Code); }

// A program of this system always has its standard output and error, or
// none that anything could reach.
bool ShowTextElsewhere(std::string_view, const std::string&, bool) { return false; }

uintptr_t ModuleOffset(const void* Address) {
  Dl_info Info{};
  if (dladdr(Address, &Info) == 0 || Info.dli_fbase == nullptr) return reinterpret_cast<uintptr_t>(Address);
  return reinterpret_cast<uintptr_t>(Address) - reinterpret_cast<uintptr_t>(Info.dli_fbase);
}

}  // namespace sys
