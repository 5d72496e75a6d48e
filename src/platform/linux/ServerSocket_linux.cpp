// The server socket component on libuv: the listening socket is watched by a
// uv_poll handle on the one loop, the connections by the listener's set
// (ConnectionSet_linux.h). Accepting, receiving and closing are done here, so
// each event is exactly one accept or one receive.
#include <errno.h>
#include <malloc.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cassert>
#include <new>

#include "platform/Exceptions.h"
#include "platform/ServerSocket.h"
#include "platform/ServerWinSocket.h"
#include "platform/System.h"
#include "platform/sockets/Sockets.h"
#include "platform/linux/ConnectionSet_linux.h"
#include "platform/linux/Descriptors_linux.h"
#include "platform/linux/Loop.h"

namespace {

// How long accepting pauses when the process has no descriptor left and no
// connection is released meanwhile.
constexpr uint64_t kAcceptRetryMs = 100;

// How long the listener waits, once the last connection is gone, before it
// hands the memory the jobs freed back to the system.
constexpr uint64_t kTrimDelayMs = 1000;

}  // namespace

// The listening socket. Its connections are released at the loop's check
// phase after their sockets close (the set's Forget).
class TLinuxServerSocket final : public TServerWinSocket {
 public:
  explicit TLinuxServerSocket(TServerSocket* Component);
  // Stops the listener's events, releases every connection without calling a
  // handler, closes the listening socket.
  ~TLinuxServerSocket() override;

  void Listen(int Port, const std::optional<TNetAddress>& Bind) override;
  int BoundPort() const override;
  void StopListening() override;
  void HoldAccepting(bool Hold) override;

  // The connections' set, which the connections enter and leave themselves.
  sys::TConnectionSet& Connections() { return FSet; }

 private:
  static void OnAcceptEvent(uv_poll_t* Handle, int Status, int Events);
  static void OnRetryTimer(uv_timer_t* Handle);
  static void OnTrimTimer(uv_timer_t* Handle);
  // One accept; false when no connection is waiting, or none can be taken
  // now.
  bool Accept();
  void CloseAccepted(TSocketHandle Accepted, bool Reset) override;
  TServerClientWinSocket* OpenAccepted(TSocketHandle Accepted, const TPeer& Peer) override;
  // Accepting resumes if it was paused for lack of descriptors.
  void ConnectionReleased() override;
  void PauseAccepting();
  void ResumeAccepting();
  // The loop stopped watching the set: watch it again, or pause accepting
  // until it can (the retry timer tries both); the error is reported.
  void SetFailed(int UvError);

  sys::TConnectionSet FSet{[this](int UvError) { SetFailed(UvError); }};
  int FFd = -1;
  uv_poll_t* FPoll = nullptr;
  uv_timer_t* FRetry = nullptr;
  uv_timer_t* FTrim = nullptr;
  bool FPaused = false;  // for want of descriptors, until one is released
  bool FHeld = false;    // by the program, until it lets go
  sys::TDescriptorBudget FBudget;
};

namespace {

class TLinuxWinSocket final : public TServerClientWinSocket, public sys::TConnectionSet::TMember {
 public:
  // The connection object for the accepted descriptor Fd, which it owns from
  // here on, whatever happens: when the object cannot be made the descriptor
  // is closed and std::bad_alloc goes on.
  static TLinuxWinSocket* Create(TLinuxServerSocket* Server, int Fd, const TPeer& Peer) {
    try {
      return new TLinuxWinSocket(Server, Fd, Peer);
    } catch (...) {
      close(Fd);
      throw;
    }
  }

  // Starts watching for read and close events; false when the system refused.
  bool Watch() { return FListener->Connections().Watch(this, FFd); }

 private:
  // One event of the listener's set for this connection.
  void OnEvents(uint32_t Events) override {
    sys::Guarded([&] { HandleEvent(Events); });
  }

  // The listener's set releases it: the object is no longer anybody's.
  void Release() override { Released(); }

  TLinuxWinSocket(TLinuxServerSocket* Server, int Fd, const TPeer& Peer)
      : TServerClientWinSocket(Server, Peer), FListener(Server), FFd(Fd) {}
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
    if (Got >= 0) {
      FTaken += static_cast<size_t>(Got);
      return {static_cast<size_t>(Got), 0};
    }
    if (errno == EAGAIN || errno == EWOULDBLOCK) return {};
    return {0, errno};
  }

