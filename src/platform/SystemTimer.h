// The part of a system timer that is the same on every system: its interval
// and enabled state, and the delivery of a tick. The realisation starts and
// stops the system's timer. Internal to the platform layer.
#pragma once

#include "platform/Guarded.h"
#include "platform/Timer.h"

class TSystemTimer : public TTimer {
 public:
  void SetInterval(unsigned Interval) final {
    FInterval = Interval;
    Update(FEnabled && FInterval > 0, FInterval);
  }

  void SetEnabled(bool Enabled) final {
    FEnabled = Enabled;
    Update(FEnabled && FInterval > 0, FInterval);
  }

 protected:
  // Runs the system's timer with Interval from now when Run, else stops it.
  virtual void Update(bool Run, unsigned Interval) = 0;

  // A tick: calls OnTimer, when set, in the guard. The handler may destroy
  // this timer: a copy is called and nothing is touched after.
  void Tick() {
    if (!OnTimer) return;
    TNotifyEvent Handler = OnTimer;
    sys::Guarded([&] { Handler(this); });
  }

 private:
  unsigned FInterval = 1000;
  bool FEnabled = false;
};
