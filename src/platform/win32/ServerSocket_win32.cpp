// The server socket component on Winsock: the listening socket and every
// connection report their events with WSAAsyncSelect as messages to one
// hidden message window of the listener, handled by the message loop one at
// a time. Accepting, receiving and closing are done here, so each accept
// event is one accept and each read event one receive.
#include <climits>
#include <cstring>
#include <list>
#include <map>
#include <new>
#include <utility>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/ServerSocket.h"
#include "platform/ServerWinSocket.h"
#include "platform/System.h"
#include "platform/sockets/Sockets.h"
#include "platform/win32/Window.h"

namespace {

constexpr wchar_t kSocketClass[] = L"VellarixSockets";

// Messages of the listener's window: accept events, the queued releases, and
// the connections' events. Each connection gets its own message number from
// a range, taken in turn, and is found by that number and its socket: an
// event still queued for a connection that is gone finds nothing, even when
// the system has handed its socket value to a newer connection.
constexpr UINT kAcceptMessage = WM_USER + 1;
constexpr UINT kReleaseMessage = WM_USER + 2;
constexpr UINT kFirstConnectionMessage = WM_USER + 0x100;
constexpr UINT kLastConnectionMessage = 0x7FFF;

// Timers of the listener's window.
constexpr UINT_PTR kRetryTimer = 1;
constexpr UINT_PTR kReleaseTimer = 2;

// How long accepting pauses when the system has no socket or memory left and
// no connection is released meanwhile.
constexpr UINT kAcceptRetryMs = 100;

TErrorEvent EventKind(int Event) {
  switch (Event) {
    case FD_READ: return eeReceive;
    case FD_WRITE: return eeSend;
    case FD_CLOSE: return eeDisconnect;
    case FD_ACCEPT: return eeAccept;
    case FD_CONNECT: return eeConnect;
    default: return eeGeneral;
  }
}

class TWin32WinSocket;

}  // namespace

// The listening socket. Its connections are released when the queued release
// message arrives, after the event that ended them.
class TWin32ServerSocket final : public TServerWinSocket {
 public:
  explicit TWin32ServerSocket(TServerSocket* Component) : TServerWinSocket(Component) {}
  // Stops the listener's events, releases every connection without calling a
  // handler, closes the listening socket.
  ~TWin32ServerSocket() override;

  void Listen(int Port, const std::optional<TNetAddress>& Bind) override;
  int BoundPort() const override;
  void StopListening() override;
  void HoldAccepting(bool Hold) override;
  // Queues the release of a closed connection for the loop.
  void QueueRelease(TWin32WinSocket* Socket);

  ::HWND Window() const { return FWindow; }

 private:
  static LRESULT CALLBACK WindowProc(::HWND Window, UINT Msg, WPARAM WParam, LPARAM LParam);
  bool HandleMessage(UINT Msg, WPARAM WParam, LPARAM LParam);
  void Accept();
  void ReleaseQueued();
  void CloseAccepted(TSocketHandle Accepted, bool Reset) override;
  TServerClientWinSocket* OpenAccepted(TSocketHandle Accepted, const TPeer& Peer) override;
  void ConnectionReleased() override { ResumeAccepting(); }
  void PauseAccepting();
  void ResumeAccepting();
  UINT NextConnectionMessage();

  SOCKET FSocket = INVALID_SOCKET;
  ::HWND FWindow = nullptr;
  bool FPaused = false;  // for want of resources, until a connection is released
  bool FHeld = false;    // by the program, until it lets go
  bool FReleasePosted = false;
  UINT FNextMessage = kFirstConnectionMessage;
  std::map<std::pair<UINT, SOCKET>, TWin32WinSocket*> FByMessage;
  std::vector<TWin32WinSocket*> FReleases;
};

namespace {

class TWin32WinSocket final : public TServerClientWinSocket {
 public:
  TWin32WinSocket(TWin32ServerSocket* Server, SOCKET Socket, const TPeer& Peer, UINT Message)
      : TServerClientWinSocket(Server, Peer), FOwner(Server), FSocket(Socket), FMessage(Message) {}

