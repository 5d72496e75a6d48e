#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

#include "platform/PostQueue.h"

using namespace std::chrono_literals;

// A wake-up the system refuses is asked for again until it is taken, and
// nothing posted is lost or run out of order.
TEST(PostQueue, ARefusedWakeIsAskedAgainAndNoWorkIsLost) {
  std::atomic<int> Refusals{3};
  std::atomic<int> Asked{0};
  TPostQueue Queue(
      [&] {
        ++Asked;
        return Refusals.fetch_sub(1) <= 0;
      },
      1ms);
  std::string Ran;
  std::thread Poster([&] {
    for (char C : std::string("abc")) Queue.Post([&Ran, C] { Ran += C; });
  });
  Poster.join();
  EXPECT_EQ(Asked.load(), 4);  // three refused, the fourth taken; later posts ride on it
  Queue.RunAll();
  EXPECT_EQ(Ran, "abc");
  Queue.Post([&] { Ran += 'd'; });
  EXPECT_EQ(Asked.load(), 5);  // a new wake-up once the last one was answered
  Queue.RunAll();
  EXPECT_EQ(Ran, "abcd");
}

// The loop's own thread does not wait for itself: its work stays queued and
// the next wake-up runs it; work that runs a nested loop lets it take the
// next work in order.
TEST(PostQueue, TheLoopsOwnPostWaitsForTheNextWakeAndNestedRunsKeepTheOrder) {
  bool Accept = false;
  int Asked = 0;
  TPostQueue Queue([&] {
    ++Asked;
    return Accept;
  });
  std::string Ran;
  Queue.Post([&] { Ran += 'a'; }, false);
  EXPECT_EQ(Asked, 1);
  Accept = true;
  Queue.Post(
      [&] {
        Ran += 'b';
        Queue.RunAll();  // a box's loop
        Ran += '/';
      },
      false);
  Queue.Post([&] { Ran += 'c'; }, false);
  EXPECT_EQ(Asked, 2);
  Queue.RunAll();
  EXPECT_EQ(Ran, "abc/");
}
