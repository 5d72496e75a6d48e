// Network helpers for the code that tests and measures the program.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <string>

namespace vxtest {

// A TCP port that nothing uses on any IPv4 address right now (the program
// listens on all of them): bound to port 0 on the wildcard address, read
// back and released. Throws std::runtime_error when none can be had.
inline int FreePort() {
  const int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Fd < 0) throw std::runtime_error(std::string("socket: ") + std::strerror(errno));
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t Len = sizeof Address;
  if (bind(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0 ||
      getsockname(Fd, reinterpret_cast<sockaddr*>(&Address), &Len) != 0) {
    const int Code = errno;
    close(Fd);
    throw std::runtime_error(std::string("cannot find a free port: ") + std::strerror(Code));
  }
  close(Fd);
  return ntohs(Address.sin_port);
}

}  // namespace vxtest
