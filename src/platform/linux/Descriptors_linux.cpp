#include "platform/linux/Descriptors_linux.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "platform/linux/Loop.h"

namespace sys {

namespace {

// Far from the limit the descriptors in use are only estimated; closer than
// this to it, the free ones are counted before every accept.
constexpr rlim_t kCountedZone = 64;

}  // namespace

int FreeDescriptors(int Source, int Count) {
  int Taken[kMostProbed];
  int Free = 0;
  Count = std::min(Count, kMostProbed);
  while (Free < Count) {
    const int Fd = fcntl(Source, F_DUPFD_CLOEXEC, 0);
    if (Fd < 0) break;
    Taken[Free++] = Fd;
  }
  for (int I = 0; I < Free; ++I) close(Taken[I]);
  return Free;
}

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

void TDescriptorBudget::Start(size_t Fallback) {
  rlimit Limit{};
  if (getrlimit(RLIMIT_NOFILE, &Limit) == 0) FLimit = Limit.rlim_cur;
  FBaseline = OpenDescriptors(Fallback);
}

bool TDescriptorBudget::RoomForConnection(size_t Connections, int Probe) const {
  // A generous estimate first: each connection holds its socket and perhaps
  // an output.
  const rlim_t Estimate = FBaseline + 2 * Connections + kDescriptorReserve + 1;
  if (FLimit == RLIM_INFINITY || Estimate + kCountedZone <= FLimit) return true;
  // Near the limit: take the descriptors for a moment to see that they exist.
  return FreeDescriptors(Probe, kDescriptorReserve + 1) == kDescriptorReserve + 1;
}

}  // namespace sys
