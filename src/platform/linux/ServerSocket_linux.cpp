// The server socket component on libuv: the listening socket and each
// connection are watched by uv_poll handles on the one loop; accepting,
// receiving and closing are done here, so each event is exactly one accept
// or one receive.
#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <malloc.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <cstring>
#include <list>
#include <new>

#include "platform/Exceptions.h"
#include "platform/ServerSocket.h"
#include "platform/ServerWinSocket.h"
#include "platform/System.h"
#include "platform/sockets/Sockets.h"
#include "platform/linux/Loop.h"

namespace {

class TLinuxWinSocket;

// How long accepting pauses when the process has no descriptor left and no
// connection is released meanwhile.
constexpr uint64_t kAcceptRetryMs = 100;

// How long the listener waits, once the last connection is gone, before it
// hands the memory the jobs freed back to the system.
constexpr uint64_t kTrimDelayMs = 1000;

// See Loop.h.
constexpr int kReserve = sys::kDescriptorReserve;

// Far from the limit the descriptors in use are only estimated; closer than
// this to it, the free ones are counted before every accept.
constexpr rlim_t kCountedZone = 64;

// How many descriptors the process holds; Fallback when /proc cannot tell.
size_t OpenDescriptors(size_t Fallback) {
  DIR* Dir = opendir("/proc/self/fd");
  if (Dir == nullptr) return Fallback;
  size_t Count = 0;
  while (const dirent* Entry = readdir(Dir)) {
    if (Entry->d_name[0] != '.') ++Count;
  }
  closedir(Dir);
  return Count > 0 ? Count - 1 : Fallback;  // not the directory's own
}

}  // namespace

// The listening socket. Its connections are released in their poll handles'
// close callbacks.
class TLinuxServerSocket final : public TServerWinSocket {
 public:
  explicit TLinuxServerSocket(TServerSocket* Component);
  // Stops the listener's events, releases every connection without calling a
  // handler, closes the listening socket.
  ~TLinuxServerSocket() override;

  void Listen(int Port, const std::optional<TNetAddress>& Bind) override;
  int BoundPort() const override;

 private:
  static void OnAcceptEvent(uv_poll_t* Handle, int Status, int Events);
  static void OnRetryTimer(uv_timer_t* Handle);
  static void OnTrimTimer(uv_timer_t* Handle);
  bool RoomForConnection() const;
  void Accept();
  void CloseAccepted(TSocketHandle Accepted, bool Reset) override;
  TServerClientWinSocket* OpenAccepted(TSocketHandle Accepted, const TPeer& Peer) override;
  // Accepting resumes if it was paused for lack of descriptors.
  void ConnectionReleased() override;
  void PauseAccepting();
  void ResumeAccepting();

  int FFd = -1;
  uv_poll_t* FPoll = nullptr;
  uv_timer_t* FRetry = nullptr;
  uv_timer_t* FTrim = nullptr;
  bool FPaused = false;
  // The descriptor limit, and the descriptors held when listening began.
  rlim_t FLimit = RLIM_INFINITY;
  size_t FBaseline = 0;
};

namespace {

class TLinuxWinSocket final : public TServerClientWinSocket {
 public:
  // The connection object for the accepted descriptor Fd, which it owns from
  // here on, whatever happens: when the object cannot be made the descriptor
  // is closed, and the result is nullptr (the loop cannot watch the socket)
  // or std::bad_alloc.
  static TLinuxWinSocket* Create(TLinuxServerSocket* Server, int Fd, const TPeer& Peer) {
    TLinuxWinSocket* Socket;
    try {
      Socket = new TLinuxWinSocket(Server, Fd, Peer);
    } catch (...) {
      close(Fd);
      throw;
    }
    if (uv_poll_init_socket(sys::MainLoop(), &Socket->FPoll, Fd) != 0) {
      delete Socket;  // its handle was never opened: nothing of it is in the loop
      close(Fd);
      return nullptr;
    }
    Socket->FPoll.data = Socket;
    return Socket;
  }

  // Starts watching for read and close events; false when the loop refused.
  bool Watch() { return uv_poll_start(&FPoll, UV_READABLE | UV_DISCONNECT, &TLinuxWinSocket::OnEvent) == 0; }

