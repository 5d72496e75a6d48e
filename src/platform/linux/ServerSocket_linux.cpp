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
#include "platform/linux/Loop.h"

namespace {

std::string SystemText(int Code) { return std::strerror(Code); }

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

// The listening socket. Owns the connection objects: each stays in FConnections
// from its accept until its release, which the loop carries out in the poll
// handle's close callback.
class TLinuxServerSocket final : public TServerWinSocket {
 public:
  explicit TLinuxServerSocket(TServerSocket* Component);
  // Stops the listener's events, releases every connection without calling a
  // handler, closes the listening socket.
  ~TLinuxServerSocket() override;

  void Listen(int Port, const std::optional<TNetAddress>& Bind) override;
  int BoundPort() const override;
  size_t ConnectionCount() const override { return FConnections.size(); }

  // A connection's release: it leaves the list, and accepting resumes if it
  // was paused for lack of descriptors.
  void Released(TLinuxWinSocket* Socket);

 private:
  static void OnAcceptEvent(uv_poll_t* Handle, int Status, int Events);
  static void OnRetryTimer(uv_timer_t* Handle);
  static void OnTrimTimer(uv_timer_t* Handle);
  bool RoomForConnection() const;
  void Accept();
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
  std::list<TLinuxWinSocket*> FConnections;
};

namespace {

class TLinuxWinSocket final : public TCustomWinSocket {
 public:
  // The connection object for the accepted descriptor Fd, which it owns from
  // here on, whatever happens: when the object cannot be made the descriptor
  // is closed, and the result is nullptr (the loop cannot watch the socket)
  // or std::bad_alloc. Peer and PeerPort are what accept reported; Known is
  // false when it reported no address.
  static TLinuxWinSocket* Create(TLinuxServerSocket* Server, int Fd, const TNetAddress& Peer, int PeerPort,
                                 bool Known) {
    TLinuxWinSocket* Socket;
    try {
      Socket = new TLinuxWinSocket(Server, Fd, Peer, PeerPort, Known);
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

  std::list<TLinuxWinSocket*>::iterator FEntry;

  // Starts watching for read and close events; false when the loop refused.
  bool Watch() { return uv_poll_start(&FPoll, UV_READABLE | UV_DISCONNECT, &TLinuxWinSocket::OnEvent) == 0; }

  bool Connected() const override { return !FClosed; }

  std::string RemoteAddress() const override { return FKnown ? AddressWithPort(FPeer, FPeerPort) : ""; }
  TNetAddress PeerAddress() const override { return FPeer; }

  size_t ReceiveInto(TByteString& Target) override {
    if (FClosed) return 0;
    // The count the read event saw, or a fresh one when called otherwise.
    int Waiting = FWaiting > 0 ? FWaiting : Pending();
    FWaiting = 0;
    // Bytes that the count missed (it can lag) are still taken, up to 64 KiB.
    const size_t Want = Waiting > 0 ? static_cast<size_t>(Waiting) : 65536;
    const size_t Before = Target.Length();
    char* Into;
    try {
      Into = Target.AppendSpace(Want);
    } catch (const std::bad_alloc&) {
      // No memory for the bytes waiting. The connection is no longer read,
      // so the same event does not come again at once; what becomes of it
      // is the caller's to decide.
      uv_poll_stop(&FPoll);
      throw;
    }
    ssize_t Got;
    do {
      Got = recv(FFd, Into, Want, MSG_DONTWAIT);
    } while (Got < 0 && errno == EINTR);
    if (Got >= 0) {
      Target.Truncate(Before + static_cast<size_t>(Got));
      return static_cast<size_t>(Got);
    }
    const int Code = errno;
    Target.Truncate(Before);
    if (Code == EAGAIN || Code == EWOULDBLOCK) return 0;
    // A failed receive: the error handler, then the end of the connection,
    // which may destroy the owner of Target.
    int ErrorCode = FServer->FireError(this, eeReceive, Code);
    Disconnect();
    if (ErrorCode != 0) throw ESocketError(SocketErrorMessage(SystemText(Code), ErrorCode, "recv"));
    return 0;
  }

  void Close() override { Disconnect(); }

  // The disconnect sequence: the handler, the queued release, the closed
  // socket. Runs once.
  void Disconnect() {
    if (FClosed || FClosing) return;
    FClosing = true;
    struct Finish {
      TLinuxWinSocket* Self;
      ~Finish() { Self->CloseSocket(); }
    } AlwaysClose{this};
    FServer->FireDisconnect(this);
  }

  // Closes the socket and queues the release, without any handler.
  void CloseSocket() {
    if (FClosed) return;
    FClosed = true;
    uv_close(reinterpret_cast<uv_handle_t*>(&FPoll), &TLinuxWinSocket::OnReleased);
    close(FFd);
    FFd = -1;
  }

  // Shutdown, or a connection discarded as it was accepted: the connection
  // is closed and released without any handler, and the server no longer
  // counts it.
  void Abandon() {
    FServer = nullptr;
    CloseSocket();
  }

 private:
  TLinuxWinSocket(TLinuxServerSocket* Server, int Fd, const TNetAddress& Peer, int PeerPort, bool Known)
      : FServer(Server), FFd(Fd), FPeer(Peer), FPeerPort(PeerPort), FKnown(Known) {}
  ~TLinuxWinSocket() override = default;

  static void OnReleased(uv_handle_t* Handle) {
    auto* Self = static_cast<TLinuxWinSocket*>(Handle->data);
    if (Self->FServer != nullptr) Self->FServer->Released(Self);
    delete Self;
  }

  static void OnEvent(uv_poll_t* Handle, int Status, int Events) {
    auto* Self = static_cast<TLinuxWinSocket*>(Handle->data);
    sys::Guarded([&] { Self->HandleEvent(Status, Events); });
  }

  int Pending() const {
    int Waiting = 0;
    if (ioctl(FFd, FIONREAD, &Waiting) != 0) return 0;
    return Waiting;
  }

  void HandleEvent(int Status, int Events) {
    if (FClosed) return;
    if (Status < 0) {
      // The socket is in error (a reset, for example). libuv has stopped
      // watching it. Bytes that arrived before the error are still taken.
      if ((FWaiting = Pending()) > 0) {
        FServer->FireRead(this);
        if (FClosed) return;
      }
      int Code = 0;
      socklen_t Len = sizeof Code;
      if (getsockopt(FFd, SOL_SOCKET, SO_ERROR, &Code, &Len) != 0 || Code == 0) Code = sys::SystemCode(Status);
      CarriedError(Code);
      return;
    }
    if ((Events & (UV_READABLE | UV_DISCONNECT)) == 0) return;
    if ((FWaiting = Pending()) > 0) {
      FServer->FireRead(this);
      return;
    }
    char Probe;
    const ssize_t Peek = recv(FFd, &Probe, 1, MSG_PEEK | MSG_DONTWAIT);
    if (Peek > 0) {
      FServer->FireRead(this);
    } else if (Peek == 0) {
      Disconnect();  // the peer closed in order
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      CarriedError(errno);
    }
  }

  // An error carried by a close event: the error handler sees it and the
  // event is dropped. The connection stays open, unwatched, until Close.
  void CarriedError(int Code) {
    uv_poll_stop(&FPoll);
    const int ErrorCode = FServer->FireError(this, eeDisconnect, Code);
    if (ErrorCode != 0) throw ESocketError("Asynchronous socket error " + IntToStr(ErrorCode));
  }

  TLinuxServerSocket* FServer;
  int FFd;
  TNetAddress FPeer;
  int FPeerPort;
  bool FKnown;
  // Bytes the current read event found waiting; 0 outside one.
  int FWaiting = 0;
  uv_poll_t FPoll;
  bool FClosing = false;
  bool FClosed = false;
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
  for (TLinuxWinSocket* Socket : FConnections) Socket->Abandon();
  FConnections.clear();
  if (FFd >= 0) close(FFd);
}

void TLinuxServerSocket::Listen(int Port, const std::optional<TNetAddress>& Bind) {
  const bool V6 = Bind && Bind->V6;
  const int Fd = socket(V6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (Fd < 0) throw ESocketError("Can't create new socket");
  // Only so that a restart is not refused while old connections linger in
  // TIME_WAIT; a second listener on the port is still refused.
  const int On = 1;
  const uint16_t PortBits = htons(static_cast<uint16_t>(static_cast<unsigned>(Port) & 0xFFFFu));
  sockaddr_storage Storage{};
  socklen_t Length;
  if (V6) {
    auto& Address = reinterpret_cast<sockaddr_in6&>(Storage);
    Address.sin6_family = AF_INET6;
    std::memcpy(&Address.sin6_addr, Bind->Bytes.data(), 16);
    Address.sin6_port = PortBits;
    Length = sizeof Address;
  } else {
    auto& Address = reinterpret_cast<sockaddr_in&>(Storage);
    Address.sin_family = AF_INET;
    if (Bind) std::memcpy(&Address.sin_addr, Bind->Bytes.data(), 4);
    else Address.sin_addr.s_addr = htonl(INADDR_ANY);
    Address.sin_port = PortBits;
    Length = sizeof Address;
  }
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
    std::string Message = SocketErrorMessage(SystemText(Code), Code, FailedApi);
    if (Bind) Message += ", address '" + Bind->ToString() + "'";
    throw ESocketError(Message);
  }
  FFd = Fd;
  rlimit Limit{};
  if (getrlimit(RLIMIT_NOFILE, &Limit) == 0) FLimit = Limit.rlim_cur;
  FBaseline = OpenDescriptors(static_cast<size_t>(FFd) + 1);
  // The loop's handles. A failure leaves the listener inactive, as a failed
  // listen does; the destructor releases what was made.
  auto Failed = [](int UvError, const char* Api) {
    const int Code = sys::SystemCode(UvError);
    return ESocketError(SocketErrorMessage(SystemText(Code), Code, Api));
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
  // The port stands at the same place in both families.
  return ntohs(reinterpret_cast<const sockaddr_in&>(Address).sin_port);
}

void TLinuxServerSocket::OnAcceptEvent(uv_poll_t* Handle, int Status, int) {
  auto* Self = static_cast<TLinuxServerSocket*>(Handle->data);
  sys::Guarded([&] {
    if (Status < 0) {
      // libuv stopped watching the socket; keep listening (or try again
      // shortly when even that fails) and report.
      if (uv_poll_start(Self->FPoll, UV_READABLE, &TLinuxServerSocket::OnAcceptEvent) != 0) Self->PauseAccepting();
      throw ESocketError("Asynchronous socket error " + IntToStr(sys::SystemCode(Status)));
    }
    Self->Accept();
  });
}

// Whether a connection accepted now leaves kReserve descriptors free.
bool TLinuxServerSocket::RoomForConnection() const {
  // A generous estimate first: each connection holds its socket and perhaps
  // an output.
  const rlim_t Estimate = FBaseline + 2 * FConnections.size() + kReserve + 1;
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
        throw ESocketError("Asynchronous socket error " + IntToStr(Code));
    }
  }
  TNetAddress Address;
  int PeerPort = 0;
  bool Known = true;
  if (Peer.ss_family == AF_INET6) {
    const auto& In6 = reinterpret_cast<const sockaddr_in6&>(Peer);
    Address.V6 = true;
    std::memcpy(Address.Bytes.data(), &In6.sin6_addr, 16);
    Address = Address.Unmapped();
    PeerPort = ntohs(In6.sin6_port);
  } else if (Peer.ss_family == AF_INET) {
    const auto& In4 = reinterpret_cast<const sockaddr_in&>(Peer);
    std::memcpy(Address.Bytes.data(), &In4.sin_addr, 4);
    PeerPort = ntohs(In4.sin_port);
  } else {
    Known = false;
  }
  bool Allowed = true;
  try {
    Allowed = Allows(Address, PeerPort);
  } catch (...) {
    close(Fd);
    throw;
  }
  if (!Allowed) {
    // Refused: reset at once, so the peer learns it was not served.
    const linger Abort{1, 0};
    setsockopt(Fd, SOL_SOCKET, SO_LINGER, &Abort, sizeof Abort);
    close(Fd);
    return;
  }
  // A connection that cannot be set up is discarded: its descriptor closed,
  // never listed, no handler called. The listener goes on.
  TLinuxWinSocket* Socket = TLinuxWinSocket::Create(this, Fd, Address, PeerPort, Known);
  if (Socket == nullptr) return;
  if (!Socket->Watch()) {
    Socket->Abandon();
    return;
  }
  try {
    FConnections.push_back(Socket);
  } catch (...) {
    Socket->Abandon();
    throw;
  }
  Socket->FEntry = std::prev(FConnections.end());
  try {
    FireConnect(Socket);
  } catch (...) {
    // The connection is discarded at once, without the disconnect handler.
    FConnections.erase(Socket->FEntry);
    Socket->Abandon();
    throw;
  }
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

void TLinuxServerSocket::Released(TLinuxWinSocket* Socket) {
  FConnections.erase(Socket->FEntry);
  ResumeAccepting();
  // The allocator keeps memory freed amid its heap; after a crowd of jobs
  // that can be tens of MiB. Once no connection is left for a while, give it
  // back to the system.
  if (FConnections.empty()) uv_timer_start(FTrim, &TLinuxServerSocket::OnTrimTimer, kTrimDelayMs, 0);
}

void TLinuxServerSocket::OnTrimTimer(uv_timer_t* Handle) {
  if (static_cast<TLinuxServerSocket*>(Handle->data)->FConnections.empty()) malloc_trim(0);
}

std::unique_ptr<TServerWinSocket> TServerWinSocket::Create(TServerSocket* Component) {
  return std::make_unique<TLinuxServerSocket>(Component);
}