  SOCKET Handle() const { return FSocket; }
  UINT Message() const { return FMessage; }

  // Registers the connection for read, write-ready and close events.
  bool Watch() {
    return WSAAsyncSelect(FSocket, FOwner->Window(), FMessage, FD_READ | FD_WRITE | FD_CLOSE) == 0;
  }

  // One event of the connection, as WSAAsyncSelect reported it.
  void HandleEvent(int Event, int Error) {
    if (Server() == nullptr) return;  // abandoned: only its release is to come
    if (Error != 0) {
      // A reset or an abort. A closed connection not yet released still
      // reports it.
      if (TakeWaiting()) return;
      EventFailed(EventKind(Event), Error);
      return;
    }
    if (Closed()) return;
    switch (Event) {
      case FD_READ:
        Readable();
        break;
      case FD_CLOSE: {
        // The peer closed in order. The bytes that came before the close are
        // read first, for as long as reading takes some.
        u_long Before = Pending();
        while (Before > 0) {
          Readable();
          if (Closed()) return;
          const u_long After = Pending();
          if (After >= Before) break;
          Before = After;
        }
        Disconnect();
        break;
      }
      default:
        break;  // write-ready: nothing to do
    }
  }

 private:
  ~TWin32WinSocket() override = default;

  size_t ReceiveSize() override {
    // With nothing waiting the receive is still made, for no bytes: it asks
    // the system for the next read event.
    const u_long Count = Pending();
    return Count < INT_MAX ? Count : INT_MAX;
  }

  TReceived Receive(char* Into, size_t Want) override {
    const int Got = recv(FSocket, Into, static_cast<int>(Want), 0);
    if (Got != SOCKET_ERROR) return {static_cast<size_t>(Got), 0};
    const int Code = WSAGetLastError();
    if (Code == WSAEWOULDBLOCK) return {};
    return {0, Code};
  }

  // Without a receive the system sends no further read event, so the peer is
  // held back; the job keeps what it holds until its connection ends.
  void StopReading() override {}

  size_t Waiting() override { return Pending(); }

  void CloseHandle() override {
    closesocket(FSocket);
    FOwner->QueueRelease(this);
  }

  void ResetOnClose() override { sys::ResetOnClose(FSocket); }

  u_long Pending() const {
    u_long Count = 0;
    if (ioctlsocket(FSocket, FIONREAD, &Count) != 0) return 0;
    return Count;
  }

  TWin32ServerSocket* FOwner;
  SOCKET FSocket;
  UINT FMessage;
};

}  // namespace

TWin32ServerSocket::~TWin32ServerSocket() {
  if (FWindow != nullptr) {
    SetWindowLongPtrW(FWindow, GWLP_USERDATA, 0);
    DestroyWindow(FWindow);
    FWindow = nullptr;
  }
  // The window is gone, so the releases are carried out here.
  AbandonAll();
  for (TWin32WinSocket* Socket : FReleases) Socket->Released();
  if (FSocket != INVALID_SOCKET) closesocket(FSocket);
}

void TWin32ServerSocket::Listen(int Port, const std::optional<TNetAddress>& Bind) {
  // Winsock is started once per process, also where the application's
  // initialisation has not run.
  static const bool Started = [] {
    WSADATA Data;
    return WSAStartup(MAKEWORD(2, 2), &Data) == 0;
  }();
  (void)Started;
  const bool V6 = Bind && Bind->V6;
  const SOCKET Socket = socket(V6 ? AF_INET6 : AF_INET, SOCK_STREAM, IPPROTO_TCP);
  if (Socket == INVALID_SOCKET) throw ESocketError("Can't create new socket");
  ::HWND Window = sys::NewMessageWindow(sys::WindowClass(kSocketClass, &TWin32ServerSocket::WindowProc));
  if (Window == nullptr) {
    closesocket(Socket);
    throw ESocketError("Can't create new socket");
  }
  sockaddr_storage Storage;
  const socklen_t Length = sys::ListenAddress(Bind, Port, Storage);
  // The IPv6 any-address takes IPv4 peers too; any other IPv6 address only
  // its own.
  const DWORD V6Only = V6 && !Bind->IsAny() ? 1 : 0;
  const char* FailedApi = nullptr;
  if (V6 && setsockopt(Socket, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&V6Only), sizeof V6Only) != 0) {
    FailedApi = "setsockopt";
  } else if (bind(Socket, reinterpret_cast<sockaddr*>(&Storage), Length) != 0) {
    FailedApi = "bind";
  }
  else if (WSAAsyncSelect(Socket, Window, kAcceptMessage, FD_ACCEPT) != 0) FailedApi = "WSAAsyncSelect";
  // The largest backlog the system allows: with a short one the system
  // completes handshakes it then drops, and peers believe their job arrived.
  else if (listen(Socket, SOMAXCONN) != 0) FailedApi = "listen";
  if (FailedApi != nullptr) {
    const int Code = WSAGetLastError();
    closesocket(Socket);
    DestroyWindow(Window);
    throw ListenError(Code, FailedApi, Bind);
  }
  FSocket = Socket;
  FWindow = Window;
  SetWindowLongPtrW(FWindow, GWLP_USERDATA, reinterpret_cast<LONG_PTR>(this));
}

