// A reload request of another process and its answer. The requester binds a
// datagram socket in the abstract namespace named after the program's
// process ("vellarix-reload-<pid>"), sends the program SIGUSR1 and waits; the
// program, after every reload, sends its answer to that name, where nobody
// may be waiting. The requester takes only a datagram that the system says
// came from that process. No file is made, so it works wherever the program
// may use local sockets, a service's sandbox included.
#include <errno.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <cstddef>
#include <cstring>
#include <string>

#include "platform/System.h"
#include "platform/linux/Signals_linux.h"

namespace {

// One answer: "ok " or "failed ", then the program's words.
constexpr size_t kLongestAnswer = 4096;

socklen_t AnswerAddress(long Pid, sockaddr_un& Address) {
  Address = {};
  Address.sun_family = AF_UNIX;
  const std::string Name = "vellarix-reload-" + std::to_string(Pid);
  std::memcpy(Address.sun_path + 1, Name.data(), Name.size());
  return static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + Name.size());
}

long NowMillis() {
  timespec Now{};
  clock_gettime(CLOCK_MONOTONIC, &Now);
  return Now.tv_sec * 1000L + Now.tv_nsec / 1000000L;
}

struct TFd {
  int Fd;
  ~TFd() {
    if (Fd >= 0) close(Fd);
  }
};

}  // namespace

void sys::AnswerReload(bool Done, const std::string& Text) {
  sockaddr_un Address;
  const socklen_t Length = AnswerAddress(getpid(), Address);
  const TFd Socket{socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0)};
  if (Socket.Fd < 0) return;
  std::string Answer = (Done ? "ok " : "failed ") + Text;
  if (Answer.size() > kLongestAnswer) Answer.resize(kLongestAnswer);
  // Refused when nobody waits (a reload from a plain signal): nothing lost.
  sendto(Socket.Fd, Answer.data(), Answer.size(), MSG_NOSIGNAL | MSG_DONTWAIT, reinterpret_cast<sockaddr*>(&Address),
         Length);
}

int sys::RequestReload(long Pid, unsigned TimeoutMillis, std::string& Answer) {
  // This process is no program that serves: the signals it was started with
  // held end it as they end any other.
  const sigset_t Handled = HandledSignals();
  sigprocmask(SIG_UNBLOCK, &Handled, nullptr);
  const std::string Process = "process " + std::to_string(Pid);
  const long Deadline = NowMillis() + static_cast<long>(TimeoutMillis);
  const TFd Socket{socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0)};
  const int On = 1;
  if (Socket.Fd < 0 || setsockopt(Socket.Fd, SOL_SOCKET, SO_PASSCRED, &On, sizeof On) != 0) {
    Answer = std::string("cannot wait for an answer: ") + std::strerror(errno);
    return 1;
  }
  sockaddr_un Address;
  const socklen_t Length = AnswerAddress(Pid, Address);
  // One request at a time: another requester holds the name until it has
  // its answer.
  while (bind(Socket.Fd, reinterpret_cast<sockaddr*>(&Address), Length) != 0) {
    if (errno != EADDRINUSE) {
      Answer = std::string("cannot wait for an answer: ") + std::strerror(errno);
      return 1;
    }
    if (NowMillis() >= Deadline) {
      Answer = "another reload of " + Process + " did not end in time";
      return 1;
    }
    usleep(50 * 1000);
  }
  if (kill(static_cast<pid_t>(Pid), kReloadSignal) != 0) {
    Answer = "cannot signal " + Process + ": " + std::strerror(errno);
    return 1;
  }
  for (;;) {
    const long Left = Deadline - NowMillis();
    pollfd Wait{Socket.Fd, POLLIN, 0};
    const int Ready = Left > 0 ? poll(&Wait, 1, static_cast<int>(Left)) : 0;
    if (Ready < 0 && errno == EINTR) continue;
    if (Ready <= 0) {
      Answer = "no answer from " + Process + " within " + std::to_string(TimeoutMillis / 1000) + " s";
      return 1;
    }
    char Text[kLongestAnswer];
    alignas(cmsghdr) char Control[CMSG_SPACE(sizeof(ucred))];
    iovec Vector{Text, sizeof Text};
    msghdr Message{};
    Message.msg_iov = &Vector;
    Message.msg_iovlen = 1;
    Message.msg_control = Control;
    Message.msg_controllen = sizeof Control;
    const ssize_t Got = recvmsg(Socket.Fd, &Message, MSG_CMSG_CLOEXEC);
    if (Got < 0) continue;
    const cmsghdr* Header = CMSG_FIRSTHDR(&Message);
    if (Header == nullptr || Header->cmsg_level != SOL_SOCKET || Header->cmsg_type != SCM_CREDENTIALS) continue;
    ucred Sender{};
    std::memcpy(&Sender, CMSG_DATA(Header), sizeof Sender);
    if (Sender.pid != static_cast<pid_t>(Pid)) continue;  // not the program's
    const std::string Received(Text, static_cast<size_t>(Got));
    for (const char* Outcome : {"ok ", "failed "}) {
      if (Received.rfind(Outcome, 0) == 0) {
        Answer = Received.substr(std::strlen(Outcome));
        return Outcome[0] == 'o' ? 0 : 1;
      }
    }
  }
}
