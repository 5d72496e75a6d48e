// The guard every callback from the system runs program code in: an
// exception that escapes the program code goes to the application's error
// display and stops there, so that none crosses a frame of the system (a
// libuv callback, a window procedure).
#pragma once

#include <exception>

#include "platform/Forms.h"

namespace sys {

// Runs F and passes any exception that escapes it to the application's
// error display.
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

}  // namespace sys
