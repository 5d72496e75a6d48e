// What a service manager shows of the program (systemctl status): where it
// listens, the jobs so far and how many of them were not delivered, and the
// last error. Sent only to a manager that waits for the program's notices;
// a change of the job counts at most once a second, anything else at once.
#pragma once

#include <memory>
#include <string>

#include "platform/Timer.h"

class TServiceStatus {
 public:
  TServiceStatus();
  ~TServiceStatus();

  // Where the program listens now ("127.0.0.1:9100", or "none").
  void SetListening(const std::string& Where);
  // A job ended (Jobs: how many have been accepted so far).
  void JobEnded(unsigned Jobs, bool Delivered) noexcept;
  // An error was shown.
  void SetError(const std::string& Text);

  // The line the manager shows.
  std::string Text() const;

 private:
  void Send() noexcept;
  bool FManaged;
  std::string FListening = "none";
  unsigned FJobs = 0;
  unsigned FLost = 0;
  std::string FError;
  std::unique_ptr<TTimer> FTimer;  // the job counts' next notice, while one is due
};
