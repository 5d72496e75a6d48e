// What the benchmark's tools share: failing, the clock, and the kernel's list
// of TCP sockets.
#pragma once

#include <errno.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <string>

// Says what went wrong on standard error and ends the tool; each tool
// defines it with its own name and exit code.
[[noreturn]] void Fail(const std::string& Text);

[[noreturn]] inline void FailErrno(const std::string& What) { Fail(What + ": " + std::strerror(errno)); }

inline double Now() {
  timespec T{};
  clock_gettime(CLOCK_MONOTONIC, &T);
  return static_cast<double>(T.tv_sec) + static_cast<double>(T.tv_nsec) * 1e-9;
}

// Calls Each for every IPv4 TCP socket of this machine in one of the States
// (a mask of 1 << TCP state), as the kernel's socket diagnostics list them.
// Unlike /proc/net/tcp, connections in TIME_WAIT (there may be tens of
// thousands after a run) cost next to nothing here.
template <class F>
void ForEachTcpSocket(uint32_t States, F&& Each) {
  const int Fd = socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG);
  if (Fd < 0) FailErrno("netlink socket");
  struct {
    nlmsghdr Header;
    inet_diag_req_v2 Request;
  } Query{};
  Query.Header.nlmsg_len = sizeof Query;
  Query.Header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
  Query.Header.nlmsg_flags = NLM_F_REQUEST | NLM_F_DUMP;
  Query.Request.sdiag_family = AF_INET;
  Query.Request.sdiag_protocol = IPPROTO_TCP;
  Query.Request.idiag_states = States;
  sockaddr_nl Kernel{};
  Kernel.nl_family = AF_NETLINK;
  if (sendto(Fd, &Query, sizeof Query, 0, reinterpret_cast<sockaddr*>(&Kernel), sizeof Kernel) < 0) {
    FailErrno("netlink send");
  }
  alignas(nlmsghdr) static char Buffer[64 * 1024];
  for (;;) {
    const ssize_t N = recv(Fd, Buffer, sizeof Buffer, 0);
    if (N < 0 && errno == EINTR) continue;
    if (N < 0) FailErrno("netlink receive");
    unsigned Left = static_cast<unsigned>(N);
    for (auto* H = reinterpret_cast<nlmsghdr*>(Buffer); NLMSG_OK(H, Left); H = NLMSG_NEXT(H, Left)) {
      if (H->nlmsg_type == NLMSG_DONE) {
        close(Fd);
        return;
      }
      if (H->nlmsg_type == NLMSG_ERROR) Fail("netlink socket diagnostics refused");
      Each(*static_cast<const inet_diag_msg*>(NLMSG_DATA(H)));
    }
  }
}