int TWin32ServerSocket::BoundPort() const {
  sockaddr_storage Address{};
  int Len = sizeof Address;
  if (FSocket == INVALID_SOCKET || getsockname(FSocket, reinterpret_cast<sockaddr*>(&Address), &Len) != 0) return 0;
  return sys::PortOf(Address);
}

LRESULT CALLBACK TWin32ServerSocket::WindowProc(::HWND Window, UINT Msg, WPARAM WParam, LPARAM LParam) {
  auto* Self = reinterpret_cast<TWin32ServerSocket*>(GetWindowLongPtrW(Window, GWLP_USERDATA));
  bool Handled = false;
  if (Self != nullptr) sys::Guarded([&] { Handled = Self->HandleMessage(Msg, WParam, LParam); });
  return Handled ? 0 : DefWindowProcW(Window, Msg, WParam, LParam);
}

bool TWin32ServerSocket::HandleMessage(UINT Msg, WPARAM WParam, LPARAM LParam) {
  if (Msg == kAcceptMessage) {
    if (static_cast<SOCKET>(WParam) != FSocket) return true;
    // An error on the listening socket itself is the program's to show; no
    // connection is taken for that event, and the listener stays active:
    // the system posts the next accept event only after an accept or a new
    // registration, so the registration is renewed first (a connection
    // waiting meanwhile is reported again at once).
    if (const int Error = WSAGETSELECTERROR(LParam)) {
      if (!FPaused && !FHeld) WSAAsyncSelect(FSocket, FWindow, kAcceptMessage, FD_ACCEPT);
      throw AsyncError(Error);
    }
    if (WSAGETSELECTEVENT(LParam) == FD_ACCEPT && !FHeld) Accept();
    return true;
  }
  if (Msg == kReleaseMessage) {
    ReleaseQueued();
    return true;
  }
  if (Msg == WM_TIMER) {
    if (WParam == kRetryTimer) ResumeAccepting();
    if (WParam == kReleaseTimer) ReleaseQueued();
    return true;
  }
  if (Msg >= kFirstConnectionMessage && Msg <= kLastConnectionMessage) {
    const auto Found = FByMessage.find({Msg, static_cast<SOCKET>(WParam)});
    if (Found != FByMessage.end()) Found->second->HandleEvent(WSAGETSELECTEVENT(LParam), WSAGETSELECTERROR(LParam));
    return true;
  }
  return false;
}

UINT TWin32ServerSocket::NextConnectionMessage() {
  const UINT Message = FNextMessage;
  FNextMessage = FNextMessage == kLastConnectionMessage ? kFirstConnectionMessage : FNextMessage + 1;
  return Message;
}

