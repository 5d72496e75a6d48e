// The client side of the listener tests on either system: BSD sockets on
// Linux, Winsock on Windows, behind the few names the tests use.
#pragma once

#ifdef _WIN32
#include "platform/win32/Win32.h"
#else
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <cstdint>
#include <string>

#ifdef _WIN32
using TPeer = SOCKET;
constexpr int kShutSend = SD_SEND;
constexpr int kResetCode = WSAECONNRESET;
constexpr int kAddressInUseCode = WSAEADDRINUSE;
inline void ClosePeer(TPeer Peer) { closesocket(Peer); }
// Wine (8.0) reports a reset as an orderly close: the close event carries no
// error, and nothing on the socket tells the two apart afterwards.
inline bool ResetLooksLikeClose() {
  return GetProcAddress(GetModuleHandleA("ntdll.dll"), "wine_get_version") != nullptr;
}
inline void SleepMs(int Ms) { Sleep(static_cast<DWORD>(Ms)); }
// A receive that waits at most Ms milliseconds.
inline void SetReceiveTimeout(TPeer Peer, int Ms) {
  const DWORD Value = static_cast<DWORD>(Ms);
  setsockopt(Peer, SOL_SOCKET, SO_RCVTIMEO, reinterpret_cast<const char*>(&Value), sizeof Value);
}
#else
using TPeer = int;
constexpr int kShutSend = SHUT_WR;
constexpr int kResetCode = ECONNRESET;
constexpr int kAddressInUseCode = EADDRINUSE;
inline void ClosePeer(TPeer Peer) { close(Peer); }
inline bool ResetLooksLikeClose() { return false; }
inline void SleepMs(int Ms) { usleep(static_cast<useconds_t>(Ms) * 1000); }
inline void SetReceiveTimeout(TPeer Peer, int Ms) {
  timeval T{Ms / 1000, (Ms % 1000) * 1000};
  setsockopt(Peer, SOL_SOCKET, SO_RCVTIMEO, &T, sizeof T);
}
#endif

// A connection to the port on 127.0.0.1.
inline TPeer ConnectTo(int Port) {
  const TPeer Peer = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_port = htons(static_cast<uint16_t>(Port));
  A.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  connect(Peer, reinterpret_cast<sockaddr*>(&A), sizeof A);
  return Peer;
}

// Closes the connection with a reset instead of an orderly close.
inline void ResetPeer(TPeer Peer) {
  linger L{1, 0};
  setsockopt(Peer, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&L), sizeof L);
  ClosePeer(Peer);
}
