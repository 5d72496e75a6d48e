// vxchaos: the clients. Starts jobs with a mix of behaviours on 127.0.0.1
// and drives every connection from one epoll set and one queue of timers:
//
//   normal     send the job, close
//   halfclose  send the job, shut down the sending side, wait for the
//              server's close
//   probe      connect and close at once, no byte sent
//   reset      send part of the job, wait until the server's system has
//              acknowledged it, send some more, then reset (SO_LINGER 0)
//   drip       1 byte every 1..5 ms, then close or half-close
//   idle       send the job, then stay idle until the server closes the
//              connection at its time limit
//   burst      connections opened back to back, as many as the concurrency
//              allows; each sends a small job and closes, half-closes, or is
//              a probe
//
// Every job started is recorded in the run, with what its client did.
#pragma once

#include <cstdint>
#include <memory>
#include <queue>
#include <random>
#include <vector>

#include "chaos/Payload.h"
#include "chaos/Run.h"

namespace chaos {

class TClients {
 public:
  // Port: where the program listens. The object owns its epoll set and the
  // connections; Run must outlive it.
  TClients(TRun& Run, int Port);

  // Also wakes Poll when Fd is readable (the caller reads it).
  void Watch(int Fd);
  // Starts as many jobs as the concurrency, the rate and the job count allow
  // at time T, and a burst when one is due.
  void StartJobs(double T);
  // Waits for connection events until Until (at most 20 ms) and handles
  // them, then the timers due.
  void Poll(double T, double Until);

  size_t Open() const { return FOpen; }
  size_t PeakOpen() const { return FPeakOpen; }
  uint64_t Started() const { return FStarted; }
  uint64_t Bursts() const { return FBursts; }
  double NextBurst() const { return FNextBurst; }

 private:
  enum class EState : uint8_t { Connecting, Sending, WaitAck, Dripping, WaitClose };
  enum class EClientTimer : uint8_t { Drip, AckPoll, Watchdog };

  struct TConn {
    int Fd = -1;
    uint32_t Gen = 0;
    uint32_t Job = 0;
    bool InUse = false;
    EState State = EState::Connecting;
    uint32_t Mask = 0;
    uint64_t Offset = 0;  // bytes sent
    uint64_t Target = 0;  // where the current sending stops
    uint32_t Cut = 0;     // reset: bytes to send in all before the reset
    uint16_t DripMs = 0;
    std::unique_ptr<TPayload> Payload;
  };

  // A moment a connection's client acts on its own: the next drip, a look
  // at the acknowledged bytes, or the watchdog.
  struct TClientTimer {
    double At;
    uint32_t Slot;
    uint32_t Gen;
    EClientTimer What;
    bool operator>(const TClientTimer& O) const { return At > O.At; }
  };

  double Uniform();
  uint64_t Between(uint64_t Lo, uint64_t Hi);
  uint32_t DrawSize(uint32_t Max);
  EKind DrawKind();
  void StartOne(EKind Kind);
  uint32_t AllocSlot();
  void SetMask(TConn& C, uint32_t Mask);
  void PushTimer(double At, uint32_t Slot, EClientTimer What);
  void Release(uint32_t Slot, bool Reset);
  void Refused(uint32_t Slot, int Code);
  void Connected(uint32_t Slot);
  bool SendSome(uint32_t Slot);
  void SendDone(uint32_t Slot);
  void ServerGone(uint32_t Slot);
  void OnEvent(uint64_t Data, uint32_t Events);
  void OnTimer(const TClientTimer& T);

  TRun& FRun;
  const TOptions& FOpt;
  int FPort;
  std::mt19937_64 FRandom;
  int FEpoll = -1;
  std::vector<TConn> FConns;
  std::vector<uint32_t> FFree;
  std::priority_queue<TClientTimer, std::vector<TClientTimer>, std::greater<TClientTimer>> FTimers;
  size_t FOpen = 0, FPeakOpen = 0;
  uint64_t FStarted = 0, FBursts = 0;
  double FNextBurst = 0;
  unsigned char FScratch[kScratch];
};

}  // namespace chaos
