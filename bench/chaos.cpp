// vxchaos: a chaos load for the print endpoint. Starts vellarix itself, with
// its output going to standard output into a pipe that this tool reads, and
// drives it on 127.0.0.1 with a mix of client behaviours at once:
//
//   normal     send the job, close
//   halfclose  send the job, shut down the sending side, wait for the
//              server's close (as a print system's socket backend does)
//   probe      connect and close at once, no byte sent (printer discovery)
//   reset      send part of the job, wait until the server's system has
//              acknowledged it, send some more, then reset (SO_LINGER 0)
//   drip       1 byte every 1..5 ms, then close or half-close
//   idle       send the job, then stay idle until the server closes the
//              connection at its time limit
//   burst      connections opened back to back, as many as the concurrency
//              allows (about every --burst-every seconds); each sends a small
//              job and closes, half-closes, or is a probe
//
// Sizes run from 0 to --max-size (8 MiB): mostly small (3 % below the job
// header, 67 % up to 4 KiB, 23 % up to 128 KiB, 6.3 % up to 1 MiB, 0.7 %
// above, a tenth of those exactly the maximum). Idle and burst jobs stay
// within 64 KiB, drips within a quarter of TimeOut - margin (see --margin).
//
// The job format: a 12-byte header ("VXCJ", the job id and the job size, both
// 32-bit little endian), a permutation of the 256 byte values, then bytes of a
// counter-based generator keyed by the seed and the id; a job shorter than the
// header carries a cut header. Any byte of any job can be recomputed alone.
//
// The program's configuration: FileName empty (standard output), a 16-byte
// header file and a 16-byte trailer file, so the output is a stream of blocks
// "begin mark, job bytes, end mark". A reader thread splits the stream into
// blocks and checks each against the job it names: id, length, every byte.
// Jobs shorter than the header carry no whole id; they are told apart only by
// their length and the header bytes they carry.
//
// Rules (exit code 1 when one is broken):
//   - every job closed in order before its time limit is delivered exactly
//     once and byte-exact (a job whose sending ran into the time limit may be
//     delivered cut, once, at the limit: it is counted as "overtime");
//   - a reset job is delivered once, after its time limit (counted from our
//     connect) and at most one tick plus --late seconds later, holding a prefix of what was sent that is at
//     least as long as what the server had acknowledged; an idle job likewise,
//     but whole;
//   - no block is mixed with another, and no byte is outside a block;
//   - every job is delivered by its time limit plus one tick plus --late
//     seconds (the program never stalls), and no connection is kept open
//     longer than that;
//   - the program runs throughout and ends with exit code 0 on SIGTERM, and
//     writes nothing on standard error;
//   - when every job is delivered, its open descriptors are back to the count
//     before the load and its resident memory (VmRSS) within --rss-slack MiB
//     of it.
//
//   vxchaos --vellarix PATH [--jobs N] [--duration S] [--rate R]
//           [--concurrency C] [--seed N] [--timeout S] [--max-size SIZE]
//           [--burst-every S] [--margin S] [--late S] [--rss-slack MIB]
//           [--no-rss-check] [--dir DIR] [--series FILE] [--progress S]
//           [--keep] [--hold S]
//
//   --jobs N         jobs to run (default 20000); --duration S stops starting
//                    new ones after S seconds (default: no limit)
//   --rate R         start at most R jobs per second on average (default: as
//                    fast as the concurrency allows)
//   --concurrency C  connections open at once at most (default 1000)
//   --timeout S      the program's TimeOut in seconds (default 3)
//   --margin S       a job still sending later than TimeOut - S after its
//                    connect counts as overtime (default 1)
//   --late S         how long after its time limit plus one tick a job may be
//                    delivered (default 3)
//   --rss-slack MIB  (default 4); --no-rss-check reports memory but does not
//                    judge it (for sanitizer builds, whose allocator keeps
//                    freed memory)
//   --dir DIR        where the work directory goes (default $TMPDIR or /tmp)
//   --series FILE    every sample (time, VmRSS, descriptors, connections in
//                    the accept queue, this tool's open connections) as CSV,
//                    one every 500 ms
//   --progress S     a progress line on standard error every S seconds
//   --keep           keep the work directory (configuration, standard error)
//   --hold S         keep the program running S seconds after the figures are
//                    taken, for a look at it (/proc, a debugger)
//
// Errors of the tool itself end it with exit code 2.
//
// The parts, in bench/chaos/: Payload.h (the job format and the output's
// framing), OutputReader (splits the output into blocks and verifies them),
// Clients (the behaviours), Program (the program under test, watched through
// /proc), Report (the rules and the figures). This file: the options and the
// phases of a run.
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <string>
#include <string_view>

