// The one libuv loop of the process, and the guard every libuv callback runs
// program code in. Internal to the Linux realisation.
#pragma once

#include <uv.h>

#include <exception>

#include "platform/Forms.h"

namespace sys {

uv_loop_t* MainLoop();

// Runs F and passes any exception that escapes it to the application's
// error display, so that no exception crosses a libuv frame.
template <class F>
void Guarded(F&& Fn) noexcept {
  try {
    Fn();
  } catch (...) {
    try {
      Application->HandleException(std::current_exception());
    } catch (...) {
    }
  }
}

// Converts a libuv error (a negated errno) into a positive system code.
inline int SystemCode(int UvError) { return UvError < 0 ? -UvError : UvError; }

}  // namespace sys