 private:
  TLinuxWinSocket(TLinuxServerSocket* Server, int Fd, const TPeer& Peer)
      : TServerClientWinSocket(Server, Peer), FFd(Fd) {}
  ~TLinuxWinSocket() override = default;

  size_t ReceiveSize() override {
    // The count the read event saw, or a fresh one when called otherwise.
    const int Seen = FWaiting > 0 ? FWaiting : Pending();
    FWaiting = 0;
    // Bytes that the count missed (it can lag) are still taken, up to 64 KiB.
    return Seen > 0 ? static_cast<size_t>(Seen) : 65536;
  }

  TReceived Receive(char* Into, size_t Want) override {
    ssize_t Got;
    do {
      Got = recv(FFd, Into, Want, MSG_DONTWAIT);
    } while (Got < 0 && errno == EINTR);
    if (Got >= 0) return {static_cast<size_t>(Got), 0};
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    return {0, errno};
  }

  // The connection is no longer read, so the same event does not come again
  // at once.
  void StopReading() override { uv_poll_stop(&FPoll); }

  size_t Waiting() override {
    FWaiting = Pending();
    return static_cast<size_t>(FWaiting);
  }

  // The poll handle's close callback is the release.
  void CloseHandle() override {
    uv_close(reinterpret_cast<uv_handle_t*>(&FPoll), &TLinuxWinSocket::OnReleased);
    close(FFd);
    FFd = -1;
  }

  void ResetOnClose() override { sys::ResetOnClose(FFd); }

  static void OnReleased(uv_handle_t* Handle) { static_cast<TLinuxWinSocket*>(Handle->data)->Released(); }

  static void OnEvent(uv_poll_t* Handle, int Status, int Events) {
    auto* Self = static_cast<TLinuxWinSocket*>(Handle->data);
    sys::Guarded([&] { Self->HandleEvent(Status, Events); });
  }

  int Pending() const {
    int Count = 0;
    if (ioctl(FFd, FIONREAD, &Count) != 0) return 0;
    return Count;
  }