#include "BenchSupport.h"
#include "chaos/Clients.h"
#include "chaos/OutputReader.h"
#include "chaos/Program.h"
#include "chaos/Report.h"
#include "chaos/Run.h"

[[noreturn]] void Fail(const std::string& Text) {
  std::fprintf(stderr, "vxchaos: %s\n", Text.c_str());
  std::exit(2);
}

namespace {

using namespace chaos;

// One run: the program started, the load, the wait for every delivery, the
// settling of the program's descriptors and memory, the stop and the report.
class TChaos {
 public:
  explicit TChaos(const TOptions& O) : FRun(O), FOpt(FRun.Opt) {}

  int Run() {
    RaiseFdLimit();
    FProgram = std::make_unique<TProgram>(FOpt);
    FNotify = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (FNotify < 0) FailErrno("eventfd");
    FReader = std::make_unique<TReader>(FProgram->OutputFd(), FOpt.Seed, FOpt.MaxSize, FNotify);
    FReader->Start();
    FRun.Jobs.reserve(static_cast<size_t>(std::min<uint64_t>(FOpt.Jobs, 4u << 20)));

    FProgram->WaitListening();
    SleepFor(0.3);
    FRun.T0 = Now();
    FClients = std::make_unique<TClients>(FRun, FProgram->Port());
    FClients->Watch(FNotify);
    FOut.Baseline = Sample(FRun.T0);
    FNextSample = FRun.T0 + 0.5;
    FNextProgress = FOpt.Progress > 0 ? FRun.T0 + FOpt.Progress : 1e300;

    LoadPhase();
    FOut.TLoadEnd = Now();
    DeliveryPhase();
    SettlePhase();
    StopProgram();

    FOut.Started = FClients->Started();
    FOut.Bursts = FClients->Bursts();
    FOut.PeakOpen = FClients->PeakOpen();
    FOut.StrayBytes = FReader->StrayBytes();
    FOut.Unended = FReader->Unended();
    FOut.Blocks = FReader->Blocks();
    FOut.OutputBytes = FReader->TotalBytes();
    FOut.Killed = FProgram->Killed();
    FOut.ExitStatus = FProgram->ExitStatus();
    FOut.StandardError = FProgram->StandardError();
    const int Code = Report(FRun, FOut);
    if (FOpt.Keep || !FRun.Violations.empty()) {
      FProgram->KeepWork();
      std::printf("work directory kept: %s\n", FProgram->Work().c_str());
    }
    return Code;
  }

 private:
  void RaiseFdLimit() {
    rlimit Limit{};
    if (getrlimit(RLIMIT_NOFILE, &Limit) != 0) FailErrno("getrlimit");
    Limit.rlim_cur = Limit.rlim_max;
    if (setrlimit(RLIMIT_NOFILE, &Limit) != 0) FailErrno("setrlimit");
    if (Limit.rlim_cur < FOpt.Concurrency + 64) {
      Fail("the descriptor limit " + std::to_string(Limit.rlim_cur) + " is too low for " +
           std::to_string(FOpt.Concurrency) + " connections");
    }
  }

  // ---- sampling

  TSample Sample(double T) { return FProgram->Sample(T - FRun.T0, FClients ? FClients->Open() : 0); }