void TWin32ServerSocket::Accept() {
  sockaddr_storage Peer{};
  int PeerLength = sizeof Peer;
  const SOCKET Accepted = accept(FSocket, reinterpret_cast<sockaddr*>(&Peer), &PeerLength);
  if (Accepted == INVALID_SOCKET) {
    const int Code = WSAGetLastError();
    switch (Code) {
      case WSAEWOULDBLOCK:
      case WSAEINTR:
      case WSAECONNRESET:
      case WSAECONNABORTED:
        return;  // the system yielded no connection
      case WSAEMFILE:
      case WSAENOBUFS:
        // No socket or memory left: the peers wait in the backlog until a
        // connection is released or the retry timer fires.
        PauseAccepting();
        return;
      default:
        throw AsyncError(Code);
    }
  }
  // The rest is the listener's: the socket is refused or becomes a watched
  // connection.
  Admit(static_cast<TSocketHandle>(Accepted), sys::PeerOf(Peer));
}

void TWin32ServerSocket::CloseAccepted(TSocketHandle Accepted, bool Reset) {
  const SOCKET Socket = static_cast<SOCKET>(Accepted);
  if (Reset) sys::ResetOnClose(Socket);
  closesocket(Socket);
}

TServerClientWinSocket* TWin32ServerSocket::OpenAccepted(TSocketHandle Accepted, const TPeer& Peer) {
  const SOCKET Socket = static_cast<SOCKET>(Accepted);
  TWin32WinSocket* Connection;
  try {
    Connection = new TWin32WinSocket(this, Socket, Peer, NextConnectionMessage());
  } catch (const std::bad_alloc&) {
    closesocket(Socket);
    throw;
  }
  // The accepted socket took the listening socket's registration; its own
  // replaces it before any of its events can be reported.
  if (!Connection->Watch()) {
    Connection->Abandon();
    PauseAccepting();
    return nullptr;
  }
  FByMessage[{Connection->Message(), Connection->Handle()}] = Connection;
  return Connection;
}

void TWin32ServerSocket::QueueRelease(TWin32WinSocket* Socket) {
  FReleases.push_back(Socket);
  if (FReleasePosted || FWindow == nullptr) return;
  // A full message queue must not keep the connection forever: a timer
  // carries the release out instead.
  FReleasePosted =
      PostMessageW(FWindow, kReleaseMessage, 0, 0) != 0 || SetTimer(FWindow, kReleaseTimer, 10, nullptr) != 0;
}

void TWin32ServerSocket::ReleaseQueued() {
  KillTimer(FWindow, kReleaseTimer);
  FReleasePosted = false;
  std::vector<TWin32WinSocket*> Releases;
  Releases.swap(FReleases);
  for (TWin32WinSocket* Socket : Releases) {
    FByMessage.erase({Socket->Message(), Socket->Handle()});
    Socket->Released();
  }
}

void TWin32ServerSocket::StopListening() {
  if (FSocket == INVALID_SOCKET) return;
  KillTimer(FWindow, kRetryTimer);
  FPaused = false;
  // Accept events already posted for it no longer match any socket.
  WSAAsyncSelect(FSocket, FWindow, 0, 0);
  closesocket(FSocket);
  FSocket = INVALID_SOCKET;
}

void TWin32ServerSocket::HoldAccepting(bool Hold) {
  if (Hold == FHeld) return;
  FHeld = Hold;
  if (FSocket == INVALID_SOCKET || FPaused) return;
  // The system reports a connection still pending at once when asked again.
  WSAAsyncSelect(FSocket, FWindow, kAcceptMessage, Hold ? 0 : FD_ACCEPT);
}

void TWin32ServerSocket::PauseAccepting() {
  if (FPaused || FSocket == INVALID_SOCKET) return;
  FPaused = true;
  WSAAsyncSelect(FSocket, FWindow, kAcceptMessage, 0);
  SetTimer(FWindow, kRetryTimer, kAcceptRetryMs, nullptr);
}

void TWin32ServerSocket::ResumeAccepting() {
  if (!FPaused) return;
  FPaused = false;
  KillTimer(FWindow, kRetryTimer);
  // The system reports a connection still pending at once.
  if (!FHeld) WSAAsyncSelect(FSocket, FWindow, kAcceptMessage, FD_ACCEPT);
}

std::unique_ptr<TServerWinSocket> sys::NewServerWinSocket(TServerSocket* Component) {
  return std::make_unique<TWin32ServerSocket>(Component);
}
