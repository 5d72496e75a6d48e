// vxchaos: what every part of a run shares: the options, the record of each
// job, and the rules broken so far.
#pragma once

#include <time.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <map>
#include <string>
#include <vector>

namespace chaos {

enum class EKind : uint8_t { Normal, HalfClose, Probe, Reset, Drip, Idle, Burst, Count };
constexpr size_t kKinds = static_cast<size_t>(EKind::Count);
constexpr const char* kKindName[kKinds] = {"normal", "halfclose", "probe", "reset", "drip", "idle", "burst"};

struct TOptions {
  std::string Vellarix;
  uint64_t Jobs = 20000;
  double Duration = 0;
  double Rate = 0;
  size_t Concurrency = 1000;
  uint64_t Seed = 1;
  int TimeOut = 3;
  uint32_t MaxSize = 8u << 20;
  double BurstEvery = 10;
  double Margin = 1;
  double Late = 3;
  double RssSlackMib = 4;
  bool RssCheck = true;
  std::string Dir;
  std::string Series;
  double Progress = 0;
  double Hold = 0;
  bool Keep = false;
};

// Everything kept about one job until the end.
struct TJob {
  double TConnect = 0;    // just before connect
  double TEnd = 0;        // the last byte sent and the close, shutdown or reset done
  double TDelivered = 0;  // its block seen in the output
  uint32_t Size = 0;      // the job's size
  uint32_t Sent = 0;      // bytes handed to the system
  uint32_t Acked = 0;     // reset: bytes the server's system had acknowledged before the reset
  uint32_t Length = 0;    // bytes delivered
  uint16_t Deliveries = 0;
  EKind Kind = EKind::Normal;
  bool HalfClose = false;     // waits for the server's close
  bool Ended = false;         // the client side is done
  bool Refused = false;       // the connect failed
  bool CutByServer = false;   // the server closed while we still sent
  bool CutEarly = false;      // ... before the job's time limit
  bool Stalled = false;       // the server kept the connection well past its time limit
  bool ServerSent = false;    // the server sent a byte back
  bool Match = false;         // the block's bytes are this job's
  bool Mixed = false;
};

// A broken rule: how often, and the first few jobs it happened to.
struct TViolation {
  uint64_t Count = 0;
  std::vector<std::string> Examples;
};

// The state of the run that the clients, the verifier and the report share.
struct TRun {
  explicit TRun(const TOptions& O) : Opt(O) {}

  void Note(const std::string& Rule, uint64_t Id, const std::string& Detail) {
    TViolation& V = Violations[Rule];
    ++V.Count;
    if (V.Examples.size() < 5) V.Examples.push_back("job " + std::to_string(Id) + ": " + Detail);
  }

  const TOptions Opt;
  double T0 = 0;  // when the load began
  std::vector<TJob> Jobs;  // by id
  // Jobs shorter than the header carry no whole id: those not yet delivered,
  // by their bytes.
  std::map<std::string, std::vector<uint32_t>> Tiny;
  uint64_t Delivered = 0, Undelivered = 0;
  uint64_t StrayBlocks = 0;  // blocks without a job header
  std::map<std::string, TViolation> Violations;
};

inline std::string Seconds(double S) {
  char Text[32];
  std::snprintf(Text, sizeof Text, "%.3f s", S);
  return Text;
}

inline void SleepFor(double Seconds) {
  const timespec T{static_cast<time_t>(Seconds), static_cast<long>((Seconds - std::floor(Seconds)) * 1e9)};
  nanosleep(&T, nullptr);
}

}  // namespace chaos