  // The connection is no longer read, so the same event does not come again
  // at once.
  void StopReading() override { FListener->Connections().Unwatch(this, FFd); }

  size_t Waiting() override {
    FWaiting = Pending();
    return static_cast<size_t>(FWaiting);
  }

  // Closing the socket takes it out of the set; the release follows at the
  // loop's check phase.
  void CloseHandle() override {
    const int Fd = FFd;
    FFd = -1;
    FListener->Connections().Forget(this, Fd);
  }

  void ResetOnClose() override { sys::ResetOnClose(FFd); }

  int Pending() const {
    int Count = 0;
    if (ioctl(FFd, FIONREAD, &Count) != 0) return 0;
    return Count;
  }

  void HandleEvent(uint32_t Events) {
    if (Closed()) return;
    if ((Events & EPOLLERR) != 0) {
      // The socket is in error (a reset, for example): bytes still waiting
      // are read first, then it is no longer watched.
      if (TakeWaiting()) return;
      int Code = 0;
      socklen_t Len = sizeof Code;
      if (getsockopt(FFd, SOL_SOCKET, SO_ERROR, &Code, &Len) != 0 || Code == 0) Code = EBADF;
      CarriedError(Code);
      return;
    }
    // A hang-up reads as the peer's close.
    const bool Shut = (Events & (EPOLLRDHUP | EPOLLHUP)) != 0;
    if ((FWaiting = Pending()) > 0) {
      const size_t Counted = static_cast<size_t>(FWaiting);
      FTaken = 0;
      Readable();
      // The peer had shut its side before the count, so it counted every
      // byte the peer sent: once the read took them all, this is the end,
      // without waiting for another event to say so.
      if (Shut && !Closed() && FTaken >= Counted) Disconnect();
      return;
    }
    // Nothing waits and the peer has shut its side: the end, without a probe.
    if (Shut) {
      Disconnect();
      return;
    }
    if ((Events & EPOLLIN) == 0) return;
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

  // An error carried by an event: the connection is no longer watched.
  void CarriedError(int Code) {
    FListener->Connections().Unwatch(this, FFd);
    EventFailed(eeDisconnect, Code);
  }

  TLinuxServerSocket* FListener;
  int FFd;
  // Bytes the current read event found waiting; 0 outside one.
  int FWaiting = 0;
  // Bytes received since the current read event began.
  size_t FTaken = 0;
};

}  // namespace

TLinuxServerSocket::TLinuxServerSocket(TServerSocket* Component) : TServerWinSocket(Component) {}

TLinuxServerSocket::~TLinuxServerSocket() {
  FSet.Stop();
  sys::CloseAndFree(FPoll);
  sys::CloseAndFree(FRetry);
  sys::CloseAndFree(FTrim);
  AbandonAll();
  // The abandoned connections are nobody's now; nothing of the loop refers
  // to them.
  FSet.ReleaseClosed();
  if (FFd >= 0) close(FFd);
}

