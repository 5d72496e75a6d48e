// Counting descriptors: how many the process holds, how many more it can
// have now, and the listener's budget that keeps a job's descriptors free.
// Internal to the Linux realisation.
#pragma once

#include <sys/resource.h>

#include <cstddef>

namespace sys {

// The most descriptors FreeDescriptors takes at once.
constexpr int kMostProbed = 64;

// How many of Count (at most kMostProbed) more descriptors can be had now.
// They are copies of Source, an open descriptor, taken for a moment and given
// back, so the count holds whatever the limit and however the descriptors in
// use are numbered.
int FreeDescriptors(int Source, int Count);

// How many descriptors the process holds; Fallback when /proc cannot tell.
size_t OpenDescriptors(size_t Fallback);

// The listener's descriptors: a connection is accepted only while
// kDescriptorReserve descriptors remain free for its job besides its own.
class TDescriptorBudget {
 public:
  // Taken when listening begins: the limit, and the descriptors held then
  // (Fallback when they cannot be counted).
  void Start(size_t Fallback);
  // Whether a connection accepted now, with Connections open, leaves the
  // reserve free. Probe: any open descriptor, to count with near the limit.
  bool RoomForConnection(size_t Connections, int Probe) const;

 private:
  rlim_t FLimit = RLIM_INFINITY;
  size_t FBaseline = 0;
};

}  // namespace sys
