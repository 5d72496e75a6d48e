// The network side of the code that tests and measures the program, on
// either system (BSD sockets on Linux, Winsock on Windows): a free port, and
// a peer of the program on loopback.
#pragma once

#ifdef _WIN32
// Where the program's headers are at hand (the unit tests), the system's
// come through the platform layer's own, which frees the names that both use
// (MessageBox, IDOK and the like) from the system's macros.
#if __has_include("platform/win32/Win32.h")
#include "platform/win32/Win32.h"
#else
// Winsock's header brings the rest of the system's with it.
#include <winsock2.h>
#include <ws2tcpip.h>
#endif
#else
#include <arpa/inet.h>
#include <errno.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>

#include "support/Wait.h"

namespace vxtest {

#ifdef _WIN32
using TSocket = SOCKET;
constexpr TSocket kNoSocket = INVALID_SOCKET;
// The codes the listener reports for a connection reset by its peer, and for
// a port another socket holds.
constexpr int kResetCode = WSAECONNRESET;
constexpr int kAddressInUseCode = WSAEADDRINUSE;

// Winsock serves a process only after WSAStartup: once, at the first use.
inline void StartSockets() {
  static const bool Started = [] {
    WSADATA Data;
    return WSAStartup(MAKEWORD(2, 2), &Data) == 0;
  }();
  if (!Started) throw std::runtime_error("WSAStartup failed");
}
inline int LastSocketError() { return WSAGetLastError(); }
inline std::string SocketErrorText(int Code) { return "Winsock error " + std::to_string(Code); }
inline void CloseSocket(TSocket Socket) { closesocket(Socket); }
// Wine (8.0) reports a reset as an orderly close: the close event carries no
// error, and nothing on the socket tells the two apart afterwards.
inline bool ResetLooksLikeClose() {
  return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
}
#else
using TSocket = int;
constexpr TSocket kNoSocket = -1;
constexpr int kResetCode = ECONNRESET;
constexpr int kAddressInUseCode = EADDRINUSE;

inline void StartSockets() {}
inline int LastSocketError() { return errno; }
inline std::string SocketErrorText(int Code) { return std::strerror(Code); }
inline void CloseSocket(TSocket Socket) { close(Socket); }
inline bool ResetLooksLikeClose() { return false; }
#endif

// A TCP socket of the given family that no child process inherits.
inline TSocket OpenTcpSocket(int Family) {
  StartSockets();
#ifdef _WIN32
  return socket(Family, SOCK_STREAM, IPPROTO_TCP);
#else
  return socket(Family, SOCK_STREAM | SOCK_CLOEXEC, 0);
#endif
}

// A TCP port that nothing uses on any IPv4 address right now (the program
// listens on all of them): bound to port 0 on the wildcard address, read
// back and released. Throws std::runtime_error when none can be had.
inline int FreePort() {
  const TSocket Socket = OpenTcpSocket(AF_INET);
  if (Socket == kNoSocket) throw std::runtime_error("socket: " + SocketErrorText(LastSocketError()));
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t Len = sizeof Address;
  if (bind(Socket, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0 ||
      getsockname(Socket, reinterpret_cast<sockaddr*>(&Address), &Len) != 0) {
    const int Code = LastSocketError();
    CloseSocket(Socket);
    throw std::runtime_error("cannot find a free port: " + SocketErrorText(Code));
  }
  CloseSocket(Socket);
  return ntohs(Address.sin_port);
}

// One peer of the program: a blocking TCP connection, to 127.0.0.1 or to any
// loopback address, IPv4 or IPv6, from a chosen source address.
class Peer {
 public:
  // Connects to 127.0.0.1:Port; throws when that fails.
  explicit Peer(int Port) : Peer("127.0.0.1", Port) {
    if (!FConnected) throw std::runtime_error("cannot connect: " + FError);
  }
  // Connects from From (any address of the system's choice when empty) to
  // To:Port; Connected() tells whether that worked.
  Peer(const std::string& To, int Port, const std::string& From = "") {
    const bool V6 = To.find(':') != std::string::npos;
    sockaddr_storage Address{}, Source{};
    const socklen_t Length = Fill(Address, To, Port, V6);
    FSocket = OpenTcpSocket(V6 ? AF_INET6 : AF_INET);
    if (FSocket == kNoSocket) {
      FError = SocketErrorText(LastSocketError());
      return;
    }
    if (!From.empty()) {
      const socklen_t SourceLength = Fill(Source, From, 0, V6);
      if (bind(FSocket, reinterpret_cast<sockaddr*>(&Source), SourceLength) != 0) {
        FError = SocketErrorText(LastSocketError());
        return;
      }
    }
    if (connect(FSocket, reinterpret_cast<sockaddr*>(&Address), Length) != 0) {
      FError = SocketErrorText(LastSocketError());
      return;
    }
    FConnected = true;
    sockaddr_storage Local{};
    socklen_t LocalLength = sizeof Local;
    getsockname(FSocket, reinterpret_cast<sockaddr*>(&Local), &LocalLength);
    // sin_port and sin6_port sit at the same place.
    FLocalPort = ntohs(reinterpret_cast<sockaddr_in&>(Local).sin_port);
  }
  ~Peer() {
    if (FSocket != kNoSocket) CloseSocket(FSocket);
  }
  Peer(const Peer&) = delete;
  Peer& operator=(const Peer&) = delete;

  bool Connected() const { return FConnected; }
  int LocalPort() const { return FLocalPort; }

  // The address the program sees for this peer.
  std::string Address() const { return "127.0.0.1:" + std::to_string(FLocalPort); }

  // Sends every byte; false when the connection refused them.
  bool Send(std::string_view Bytes) {
    while (!Bytes.empty()) {
#ifdef _WIN32
      const int N = send(FSocket, Bytes.data(), static_cast<int>((std::min)(Bytes.size(), size_t{1} << 30)), 0);
#else
      const ssize_t N = send(FSocket, Bytes.data(), Bytes.size(), MSG_NOSIGNAL);
      if (N < 0 && errno == EINTR) continue;
#endif
      if (N <= 0) return false;
      Bytes.remove_prefix(static_cast<size_t>(N));
    }
    return true;
  }

  // Sends Bytes in pieces of the given sizes (the rest as a last piece),
  // pausing between them so that they arrive as separate reads.
  bool SendInPieces(std::string_view Bytes, std::initializer_list<size_t> Sizes) {
    for (size_t Size : Sizes) {
      const size_t Take = (std::min)(Size, Bytes.size());
      if (!Send(Bytes.substr(0, Take))) return false;
      Bytes.remove_prefix(Take);
      std::this_thread::sleep_for(Ms(20));
    }
    return Send(Bytes);
  }

  // Ends the sending direction only, as print clients do; the connection
  // stays open for the program's close.
  void HalfClose() {
#ifdef _WIN32
    shutdown(FSocket, SD_SEND);
#else
    shutdown(FSocket, SHUT_WR);
#endif
  }

  // An orderly close.
  void Close() {
    CloseSocket(FSocket);
    FSocket = kNoSocket;
  }

#ifndef _WIN32
  // The bytes sent that the program's side has not acknowledged yet.
  size_t Unacknowledged() const {
    int Count = 0;
    return ioctl(FSocket, SIOCOUTQ, &Count) == 0 ? static_cast<size_t>(Count) : SIZE_MAX;
  }
#endif

  // An abortive close: the program's side receives a reset.
  void Reset() {
    const linger Abort{1, 0};
    setsockopt(FSocket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&Abort), sizeof Abort);
    Close();
  }

  // Waits until the program has ended the connection: end of stream or a
  // reset. The program never sends, so any byte read here is a fault too.
  bool WaitClosedByProgram(Ms Timeout) {
    const auto Deadline = Clock::now() + Scaled(Timeout);
    for (;;) {
      const auto Left = std::chrono::duration_cast<Ms>(Deadline - Clock::now());
      if (!Readable((std::max)(Left, Ms(0)))) return false;
      const Received Got = ReceiveOne();
      if (Got == Received::End || Got == Received::Reset) return true;
      if (Got == Received::Byte) ++FUnexpectedBytes;
      if (Clock::now() >= Deadline) return false;
    }
  }

  // The end the program gave the connection: "closed", "reset" or "" when
  // it is still open after Timeout.
  std::string WaitEnd(Ms Timeout) {
    if (!Readable(Scaled(Timeout))) return "";
    const Received Got = ReceiveOne();
    if (Got == Received::End) return "closed";
    if (Got == Received::Reset) return "reset";
    return "unexpected";
  }

  // Whether the program has ended the connection by now, without waiting.
  bool ClosedByProgram() { return WaitClosedByProgram(Ms(0)); }

  size_t UnexpectedBytes() const { return FUnexpectedBytes; }

 private:
  enum class Received { End, Reset, Byte, Nothing };

  // Whether a receive would not block within Timeout: a byte, the end or an
  // error waits.
  bool Readable(Ms Timeout) {
#ifdef _WIN32
    // select: its set holds sockets, not small numbers, so it has no limit
    // on their values.
    fd_set Set;
    FD_ZERO(&Set);
    FD_SET(FSocket, &Set);
    timeval Wait{static_cast<long>(Timeout.count() / 1000), static_cast<long>(Timeout.count() % 1000) * 1000};
    return select(0, &Set, nullptr, nullptr, &Wait) > 0;
#else
    pollfd P{FSocket, POLLIN, 0};
    return poll(&P, 1, static_cast<int>(Timeout.count())) > 0;
#endif
  }

  // One receive of at most one byte, once Readable said it does not block.
  Received ReceiveOne() {
    char Byte;
#ifdef _WIN32
    const int N = recv(FSocket, &Byte, 1, 0);
    const bool Reset = N < 0 && (WSAGetLastError() == WSAECONNRESET || WSAGetLastError() == WSAECONNABORTED);
#else
    const ssize_t N = recv(FSocket, &Byte, 1, MSG_DONTWAIT);
    const bool Reset = N < 0 && (errno == ECONNRESET || errno == EPIPE);
#endif
    if (N == 0) return Received::End;
    if (N > 0) return Received::Byte;
    return Reset ? Received::Reset : Received::Nothing;
  }

  static socklen_t Fill(sockaddr_storage& Storage, const std::string& Text, int Port, bool V6) {
    if (V6) {
      auto& A = reinterpret_cast<sockaddr_in6&>(Storage);
      A.sin6_family = AF_INET6;
      A.sin6_port = htons(static_cast<uint16_t>(Port));
      inet_pton(AF_INET6, Text.c_str(), &A.sin6_addr);
      return sizeof A;
    }
    auto& A = reinterpret_cast<sockaddr_in&>(Storage);
    A.sin_family = AF_INET;
    A.sin_port = htons(static_cast<uint16_t>(Port));
    inet_pton(AF_INET, Text.c_str(), &A.sin_addr);
    return sizeof A;
  }

  TSocket FSocket = kNoSocket;
  bool FConnected = false;
  std::string FError;
  int FLocalPort = 0;
  size_t FUnexpectedBytes = 0;
};

}  // namespace vxtest
