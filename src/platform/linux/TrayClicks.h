// Whole clicks, as tray hosts on D-Bus report them (never a press, a release
// or a double click of their own), turned into the mouse messages a
// notification icon's window gets. Internal to the Linux realisation; no
// system or toolkit call, so it is tested on its own.
#pragma once

#include <cstdint>
#include <vector>

#include "platform/Controls.h"

namespace sys::desktop {
using namespace platform;

class TClickPairs {
 public:
  // IntervalMs: the longest time from one click to the next that still makes
  // a double click.
  explicit TClickPairs(int64_t IntervalMs) : FIntervalMs(IntervalMs) {}

  // A click of Button (left or right) at NowMs on a steady millisecond clock.
  // The first click is a press and a release; a second click of the same
  // button within the interval is a double click and a release, and the
  // next click starts afresh, as a pointer's double click does.
  std::vector<uint32_t> Click(TMouseButton Button, int64_t NowMs) {
    const bool Right = Button == mbRight;
    const bool Second = FPending && FPendingRight == Right && NowMs - FPendingAt <= FIntervalMs && NowMs >= FPendingAt;
    FPending = !Second;
    FPendingRight = Right;
    FPendingAt = NowMs;
    if (Second) return {Right ? WM_RBUTTONDBLCLK : WM_LBUTTONDBLCLK, Right ? WM_RBUTTONUP : WM_LBUTTONUP};
    return {Right ? WM_RBUTTONDOWN : WM_LBUTTONDOWN, Right ? WM_RBUTTONUP : WM_LBUTTONUP};
  }

  // A double click the host reported as such: a double click and a release.
  std::vector<uint32_t> DoubleClick(TMouseButton Button) {
    FPending = false;
    const bool Right = Button == mbRight;
    return {Right ? WM_RBUTTONDBLCLK : WM_LBUTTONDBLCLK, Right ? WM_RBUTTONUP : WM_LBUTTONUP};
  }

 private:
  int64_t FIntervalMs;
  bool FPending = false;  // a first click waits for its second
  bool FPendingRight = false;
  int64_t FPendingAt = 0;
};

}  // namespace sys::desktop
