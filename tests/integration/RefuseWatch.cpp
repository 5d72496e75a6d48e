// Preloaded into the program by a fault test: epoll_ctl refuses to add the
// first N connected sockets, N from VELLARIX_REFUSE_WATCH, as a system whose
// watch slots are all taken does (ENOSPC). Every other call passes to the
// real one: the listening socket, pipes, later connections.
#include <dlfcn.h>
#include <errno.h>
#include <sys/epoll.h>
#include <sys/socket.h>

#include <cstdlib>

namespace {
int Left = -1;
}

extern "C" int epoll_ctl(int EpollFd, int Op, int Fd, epoll_event* Event) {
  using TReal = int (*)(int, int, int, epoll_event*);
  static const TReal Real = reinterpret_cast<TReal>(dlsym(RTLD_NEXT, "epoll_ctl"));
  if (Left < 0) {
    const char* Count = std::getenv("VELLARIX_REFUSE_WATCH");
    Left = Count != nullptr ? std::atoi(Count) : 0;
  }
  if (Op == EPOLL_CTL_ADD && Left > 0) {
    int Listening = 1;
    socklen_t Length = sizeof Listening;
    if (getsockopt(Fd, SOL_SOCKET, SO_ACCEPTCONN, &Listening, &Length) == 0 && Listening == 0) {
      --Left;
      errno = ENOSPC;
      return -1;
    }
  }
  return Real(EpollFd, Op, Fd, Event);
}
