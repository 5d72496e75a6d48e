// What is the same wherever the system has Berkeley sockets: the socket
// address structures and their fields, and the options; only the headers
// differ. Between them and the program's addresses, and the reset of a
// refused peer or an aborted connection. Internal to those realisations.
#pragma once

#ifdef _WIN32
#include "platform/win32/Win32.h"
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#endif

#include <cstring>
#include <optional>

#include "platform/NetAddress.h"
#include "platform/ServerClientWinSocket.h"

namespace sys {

// The address to listen on: Bind (nothing: every IPv4 address) and the low
// 16 bits of Port, written to Storage; returns the structure's length.
inline socklen_t ListenAddress(const std::optional<TNetAddress>& Bind, int Port, sockaddr_storage& Storage) {
  Storage = {};
  const uint16_t PortBits = htons(static_cast<uint16_t>(static_cast<unsigned>(Port) & 0xFFFFu));
  if (Bind && Bind->V6) {
    auto& Address = reinterpret_cast<sockaddr_in6&>(Storage);
    Address.sin6_family = AF_INET6;
    std::memcpy(&Address.sin6_addr, Bind->Bytes.data(), 16);
    Address.sin6_port = PortBits;
    return sizeof Address;
  }
  auto& Address = reinterpret_cast<sockaddr_in&>(Storage);
  Address.sin_family = AF_INET;
  if (Bind) std::memcpy(&Address.sin_addr, Bind->Bytes.data(), 4);
  else Address.sin_addr.s_addr = htonl(INADDR_ANY);
  Address.sin_port = PortBits;
  return sizeof Address;
}

// The peer an accept reported: an IPv4-mapped IPv6 address as the IPv4
// address it stands for; unknown for any other family.
inline TPeer PeerOf(const sockaddr_storage& Storage) {
  TPeer Peer;
  if (Storage.ss_family == AF_INET6) {
    const auto& In6 = reinterpret_cast<const sockaddr_in6&>(Storage);
    Peer.Address.V6 = true;
    std::memcpy(Peer.Address.Bytes.data(), &In6.sin6_addr, 16);
    Peer.Address = Peer.Address.Unmapped();
    Peer.Port = ntohs(In6.sin6_port);
    Peer.Known = true;
  } else if (Storage.ss_family == AF_INET) {
    const auto& In4 = reinterpret_cast<const sockaddr_in&>(Storage);
    std::memcpy(Peer.Address.Bytes.data(), &In4.sin_addr, 4);
    Peer.Port = ntohs(In4.sin_port);
    Peer.Known = true;
  }
  return Peer;
}

// The port of a socket address; it stands at the same place in both
// families.
inline int PortOf(const sockaddr_storage& Storage) {
  return ntohs(reinterpret_cast<const sockaddr_in&>(Storage).sin_port);
}

// Makes closing Socket a reset (linger 0), so that its peer learns at once
// it was not served: a refused peer, a connection aborted.
template <class TSocket>
void ResetOnClose(TSocket Socket) {
  const linger Abort{1, 0};
  setsockopt(Socket, SOL_SOCKET, SO_LINGER, reinterpret_cast<const char*>(&Abort), sizeof Abort);
}

}  // namespace sys
