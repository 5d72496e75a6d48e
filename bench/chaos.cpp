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
#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cinttypes>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <queue>
#include <random>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "BenchSupport.h"

[[noreturn]] void Fail(const std::string& Text) {
  std::fprintf(stderr, "vxchaos: %s\n", Text.c_str());
  std::exit(2);
}

namespace {

static_assert(std::endian::native == std::endian::little, "the job format is written little endian");

constexpr size_t kHeader = 12;
constexpr size_t kPermEnd = kHeader + 256;
constexpr unsigned char kMagic[4] = {'V', 'X', 'C', 'J'};
// The header and trailer files: distinctive, and long enough that generated
// job bytes never contain them by chance.
constexpr unsigned char kBegin[16] = {0x1b, 'V',  'X',  'B',  'E',  'G',  'I',  'N',
                                      0x93, 0x5c, 0xe1, 0x07, 0x4a, 0xb8, 0x2d, 0xf6};
constexpr unsigned char kEnd[16] = {0xc4, 0x61, 0x0e, 0xa9, 0x37, 0xd2, 0x58, 0x8b,
                                    0x1f, 0x7e, 'V',  'X',  'E',  'N',  'D',  0x1b};
constexpr size_t kMark = sizeof kBegin;
constexpr size_t kSmallJob = 64 * 1024;  // idle and burst jobs
constexpr size_t kScratch = 64 * 1024;   // one send or one compare

void SleepFor(double Seconds) {
  const timespec T{static_cast<time_t>(Seconds), static_cast<long>((Seconds - std::floor(Seconds)) * 1e9)};
  nanosleep(&T, nullptr);
}

uint64_t Mix(uint64_t X) {
  X += 0x9e3779b97f4a7c15ull;
  X = (X ^ (X >> 30)) * 0xbf58476d1ce4e5b9ull;
  X = (X ^ (X >> 27)) * 0x94d049bb133111ebull;
  return X ^ (X >> 31);
}

// The bytes of one job, each computable alone.
class TPayload {
 public:
  TPayload(uint64_t Seed, uint32_t Id, uint32_t Size) : FKey(Mix(Seed ^ Mix(Id + 0x5bd1e995ull))) {
    std::memcpy(FHead, kMagic, 4);
    for (int B = 0; B < 4; ++B) {
      FHead[4 + B] = static_cast<unsigned char>(Id >> (8 * B));
      FHead[8 + B] = static_cast<unsigned char>(Size >> (8 * B));
    }
    for (int K = 0; K < 256; ++K) FPerm[K] = static_cast<unsigned char>(K);
    uint64_t State = FKey;
    for (int K = 255; K > 0; --K) {
      State = Mix(State);
      std::swap(FPerm[K], FPerm[State % static_cast<uint64_t>(K + 1)]);
    }
  }

  // Bytes [Offset, Offset + Count) of the job.
  void Fill(uint64_t Offset, unsigned char* Out, size_t Count) const {
    size_t K = 0;
    uint64_t I = Offset;
    for (; K < Count && I < kHeader; ++K, ++I) Out[K] = FHead[I];
    for (; K < Count && I < kPermEnd; ++K, ++I) Out[K] = FPerm[I - kHeader];
    for (; K < Count && (I & 7) != 0; ++K, ++I) Out[K] = ByteAt(I);
    for (; Count - K >= 8; K += 8, I += 8) {
      const uint64_t Word = Mix(FKey + I / 8);
      std::memcpy(Out + K, &Word, 8);
    }
    for (; K < Count; ++K, ++I) Out[K] = ByteAt(I);
  }

 private:
  unsigned char ByteAt(uint64_t I) const { return static_cast<unsigned char>(Mix(FKey + I / 8) >> (8 * (I & 7))); }

  uint64_t FKey;
  unsigned char FHead[kHeader];
  unsigned char FPerm[256];
};

uint32_t ReadLe32(const unsigned char* P) {
  return static_cast<uint32_t>(P[0]) | static_cast<uint32_t>(P[1]) << 8 | static_cast<uint32_t>(P[2]) << 16 |
         static_cast<uint32_t>(P[3]) << 24;
}

// One block of the program's output, as the reader found it.
struct TDelivery {
  double At = 0;             // when its begin mark was read
  bool Identified = false;   // long enough to carry a whole header with the magic
  uint32_t Id = 0;
  uint32_t Declared = 0;     // the size its header states
  uint32_t Length = 0;       // the job bytes the block holds
  bool PrefixOk = false;     // every byte is the named job's, and no more than it has
  bool Mixed = false;        // holds a begin mark: another block inside it
  std::string Tiny;          // the bytes of a block too short to carry a header
};

// Reads the program's standard output on its own thread and splits it into
// blocks. Blocks are handed over in delivery order; bytes outside any block
// and blocks never ended are counted.
class TReader {
 public:
  TReader(int Fd, uint64_t Seed, size_t MaxJob, int Notify)
      : FFd(Fd), FSeed(Seed), FMaxBlock(MaxJob + 2 * kMark), FNotify(Notify) {}

  void Start() { FThread = std::thread([this] { Run(); }); }
  void Join() {
    if (FThread.joinable()) FThread.join();
  }

  std::vector<TDelivery> Take() {
    std::lock_guard<std::mutex> Lock(FMutex);
    std::vector<TDelivery> Out;
    Out.swap(FOut);
    return Out;
  }

  // Read only after Join.
  uint64_t StrayBytes() const { return FStray; }
  uint64_t Unended() const { return FUnended; }
  uint64_t TotalBytes() const { return FTotal; }
  uint64_t Blocks() const { return FBlocks; }

