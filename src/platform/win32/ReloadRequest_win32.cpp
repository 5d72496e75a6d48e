// Reload requests of another process: not on this system, which has no
// signal to ask with.
#include "platform/System.h"

void sys::AnswerReload(bool, const std::string&) {}

int sys::RequestReload(long, unsigned, std::string& Answer) {
  Answer = "a reload cannot be requested on this system";
  return 1;
}
