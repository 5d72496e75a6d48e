// Linked into the program's executable alone, not into the tests and tools
// that share its libraries: the signals the program handles are held from
// its first instruction, before any library is initialised, until start-up
// has their watchers in place and lets them through (InitializeProcess).
#include <signal.h>

#include "platform/linux/Signals_linux.h"

namespace {

void HoldHandledSignals(int, char**, char**) {
  const sigset_t Handled = sys::HandledSignals();
  sigprocmask(SIG_BLOCK, &Handled, nullptr);
}

// Run by the dynamic loader before every initialiser of the executable and
// its libraries.
__attribute__((section(".preinit_array"), used)) void (*HoldAtStart)(int, char**, char**) = HoldHandledSignals;

}  // namespace