  void MaybeSample(double T) {
    if (T < FNextSample) return;
    FNextSample = T + 0.5;
    if (!FProgram->Alive()) {
      if (!FOut.DiedAt) FOut.DiedAt = T - FRun.T0;
      return;
    }
    FOut.Samples.push_back(Sample(T));
    if (T >= FNextProgress) {
      FNextProgress = T + FOpt.Progress;
      const TSample& S = FOut.Samples.back();
      std::fprintf(stderr, "vxchaos: %.0f s: %" PRIu64 " started, %" PRIu64 " delivered, %zu open, RSS %.1f MiB, %d fds\n",
                   S.T, FClients->Started(), FRun.Delivered, FClients->Open(), static_cast<double>(S.RssKib) / 1024,
                   S.Fds);
    }
  }

  // ---- deliveries

  void TakeDeliveries() {
    uint64_t Count;
    while (read(FNotify, &Count, sizeof Count) > 0) {
    }
    for (TDelivery& D : FReader->Take()) TakeDelivery(FRun, D);
  }

  // ---- phases

  void Dispatch(double T, double Until) {
    FClients->Poll(T, std::min(Until, FNextSample));
    TakeDeliveries();
    MaybeSample(Now());
  }

  void LoadPhase() {
    for (;;) {
      const double T = Now();
      const bool Stop = FClients->Started() >= FOpt.Jobs || (FOpt.Duration > 0 && T - FRun.T0 >= FOpt.Duration) ||
                        FOut.DiedAt;
      if (!Stop) FClients->StartJobs(T);
      if (Stop && FClients->Open() == 0) return;
      double Until = T + 0.02;
      if (!Stop && FOpt.Rate > 0) {
        Until = std::min(Until, FRun.T0 + static_cast<double>(FClients->Started()) / FOpt.Rate);
      }
      if (!Stop && FOpt.BurstEvery > 0) Until = std::min(Until, FClients->NextBurst());
      Dispatch(T, Until);
    }
  }

  // The latest moment any undelivered job may still arrive.
  double Deadline(const TJob& J) const {
    return std::max(J.TEnd, J.TConnect + FOpt.TimeOut + 1) + FOpt.Late;
  }

  void DeliveryPhase() {
    double Last = 0;
    for (const TJob& J : FRun.Jobs) {
      if (J.Deliveries == 0 && !J.Refused) Last = std::max(Last, Deadline(J));
    }
    for (;;) {
      const double T = Now();
      if (FRun.Undelivered == 0 || FOut.DiedAt || T > Last) return;
      Dispatch(T, T + 0.02);
    }
  }

  void SettlePhase() {
    FOut.TDelivered = Now();
    // The program closes each connection right after delivering its job: wait
    // for its descriptors to come back to the count before the load.
    const double Deadline = Now() + 10;
    while (Now() < Deadline && FProgram->Alive()) {
      TakeDeliveries();
      if (FProgram->Descriptors() == FOut.Baseline.Fds) break;
      SleepFor(0.1);
    }
    FOut.SettleSeconds = Now() - FOut.TDelivered;
    // Then for its memory, which it may hand back a little later.
    const double RssDeadline = Now() + 5;
    const uint64_t Allowed = FOut.Baseline.RssKib + static_cast<uint64_t>(FOpt.RssSlackMib * 1024);
    for (;;) {
      SleepFor(0.25);
      if (!FProgram->Alive()) break;
      FOut.After = Sample(Now());
      FOut.Samples.push_back(FOut.After);
      if (FOut.After.RssKib <= Allowed || Now() > RssDeadline) break;
    }
    FOut.RssSettleSeconds = Now() - FOut.TDelivered;
    if (!FProgram->Alive() && !FOut.DiedAt) FOut.DiedAt = Now() - FRun.T0;
    if (FOpt.Hold > 0 && FProgram->Alive()) {
      std::fprintf(stderr, "vxchaos: program %d (port %d) held for %.0f s\n", static_cast<int>(FProgram->Pid()),
                   FProgram->Port(), FOpt.Hold);
      SleepFor(FOpt.Hold);
    }
  }

