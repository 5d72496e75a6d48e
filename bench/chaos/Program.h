// vxchaos: the program under test. Started in a work directory of its own
// with its standard output into a pipe, watched through /proc and the
// kernel's socket diagnostics, stopped with SIGTERM.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <memory>
#include <string>

#include "chaos/Run.h"
#include "support/Files.h"

namespace chaos {

// One look at the program.
struct TSample {
  double T = 0;
  uint64_t RssKib = 0;
  int Fds = 0;
  int Backlog = 0;  // connections not yet accepted
  size_t Open = 0;  // this tool's connections
};

class TProgram {
 public:
  // Makes the work directory (under Opt.Dir) with the program's
  // configuration, and starts the program there on a free port. The program
  // writes every job to standard output, framed by the begin and end marks.
  explicit TProgram(const TOptions& Opt);

  // Waits until the program listens; fails when it ends or takes too long.
  void WaitListening();
  // False once the program has ended (it is reaped then).
  bool Alive();
  // SIGTERM, then SIGKILL when it has not ended within 30 s.
  void Stop();
  // Resident memory, descriptors and accept queue now; Open and T as given.
  TSample Sample(double T, size_t Open);
  int Descriptors() const;

  int Port() const { return FPort; }
  pid_t Pid() const { return FPid; }
  // The read end of the program's standard output; this object owns it.
  int OutputFd() const { return FOutFd; }
  void CloseOutput();
  const std::string& Work() const { return FWork->Path(); }
  // Leaves the work directory in place at the end.
  void KeepWork() { FWork->Keep(); }
  // What the program wrote on standard error (at most about 64 KiB).
  std::string StandardError() const;

  bool Killed() const { return FKilled; }
  int ExitStatus() const { return FExitStatus; }

 private:
  std::unique_ptr<vxtest::TempDir> FWork;
  int FPort = 0;
  pid_t FPid = -1;
  bool FExited = false, FKilled = false;
  int FExitStatus = 0;
  int FOutFd = -1;
};

}  // namespace chaos
