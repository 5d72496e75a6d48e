#include "chaos/Clients.h"

#include <arpa/inet.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstring>
#include <string>

#include "BenchSupport.h"

namespace chaos {

namespace {

// Weights of the behaviours outside bursts.
constexpr int kWeight[kKinds] = {35, 30, 8, 9, 8, 10, 0};

}  // namespace

// The first burst is due two seconds after T0, or sooner when --burst-every is shorter; the draws
// are seeded with the run's seed.
TClients::TClients(TRun& Run, int Port)
    : FRun(Run), FOpt(Run.Opt), FPort(Port), FRandom(Run.Opt.Seed),
      FNextBurst(Run.T0 + std::min(2.0, Run.Opt.BurstEvery)) {
  FEpoll = epoll_create1(EPOLL_CLOEXEC);
  if (FEpoll < 0) FailErrno("epoll_create1");
}

// The all-ones tag marks this descriptor, so Poll only wakes on it and never treats it as a
// connection; it is level-triggered, so the caller must drain it or every Poll returns at once.
void TClients::Watch(int Fd) {
  epoll_event Ev{};
  Ev.events = EPOLLIN;
  Ev.data.u64 = ~0ull;
  if (epoll_ctl(FEpoll, EPOLL_CTL_ADD, Fd, &Ev) != 0) FailErrno("epoll_ctl");
}

void TClients::Poll(double T, double Until) {
  double Wake = Until;
  if (!FTimers.empty()) Wake = std::min(Wake, FTimers.top().At);
  // Waits until the earlier of Until and the first timer, at most 20 ms, truncated to whole
  // milliseconds: a timer 3.7 ms ahead gives a 3 ms wait, and a later Poll handles it.
  const int Ms = static_cast<int>(std::clamp((Wake - T) * 1000.0, 0.0, 20.0));
  epoll_event Events[512];
  const int N = epoll_wait(FEpoll, Events, 512, Ms);
  if (N < 0 && errno != EINTR) FailErrno("epoll_wait");
  for (int I = 0; I < N; ++I) {
    if (Events[I].data.u64 == ~0ull) continue;
    OnEvent(Events[I].data.u64, Events[I].events);
  }
  const double After = Now();
  // Timers are judged against the time after the wait, so one that fell due while events were
  // handled still runs now; stale ones are dropped in OnTimer by their generation.
  while (!FTimers.empty() && FTimers.top().At <= After) {
    const TClientTimer Due = FTimers.top();
    FTimers.pop();
    OnTimer(Due);
  }
}

double TClients::Uniform() { return std::uniform_real_distribution<double>(0, 1)(FRandom); }
uint64_t TClients::Between(uint64_t Lo, uint64_t Hi) {
  return std::uniform_int_distribution<uint64_t>(Lo, Hi)(FRandom);
}

uint32_t TClients::DrawSize(uint32_t Max) {
  const double U = Uniform();
  // Evenly spread on a log scale between Lo and Hi, so each doubling within a band is about as
  // likely as the next.
  auto LogUniform = [&](double Lo, double Hi) {
    return static_cast<uint32_t>(std::exp(std::log(Lo) + Uniform() * (std::log(Hi) - std::log(Lo))));
  };
  uint32_t Size;
  // Bands by U: below 0.03 a cut header, then up to 4 KiB, 128 KiB, 1 MiB, then above 1 MiB up to
  // Max; the final clamp keeps every band within Max, so with Max 64 a 100 KiB draw becomes 64.
  if (U < 0.03) Size = static_cast<uint32_t>(Between(0, kHeader - 1));
  else if (U < 0.70) Size = LogUniform(kHeader, 4096);
  else if (U < 0.93) Size = LogUniform(4096, 128 * 1024);
  else if (U < 0.993) Size = LogUniform(128 * 1024, 1 << 20);
  else if (U < 0.9993) Size = static_cast<uint32_t>(Between(1 << 20, std::max<uint32_t>(Max, 1 << 20)));
  else Size = Max;
  return std::min(Size, Max);
}

EKind TClients::DrawKind() {
  int Total = 0;
  for (int W : kWeight) Total += W;
  // R picks a point in the summed weights and the loop walks them: with weights 35, 30, ... an R
  // of 40 passes the first (40 - 35 = 5) and lands in the second. A weight of 0 is never drawn.
  int R = static_cast<int>(Between(0, static_cast<uint64_t>(Total - 1)));
  for (size_t K = 0; K < kKinds; ++K) {
    if (R < kWeight[K]) return static_cast<EKind>(K);
    R -= kWeight[K];
  }
  return EKind::Normal;
}

void TClients::StartJobs(double T) {
  if (FOpt.BurstEvery > 0 && T >= FNextBurst) {
    // A burst waits until at least half the connections are free (no other
    // job starts meanwhile), then fills them all at once.
    const size_t Free = FOpt.Concurrency - FOpen;
    // With --concurrency 1000 and 600 open, 400 are free, below 500, so nothing starts this round
    // and the burst waits for connections to end, unless 400 or fewer jobs remain.
    if (Free < (FOpt.Concurrency + 1) / 2 && FOpt.Jobs - FStarted > Free) return;
    const uint64_t Count = std::min<uint64_t>(Free, FOpt.Jobs - FStarted);
    for (uint64_t I = 0; I < Count; ++I) StartOne(EKind::Burst);
    ++FBursts;
    FNextBurst = T + FOpt.BurstEvery;
  }
  while (FOpen < FOpt.Concurrency && FStarted < FOpt.Jobs) {
    // Job n may start only at T0 + n / Rate: with --rate 100 the 250th job waits until 2.5 s.
    if (FOpt.Rate > 0 && T < FRun.T0 + static_cast<double>(FStarted) / FOpt.Rate) break;
    StartOne(DrawKind());
  }
}

void TClients::StartOne(EKind Kind) {
  // The id is also the job's index in FRun.Jobs, since the push below follows the same order;
  // C.Job indexes the job with it later.
  const uint32_t Id = static_cast<uint32_t>(FStarted++);
  TJob J;
  J.Kind = Kind;
  uint32_t Cut = 0, Acked = 0;
  uint16_t DripMs = 0;
  switch (Kind) {
    case EKind::Normal: J.Size = DrawSize(FOpt.MaxSize); break;
    case EKind::HalfClose:
      J.Size = DrawSize(FOpt.MaxSize);
      J.HalfClose = true;
      break;
    case EKind::Probe: J.Size = 0; break;
    case EKind::Reset:
      J.Size = std::max<uint32_t>(DrawSize(FOpt.MaxSize), 64);
      // A reset job has at least 64 bytes; Cut lies in [kHeader, Size - 1] and Acked in [kHeader,
      // Cut], so it sends a whole header, never the whole job, and the acknowledged part never
      // passes the cut.
      Cut = static_cast<uint32_t>(Between(kHeader, J.Size - 1));
      Acked = static_cast<uint32_t>(Between(kHeader, Cut));
      break;
    case EKind::Drip: {
      DripMs = static_cast<uint16_t>(Between(1, 5));
      // The whole drip takes at most a quarter of what the time limit
      // leaves, so a busy loop here does not push it past the limit.
      const double Budget = (FOpt.TimeOut - FOpt.Margin) * 1000.0 / 4 / DripMs;
      // With a 3 s time limit, a 1 s margin and 4 ms drips the budget is 2000 / 4 / 4 = 125 bytes,
      // so the size falls in [kHeader, 125]; it never exceeds 1024.
      const uint64_t Max = std::max<uint64_t>(kHeader, std::min<uint64_t>(1024, static_cast<uint64_t>(Budget)));
      J.Size = static_cast<uint32_t>(Between(kHeader, Max));
      J.HalfClose = Uniform() < 0.5;
      break;
    }
    case EKind::Idle:
      // Idle jobs carry at least a whole header and at most kSmallJob bytes.
      J.Size = std::max<uint32_t>(std::min<uint32_t>(DrawSize(FOpt.MaxSize), kSmallJob), kHeader);
      J.HalfClose = true;  // waits for the server's close, without shutting down
      break;
    case EKind::Burst: {
      const double U = Uniform();
      if (U < 0.25) {
        J.Size = 0;
      } else {
        J.Size = std::min<uint32_t>(DrawSize(FOpt.MaxSize), kSmallJob);
        J.HalfClose = U < 0.55;
      }
      break;
    }
    case EKind::Count: break;
  }
  // A job shorter than the header carries no whole id, so its id is filed in FRun.Tiny under the
  // bytes it carries, for deliveries to be matched back to candidate ids.
  if (J.Size < kHeader) {
    unsigned char Bytes[kHeader];
    TPayload(FOpt.Seed, Id, J.Size).Fill(0, Bytes, J.Size);
    FRun.Tiny[std::string(reinterpret_cast<char*>(Bytes), J.Size)].push_back(Id);
  }
  // Every limit of the job counts from here; the watchdog, for one, fires at TConnect + TimeOut +
  // 1 + Late + 2, which is 9 s with the defaults.
  J.TConnect = Now();
  FRun.Jobs.push_back(J);
  ++FRun.Undelivered;

  const int Fd = socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
  if (Fd < 0) FailErrno("socket");
  const uint32_t Slot = AllocSlot();
  TConn& C = FConns[Slot];
  C.Fd = Fd;
  C.Job = Id;
  C.State = EState::Connecting;
  C.Mask = 0;
  C.Offset = 0;
  C.Target = 0;
  C.Cut = Cut;
  // For a reset job the first sending stops at Acked; Connected gives the other kinds the whole
  // size as target.
  C.Target = Acked;  // reset: sent before waiting for the acknowledgement
  C.DripMs = DripMs;
  C.Payload = std::make_unique<TPayload>(FOpt.Seed, Id, J.Size);
  FPeakOpen = std::max(FPeakOpen, ++FOpen);
  epoll_event Ev{};
  Ev.events = 0;
  // The slot goes in the high half and the generation in the low half; OnEvent drops events whose
  // generation no longer matches.
  Ev.data.u64 = static_cast<uint64_t>(Slot) << 32 | C.Gen;
  if (epoll_ctl(FEpoll, EPOLL_CTL_ADD, Fd, &Ev) != 0) FailErrno("epoll_ctl add");
  // A connection kept well past its time limit means the server stalled.
  PushTimer(J.TConnect + FOpt.TimeOut + 1 + FOpt.Late + 2, Slot, EClientTimer::Watchdog);
  sockaddr_in Addr{};
  Addr.sin_family = AF_INET;
  Addr.sin_port = htons(static_cast<uint16_t>(FPort));
  Addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int R;
  do {
    R = connect(Fd, reinterpret_cast<sockaddr*>(&Addr), sizeof Addr);
  } while (R != 0 && errno == EINTR);
  // A loopback connect may finish at once; with EINPROGRESS the result comes as EPOLLOUT in the
  // Connecting state. No local port left is an error of the tool itself; any other error counts
  // the job as refused.
  if (R == 0) {
    Connected(Slot);
  } else if (errno == EINPROGRESS) {
    SetMask(C, EPOLLOUT);
  } else if (errno == EADDRNOTAVAIL || errno == EAGAIN) {
    Fail("no local port left for a connection to 127.0.0.1");
  } else {
    Refused(Slot, errno);
  }
}

// Freed slots are reused last in, first out; growing FConns may move every TConn, so a reference
// to one must be taken after this call, as StartOne does.
uint32_t TClients::AllocSlot() {
  uint32_t Slot;
  if (!FFree.empty()) {
    Slot = FFree.back();
    FFree.pop_back();
  } else {
    Slot = static_cast<uint32_t>(FConns.size());
    FConns.emplace_back();
  }
  FConns[Slot].InUse = true;
  return Slot;
}

void TClients::SetMask(TConn& C, uint32_t Mask) {
  // Skips the system call when the mask is unchanged; the slot is recovered from the connection's
  // place in FConns.
  if (C.Mask == Mask) return;
  C.Mask = Mask;
  epoll_event Ev{};
  Ev.events = Mask;
  Ev.data.u64 = static_cast<uint64_t>(&C - FConns.data()) << 32 | C.Gen;
  if (epoll_ctl(FEpoll, EPOLL_CTL_MOD, C.Fd, &Ev) != 0) FailErrno("epoll_ctl mod");
}

void TClients::PushTimer(double At, uint32_t Slot, EClientTimer What) {
  FTimers.push({At, Slot, FConns[Slot].Gen, What});
}

// The client side of the job is over: the socket is closed (with a reset
// when Reset) and the slot freed.
void TClients::Release(uint32_t Slot, bool Reset) {
  TConn& C = FConns[Slot];
  TJob& J = FRun.Jobs[C.Job];
  if (Reset) {
    // A linger of zero seconds makes close send a reset instead of an orderly close.
    const linger L{1, 0};
    setsockopt(C.Fd, SOL_SOCKET, SO_LINGER, &L, sizeof L);
  }
  close(C.Fd);  // also leaves the epoll set
  // An end time set earlier is kept, so for half-close and idle jobs TEnd is when the data was
  // out, not when the server closed.
  if (J.TEnd == 0) J.TEnd = Now();
  J.Ended = true;
  C.Fd = -1;
  C.InUse = false;
  C.Payload.reset();
  // Bumping the generation turns every pending timer and queued event of this slot stale.
  ++C.Gen;
  FFree.push_back(Slot);
  --FOpen;
}

void TClients::Refused(uint32_t Slot, int Code) {
  // Marked refused so DeliveryPhase leaves it out of the latest deadline.
  TJob& J = FRun.Jobs[FConns[Slot].Job];
  J.Refused = true;
  --FRun.Undelivered;  // nothing can arrive
  FRun.Note("connect refused", FConns[Slot].Job, std::strerror(Code));
  Release(Slot, false);
}

void TClients::Connected(uint32_t Slot) {
  TConn& C = FConns[Slot];
  TJob& J = FRun.Jobs[C.Job];
  // Drips send from timers and only watch for the server's hang-up; reset jobs keep the Acked
  // target from StartOne; the rest send the whole job. A probe (size 0) reaches SendDone at once
  // and is closed.
  switch (J.Kind) {
    case EKind::Drip:
      C.State = EState::Dripping;
      SetMask(C, EPOLLRDHUP);
      PushTimer(Now() + C.DripMs / 1000.0, Slot, EClientTimer::Drip);
      return;
    case EKind::Reset: break;
    default: C.Target = J.Size; break;
  }
  C.State = EState::Sending;
  SetMask(C, EPOLLOUT | EPOLLRDHUP);
  SendSome(Slot);
}

// Sends as much as the socket takes now (at most 256 KiB, so every
// connection gets its turn). False when the connection is gone.
bool TClients::SendSome(uint32_t Slot) {
  TConn& C = FConns[Slot];
  size_t Budget = 256 * 1024;
  // Each chunk is at most kScratch bytes, regenerated from the payload at the current offset.
  while (C.Offset < C.Target && Budget > 0) {
    const size_t Count = static_cast<size_t>(std::min<uint64_t>(C.Target - C.Offset, kScratch));
    C.Payload->Fill(C.Offset, FScratch, Count);
    const ssize_t N = send(C.Fd, FScratch, Count, MSG_NOSIGNAL | MSG_DONTWAIT);
    if (N < 0) {
      if (errno == EINTR) continue;
      // A full send buffer ends this turn; EPOLLOUT brings the connection back.
      if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
      ServerGone(Slot);
      return false;
    }
    C.Offset += static_cast<uint64_t>(N);
    FRun.Jobs[C.Job].Sent = static_cast<uint32_t>(C.Offset);
    Budget -= std::min(Budget, static_cast<size_t>(N));
  }
  // Also reached with a zero target, which ends the sending at once.
  if (C.Offset >= C.Target) SendDone(Slot);
  return true;
}

void TClients::SendDone(uint32_t Slot) {
  TConn& C = FConns[Slot];
  TJob& J = FRun.Jobs[C.Job];
  // A reset job now checks every millisecond whether the server's system has acknowledged every
  // byte sent.
  if (J.Kind == EKind::Reset) {
    C.State = EState::WaitAck;
    SetMask(C, EPOLLRDHUP);
    PushTimer(Now() + 0.001, Slot, EClientTimer::AckPoll);
    return;
  }
  if (!J.HalfClose) {
    J.TEnd = Now();
    Release(Slot, false);
    return;
  }
  // Idle jobs keep their sending side open, so only the server's close at its time limit ends
  // them.
  if (J.Kind != EKind::Idle) shutdown(C.Fd, SHUT_WR);
  J.TEnd = Now();
  C.State = EState::WaitClose;
  SetMask(C, EPOLLIN | EPOLLRDHUP);
}

// The server closed (or reset) the connection while we were still sending.
void TClients::ServerGone(uint32_t Slot) {
  TConn& C = FConns[Slot];
  TJob& J = FRun.Jobs[C.Job];
  const double T = Now();
  // A close after the limit counted from our connect is expected, so only the early case is noted.
  J.CutByServer = true;
  J.TEnd = T;
  // The server's age starts after our connect: a close before the limit
  // as counted from our connect is early for certain.
  if (T < J.TConnect + FOpt.TimeOut) {
    J.CutEarly = true;
    FRun.Note("server closed a connection before its time limit", C.Job,
         "after " + Seconds(T - J.TConnect) + ", " + std::to_string(C.Offset) + " of " + std::to_string(J.Size) +
             " bytes sent");
  }
  Release(Slot, false);
}

void TClients::OnEvent(uint64_t Data, uint32_t Events) {
  const uint32_t Slot = static_cast<uint32_t>(Data >> 32);
  // Events of a released or reused slot carry an older generation and are ignored.
  if (Slot >= FConns.size()) return;
  TConn& C = FConns[Slot];
  if (!C.InUse || C.Gen != static_cast<uint32_t>(Data)) return;
  TJob& J = FRun.Jobs[C.Job];
  switch (C.State) {
    case EState::Connecting: {
      int Code = 0;
      socklen_t Len = sizeof Code;
      // SO_ERROR holds the result of the non-blocking connect.
      getsockopt(C.Fd, SOL_SOCKET, SO_ERROR, &Code, &Len);
      if (Code != 0) Refused(Slot, Code);
      else Connected(Slot);
      return;
    }
    case EState::Sending:
      if (Events & EPOLLOUT) {
        if (!SendSome(Slot)) return;
      }
      // Hang-ups count only while still sending, since SendSome may have moved the connection on
      // or released it.
      if (C.InUse && C.State == EState::Sending && (Events & (EPOLLRDHUP | EPOLLERR | EPOLLHUP))) ServerGone(Slot);
      return;
    case EState::WaitAck:
    case EState::Dripping:
      if (Events & (EPOLLRDHUP | EPOLLERR | EPOLLHUP)) ServerGone(Slot);
      return;
    case EState::WaitClose: {
      char Sink[512];
      const ssize_t N = recv(C.Fd, Sink, sizeof Sink, MSG_DONTWAIT);
      // Bytes from the server are noted once per job and the wait goes on; a zero read or another
      // error is the server's close.
      if (N > 0) {
        if (!J.ServerSent) FRun.Note("server sent bytes", C.Job, std::to_string(N) + " bytes");
        J.ServerSent = true;
        return;
      }
      if (N < 0 && (errno == EAGAIN || errno == EINTR)) return;
      Release(Slot, false);  // the server's close, in order or with a reset
      return;
    }
  }
}

void TClients::OnTimer(const TClientTimer& T) {
  if (T.Slot >= FConns.size()) return;
  TConn& C = FConns[T.Slot];
  if (!C.InUse || C.Gen != T.Gen) return;
  TJob& J = FRun.Jobs[C.Job];
  switch (T.What) {
    case EClientTimer::Drip: {
      if (C.State != EState::Dripping) return;
      // One byte at the current offset; on EAGAIN or EINTR the offset stays and the same byte is
      // tried on the next tick.
      C.Payload->Fill(C.Offset, FScratch, 1);
      const ssize_t N = send(C.Fd, FScratch, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (N < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
        ServerGone(T.Slot);
        return;
      }
      if (N == 1) J.Sent = static_cast<uint32_t>(++C.Offset);
      if (C.Offset < J.Size) {
        PushTimer(Now() + C.DripMs / 1000.0, T.Slot, EClientTimer::Drip);
        return;
      }
      // With every byte out, the drip ends like any send: closed, or half-closed when HalfClose.
      C.Target = J.Size;
      SendDone(T.Slot);
      return;
    }
    case EClientTimer::AckPoll: {
      if (C.State != EState::WaitAck) return;
      int Queued = 0;
      // SIOCOUTQ gives the bytes still in the send queue; zero means the server's system
      // acknowledged everything sent so far.
      if (ioctl(C.Fd, SIOCOUTQ, &Queued) != 0) FailErrno("SIOCOUTQ");
      if (Queued > 0) {
        PushTimer(Now() + 0.001, T.Slot, EClientTimer::AckPoll);
        return;
      }
      // Everything so far is acknowledged; some more goes out, and the
      // reset follows at once.
      J.Acked = static_cast<uint32_t>(C.Offset);
      // Sends towards Cut only as far as the buffer takes right now; a short or failed send just
      // shortens what goes out before the reset.
      while (C.Offset < C.Cut) {
        const size_t Count = static_cast<size_t>(std::min<uint64_t>(C.Cut - C.Offset, kScratch));
        C.Payload->Fill(C.Offset, FScratch, Count);
        const ssize_t N = send(C.Fd, FScratch, Count, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (N <= 0) break;
        C.Offset += static_cast<uint64_t>(N);
      }
      J.Sent = static_cast<uint32_t>(C.Offset);
      J.TEnd = Now();
      Release(T.Slot, true);
      return;
    }
    case EClientTimer::Watchdog:
      // The connection outlived the watchdog's span; it is marked stalled and reset so its slot is
      // freed.
      J.Stalled = true;
      FRun.Note("server kept a connection past its time limit", C.Job,
           "state " + std::to_string(static_cast<int>(C.State)) + ", " + std::to_string(C.Offset) + " of " +
               std::to_string(J.Size) + " bytes sent");
      Release(T.Slot, true);
      return;
  }
}

}  // namespace chaos
