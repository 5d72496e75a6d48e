// The one libuv loop of the process and the descriptors kept free for a
// connection; the guard every libuv callback runs program code in comes with
// it. Internal to the Linux realisation.
#pragma once

#include <uv.h>

#include "platform/Guarded.h"

namespace sys {

// Makes the loop if it is not made yet: 0, or libuv's error (a negated
// errno) when it cannot be made now (no descriptor or memory left).
int OpenMainLoop();
// The loop, made on first use; nullptr while it cannot be made. Start-up
// opens it with OpenMainLoop and ends the program when that fails, so
// everything that runs later may take it as given.
uv_loop_t* MainLoop();

// The descriptors a connection's owner may need, beyond the connection's
// own, from its connect handler to its end: a job holds its output and opens
// one file at a time besides (the configuration, the header, the trailer, the
// printer's module and server). A connection is accepted only while that many
// remain free, so that no job fails to start for want of one.
constexpr int kDescriptorReserve = 4;

// Closes a handle of the loop, which frees it once the loop is done with it,
// and clears the pointer; nothing when it is nullptr already.
template <class THandle>
void CloseAndFree(THandle*& Handle) {
  if (Handle == nullptr) return;
  uv_close(reinterpret_cast<uv_handle_t*>(Handle), [](uv_handle_t* H) { delete reinterpret_cast<THandle*>(H); });
  Handle = nullptr;
}

// Converts a libuv error (a negated errno) into a positive system code.
inline int SystemCode(int UvError) { return UvError < 0 ? -UvError : UvError; }

}  // namespace sys