  void StopProgram() {
    FProgram->Stop();
    FReader->Join();
    TakeDeliveries();
    FProgram->CloseOutput();
  }

  TRun FRun;
  const TOptions& FOpt;
  std::unique_ptr<TProgram> FProgram;
  std::unique_ptr<TReader> FReader;
  std::unique_ptr<TClients> FClients;
  int FNotify = -1;
  double FNextSample = 0, FNextProgress = 0;
  TOutcome FOut;
};

uint64_t ParseCount(std::string_view Text) {
  if (Text.empty()) Fail("empty number");
  uint64_t Scale = 1;
  switch (Text.back()) {
    case 'k': case 'K': Scale = 1ull << 10; break;
    case 'm': case 'M': Scale = 1ull << 20; break;
    default: break;
  }
  if (Scale != 1) Text.remove_suffix(1);
  if (Text.empty()) Fail("bad number");
  uint64_t Value = 0;
  for (char C : Text) {
    if (C < '0' || C > '9') Fail("bad number: " + std::string(Text));
    Value = Value * 10 + static_cast<uint64_t>(C - '0');
  }
  return Value * Scale;
}

double ParseSeconds(const std::string& Text) {
  char* End = nullptr;
  const double V = std::strtod(Text.c_str(), &End);
  if (End == Text.c_str() || *End != '\0' || !(V >= 0)) Fail("bad number: " + Text);
  return V;
}

}  // namespace

int main(int Argc, char** Argv) {
  TOptions O;
  const char* Tmp = std::getenv("TMPDIR");
  O.Dir = Tmp != nullptr && *Tmp != '\0' ? Tmp : "/tmp";
  for (int I = 1; I < Argc; ++I) {
    const std::string_view Arg = Argv[I];
    auto Value = [&]() -> std::string {
      if (I + 1 >= Argc) Fail("missing value after " + std::string(Arg));
      return Argv[++I];
    };
    if (Arg == "--vellarix") O.Vellarix = Value();
    else if (Arg == "--jobs") O.Jobs = ParseCount(Value());
    else if (Arg == "--duration") O.Duration = ParseSeconds(Value());
    else if (Arg == "--rate") O.Rate = ParseSeconds(Value());
    else if (Arg == "--concurrency") O.Concurrency = ParseCount(Value());
    else if (Arg == "--seed") O.Seed = ParseCount(Value());
    else if (Arg == "--timeout") O.TimeOut = static_cast<int>(ParseCount(Value()));
    else if (Arg == "--max-size") O.MaxSize = static_cast<uint32_t>(std::min<uint64_t>(ParseCount(Value()), 1u << 30));
    else if (Arg == "--burst-every") O.BurstEvery = ParseSeconds(Value());
    else if (Arg == "--margin") O.Margin = ParseSeconds(Value());
    else if (Arg == "--late") O.Late = ParseSeconds(Value());
    else if (Arg == "--rss-slack") O.RssSlackMib = ParseSeconds(Value());
    else if (Arg == "--no-rss-check") O.RssCheck = false;
    else if (Arg == "--dir") O.Dir = Value();
    else if (Arg == "--series") O.Series = Value();
    else if (Arg == "--progress") O.Progress = ParseSeconds(Value());
    else if (Arg == "--keep") O.Keep = true;
    else if (Arg == "--hold") O.Hold = ParseSeconds(Value());
    else Fail("unknown argument " + std::string(Arg) + " (see chaos.cpp)");
  }
  if (O.Vellarix.empty()) Fail("usage: vxchaos --vellarix PATH [options] (see chaos.cpp)");
  if (O.Jobs == 0 || O.Concurrency == 0 || O.TimeOut < 1) Fail("jobs, concurrency and timeout must be positive");
  if (O.Margin >= O.TimeOut) Fail("--margin must be below --timeout");
  if (O.MaxSize < 64) Fail("--max-size must be at least 64");
  signal(SIGPIPE, SIG_IGN);
  TChaos Chaos(O);
  return Chaos.Run();
}
