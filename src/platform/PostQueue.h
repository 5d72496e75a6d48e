// Work handed to the loop's thread from any thread, run there in the order
// it was posted and never lost: a wake-up of the loop that the system refuses
// (a full message queue) is asked for again. Used where the system's wake-up
// can be refused.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <mutex>

class TPostQueue {
 public:
  // Wake asks the loop's thread to call RunAll soon; false when the system
  // refused. Retry: how long a poster waits before it asks again; Patience:
  // how long it goes on asking (after that the work stays queued for the
  // next wake-up).
  explicit TPostQueue(std::function<bool()> Wake, std::chrono::milliseconds Retry = std::chrono::milliseconds(20),
                      std::chrono::milliseconds Patience = std::chrono::seconds(60));

  // Queues Work. One wake-up is asked for whatever is queued; when it is
  // refused and MayWait, this thread asks again every Retry until the
  // system takes it or the loop ran the work meanwhile. The loop's own
  // thread must not wait for itself: it leaves the work for the next
  // wake-up.
  void Post(std::function<void()> Work, bool MayWait = true);
  // On the loop's thread: runs the queued work, in order, until none is
  // left.
  void RunAll();
  // Drops what is queued and takes no more: the loop has ended.
  void Close();

 private:
  std::function<bool()> FWake;
  std::chrono::milliseconds FRetry;
  std::chrono::milliseconds FPatience;
  std::mutex FLock;
  std::deque<std::function<void()>> FWork;
  bool FWakeAsked = false;  // a wake-up is on its way: RunAll takes everything queued
  bool FClosed = false;
};
