/*
 * Turns a finished run into a verdict and a printed report. Report first walks every job once,
 * counting it under its kind and noting through Run.Note each rule it breaks. It then adds checks
 * on the program from TOutcome: stray and unended output, early death, exit status, descriptors
 * and resident memory against their baseline, and standard error. Next it prints the figures, a
 * per-kind table with a total row, timing spreads, resource peaks and a compact series. When
 * Opt.Series is set it writes every sample as CSV, and finally it lists broken rules with a
 * command line to reproduce the run.
 */
#include "chaos/Report.h"

#include <sys/wait.h>

#include <algorithm>
#include <cinttypes>
#include <cstdio>

#include "BenchSupport.h"

namespace chaos {

namespace {

// Counters for one kind of job; Report keeps one per kind plus a last entry for the totals.
struct TKindStats {
  uint64_t Sent = 0, Intact = 0, Truncated = 0, Lost = 0, Duplicated = 0, Interleaved = 0, Overtime = 0, Refused = 0;
  uint64_t Bytes = 0, DeliveredBytes = 0;
};

double Percentile(std::vector<double> V, double P) {
  if (V.empty()) return 0;
  std::sort(V.begin(), V.end());
  // Uses nearest rank with rounding on a sorted copy. With 5 values, P 0.5 gives index 2, the
  // middle, and P 0.99 gives 4.46, cut to index 4, the largest. An empty list yields 0.
  const size_t I = std::min(V.size() - 1, static_cast<size_t>(P * static_cast<double>(V.size() - 1) + 0.5));
  return V[I];
}

std::string JobText(const TRun& Run, uint32_t Id) {
  const TJob& J = Run.Jobs[Id];
  char Text[256];
  // The connect time counts from the run's start and the end of sending from the connect; snprintf
  // cuts text beyond 255 characters.
  std::snprintf(Text, sizeof Text, "%s, size %u, sent %u, acked %u, delivered %u bytes %ux, connect at %.3f s, end +%.3f s",
                kKindName[static_cast<size_t>(J.Kind)], J.Size, J.Sent, J.Acked, J.Length, J.Deliveries,
                J.TConnect - Run.T0, J.TEnd - J.TConnect);
  std::string Out = Text;
  if (J.Deliveries > 0) {
    std::snprintf(Text, sizeof Text, ", delivered +%.3f s", J.TDelivered - J.TConnect);
    Out += Text;
  }
  return Out;
}

}  // namespace

int Report(TRun& Run, const TOutcome& Out) {
  const TOptions& Opt = Run.Opt;
  // Index kKinds holds the totals, which are filled in after the per-job loop.
  TKindStats Stats[kKinds + 1];
  std::vector<double> Latency;      // in-time orderly jobs: delivery after the close
  // Both start beyond any real value so the first job judged against the limit sets them; they are
  // printed only when AtLimit is non-zero.
  double LimitMin = 1e9, LimitMax = -1e9;  // reset and idle: delivery after the time limit
  uint64_t AtLimit = 0;
  const double Limit = Opt.TimeOut;
  for (uint32_t Id = 0; Id < Run.Jobs.size(); ++Id) {
    const TJob& J = Run.Jobs[Id];
    TKindStats& S = Stats[static_cast<size_t>(J.Kind)];
    ++S.Sent;
    S.Bytes += J.Sent;
    // Refused jobs count as sent but are judged no further.
    if (J.Refused) {
      ++S.Refused;
      continue;
    }
    // A non-reset job is overtime if the server cut it or it was still sending within Margin of
    // the limit. For example, with TimeOut 10 and Margin 0.5, a job whose sending ended 9.7 s
    // after connect is overtime, so a cut delivery is allowed for it.
    const bool Overtime = J.Kind != EKind::Reset && (J.CutByServer || J.TEnd - J.TConnect > Limit - Opt.Margin);
    if (Overtime) ++S.Overtime;
    if (J.Deliveries == 0) {
      ++S.Lost;
      Run.Note("job lost", Id, JobText(Run, Id));
      continue;
    }
    S.DeliveredBytes += J.Length;
    // A duplicate is noted, but the job is still judged on its first delivery.
    if (J.Deliveries > 1) {
      ++S.Duplicated;
      Run.Note("job delivered more than once", Id, JobText(Run, Id));
    }
    // A block that does not match its job byte for byte, or that holds another begin mark, is
    // judged no further.
    if (!J.Match || J.Mixed) {
      ++S.Interleaved;
      Run.Note("block does not hold its job's bytes (mixed or damaged)", Id, JobText(Run, Id));
      continue;
    }
    const bool Whole = J.Length == J.Size;
    if (Whole) ++S.Intact;
    else ++S.Truncated;
    const double Age = J.TDelivered - J.TConnect;
    // Reset jobs, and idle jobs that stayed in time, are expected at the program's time limit, so
    // their delivery age is compared with it.
    const bool ByLimit = J.Kind == EKind::Reset || (J.Kind == EKind::Idle && !Overtime);
    if (ByLimit) {
      ++AtLimit;
      LimitMin = std::min(LimitMin, Age - Limit);
      LimitMax = std::max(LimitMax, Age - Limit);
      // Allows 1 ms early and 1 s plus Late afterwards. For example, with a limit of 10 and Late
      // 2, ages 9.9985 and 13.2 are both noted.
      if (Age < Limit - 0.001) Run.Note("delivered before its time limit", Id, JobText(Run, Id));
      if (Age > Limit + 1 + Opt.Late) Run.Note("delivered late after its time limit", Id, JobText(Run, Id));
    }
    if (J.Kind == EKind::Reset) {
      // A reset job may lose unacknowledged bytes, but must keep every acknowledged byte and add
      // none beyond those sent.
      if (J.Length < J.Acked || J.Length > J.Sent) {
        Run.Note("reset job's delivery is not between acknowledged and sent bytes", Id, JobText(Run, Id));
      }
    } else if (!Overtime) {
      if (!Whole) Run.Note("orderly job truncated", Id, JobText(Run, Id));
      if (J.Kind != EKind::Idle) {
        Latency.push_back(std::max(0.0, J.TDelivered - J.TEnd));
        if (Age > Limit + 1 + Opt.Late) Run.Note("orderly job delivered after its time limit", Id, JobText(Run, Id));
      }
    } else if (!Whole && Age < Limit - 0.001) {
      Run.Note("overtime job cut before its time limit", Id, JobText(Run, Id));
    }
  }
  // Sums every kind into the total row.
  for (size_t K = 0; K < kKinds; ++K) {
    TKindStats& T = Stats[kKinds];
    const TKindStats& S = Stats[K];
    T.Sent += S.Sent, T.Intact += S.Intact, T.Truncated += S.Truncated, T.Lost += S.Lost;
    T.Duplicated += S.Duplicated, T.Interleaved += S.Interleaved, T.Overtime += S.Overtime;
    T.Refused += S.Refused, T.Bytes += S.Bytes, T.DeliveredBytes += S.DeliveredBytes;
  }
  if (Out.StrayBytes > 0) Run.Note("bytes outside any block", 0, std::to_string(Out.StrayBytes) + " bytes");
  if (Out.Unended > 0) Run.Note("block never ended (half written)", 0, std::to_string(Out.Unended) + " blocks");
  if (Out.DiedAt) Run.Note("program stopped during the run", 0, "at " + Seconds(*Out.DiedAt));
  if (Out.Killed) Run.Note("program did not end on SIGTERM", 0, "killed");
  else if (!(WIFEXITED(Out.ExitStatus) && WEXITSTATUS(Out.ExitStatus) == 0) && !Out.DiedAt) {
    Run.Note("program's exit status on SIGTERM is not 0", 0,
         WIFEXITED(Out.ExitStatus) ? "exit code " + std::to_string(WEXITSTATUS(Out.ExitStatus))
                                : "signal " + std::to_string(WTERMSIG(Out.ExitStatus)));
  }
  // A negative Fds means the count could not be read, so no comparison is made.
  if (Out.After.Fds >= 0 && Out.After.Fds != Out.Baseline.Fds && !Out.DiedAt) {
    Run.Note("descriptors not back to their baseline", 0,
         std::to_string(Out.After.Fds) + " open, " + std::to_string(Out.Baseline.Fds) + " before the load");
  }
  // Converts the kB counts to MiB growth; for example, 51200 to 56320 kB is +5.0 MiB.
  const double RssGrowth = (static_cast<double>(Out.After.RssKib) - static_cast<double>(Out.Baseline.RssKib)) / 1024;
  if (Opt.RssCheck && !Out.DiedAt && RssGrowth > Opt.RssSlackMib) {
    char Text[128];
    std::snprintf(Text, sizeof Text, "%.1f MiB after, %.1f MiB before (+%.1f MiB, %.1f allowed)",
                  static_cast<double>(Out.After.RssKib) / 1024, static_cast<double>(Out.Baseline.RssKib) / 1024,
                  RssGrowth, Opt.RssSlackMib);
    Run.Note("resident memory not back near its baseline", 0, Text);
  }
  const std::string& ErrText = Out.StandardError;
  if (!ErrText.empty()) Run.Note("program wrote to standard error", 0, std::to_string(ErrText.size()) + " bytes");

  // The figures.
  const double LoadSeconds = Out.TLoadEnd - Run.T0;
  const double Total = Now() - Run.T0;
  std::printf("vxchaos: seed %" PRIu64 ", %" PRIu64 " jobs, %zu connections at most, TimeOut %d s, sizes 0..%u bytes, "
              "%" PRIu64 " bursts\n",
              Opt.Seed, Out.Started, Opt.Concurrency, Opt.TimeOut, Opt.MaxSize, Out.Bursts);
  std::printf("load %.1f s (%.0f jobs/s, %.1f MiB/s sent), every job accounted for after %.1f s, %.1f s in all\n",
              LoadSeconds, static_cast<double>(Out.Started) / LoadSeconds,
              static_cast<double>(Stats[kKinds].Bytes) / (1 << 20) / LoadSeconds, Out.TDelivered - Run.T0, Total);
  std::printf("\n%-10s %9s %9s %9s %6s %6s %11s %9s %12s\n", "behaviour", "sent", "intact", "truncated", "lost",
              "dup", "interleaved", "overtime", "MiB sent");
  for (size_t K = 0; K <= kKinds; ++K) {
    const TKindStats& S = Stats[K];
    // Kinds with no jobs are left out, but the total row always prints.
    if (K < kKinds && S.Sent == 0) continue;
    std::printf("%-10s %9" PRIu64 " %9" PRIu64 " %9" PRIu64 " %6" PRIu64 " %6" PRIu64 " %11" PRIu64 " %9" PRIu64
                " %12.1f\n",
                K < kKinds ? kKindName[K] : "total", S.Sent, S.Intact, S.Truncated, S.Lost, S.Duplicated,
                S.Interleaved, S.Overtime, static_cast<double>(S.Bytes) / (1 << 20));
  }
  if (Stats[kKinds].Refused > 0) std::printf("connections refused: %" PRIu64 "\n", Stats[kKinds].Refused);
  std::printf("\n(reset jobs are truncated by design; overtime: still sending within %.1f s of the time limit,\n"
              " so a cut delivery at the limit is allowed for them)\n", Opt.Margin);
  if (AtLimit > 0) {
    std::printf("reset and idle jobs: delivered %.3f .. %.3f s after their time limit (counted from connect)\n",
                LimitMin, LimitMax);
  }
  if (!Latency.empty()) {
    std::printf("orderly jobs: delivered after their close: median %.1f ms, p99 %.1f ms, max %.1f ms\n",
                Percentile(Latency, 0.5) * 1e3, Percentile(Latency, 0.99) * 1e3, Percentile(Latency, 1) * 1e3);
  }
  std::printf("output: %" PRIu64 " blocks, %.1f MiB; connections open at once: %zu at most\n", Out.Blocks,
              static_cast<double>(Out.OutputBytes) / (1 << 20), Out.PeakOpen);

  // Peaks start from the baseline sample and the backlog from 0, so a -1 reading never shows.
  uint64_t PeakRss = Out.Baseline.RssKib;
  int PeakFds = Out.Baseline.Fds, PeakBacklog = 0;
  for (const TSample& S : Out.Samples) {
    PeakRss = std::max(PeakRss, S.RssKib);
    PeakFds = std::max(PeakFds, S.Fds);
    PeakBacklog = std::max(PeakBacklog, S.Backlog);
  }
  std::printf("\nprogram, VmRSS MiB: before %.1f, peak %.1f, after %.1f (%+.1f, %.1f s after the last delivery)%s\n",
              static_cast<double>(Out.Baseline.RssKib) / 1024, static_cast<double>(PeakRss) / 1024,
              static_cast<double>(Out.After.RssKib) / 1024, RssGrowth, Out.RssSettleSeconds,
              Opt.RssCheck ? "" : " (not judged)");
  std::printf("program, open descriptors: before %d, peak %d, after %d (back %.1f s after the last delivery)\n",
              Out.Baseline.Fds, PeakFds, Out.After.Fds, Out.SettleSeconds);
  std::printf("program, connections waiting to be accepted: %d at most\n", PeakBacklog);
  // A compact series: at most 24 points, each the sample with the most
  // descriptors in its stretch.
  if (!Out.Samples.empty()) {
    std::printf("series (s: VmRSS MiB / descriptors):");
    // The stretches split the samples evenly: with 100 samples and 24 points, point 0 covers
    // samples 0 to 3 and point 1 covers 4 to 7. Ties keep the earliest sample, and a new line
    // starts every 6 points.
    const size_t Points = std::min<size_t>(24, Out.Samples.size());
    for (size_t P = 0; P < Points; ++P) {
      const size_t From = P * Out.Samples.size() / Points, To = (P + 1) * Out.Samples.size() / Points;
      size_t Best = From;
      for (size_t I = From; I < To; ++I) {
        if (Out.Samples[I].Fds > Out.Samples[Best].Fds) Best = I;
      }
      const TSample& S = Out.Samples[Best];
      std::printf("%s %.0f: %.1f/%d", P % 6 == 0 ? "\n " : "", S.T, static_cast<double>(S.RssKib) / 1024, S.Fds);
    }
    std::printf("\n");
  }
  if (!Opt.Series.empty()) {
    FILE* F = std::fopen(Opt.Series.c_str(), "we");
    if (F == nullptr) FailErrno("create " + Opt.Series);
    std::fprintf(F, "seconds,vmrss_kib,descriptors,accept_queue,open_connections\n");
    // Visits the baseline first, then each sample in order, and stops after the last one.
    for (const TSample* S = &Out.Baseline; S != nullptr;
         S = S == &Out.Baseline ? (Out.Samples.empty() ? nullptr : Out.Samples.data())
                             : (S + 1 == Out.Samples.data() + Out.Samples.size() ? nullptr : S + 1)) {
      std::fprintf(F, "%.3f,%" PRIu64 ",%d,%d,%zu\n", S->T, S->RssKib, S->Fds, S->Backlog, S->Open);
    }
    std::fclose(F);
  }

  std::printf("\n");
  if (!ErrText.empty()) std::printf("program's standard error:\n%s\n", ErrText.c_str());
  if (Run.Violations.empty()) {
    std::printf("all rules held\n");
  } else {
    std::printf("RULES BROKEN:\n");
    for (const auto& [Rule, V] : Run.Violations) {
      std::printf("  %s: %" PRIu64 "\n", Rule.c_str(), V.Count);
      for (const std::string& E : V.Examples) std::printf("    %s\n", E.c_str());
    }
    // The reproduce line adds --keep when Opt.Keep was not set.
    std::printf("reproduce with: --seed %" PRIu64 " --jobs %" PRIu64 " --concurrency %zu --timeout %d%s\n", Opt.Seed,
                Opt.Jobs, Opt.Concurrency, Opt.TimeOut, Opt.Keep ? "" : " --keep");
  }
  std::fflush(stdout);
  return Run.Violations.empty() ? 0 : 1;
}

}  // namespace chaos