void TLinuxServerSocket::SetFailed(int UvError) {
  if (!FSet.EnsureWatched()) PauseAccepting();
  throw AsyncError(sys::SystemCode(UvError));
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
  // An address of its own is listened on even while the machine does not
  // have it yet (an interface or address that comes up after the program
  // starts): connections to it arrive once it is there. A system that
  // cannot do that refuses such an address at the bind, as before.
  if (Bind && !Bind->IsAny()) {
    setsockopt(Fd, V6 ? IPPROTO_IPV6 : IPPROTO_IP, V6 ? IPV6_FREEBIND : IP_FREEBIND, &On, sizeof On);
  }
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
  // The loop's handles. A failure leaves the listener inactive, as a failed
  // listen does; the destructor releases what was made.
  auto* Poll = new uv_poll_t;
  if (const int E = uv_poll_init(sys::MainLoop(), Poll, FFd); E != 0) {
    delete Poll;
    throw sys::HandleError(E, "uv_poll_init");
  }
  Poll->data = this;
  FPoll = Poll;
  for (uv_timer_t** Slot : {&FRetry, &FTrim}) {
    auto* Timer = new uv_timer_t;
    if (const int E = uv_timer_init(sys::MainLoop(), Timer); E != 0) {
      delete Timer;
      throw sys::HandleError(E, "uv_timer_init");
    }
    Timer->data = this;
    *Slot = Timer;
  }
  FSet.Open();
  if (const int E = uv_poll_start(FPoll, UV_READABLE, &TLinuxServerSocket::OnAcceptEvent); E != 0) {
    throw sys::HandleError(E, "uv_poll_start");
  }
  FBudget.Start(static_cast<size_t>(FSet.Descriptor()) + 1);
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

bool TLinuxServerSocket::Accept() {
  if (!FBudget.RoomForConnection(ConnectionCount(), FFd)) {
    // The peers wait in the backlog until a connection is released or the
    // retry timer fires.
    PauseAccepting();
    return false;
  }
  sockaddr_storage Peer{};
  socklen_t PeerLength = sizeof Peer;
  const int Fd = accept4(FFd, reinterpret_cast<sockaddr*>(&Peer), &PeerLength, SOCK_NONBLOCK | SOCK_CLOEXEC);
  if (Fd < 0) {
    const int Code = errno;
    switch (Code) {
      case EAGAIN: return false;  // none waiting
      case EINTR:
      case ECONNABORTED:
      case EPROTO: return true;  // the system yielded no connection; others may wait
      case EMFILE:
      case ENFILE:
      case ENOBUFS:
      case ENOMEM:
        // No descriptor or memory left: the peers wait in the backlog until a
        // connection is released or the retry timer fires.
        PauseAccepting();
        return false;
      default:
        throw AsyncError(Code);
    }
  }
  // The rest is the listener's: the socket is refused or becomes a watched
  // connection.
  Admit(static_cast<TSocketHandle>(Fd), sys::PeerOf(Peer));
  return true;
}

void TLinuxServerSocket::CloseAccepted(TSocketHandle Accepted, bool Reset) {
  const int Fd = static_cast<int>(Accepted);
  if (Reset) sys::ResetOnClose(Fd);
  close(Fd);
}

TServerClientWinSocket* TLinuxServerSocket::OpenAccepted(TSocketHandle Accepted, const TPeer& Peer) {
  // Room in the release list for every connection there can be, so that
  // closing one never needs memory.
  try {
    FSet.ReserveRelease(ConnectionCount() + FSet.Closed() + 1);
  } catch (...) {
    close(static_cast<int>(Accepted));
    throw;
  }
  TLinuxWinSocket* Socket = TLinuxWinSocket::Create(this, static_cast<int>(Accepted), Peer);
  if (!Socket->Watch()) {
    Socket->Abandon();
    return nullptr;
  }
  return Socket;
}

void TLinuxServerSocket::StopListening() {
  if (FPoll == nullptr) return;
  // Connections the system has completed but nobody has accepted yet would
  // be reset with the socket: they are taken first, each as its accept
  // event would take it. (Peers that come after this are refused, or find
  // the listener that takes the socket's place.)
  for (bool More = true; More && !FPaused;) {
    More = false;
    sys::Guarded([&] { More = Accept(); });
  }
  sys::CloseAndFree(FPoll);
  uv_timer_stop(FRetry);
  FPaused = false;
  close(FFd);
  FFd = -1;
}

void TLinuxServerSocket::HoldAccepting(bool Hold) {
  if (Hold == FHeld) return;
  FHeld = Hold;
  if (FPoll == nullptr || FPaused) return;
  // Neither call fails on a handle that is open.
  if (Hold) uv_poll_stop(FPoll);
  else uv_poll_start(FPoll, UV_READABLE, &TLinuxServerSocket::OnAcceptEvent);
}

// Neither call fails on a handle that is open, as these are until the
// listener goes or stops listening.
void TLinuxServerSocket::PauseAccepting() {
  if (FPaused || FPoll == nullptr) return;
  FPaused = true;
  uv_poll_stop(FPoll);
  uv_timer_start(FRetry, &TLinuxServerSocket::OnRetryTimer, kAcceptRetryMs, 0);
}

void TLinuxServerSocket::ResumeAccepting() {
  if (!FPaused) return;
  uv_timer_stop(FRetry);
  if (!FSet.EnsureWatched() ||
      (!FHeld && uv_poll_start(FPoll, UV_READABLE, &TLinuxServerSocket::OnAcceptEvent) != 0)) {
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