  void HandleEvent(int Status, int Events) {
    if (Closed()) return;
    if (Status < 0) {
      // The socket is in error (a reset, for example). libuv has stopped
      // watching it.
      if (TakeWaiting()) return;
      int Code = 0;
      socklen_t Len = sizeof Code;
      if (getsockopt(FFd, SOL_SOCKET, SO_ERROR, &Code, &Len) != 0 || Code == 0) Code = sys::SystemCode(Status);
      CarriedError(Code);
      return;
    }
    if ((Events & (UV_READABLE | UV_DISCONNECT)) == 0) return;
    if ((FWaiting = Pending()) > 0) {
      Readable();
      return;
    }
    // Nothing waits and the peer has shut its side: the end, without a probe.
    if ((Events & UV_DISCONNECT) != 0) {
      Disconnect();
      return;
    }
    char Probe;
    const ssize_t Peek = recv(FFd, &Probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (Peek > 0) {
      Readable();
    } else if (Peek == 0) {
      Disconnect();  // the peer closed in order
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      CarriedError(errno);
    }
  }

  // An error carried by a close event: the connection is no longer watched.
  void CarriedError(int Code) {
    uv_poll_stop(&FPoll);
    EventFailed(eeDisconnect, Code);
  }

  int FFd;
  // Bytes the current read event found waiting; 0 outside one.
  int FWaiting = 0;
  uv_poll_t FPoll;
};

}  // namespace

TLinuxServerSocket::TLinuxServerSocket(TServerSocket* Component) : TServerWinSocket(Component) {}

TLinuxServerSocket::~TLinuxServerSocket() {
  if (FPoll != nullptr) {
    uv_close(reinterpret_cast<uv_handle_t*>(FPoll), [](uv_handle_t* H) { delete reinterpret_cast<uv_poll_t*>(H); });
  }
  for (uv_timer_t* Timer : {FRetry, FTrim}) {
    if (Timer != nullptr) {
      uv_close(reinterpret_cast<uv_handle_t*>(Timer), [](uv_handle_t* H) { delete reinterpret_cast<uv_timer_t*>(H); });
    }
  }
  AbandonAll();
  if (FFd >= 0) close(FFd);
}

void TLinuxServerSocket::Listen(int Port, const std::optional<TNetAddress>& Bind) {
  const bool V6 = Bind && Bind->V6;
  const int Fd = socket(V6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (Fd < 0) throw ESocketError("Can't create new socket");
  // Only so that a restart is not refused while old connections linger in
  // TIME_WAIT; a second listener on the port is still refused.
  const int On = 1;
  sockaddr_storage Storage;
  const socklen_t Length = sys::ListenAddress(Bind, Port, Storage);
  // The IPv6 any-address takes IPv4 peers too; any other IPv6 address only
  // its own.
  const int V6Only = V6 && !Bind->IsAny() ? 1 : 0;
  const char* FailedApi = nullptr;
  if (setsockopt(Fd, SOL_SOCKET, SO_REUSEADDR, &On, sizeof On) != 0) FailedApi = "setsockopt";
  else if (V6 && setsockopt(Fd, IPPROTO_IPV6, IPV6_V6ONLY, &V6Only, sizeof V6Only) != 0) FailedApi = "setsockopt";
  else if (bind(Fd, reinterpret_cast<sockaddr*>(&Storage), Length) != 0) FailedApi = "bind";
  // The largest backlog the system allows: with a short one the kernel
  // completes handshakes it then drops, and peers believe their job arrived.
  else if (listen(Fd, SOMAXCONN) != 0) FailedApi = "listen";
  if (FailedApi != nullptr) {
    const int Code = errno;
    close(Fd);
    throw ListenError(Code, FailedApi, Bind);
  }
  FFd = Fd;
  rlimit Limit{};
  if (getrlimit(RLIMIT_NOFILE, &Limit) == 0) FLimit = Limit.rlim_cur;
  FBaseline = OpenDescriptors(static_cast<size_t>(FFd) + 1);
  // The loop's handles. A failure leaves the listener inactive, as a failed
  // listen does; the destructor releases what was made.
  auto Failed = [](int UvError, const char* Api) {
    const int Code = sys::SystemCode(UvError);
    return ESocketError(SocketErrorMessage(sys::SystemErrorText(Code), Code, Api));
  };
  auto* Poll = new uv_poll_t;
  if (const int E = uv_poll_init_socket(sys::MainLoop(), Poll, FFd); E != 0) {
    delete Poll;
    throw Failed(E, "uv_poll_init_socket");
  }
  FPoll = Poll;
  FPoll->data = this;
  for (uv_timer_t** Slot : {&FRetry, &FTrim}) {
    auto* Timer = new uv_timer_t;
    if (const int E = uv_timer_init(sys::MainLoop(), Timer); E != 0) {
      delete Timer;
      throw Failed(E, "uv_timer_init");
    }
    Timer->data = this;
    *Slot = Timer;
  }
  if (const int E = uv_poll_start(FPoll, UV_READABLE, &TLinuxServerSocket::OnAcceptEvent); E != 0) {
    throw Failed(E, "uv_poll_start");
  }
}

int TLinuxServerSocket::BoundPort() const {
  sockaddr_storage Address{};
  socklen_t Len = sizeof Address;
  if (FFd < 0 || getsockname(FFd, reinterpret_cast<sockaddr*>(&Address), &Len) != 0) return 0;
  return sys::PortOf(Address);
}

void TLinuxServerSocket::OnAcceptEvent(uv_poll_t* Handle, int Status, int) {
  auto* Self = static_cast<TLinuxServerSocket*>(Handle->data);
  sys::Guarded([&] {
    if (Status < 0) {
      // libuv stopped watching the socket; keep listening (or try again
      // shortly when even that fails) and report.
      if (uv_poll_start(Self->FPoll, UV_READABLE, &TLinuxServerSocket::OnAcceptEvent) != 0) Self->PauseAccepting();
      throw AsyncError(sys::SystemCode(Status));
    }
    Self->Accept();
  });
}

// Whether a connection accepted now leaves kReserve descriptors free.
bool TLinuxServerSocket::RoomForConnection() const {
  // A generous estimate first: each connection holds its socket and perhaps
  // an output.
  const rlim_t Estimate = FBaseline + 2 * ConnectionCount() + kReserve + 1;
  if (FLimit == RLIM_INFINITY || Estimate + kCountedZone <= FLimit) return true;
  // Near the limit: take the descriptors for a moment to see that they exist.
  int Taken[kReserve + 1];
  int Count = 0;
  while (Count < kReserve + 1) {
    const int Fd = fcntl(FFd, F_DUPFD_CLOEXEC, 0);
    if (Fd < 0) break;
    Taken[Count++] = Fd;
  }
  for (int I = 0; I < Count; ++I) close(Taken[I]);
  return Count == kReserve + 1;
}

void TLinuxServerSocket::Accept() {
  if (!RoomForConnection()) {
    // The peers wait in the backlog until a connection is released or the
    // retry timer fires.
    PauseAccepting();
    return;
  }
  sockaddr_storage Peer{};
  socklen_t PeerLength = sizeof Peer;
  const int Fd = accept4(FFd, reinterpret_cast<sockaddr*>(&Peer), &PeerLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (Fd < 0) {
    const int Code = errno;
    switch (Code) {
      case EAGAIN:
      case EINTR:
      case ECONNABORTED:
      case EPROTO:
        return;  // the system yielded no connection
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        // No descriptor or memory left: the peers wait in the backlog until a
        // connection is released or the retry timer fires.
        PauseAccepting();
        return;
      default:
        throw AsyncError(Code);
    }
  }
  // The rest is the listener's: the socket is refused or becomes a watched
  // connection.
  Admit(static_cast<TSocketHandle>(Fd), sys::PeerOf(Peer));
}

void TLinuxServerSocket::CloseAccepted(TSocketHandle Accepted, bool Reset) {
  const int Fd = static_cast<int>(Accepted);
  if (Reset) sys::ResetOnClose(Fd);
  close(Fd);
}

TServerClientWinSocket* TLinuxServerSocket::OpenAccepted(TSocketHandle Accepted, const TPeer& Peer) {
  TLinuxWinSocket* Socket = TLinuxWinSocket::Create(this, static_cast<int>(Accepted), Peer);
  if (Socket != nullptr && !Socket->Watch()) {
    Socket->Abandon();
    return nullptr;
  }
  return Socket;
}

// Neither call fails on a handle that is open, as these are until the
// listener goes.
void TLinuxServerSocket::PauseAccepting() {
  if (FPaused) return;
  FPaused = true;
  uv_poll_stop(FPoll);
  uv_timer_start(FRetry, &TLinuxServerSocket::OnRetryTimer, kAcceptRetryMs, 0);
}

void TLinuxServerSocket::ResumeAccepting() {
  if (!FPaused) return;
  uv_timer_stop(FRetry);
  if (uv_poll_start(FPoll, UV_READABLE, &TLinuxServerSocket::OnAcceptEvent) != 0) {
    // The loop cannot watch the listener just now: try again shortly.
    uv_timer_start(FRetry, &TLinuxServerSocket::OnRetryTimer, kAcceptRetryMs, 0);
    return;
  }
  FPaused = false;
}

void TLinuxServerSocket::OnRetryTimer(uv_timer_t* Handle) {
  static_cast<TLinuxServerSocket*>(Handle->data)->ResumeAccepting();
}

void TLinuxServerSocket::ConnectionReleased() {
  ResumeAccepting();
  // The allocator keeps memory freed amid its heap; after a crowd of jobs
  // that can be tens of MiB. Once no connection is left for a while, give it
  // back to the system.
  if (ConnectionCount() == 0) uv_timer_start(FTrim, &TLinuxServerSocket::OnTrimTimer, kTrimDelayMs, 0);
}

void TLinuxServerSocket::OnTrimTimer(uv_timer_t* Handle) {
  if (static_cast<TLinuxServerSocket*>(Handle->data)->ConnectionCount() == 0) malloc_trim(0);
}

std::unique_ptr<TServerWinSocket> sys::NewServerWinSocket(TServerSocket* Component) {
  return std::make_unique<TLinuxServerSocket>(Component);
}
