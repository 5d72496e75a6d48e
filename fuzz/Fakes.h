// The print job's surroundings for the fuzzers: the unit tests' fakes (a
// settable clock, timers that tick only when told, and a connection whose
// Close runs the form's disconnect handler synchronously). Nothing here
// touches a socket.
#pragma once

#include "unit/Fakes.h"

namespace fuzz {
using ::FakeConnection;
using ::FakeEnv;
using ::FakeTimer;
}  // namespace fuzz
