// A periodic timer. Its ticks arrive on the program's one thread, the first
// about one interval after it is enabled, never two at once. Destroying a
// timer from inside its own OnTimer handler is safe: nothing touches the
// timer after the handler returns.
#pragma once

#include "platform/Classes.h"

class TTimer : public TObject {
 public:
  // Interval in milliseconds; a timer with interval 0 does not tick.
  virtual void SetInterval(unsigned Interval) = 0;
  virtual void SetEnabled(bool Enabled) = 0;
  TNotifyEvent OnTimer;  // Sender is the timer
};
