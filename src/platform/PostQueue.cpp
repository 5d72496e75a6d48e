#include "platform/PostQueue.h"

#include <thread>
#include <utility>

#include "platform/Guarded.h"

TPostQueue::TPostQueue(std::function<bool()> Wake, std::chrono::milliseconds Retry, std::chrono::milliseconds Patience)
    : FWake(std::move(Wake)), FRetry(Retry), FPatience(Patience) {}

void TPostQueue::Post(std::function<void()> Work, bool MayWait) {
  {
    const std::lock_guard<std::mutex> Held(FLock);
    if (FClosed) return;
    FWork.push_back(std::move(Work));
    if (FWakeAsked) return;
    FWakeAsked = true;
  }
  const auto GiveUp = std::chrono::steady_clock::now() + FPatience;
  for (;;) {
    if (FWake()) return;
    {
      const std::lock_guard<std::mutex> Held(FLock);
      // The loop ran the work meanwhile, or it ended; or nobody may wait:
      // the next post asks again.
      if (!FWakeAsked || FClosed) return;
      if (!MayWait || std::chrono::steady_clock::now() >= GiveUp) {
        FWakeAsked = false;
        return;
      }
    }
    std::this_thread::sleep_for(FRetry);
  }
}

void TPostQueue::RunAll() {
  {
    const std::lock_guard<std::mutex> Held(FLock);
    FWakeAsked = false;
  }
  // One at a time from the front: work that runs a loop of its own (a
  // message box) lets a nested RunAll take the next ones, still in order.
  for (;;) {
    std::function<void()> Work;
    {
      const std::lock_guard<std::mutex> Held(FLock);
      if (FWork.empty()) return;
      Work = std::move(FWork.front());
      FWork.pop_front();
    }
    sys::Guarded(Work);
  }
}

void TPostQueue::Close() {
  const std::lock_guard<std::mutex> Held(FLock);
  FClosed = true;
  FWork.clear();
}
