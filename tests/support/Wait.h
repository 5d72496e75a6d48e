// Bounded waits for the code that tests and measures the program, on either
// system: polling a condition until it holds or its time is up.
#pragma once

#include <chrono>
#include <cstdlib>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace vxtest {

using Clock = std::chrono::steady_clock;
using Ms = std::chrono::milliseconds;

// A command the program runs under, such as a memory checker: the words of
// VELLARIX_WRAPPER, separated by blanks; none when it is unset or empty.
inline const std::vector<std::string>& WrapperCommand() {
  static const std::vector<std::string> Words = [] {
    std::vector<std::string> Found;
    const char* Text = std::getenv("VELLARIX_WRAPPER");
    std::istringstream In(Text != nullptr ? Text : "");
    for (std::string Word; In >> Word;) Found.push_back(Word);
    return Found;
  }();
  return Words;
}

// A wrapper slows the program down many times over: every bounded wait grows
// by this factor while one is in use.
inline Ms Scaled(Ms Timeout) { return WrapperCommand().empty() ? Timeout : Timeout * 10; }

// Polls Done every 10 ms until it holds or Timeout passes; true when it held.
inline bool WaitFor(const std::function<bool()>& Done, Ms Timeout) {
  const auto Deadline = Clock::now() + Scaled(Timeout);
  for (;;) {
    if (Done()) return true;
    if (Clock::now() >= Deadline) return false;
    std::this_thread::sleep_for(Ms(10));
  }
}

}  // namespace vxtest
