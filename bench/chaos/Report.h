// vxchaos: the verdict. Judges every job and the program by the rules,
// notes each rule broken in the run, and prints the figures.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "chaos/Program.h"
#include "chaos/Run.h"

namespace chaos {

// What the run measured besides the jobs themselves. Times are this tool's
// clock (Now()), except in the samples, which count from the load's start.
struct TOutcome {
  double TLoadEnd = 0;          // the last job started and its client done
  double TDelivered = 0;        // every job delivered, or given up on
  double SettleSeconds = 0;     // until the descriptors were back, from TDelivered
  double RssSettleSeconds = 0;  // until resident memory was back, from TDelivered
  uint64_t Started = 0, Bursts = 0;
  size_t PeakOpen = 0;
  // From the output reader.
  uint64_t StrayBytes = 0, Unended = 0, Blocks = 0, OutputBytes = 0;
  // The program.
  std::optional<double> DiedAt;  // when it was found gone during the run
  bool Killed = false;           // did not end on SIGTERM
  int ExitStatus = 0;
  TSample Baseline, After;
  std::vector<TSample> Samples;
  std::string StandardError;
};

// Prints the report on standard output (and every sample to Opt.Series when
// set). Returns the exit code: 0 when every rule held, else 1.
int Report(TRun& Run, const TOutcome& Out);

}  // namespace chaos
