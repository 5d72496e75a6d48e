// The services of the system that the program reaches through one object, so
// tests can put fakes in their place: the tick count, the timers and the wall
// clock.
#pragma once

#include <cstdint>
#include <memory>

#include "platform/Timer.h"

// A moment of the wall clock in local time, with the local offset from UTC.
struct TLocalTime {
  int Year = 1970, Month = 1, Day = 1, Hour = 0, Minute = 0, Second = 0, Millisecond = 0;
  int OffsetMinutes = 0;  // east of UTC positive
};

class TEnv {
 public:
  virtual ~TEnv() = default;
  // Milliseconds of a monotonic clock as an unsigned 32-bit number that wraps
  // to 0; an age is the unsigned 32-bit difference of two readings.
  virtual uint32_t GetTickCount() = 0;
  // A new timer, disabled. Throws EOutOfResources "Not enough timers
  // available" when the system has none left. The caller owns it.
  virtual std::unique_ptr<TTimer> NewTimer() = 0;
  // The wall clock now, in local time: the system's; a test may put a clock
  // of its own in its place.
  virtual TLocalTime Now();

  // The environment in use: the system's unless a test installed another.
  static TEnv& Current();
  // Installs Env (not owned) in place of the system's; nullptr restores it.
  static void SetCurrent(TEnv* Env);
};

namespace platform {
inline uint32_t GetTickCount() { return TEnv::Current().GetTickCount(); }
}  // namespace platform