 private:
  void Run() {
    std::vector<unsigned char> Buf(std::max<size_t>(4 * FMaxBlock, 32u << 20));
    size_t Head = 0, Tail = 0, Scan = 0;
    bool InBlock = false;
    double BlockAt = 0;
    bool Eof = false;
    constexpr size_t kRead = 1 << 20;
    while (!Eof) {
      if (Buf.size() - Tail < kRead) {
        std::memmove(Buf.data(), Buf.data() + Head, Tail - Head);
        Scan -= Head;
        Tail -= Head;
        Head = 0;
      }
      const ssize_t N = read(FFd, Buf.data() + Tail, Buf.size() - Tail);
      if (N < 0 && errno == EINTR) continue;
      if (N < 0) FailErrno("read of the program's output");
      if (N == 0) Eof = true;
      const double At = Now();
      Tail += static_cast<size_t>(N);
      FTotal += static_cast<uint64_t>(N);
      for (;;) {
        if (!InBlock) {
          if (Tail - Head < kMark) break;
          if (std::memcmp(Buf.data() + Head, kBegin, kMark) == 0) {
            InBlock = true;
            BlockAt = At;
            Scan = Head + kMark;
            continue;
          }
          // Bytes outside a block: skip to the next begin mark, keeping what
          // may be the start of one.
          const void* Found = memmem(Buf.data() + Head + 1, Tail - Head - 1, kBegin, kMark);
          const size_t To = Found != nullptr ? static_cast<size_t>(static_cast<const unsigned char*>(Found) - Buf.data())
                                             : Tail - (kMark - 1);
          FStray += To - Head;
          Head = To;
          if (Found == nullptr) break;
          continue;
        }
        const void* Found = memmem(Buf.data() + Scan, Tail - Scan, kEnd, kMark);
        if (Found == nullptr) {
          Scan = std::max(Scan, Tail >= kMark - 1 ? Tail - (kMark - 1) : 0);
          if (Tail - Head > FMaxBlock) {
            // Longer than any job: not a block of this program's making.
            ++FUnended;
            InBlock = false;
            FStray += 1;
            Head += 1;
            continue;
          }
          break;
        }
        const size_t End = static_cast<size_t>(static_cast<const unsigned char*>(Found) - Buf.data());
        Check(Buf.data() + Head + kMark, End - Head - kMark, BlockAt);
        Head = End + kMark;
        InBlock = false;
      }
    }
    if (InBlock) ++FUnended;
    FStray += Tail - Head;
    Notify();
  }

  void Check(const unsigned char* Data, size_t Length, double At) {
    TDelivery D;
    D.At = At;
    D.Length = static_cast<uint32_t>(Length);
    D.Mixed = memmem(Data, Length, kBegin, kMark) != nullptr;
    if (Length < kHeader) {
      D.Tiny.assign(reinterpret_cast<const char*>(Data), Length);
    } else if (std::memcmp(Data, kMagic, 4) == 0) {
      D.Identified = true;
      D.Id = ReadLe32(Data + 4);
      D.Declared = ReadLe32(Data + 8);
      D.PrefixOk = Length <= D.Declared;
      const TPayload Expected(FSeed, D.Id, D.Declared);
      unsigned char Want[kScratch];
      for (size_t Offset = 0; D.PrefixOk && Offset < Length; Offset += kScratch) {
        const size_t Count = std::min(kScratch, Length - Offset);
        Expected.Fill(Offset, Want, Count);
        D.PrefixOk = std::memcmp(Want, Data + Offset, Count) == 0;
      }
    }
    ++FBlocks;
    std::lock_guard<std::mutex> Lock(FMutex);
    FOut.push_back(std::move(D));
    Notify();
  }

  void Notify() {
    const uint64_t One = 1;
    if (write(FNotify, &One, sizeof One) < 0) {
      // The counter cannot overflow in practice; a failed wake-up only delays.
    }
  }

  int FFd;
  uint64_t FSeed;
  size_t FMaxBlock;
  int FNotify;
  std::thread FThread;
  std::mutex FMutex;
  std::vector<TDelivery> FOut;
  uint64_t FStray = 0, FUnended = 0, FTotal = 0, FBlocks = 0;
};

// ---- the program's side, read from /proc and the kernel's socket diagnostics

// The connections waiting in the listening socket's accept queue on Port; -1
// when nothing listens there.
int AcceptQueue(int Port) {
  const uint16_t Net = htons(static_cast<uint16_t>(Port));
  int Queued = -1;
  ForEachTcpSocket(1u << 10 /* TCP_LISTEN */, [&](const inet_diag_msg& M) {
    if (M.id.idiag_sport == Net) Queued = static_cast<int>(M.idiag_rqueue);
  });
  return Queued;
}

bool IsListening(int Port) { return AcceptQueue(Port) >= 0; }

int FreePort() {
  const int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Fd < 0) FailErrno("socket");
  sockaddr_in Addr{};
  Addr.sin_family = AF_INET;
  Addr.sin_addr.s_addr = htonl(INADDR_ANY);
  socklen_t Len = sizeof Addr;
  if (bind(Fd, reinterpret_cast<sockaddr*>(&Addr), sizeof Addr) != 0) FailErrno("bind");
  if (getsockname(Fd, reinterpret_cast<sockaddr*>(&Addr), &Len) != 0) FailErrno("getsockname");
  close(Fd);
  return ntohs(Addr.sin_port);
}

struct TSample {
  double T = 0;
  uint64_t RssKib = 0;
  int Fds = 0;
  int Backlog = 0;  // connections not yet accepted
  size_t Open = 0;  // this tool's connections
};

uint64_t ReadRssKib(pid_t Pid) {
  const std::string Name = "/proc/" + std::to_string(Pid) + "/status";
  FILE* F = std::fopen(Name.c_str(), "re");
  if (F == nullptr) return 0;
  char Line[256];
  uint64_t Kib = 0;
  while (std::fgets(Line, sizeof Line, F) != nullptr) {
    if (std::strncmp(Line, "VmRSS:", 6) == 0) Kib = std::strtoull(Line + 6, nullptr, 10);
  }
  std::fclose(F);
  return Kib;
}

int CountFds(pid_t Pid) {
  const std::string Name = "/proc/" + std::to_string(Pid) + "/fd";
  DIR* D = opendir(Name.c_str());
  if (D == nullptr) return -1;
  int Count = 0;
  while (dirent* E = readdir(D)) {
    if (E->d_name[0] != '.') ++Count;
  }
  closedir(D);
  return Count;
}

