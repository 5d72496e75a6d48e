// A helper thread of a test that must not outlive its scope: when the scope
// ends, also through an assertion that returns early, the thread is told to
// stop and is joined, so it never runs on into the next test's variables.
#pragma once

#include <atomic>
#include <thread>

namespace vxtest {

// Raises Stop and joins Thread (when it still runs) at the end of the scope.
// The thread checks Stop and ends soon after it is raised.
class JoinOnExit {
 public:
  JoinOnExit(std::thread& Thread, std::atomic<bool>& Stop) : FThread(Thread), FStop(Stop) {}
  JoinOnExit(const JoinOnExit&) = delete;
  JoinOnExit& operator=(const JoinOnExit&) = delete;
  ~JoinOnExit() {
    FStop = true;
    if (FThread.joinable()) FThread.join();
  }

 private:
  std::thread& FThread;
  std::atomic<bool>& FStop;
};

}  // namespace vxtest
