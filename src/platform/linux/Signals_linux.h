// The signals the program handles: the close requests and the reload
// request. They are held (blocked) from the program's first instruction
// until their watchers are in place, so that none of them can end the
// process by the system's default action; one that comes meanwhile waits and
// is handled once the loop runs. Internal to the Linux realisation.
#pragma once

#include <signal.h>

namespace sys {

// SIGINT, SIGTERM and SIGHUP ask the program to end.
inline constexpr int kCloseSignals[] = {SIGINT, SIGTERM, SIGHUP};
// SIGUSR1 asks it to read its configuration again; SIGHUP keeps its meaning,
// the end of the terminal.
inline constexpr int kReloadSignal = SIGUSR1;

// All of them.
inline sigset_t HandledSignals() {
  sigset_t Set;
  sigemptyset(&Set);
  for (const int Signal : kCloseSignals) sigaddset(&Set, Signal);
  sigaddset(&Set, kReloadSignal);
  return Set;
}

}  // namespace sys