void WriteFile(const std::string& Name, const void* Data, size_t Size) {
  const int Fd = open(Name.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (Fd < 0) FailErrno("create " + Name);
  if (write(Fd, Data, Size) != static_cast<ssize_t>(Size)) FailErrno("write " + Name);
  close(Fd);
}

// ---- the load

enum class EKind : uint8_t { Normal, HalfClose, Probe, Reset, Drip, Idle, Burst, Count };
constexpr size_t kKinds = static_cast<size_t>(EKind::Count);
constexpr const char* kKindName[kKinds] = {"normal", "halfclose", "probe", "reset", "drip", "idle", "burst"};
// Weights of the behaviours outside bursts.
constexpr int kWeight[kKinds] = {35, 30, 8, 9, 8, 10, 0};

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

enum class EState : uint8_t { Connecting, Sending, WaitAck, Dripping, WaitClose };
enum class ETimer : uint8_t { Drip, AckPoll, Watchdog };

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

struct TTimer {
  double At;
  uint32_t Slot;
  uint32_t Gen;
  ETimer What;
  bool operator>(const TTimer& O) const { return At > O.At; }
};

struct TKindStats {
  uint64_t Sent = 0, Intact = 0, Truncated = 0, Lost = 0, Duplicated = 0, Interleaved = 0, Overtime = 0, Refused = 0;
  uint64_t Bytes = 0, DeliveredBytes = 0;
};

// A broken rule: how often, and the first few jobs it happened to.
struct TViolation {
  uint64_t Count = 0;
  std::vector<std::string> Examples;
};

double Percentile(std::vector<double> V, double P) {
  if (V.empty()) return 0;
  std::sort(V.begin(), V.end());
  const size_t I = std::min(V.size() - 1, static_cast<size_t>(P * static_cast<double>(V.size() - 1) + 0.5));
  return V[I];
}

class TChaos {
 public:
  explicit TChaos(const TOptions& O) : FOpt(O), FRandom(O.Seed) {}

  int Run() {
    RaiseFdLimit();
    StartProgram();
    FNotify = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
    if (FNotify < 0) FailErrno("eventfd");
    FReader = std::make_unique<TReader>(FOutFd, FOpt.Seed, FOpt.MaxSize, FNotify);
    FReader->Start();
    FJobs.reserve(static_cast<size_t>(std::min<uint64_t>(FOpt.Jobs, 4u << 20)));
    FEpoll = epoll_create1(EPOLL_CLOEXEC);
    if (FEpoll < 0) FailErrno("epoll_create1");
    epoll_event Ev{};
    Ev.events = EPOLLIN;
    Ev.data.u64 = ~0ull;
    if (epoll_ctl(FEpoll, EPOLL_CTL_ADD, FNotify, &Ev) != 0) FailErrno("epoll_ctl");

    WaitListening();
    SleepFor(0.3);
    FT0 = Now();
    FBaseline = Sample(FT0);
    FNextSample = FT0 + 0.5;
    FNextBurst = FT0 + std::min(2.0, FOpt.BurstEvery);
    FNextProgress = FOpt.Progress > 0 ? FT0 + FOpt.Progress : 1e300;

    LoadPhase();
    FTLoadEnd = Now();
    DeliveryPhase();
    SettlePhase();
    StopProgram();
    return Report();
  }

 private:
  // ---- setup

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

  void StartProgram() {
    std::error_code Ec;
    const std::string Exe = std::filesystem::canonical(FOpt.Vellarix, Ec).string();
    if (Ec || access(Exe.c_str(), X_OK) != 0) Fail("cannot run " + FOpt.Vellarix);
    std::string Template = FOpt.Dir + "/vxchaos.XXXXXX";
    if (mkdtemp(Template.data()) == nullptr) FailErrno("mkdtemp in " + FOpt.Dir);
    FWork = Template;
    FPort = FreePort();
    WriteFile(FWork + "/begin.bin", kBegin, kMark);
    WriteFile(FWork + "/end.bin", kEnd, kMark);
    const std::string Ini = "[Sock]\nPort=" + std::to_string(FPort) + "\nTimeOut=" + std::to_string(FOpt.TimeOut) +
                            "\nFileName=\nFileNameFirst=begin.bin\nFileNameLast=end.bin\n";
    WriteFile(FWork + "/Vellarix.Ini", Ini.data(), Ini.size());
    int Pipe[2];
    if (pipe2(Pipe, O_CLOEXEC) != 0) FailErrno("pipe");
    fcntl(Pipe[0], F_SETPIPE_SZ, 1 << 20);
    const std::string ErrName = FWork + "/vellarix.err";
    const int Err = open(ErrName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int Null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (Err < 0 || Null < 0) FailErrno("open");
    // The environment without a desktop session: the program stays a console
    // program whatever session this tool runs in.
    std::vector<std::string> Env;
    for (char** E = environ; *E != nullptr; ++E) {
      const std::string_view V = *E;
      if (V.starts_with("DISPLAY=") || V.starts_with("WAYLAND_DISPLAY=")) continue;
      Env.emplace_back(V);
    }
    std::vector<char*> EnvP;
    for (std::string& S : Env) EnvP.push_back(S.data());
    EnvP.push_back(nullptr);
    char* Argv[] = {const_cast<char*>(Exe.c_str()), nullptr};
    // No thread exists yet: the child may do more than async-signal-safe calls
    // would allow in a threaded process, but it only does those anyway.
    FPid = fork();
    if (FPid < 0) FailErrno("fork");
    if (FPid == 0) {
      if (chdir(FWork.c_str()) != 0 || dup2(Null, 0) < 0 || dup2(Pipe[1], 1) < 0 || dup2(Err, 2) < 0) _exit(127);
      execve(Exe.c_str(), Argv, EnvP.data());
      _exit(127);
    }
    close(Pipe[1]);
    close(Err);
    close(Null);
    FOutFd = Pipe[0];
  }

  void WaitListening() {
    const double Deadline = Now() + 30;
    while (!IsListening(FPort)) {
      if (!ProgramAlive()) Fail("the program ended during start-up; see " + FWork + "/vellarix.err");
      if (Now() > Deadline) Fail("the program does not listen on port " + std::to_string(FPort));
      SleepFor(0.005);
    }
  }

  bool ProgramAlive() {
    if (FExited) return false;
    int Status = 0;
    const pid_t R = waitpid(FPid, &Status, WNOHANG);
    if (R == FPid) {
      FExited = true;
      FExitStatus = Status;
      return false;
    }
    return true;
  }

  // ---- sampling

  TSample Sample(double T) {
    TSample S;
    S.T = T - FT0;
    S.RssKib = ReadRssKib(FPid);
    S.Fds = CountFds(FPid);
    S.Backlog = AcceptQueue(FPort);
    S.Open = FOpen;
    return S;
  }

  void MaybeSample(double T) {
    if (T < FNextSample) return;
    FNextSample = T + 0.5;
    if (!ProgramAlive()) {
      if (!FDiedAt) FDiedAt = T - FT0;
      return;
    }
    FSamples.push_back(Sample(T));
    if (T >= FNextProgress) {
      FNextProgress = T + FOpt.Progress;
      const TSample& S = FSamples.back();
      std::fprintf(stderr, "vxchaos: %.0f s: %" PRIu64 " started, %" PRIu64 " delivered, %zu open, RSS %.1f MiB, %d fds\n",
                   S.T, FStarted, FDelivered, FOpen, static_cast<double>(S.RssKib) / 1024, S.Fds);
    }
  }

  // ---- starting jobs

  double Uniform() { return std::uniform_real_distribution<double>(0, 1)(FRandom); }
  uint64_t Between(uint64_t Lo, uint64_t Hi) { return std::uniform_int_distribution<uint64_t>(Lo, Hi)(FRandom); }

  uint32_t DrawSize(uint32_t Max) {
    const double U = Uniform();
    auto LogUniform = [&](double Lo, double Hi) {
      return static_cast<uint32_t>(std::exp(std::log(Lo) + Uniform() * (std::log(Hi) - std::log(Lo))));
    };
    uint32_t Size;
    if (U < 0.03) Size = static_cast<uint32_t>(Between(0, kHeader - 1));
    else if (U < 0.70) Size = LogUniform(kHeader, 4096);
    else if (U < 0.93) Size = LogUniform(4096, 128 * 1024);
    else if (U < 0.993) Size = LogUniform(128 * 1024, 1 << 20);
    else if (U < 0.9993) Size = static_cast<uint32_t>(Between(1 << 20, std::max<uint32_t>(Max, 1 << 20)));
    else Size = Max;
    return std::min(Size, Max);
  }

  EKind DrawKind() {
    int Total = 0;
    for (int W : kWeight) Total += W;
    int R = static_cast<int>(Between(0, static_cast<uint64_t>(Total - 1)));
    for (size_t K = 0; K < kKinds; ++K) {
      if (R < kWeight[K]) return static_cast<EKind>(K);
      R -= kWeight[K];
    }
    return EKind::Normal;
  }

  void StartJobs(double T) {
    if (FOpt.BurstEvery > 0 && T >= FNextBurst) {
      // A burst waits until at least half the connections are free (no other
      // job starts meanwhile), then fills them all at once.
      const size_t Free = FOpt.Concurrency - FOpen;
      if (Free < (FOpt.Concurrency + 1) / 2 && FOpt.Jobs - FStarted > Free) return;
      const uint64_t Count = std::min<uint64_t>(Free, FOpt.Jobs - FStarted);
      for (uint64_t I = 0; I < Count; ++I) StartOne(EKind::Burst);
      ++FBursts;
      FNextBurst = T + FOpt.BurstEvery;
    }
    while (FOpen < FOpt.Concurrency && FStarted < FOpt.Jobs) {
      if (FOpt.Rate > 0 && T < FT0 + static_cast<double>(FStarted) / FOpt.Rate) break;
      StartOne(DrawKind());
    }
  }

  void StartOne(EKind Kind) {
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
        Cut = static_cast<uint32_t>(Between(kHeader, J.Size - 1));
        Acked = static_cast<uint32_t>(Between(kHeader, Cut));
        break;
      case EKind::Drip: {
        DripMs = static_cast<uint16_t>(Between(1, 5));
        // The whole drip takes at most a quarter of what the time limit
        // leaves, so a busy loop here does not push it past the limit.
        const double Budget = (FOpt.TimeOut - FOpt.Margin) * 1000.0 / 4 / DripMs;
        const uint64_t Max = std::max<uint64_t>(kHeader, std::min<uint64_t>(1024, static_cast<uint64_t>(Budget)));
        J.Size = static_cast<uint32_t>(Between(kHeader, Max));
        J.HalfClose = Uniform() < 0.5;
        break;
      }
      case EKind::Idle:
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
    if (J.Size < kHeader) {
      unsigned char Bytes[kHeader];
      TPayload(FOpt.Seed, Id, J.Size).Fill(0, Bytes, J.Size);
      FTiny[std::string(reinterpret_cast<char*>(Bytes), J.Size)].push_back(Id);
    }
    J.TConnect = Now();
    FJobs.push_back(J);
    ++FUndelivered;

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
    C.Target = Acked;  // reset: sent before waiting for the acknowledgement
    C.DripMs = DripMs;
    C.Payload = std::make_unique<TPayload>(FOpt.Seed, Id, J.Size);
    FPeakOpen = std::max(FPeakOpen, ++FOpen);
    epoll_event Ev{};
    Ev.events = 0;
    Ev.data.u64 = static_cast<uint64_t>(Slot) << 32 | C.Gen;
    if (epoll_ctl(FEpoll, EPOLL_CTL_ADD, Fd, &Ev) != 0) FailErrno("epoll_ctl add");
    // A connection kept well past its time limit means the server stalled.
    PushTimer(J.TConnect + FOpt.TimeOut + 1 + FOpt.Late + 2, Slot, ETimer::Watchdog);
    sockaddr_in Addr{};
    Addr.sin_family = AF_INET;
    Addr.sin_port = htons(static_cast<uint16_t>(FPort));
    Addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int R;
    do {
      R = connect(Fd, reinterpret_cast<sockaddr*>(&Addr), sizeof Addr);
    } while (R != 0 && errno == EINTR);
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

  uint32_t AllocSlot() {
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

  void SetMask(TConn& C, uint32_t Mask) {
    if (C.Mask == Mask) return;
    C.Mask = Mask;
    epoll_event Ev{};
    Ev.events = Mask;
    Ev.data.u64 = static_cast<uint64_t>(&C - FConns.data()) << 32 | C.Gen;
    if (epoll_ctl(FEpoll, EPOLL_CTL_MOD, C.Fd, &Ev) != 0) FailErrno("epoll_ctl mod");
  }

  void PushTimer(double At, uint32_t Slot, ETimer What) { FTimers.push({At, Slot, FConns[Slot].Gen, What}); }

  // The client side of the job is over: the socket is closed (with a reset
  // when Reset) and the slot freed.
  void Release(uint32_t Slot, bool Reset) {
    TConn& C = FConns[Slot];
    TJob& J = FJobs[C.Job];
    if (Reset) {
      const linger L{1, 0};
      setsockopt(C.Fd, SOL_SOCKET, SO_LINGER, &L, sizeof L);
    }
    close(C.Fd);  // also leaves the epoll set
    if (J.TEnd == 0) J.TEnd = Now();
    J.Ended = true;
    C.Fd = -1;
    C.InUse = false;
    C.Payload.reset();
    ++C.Gen;
    FFree.push_back(Slot);
    --FOpen;
  }

  void Refused(uint32_t Slot, int Code) {
    TJob& J = FJobs[FConns[Slot].Job];
    J.Refused = true;
    --FUndelivered;  // nothing can arrive
    Note("connect refused", FConns[Slot].Job, std::strerror(Code));
    Release(Slot, false);
  }

  // ---- the behaviours

  void Connected(uint32_t Slot) {
    TConn& C = FConns[Slot];
    TJob& J = FJobs[C.Job];
    switch (J.Kind) {
      case EKind::Drip:
        C.State = EState::Dripping;
        SetMask(C, EPOLLRDHUP);
        PushTimer(Now() + C.DripMs / 1000.0, Slot, ETimer::Drip);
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
  bool SendSome(uint32_t Slot) {
    TConn& C = FConns[Slot];
    size_t Budget = 256 * 1024;
    while (C.Offset < C.Target && Budget > 0) {
      const size_t Count = static_cast<size_t>(std::min<uint64_t>(C.Target - C.Offset, kScratch));
      C.Payload->Fill(C.Offset, FScratch, Count);
      const ssize_t N = send(C.Fd, FScratch, Count, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (N < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN || errno == EWOULDBLOCK) return true;
        ServerGone(Slot);
        return false;
      }
      C.Offset += static_cast<uint64_t>(N);
      FJobs[C.Job].Sent = static_cast<uint32_t>(C.Offset);
      Budget -= std::min(Budget, static_cast<size_t>(N));
    }
    if (C.Offset >= C.Target) SendDone(Slot);
    return true;
  }

  void SendDone(uint32_t Slot) {
    TConn& C = FConns[Slot];
    TJob& J = FJobs[C.Job];
    if (J.Kind == EKind::Reset) {
      C.State = EState::WaitAck;
      SetMask(C, EPOLLRDHUP);
      PushTimer(Now() + 0.001, Slot, ETimer::AckPoll);
      return;
    }
    if (!J.HalfClose) {
      J.TEnd = Now();
      Release(Slot, false);
      return;
    }
    if (J.Kind != EKind::Idle) shutdown(C.Fd, SHUT_WR);
    J.TEnd = Now();
    C.State = EState::WaitClose;
    SetMask(C, EPOLLIN | EPOLLRDHUP);
  }

  // The server closed (or reset) the connection while we were still sending.
  void ServerGone(uint32_t Slot) {
    TConn& C = FConns[Slot];
    TJob& J = FJobs[C.Job];
    const double T = Now();
    J.CutByServer = true;
    J.TEnd = T;
    // The server's age starts after our connect: a close before the limit
    // as counted from our connect is early for certain.
    if (T < J.TConnect + FOpt.TimeOut) {
      J.CutEarly = true;
      Note("server closed a connection before its time limit", C.Job,
           "after " + Seconds(T - J.TConnect) + ", " + std::to_string(C.Offset) + " of " + std::to_string(J.Size) +
               " bytes sent");
    }
    Release(Slot, false);
  }

  void OnEvent(uint64_t Data, uint32_t Events) {
    const uint32_t Slot = static_cast<uint32_t>(Data >> 32);
    if (Slot >= FConns.size()) return;
    TConn& C = FConns[Slot];
    if (!C.InUse || C.Gen != static_cast<uint32_t>(Data)) return;
    TJob& J = FJobs[C.Job];
    switch (C.State) {
      case EState::Connecting: {
        int Code = 0;
        socklen_t Len = sizeof Code;
        getsockopt(C.Fd, SOL_SOCKET, SO_ERROR, &Code, &Len);
        if (Code != 0) Refused(Slot, Code);
        else Connected(Slot);
        return;
      }
      case EState::Sending:
        if (Events & EPOLLOUT) {
          if (!SendSome(Slot)) return;
        }
        if (C.InUse && C.State == EState::Sending && (Events & (EPOLLRDHUP | EPOLLERR | EPOLLHUP))) ServerGone(Slot);
        return;
      case EState::WaitAck:
      case EState::Dripping:
        if (Events & (EPOLLRDHUP | EPOLLERR | EPOLLHUP)) ServerGone(Slot);
        return;
      case EState::WaitClose: {
        char Sink[512];
        const ssize_t N = recv(C.Fd, Sink, sizeof Sink, MSG_DONTWAIT);
        if (N > 0) {
          if (!J.ServerSent) Note("server sent bytes", C.Job, std::to_string(N) + " bytes");
          J.ServerSent = true;
          return;
        }
        if (N < 0 && (errno == EAGAIN || errno == EINTR)) return;
        Release(Slot, false);  // the server's close, in order or with a reset
        return;
      }
    }
  }

  void OnTimer(const TTimer& T) {
    if (T.Slot >= FConns.size()) return;
    TConn& C = FConns[T.Slot];
    if (!C.InUse || C.Gen != T.Gen) return;
    TJob& J = FJobs[C.Job];
    switch (T.What) {
      case ETimer::Drip: {
        if (C.State != EState::Dripping) return;
        C.Payload->Fill(C.Offset, FScratch, 1);
        const ssize_t N = send(C.Fd, FScratch, 1, MSG_NOSIGNAL | MSG_DONTWAIT);
        if (N < 0 && errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
          ServerGone(T.Slot);
          return;
        }
        if (N == 1) J.Sent = static_cast<uint32_t>(++C.Offset);
        if (C.Offset < J.Size) {
          PushTimer(Now() + C.DripMs / 1000.0, T.Slot, ETimer::Drip);
          return;
        }
        C.Target = J.Size;
        SendDone(T.Slot);
        return;
      }
      case ETimer::AckPoll: {
        if (C.State != EState::WaitAck) return;
        int Queued = 0;
        if (ioctl(C.Fd, SIOCOUTQ, &Queued) != 0) FailErrno("SIOCOUTQ");
        if (Queued > 0) {
          PushTimer(Now() + 0.001, T.Slot, ETimer::AckPoll);
          return;
        }
        // Everything so far is acknowledged; some more goes out, and the
        // reset follows at once.
        J.Acked = static_cast<uint32_t>(C.Offset);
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
      case ETimer::Watchdog:
        J.Stalled = true;
        Note("server kept a connection past its time limit", C.Job,
             "state " + std::to_string(static_cast<int>(C.State)) + ", " + std::to_string(C.Offset) + " of " +
                 std::to_string(J.Size) + " bytes sent");
        Release(T.Slot, true);
        return;
    }
  }

  // ---- deliveries

  void TakeDeliveries() {
    uint64_t Count;
    while (read(FNotify, &Count, sizeof Count) > 0) {
    }
    for (TDelivery& D : FReader->Take()) Take(D);
  }

  void Take(TDelivery& D) {
    uint32_t Id;
    if (D.Identified) {
      if (D.Id >= FJobs.size()) {
        Note("block of an unknown job", D.Id, "length " + std::to_string(D.Length));
        return;
      }
      Id = D.Id;
    } else if (D.Length < kHeader) {
      auto It = FTiny.find(D.Tiny);
      if (It == FTiny.end() || It->second.empty()) {
        Note("short block matching no job left", D.Length, "length " + std::to_string(D.Length));
        return;
      }
      Id = It->second.back();
      It->second.pop_back();
      D.PrefixOk = true;
      D.Declared = FJobs[Id].Size;
    } else {
      Note("block without a job header", static_cast<uint64_t>(FStrayBlocks++), "length " + std::to_string(D.Length));
      return;
    }
    TJob& J = FJobs[Id];
    if (++J.Deliveries > 1) return;
    --FUndelivered;
    ++FDelivered;
    J.TDelivered = D.At;
    J.Length = D.Length;
    J.Match = D.PrefixOk && D.Declared == J.Size;
    J.Mixed = D.Mixed;
  }

  // ---- phases

  void Dispatch(double T, double Until) {
    double Wake = std::min(Until, FNextSample);
    if (!FTimers.empty()) Wake = std::min(Wake, FTimers.top().At);
    const int Ms = static_cast<int>(std::clamp((Wake - T) * 1000.0, 0.0, 20.0));
    epoll_event Events[512];
    const int N = epoll_wait(FEpoll, Events, 512, Ms);
    if (N < 0 && errno != EINTR) FailErrno("epoll_wait");
    for (int I = 0; I < N; ++I) {
      if (Events[I].data.u64 == ~0ull) continue;
      OnEvent(Events[I].data.u64, Events[I].events);
    }
    const double After = Now();
    while (!FTimers.empty() && FTimers.top().At <= After) {
      const TTimer Due = FTimers.top();
      FTimers.pop();
      OnTimer(Due);
    }
    TakeDeliveries();
    MaybeSample(After);
  }

  void LoadPhase() {
    for (;;) {
      const double T = Now();
      const bool Stop = FStarted >= FOpt.Jobs || (FOpt.Duration > 0 && T - FT0 >= FOpt.Duration) || FDiedAt;
      if (!Stop) StartJobs(T);
      if (Stop && FOpen == 0) return;
      double Until = T + 0.02;
      if (!Stop && FOpt.Rate > 0) Until = std::min(Until, FT0 + static_cast<double>(FStarted) / FOpt.Rate);
      if (!Stop && FOpt.BurstEvery > 0) Until = std::min(Until, FNextBurst);
      Dispatch(T, Until);
    }
  }

  // The latest moment any undelivered job may still arrive.
  double Deadline(const TJob& J) const {
    return std::max(J.TEnd, J.TConnect + FOpt.TimeOut + 1) + FOpt.Late;
  }

  void DeliveryPhase() {
    double Last = 0;
    for (const TJob& J : FJobs) {
      if (J.Deliveries == 0 && !J.Refused) Last = std::max(Last, Deadline(J));
    }
    for (;;) {
      const double T = Now();
      if (FUndelivered == 0 || FDiedAt || T > Last) return;
      Dispatch(T, T + 0.02);
    }
  }

  void SettlePhase() {
    FTDelivered = Now();
    // The program closes each connection right after delivering its job: wait
    // for its descriptors to come back to the count before the load.
    const double Deadline = Now() + 10;
    while (Now() < Deadline && ProgramAlive()) {
      TakeDeliveries();
      if (CountFds(FPid) == FBaseline.Fds) break;
      SleepFor(0.1);
    }
    FSettleSeconds = Now() - FTDelivered;
    // Then for its memory, which it may hand back a little later.
    const double RssDeadline = Now() + 5;
    const uint64_t Allowed = FBaseline.RssKib + static_cast<uint64_t>(FOpt.RssSlackMib * 1024);
    for (;;) {
      SleepFor(0.25);
      if (!ProgramAlive()) break;
      FAfter = Sample(Now());
      FSamples.push_back(FAfter);
      if (FAfter.RssKib <= Allowed || Now() > RssDeadline) break;
    }
    FRssSettleSeconds = Now() - FTDelivered;
    if (!ProgramAlive() && !FDiedAt) FDiedAt = Now() - FT0;
    if (FOpt.Hold > 0 && ProgramAlive()) {
      std::fprintf(stderr, "vxchaos: program %d (port %d) held for %.0f s\n", static_cast<int>(FPid), FPort, FOpt.Hold);
      SleepFor(FOpt.Hold);
    }
  }

  void StopProgram() {
    if (!FExited) {
      kill(FPid, SIGTERM);
      const double Deadline = Now() + 30;
      while (ProgramAlive() && Now() < Deadline) SleepFor(0.01);
      if (!FExited) {
        kill(FPid, SIGKILL);
        waitpid(FPid, &FExitStatus, 0);
        FExited = true;
        FKilled = true;
      }
    }
    FReader->Join();
    TakeDeliveries();
    close(FOutFd);
  }

  // ---- the report

  static std::string Seconds(double S) {
    char Text[32];
    std::snprintf(Text, sizeof Text, "%.3f s", S);
    return Text;
  }

  void Note(const std::string& Rule, uint64_t Id, const std::string& Detail) {
    TViolation& V = FViolations[Rule];
    ++V.Count;
    if (V.Examples.size() < 5) V.Examples.push_back("job " + std::to_string(Id) + ": " + Detail);
  }

  std::string JobText(uint32_t Id) const {
    const TJob& J = FJobs[Id];
    char Text[256];
    std::snprintf(Text, sizeof Text, "%s, size %u, sent %u, acked %u, delivered %u bytes %ux, connect at %.3f s, end +%.3f s",
                  kKindName[static_cast<size_t>(J.Kind)], J.Size, J.Sent, J.Acked, J.Length, J.Deliveries,
                  J.TConnect - FT0, J.TEnd - J.TConnect);
    std::string Out = Text;
    if (J.Deliveries > 0) {
      std::snprintf(Text, sizeof Text, ", delivered +%.3f s", J.TDelivered - J.TConnect);
      Out += Text;
    }
    return Out;
  }

  int Report() {
    TKindStats Stats[kKinds + 1];
    std::vector<double> Latency;      // in-time orderly jobs: delivery after the close
    double LimitMin = 1e9, LimitMax = -1e9;  // reset and idle: delivery after the time limit
    uint64_t AtLimit = 0;
    const double Limit = FOpt.TimeOut;
    for (uint32_t Id = 0; Id < FJobs.size(); ++Id) {
      const TJob& J = FJobs[Id];
      TKindStats& S = Stats[static_cast<size_t>(J.Kind)];
      ++S.Sent;
      S.Bytes += J.Sent;
      if (J.Refused) {
        ++S.Refused;
        continue;
      }
      const bool Overtime = J.Kind != EKind::Reset && (J.CutByServer || J.TEnd - J.TConnect > Limit - FOpt.Margin);
      if (Overtime) ++S.Overtime;
      if (J.Deliveries == 0) {
        ++S.Lost;
        Note("job lost", Id, JobText(Id));
        continue;
      }
      S.DeliveredBytes += J.Length;
      if (J.Deliveries > 1) {
        ++S.Duplicated;
        Note("job delivered more than once", Id, JobText(Id));
      }
      if (!J.Match || J.Mixed) {
        ++S.Interleaved;
        Note("block does not hold its job's bytes (mixed or damaged)", Id, JobText(Id));
        continue;
      }
      const bool Whole = J.Length == J.Size;
      if (Whole) ++S.Intact;
      else ++S.Truncated;
      const double Age = J.TDelivered - J.TConnect;
      const bool ByLimit = J.Kind == EKind::Reset || (J.Kind == EKind::Idle && !Overtime);
      if (ByLimit) {
        ++AtLimit;
        LimitMin = std::min(LimitMin, Age - Limit);
        LimitMax = std::max(LimitMax, Age - Limit);
        if (Age < Limit - 0.001) Note("delivered before its time limit", Id, JobText(Id));
        if (Age > Limit + 1 + FOpt.Late) Note("delivered late after its time limit", Id, JobText(Id));
      }
      if (J.Kind == EKind::Reset) {
        if (J.Length < J.Acked || J.Length > J.Sent) {
          Note("reset job's delivery is not between acknowledged and sent bytes", Id, JobText(Id));
        }
      } else if (!Overtime) {
        if (!Whole) Note("orderly job truncated", Id, JobText(Id));
        if (J.Kind != EKind::Idle) {
          Latency.push_back(std::max(0.0, J.TDelivered - J.TEnd));
          if (Age > Limit + 1 + FOpt.Late) Note("orderly job delivered after its time limit", Id, JobText(Id));
        }
      } else if (!Whole && Age < Limit - 0.001) {
        Note("overtime job cut before its time limit", Id, JobText(Id));
      }
    }
    for (size_t K = 0; K < kKinds; ++K) {
      TKindStats& T = Stats[kKinds];
      const TKindStats& S = Stats[K];
      T.Sent += S.Sent, T.Intact += S.Intact, T.Truncated += S.Truncated, T.Lost += S.Lost;
      T.Duplicated += S.Duplicated, T.Interleaved += S.Interleaved, T.Overtime += S.Overtime;
      T.Refused += S.Refused, T.Bytes += S.Bytes, T.DeliveredBytes += S.DeliveredBytes;
    }
    if (FReader->StrayBytes() > 0) Note("bytes outside any block", 0, std::to_string(FReader->StrayBytes()) + " bytes");
    if (FReader->Unended() > 0) Note("block never ended (half written)", 0, std::to_string(FReader->Unended()) + " blocks");
    if (FDiedAt) Note("program stopped during the run", 0, "at " + Seconds(*FDiedAt));
    if (FKilled) Note("program did not end on SIGTERM", 0, "killed");
    else if (!(WIFEXITED(FExitStatus) && WEXITSTATUS(FExitStatus) == 0) && !FDiedAt) {
      Note("program's exit status on SIGTERM is not 0", 0,
           WIFEXITED(FExitStatus) ? "exit code " + std::to_string(WEXITSTATUS(FExitStatus))
                                  : "signal " + std::to_string(WTERMSIG(FExitStatus)));
    }
    if (FAfter.Fds >= 0 && FAfter.Fds != FBaseline.Fds && !FDiedAt) {
      Note("descriptors not back to their baseline", 0,
           std::to_string(FAfter.Fds) + " open, " + std::to_string(FBaseline.Fds) + " before the load");
    }
    const double RssGrowth = (static_cast<double>(FAfter.RssKib) - static_cast<double>(FBaseline.RssKib)) / 1024;
    if (FOpt.RssCheck && !FDiedAt && RssGrowth > FOpt.RssSlackMib) {
      char Text[128];
      std::snprintf(Text, sizeof Text, "%.1f MiB after, %.1f MiB before (+%.1f MiB, %.1f allowed)",
                    static_cast<double>(FAfter.RssKib) / 1024, static_cast<double>(FBaseline.RssKib) / 1024,
                    RssGrowth, FOpt.RssSlackMib);
      Note("resident memory not back near its baseline", 0, Text);
    }
    std::string ErrText;
    {
      FILE* F = std::fopen((FWork + "/vellarix.err").c_str(), "re");
      if (F != nullptr) {
        char Buf[4096];
        size_t N;
        while ((N = std::fread(Buf, 1, sizeof Buf, F)) > 0 && ErrText.size() < 64 * 1024) ErrText.append(Buf, N);
        std::fclose(F);
      }
      if (!ErrText.empty()) Note("program wrote to standard error", 0, std::to_string(ErrText.size()) + " bytes");
    }

    // The figures.
    const double LoadSeconds = FTLoadEnd - FT0;
    const double Total = Now() - FT0;
    std::printf("vxchaos: seed %" PRIu64 ", %" PRIu64 " jobs, %zu connections at most, TimeOut %d s, sizes 0..%u bytes, "
                "%" PRIu64 " bursts\n",
                FOpt.Seed, FStarted, FOpt.Concurrency, FOpt.TimeOut, FOpt.MaxSize, FBursts);
    std::printf("load %.1f s (%.0f jobs/s, %.1f MiB/s sent), every job accounted for after %.1f s, %.1f s in all\n",
                LoadSeconds, static_cast<double>(FStarted) / LoadSeconds,
                static_cast<double>(Stats[kKinds].Bytes) / (1 << 20) / LoadSeconds, FTDelivered - FT0, Total);
    std::printf("\n%-10s %9s %9s %9s %6s %6s %11s %9s %12s\n", "behaviour", "sent", "intact", "truncated", "lost",
                "dup", "interleaved", "overtime", "MiB sent");
    for (size_t K = 0; K <= kKinds; ++K) {
      const TKindStats& S = Stats[K];
      if (K < kKinds && S.Sent == 0) continue;
      std::printf("%-10s %9" PRIu64 " %9" PRIu64 " %9" PRIu64 " %6" PRIu64 " %6" PRIu64 " %11" PRIu64 " %9" PRIu64
                  " %12.1f\n",
                  K < kKinds ? kKindName[K] : "total", S.Sent, S.Intact, S.Truncated, S.Lost, S.Duplicated,
                  S.Interleaved, S.Overtime, static_cast<double>(S.Bytes) / (1 << 20));
    }
    if (Stats[kKinds].Refused > 0) std::printf("connections refused: %" PRIu64 "\n", Stats[kKinds].Refused);
    std::printf("\n(reset jobs are truncated by design; overtime: still sending within %.1f s of the time limit,\n"
                " so a cut delivery at the limit is allowed for them)\n", FOpt.Margin);
    if (AtLimit > 0) {
      std::printf("reset and idle jobs: delivered %.3f .. %.3f s after their time limit (counted from connect)\n",
                  LimitMin, LimitMax);
    }
    if (!Latency.empty()) {
      std::printf("orderly jobs: delivered after their close: median %.1f ms, p99 %.1f ms, max %.1f ms\n",
                  Percentile(Latency, 0.5) * 1e3, Percentile(Latency, 0.99) * 1e3, Percentile(Latency, 1) * 1e3);
    }
    std::printf("output: %" PRIu64 " blocks, %.1f MiB; connections open at once: %zu at most\n", FReader->Blocks(),
                static_cast<double>(FReader->TotalBytes()) / (1 << 20), FPeakOpen);

    uint64_t PeakRss = FBaseline.RssKib;
    int PeakFds = FBaseline.Fds, PeakBacklog = 0;
    for (const TSample& S : FSamples) {
      PeakRss = std::max(PeakRss, S.RssKib);
      PeakFds = std::max(PeakFds, S.Fds);
      PeakBacklog = std::max(PeakBacklog, S.Backlog);
    }
    std::printf("\nprogram, VmRSS MiB: before %.1f, peak %.1f, after %.1f (%+.1f, %.1f s after the last delivery)%s\n",
                static_cast<double>(FBaseline.RssKib) / 1024, static_cast<double>(PeakRss) / 1024,
                static_cast<double>(FAfter.RssKib) / 1024, RssGrowth, FRssSettleSeconds,
                FOpt.RssCheck ? "" : " (not judged)");
    std::printf("program, open descriptors: before %d, peak %d, after %d (back %.1f s after the last delivery)\n",
                FBaseline.Fds, PeakFds, FAfter.Fds, FSettleSeconds);
    std::printf("program, connections waiting to be accepted: %d at most\n", PeakBacklog);
    // A compact series: at most 24 points, each the sample with the most
    // descriptors in its stretch.
    if (!FSamples.empty()) {
      std::printf("series (s: VmRSS MiB / descriptors):");
      const size_t Points = std::min<size_t>(24, FSamples.size());
      for (size_t P = 0; P < Points; ++P) {
        const size_t From = P * FSamples.size() / Points, To = (P + 1) * FSamples.size() / Points;
        size_t Best = From;
        for (size_t I = From; I < To; ++I) {
          if (FSamples[I].Fds > FSamples[Best].Fds) Best = I;
        }
        const TSample& S = FSamples[Best];
        std::printf("%s %.0f: %.1f/%d", P % 6 == 0 ? "\n " : "", S.T, static_cast<double>(S.RssKib) / 1024, S.Fds);
      }
      std::printf("\n");
    }
    if (!FOpt.Series.empty()) {
      FILE* F = std::fopen(FOpt.Series.c_str(), "we");
      if (F == nullptr) FailErrno("create " + FOpt.Series);
      std::fprintf(F, "seconds,vmrss_kib,descriptors,accept_queue,open_connections\n");
      for (const TSample* S = &FBaseline; S != nullptr;
           S = S == &FBaseline ? (FSamples.empty() ? nullptr : FSamples.data())
                               : (S + 1 == FSamples.data() + FSamples.size() ? nullptr : S + 1)) {
        std::fprintf(F, "%.3f,%" PRIu64 ",%d,%d,%zu\n", S->T, S->RssKib, S->Fds, S->Backlog, S->Open);
      }
      std::fclose(F);
    }

    std::printf("\n");
    if (!ErrText.empty()) std::printf("program's standard error:\n%s\n", ErrText.c_str());
    if (FViolations.empty()) {
      std::printf("all rules held\n");
    } else {
      std::printf("RULES BROKEN:\n");
      for (const auto& [Rule, V] : FViolations) {
        std::printf("  %s: %" PRIu64 "\n", Rule.c_str(), V.Count);
        for (const std::string& E : V.Examples) std::printf("    %s\n", E.c_str());
      }
      std::printf("reproduce with: --seed %" PRIu64 " --jobs %" PRIu64 " --concurrency %zu --timeout %d%s\n", FOpt.Seed,
                  FOpt.Jobs, FOpt.Concurrency, FOpt.TimeOut, FOpt.Keep ? "" : " --keep");
    }
    std::fflush(stdout);
    if (FOpt.Keep || !FViolations.empty()) {
      std::printf("work directory kept: %s\n", FWork.c_str());
    } else {
      std::error_code Ec;
      std::filesystem::remove_all(FWork, Ec);
    }
    return FViolations.empty() ? 0 : 1;
  }

  TOptions FOpt;
  std::mt19937_64 FRandom;
  std::string FWork;
  int FPort = 0;
  pid_t FPid = -1;
  bool FExited = false, FKilled = false;
  int FExitStatus = 0;
  std::optional<double> FDiedAt;
  int FOutFd = -1, FNotify = -1, FEpoll = -1;
  std::unique_ptr<TReader> FReader;

  std::vector<TJob> FJobs;
  std::map<std::string, std::vector<uint32_t>> FTiny;  // short jobs not yet delivered, by their bytes
  std::vector<TConn> FConns;
  std::vector<uint32_t> FFree;
  std::priority_queue<TTimer, std::vector<TTimer>, std::greater<TTimer>> FTimers;
  size_t FOpen = 0, FPeakOpen = 0;
  uint64_t FStarted = 0, FDelivered = 0, FUndelivered = 0, FBursts = 0, FStrayBlocks = 0;
  unsigned char FScratch[kScratch];

  double FT0 = 0, FTLoadEnd = 0, FTDelivered = 0, FSettleSeconds = 0, FRssSettleSeconds = 0;
  double FNextSample = 0, FNextBurst = 0, FNextProgress = 0;
  TSample FBaseline, FAfter;
  std::vector<TSample> FSamples;
  std::map<std::string, TViolation> FViolations;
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
