#include <time.h>

#include <memory>

#include "platform/Env.h"
#include "platform/Exceptions.h"
#include "platform/System.h"
#include "platform/SystemTimer.h"
#include "platform/linux/Loop.h"

namespace {

// The handle lives apart from the timer object: destroying the timer closes
// the handle, and libuv frees it in the close callback, after the current
// callback has returned.
class TLinuxTimer final : public TSystemTimer {
 public:
  TLinuxTimer() : FHandle(new uv_timer_t) {
    if (uv_timer_init(sys::MainLoop(), FHandle) != 0) {
      delete FHandle;
      throw EOutOfResources("Not enough timers available");
    }
    FHandle->data = this;
  }

  ~TLinuxTimer() override {
    FHandle->data = nullptr;
    sys::CloseAndFree(FHandle);
  }

 private:
  void Update(bool Run, unsigned Interval) override {
    if (Run) {
      // The loop's clock is read once per iteration; refresh it so the first
      // tick comes one interval from now, not from the iteration's start.
      uv_update_time(sys::MainLoop());
      uv_timer_start(FHandle, &TLinuxTimer::OnTick, Interval, Interval);
    } else {
      uv_timer_stop(FHandle);
    }
  }

  static void OnTick(uv_timer_t* Handle) {
    auto* Self = static_cast<TLinuxTimer*>(Handle->data);
    if (Self != nullptr) Self->Tick();
  }

  uv_timer_t* FHandle;
};

class TLinuxEnv final : public TEnv {
 public:
  uint32_t GetTickCount() override { return static_cast<uint32_t>(uv_hrtime() / 1000000u); }
  std::unique_ptr<TTimer> NewTimer() override { return std::make_unique<TLinuxTimer>(); }
};

}  // namespace

TLocalTime sys::LocalTimeNow() {
  timespec Now{};
  clock_gettime(CLOCK_REALTIME, &Now);
  tm Local{};
  localtime_r(&Now.tv_sec, &Local);
  TLocalTime Out;
  Out.Year = Local.tm_year + 1900;
  Out.Month = Local.tm_mon + 1;
  Out.Day = Local.tm_mday;
  Out.Hour = Local.tm_hour;
  Out.Minute = Local.tm_min;
  Out.Second = Local.tm_sec;
  Out.Millisecond = static_cast<int>(Now.tv_nsec / 1000000);
  Out.OffsetMinutes = static_cast<int>(Local.tm_gmtoff / 60);
  return Out;
}

TEnv& sys::SystemEnv() {
  static TLinuxEnv* const Env = new TLinuxEnv();
  return *Env;
}

namespace sys {

namespace {
// Lives until the process ends. LoopState: 0 once made, else the error of
// the last attempt (1 before the first).
uv_loop_t TheLoop;
int LoopState = 1;
}  // namespace

int OpenMainLoop() {
  if (LoopState != 0) LoopState = uv_loop_init(&TheLoop);
  return LoopState;
}

uv_loop_t* MainLoop() { return OpenMainLoop() == 0 ? &TheLoop : nullptr; }

}  // namespace sys
