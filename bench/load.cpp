// vxload: the load generator and baseline for the print endpoint's benchmark.
//
// Every job goes to 127.0.0.1. Sizes take a K, M or G suffix (binary: 4K is
// 4096 bytes, 1G is 1 GiB). Timed commands print one line of key=value pairs
// on standard output; errors go to standard error and end with exit code 1.
//
//   vxload send PORT SIZE [--id N] [--wait FILE] [--timeout S]
//       One job of SIZE bytes: connect, send, close.
//   vxload seq PORT COUNT SIZE [--id N] [--half-close] [--wait FILE] [--timeout S]
//       COUNT jobs one after another (connect, send, close, next). Ids run
//       from N (default 0); the last job is N+COUNT-1. --half-close ends each
//       job with a shutdown for writing instead and waits for the server to
//       close the connection (anything it sends is read and dropped) before
//       the next job, as a client that waits for its job to be taken does;
//       the elapsed time then ends at the last job's close by the server.
//   vxload conc PORT COUNT SIZE [--id N] [--one-by-one | --drain] [--wait FILE] [--timeout S]
//       COUNT jobs at once: all COUNT connections are opened first, then SIZE
//       bytes go out on each (interleaved, so none waits for another), then
//       all are half-closed (shutdown for writing) and the command waits for
//       the server to close every connection, which a server does only after
//       it has delivered that job. --one-by-one sends and half-closes each
//       connection in turn instead, for a server that takes one connection at
//       a time. --drain holds the half-closes back until the server has read
//       every byte sent (no byte left unacknowledged on our side nor unread on
//       its side, per the kernel's socket diagnostics), so that all COUNT jobs
//       are open in the server at once, fully received.
//       --wait FILE: after the last job is sent, poll FILE every millisecond
//       until it holds the whole last job (its size and its first bytes; for
//       conc any whole job of that size, as the delivery order is not known).
//       The elapsed time then runs from the first connect to that moment;
//       without --wait it ends when the last job is sent. --timeout bounds
//       every wait (seconds, default 120).
//   vxload idle PORT COUNT [--timeout S]
//       Opens COUNT connections, sends one byte on each and waits until the
//       server has read every byte (as --drain does), then prints "ready"
//       and its times and holds the connections open, silent, until SIGTERM
//       or SIGINT, or until S seconds (default 120) have passed since the
//       start; then it ends, and every connection closes with it.
//   vxload copy PORT FILE
//       The baseline: a plain loopback-to-file copier. Listens on PORT (0 picks
//       one), prints "port=P" once listening, accepts one connection at a
//       time, truncates FILE, reads into one reused 1 MiB buffer and writes
//       each piece to FILE at once, closes FILE and then the connection when
//       the peer closes. Runs until SIGTERM or SIGINT.
//   vxload hold PORT FILE
//       The floor of a receiver that must hold a whole job before its one
//       write, doing only that work: listens as copy does, accepts one
//       connection at a time, receives into one anonymous mapping that grows
//       by remapping (doubling, from 64 KiB), each recv asking for all the
//       free space, and when the peer closes appends the job to FILE in one
//       write (opened then, created when missing), unmaps it and closes the
//       connection. No header, no trailer, no configuration. Runs until
//       SIGTERM or SIGINT.
//   vxload wait FILE SIZE [--id N] [--timeout S]
//       Polls every millisecond until FILE has SIZE bytes (and, with --id,
//       begins with job N's header); prints the time it waited.
//   vxload check FILE [--size SIZE] [--id N]
//       Verifies that FILE holds exactly one whole job: header, length and
//       every payload byte. Prints the job's id and size.
//   vxload port
//       Prints a TCP port that is free on this machine at the moment.
//   vxload listening PORT [--timeout S]
//       Waits until something listens on the IPv4 TCP port, without
//       connecting to it (asks the kernel's socket diagnostics).
//
// The job format: a 24-byte header, "VXLOAD01", the job id and the job size
// (both 64-bit little endian), then payload byte at offset i (i >= 24) is
// (i + id) mod 256, so every byte value occurs and a job displaced, cut or
// mixed with another shows. Jobs shorter than 24 bytes carry a cut header.
#include <arpa/inet.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <linux/sockios.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cinttypes>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <optional>
#include <string>
#include <string_view>
#include <map>
#include <vector>

#include "BenchSupport.h"
#include "support/Net.h"

[[noreturn]] void Fail(const std::string& Text) {
  std::fprintf(stderr, "vxload: %s\n", Text.c_str());
  std::exit(1);
}

namespace {

constexpr size_t kChunk = 1 << 20;  // one write or read
constexpr size_t kHeader = 24;
constexpr char kMagic[8] = {'V', 'X', 'L', 'O', 'A', 'D', '0', '1'};

uint64_t ParseSize(std::string_view Text) {
  if (Text.empty()) Fail("empty size");
  uint64_t Scale = 1;
  switch (Text.back()) {
    case 'k': case 'K': Scale = 1ull << 10; break;
    case 'm': case 'M': Scale = 1ull << 20; break;
    case 'g': case 'G': Scale = 1ull << 30; break;
    default: break;
  }
  if (Scale != 1) Text.remove_suffix(1);
  if (Text.empty()) Fail("bad size");
  uint64_t Value = 0;
  for (char C : Text) {
    if (C < '0' || C > '9') Fail("bad number: " + std::string(Text));
    Value = Value * 10 + static_cast<uint64_t>(C - '0');
  }
  return Value * Scale;
}

// The command line after the subcommand: positional arguments and options.
struct TArgs {
  std::vector<std::string> Pos;
  std::optional<std::string> WaitFile;
  std::optional<uint64_t> Id;
  std::optional<uint64_t> Size;
  double Timeout = 120;
  bool OneByOne = false;
  bool Drain = false;
  bool HalfClose = false;
};

TArgs ParseArgs(int Argc, char** Argv, int First) {
  TArgs A;
  for (int I = First; I < Argc; ++I) {
    const std::string_view Arg = Argv[I];
    auto Value = [&]() -> std::string {
      if (I + 1 >= Argc) Fail("missing value after " + std::string(Arg));
      return Argv[++I];
    };
    if (Arg == "--wait") A.WaitFile = Value();
    else if (Arg == "--id") A.Id = ParseSize(Value());
    else if (Arg == "--size") A.Size = ParseSize(Value());
    else if (Arg == "--timeout") A.Timeout = std::strtod(Value().c_str(), nullptr);
    else if (Arg == "--one-by-one") A.OneByOne = true;
    else if (Arg == "--drain") A.Drain = true;
    else if (Arg == "--half-close") A.HalfClose = true;
    else if (Arg.starts_with("--")) Fail("unknown option " + std::string(Arg));
    else A.Pos.emplace_back(Arg);
  }
  return A;
}

void Need(const TArgs& A, size_t Count, const char* Usage) {
  if (A.Pos.size() != Count) Fail(std::string("usage: vxload ") + Usage);
}

int ParsePort(const std::string& Text) {
  const uint64_t Port = ParseSize(Text);
  if (Port > 65535) Fail("bad port " + Text);
  return static_cast<int>(Port);
}

// The payload source: Pattern[k] = k mod 256, long enough that any run of up
// to one chunk of a job's payload is one slice of it.
const std::vector<unsigned char>& Pattern() {
  static const std::vector<unsigned char> P = [] {
    std::vector<unsigned char> V(kChunk + 256);
    for (size_t K = 0; K < V.size(); ++K) V[K] = static_cast<unsigned char>(K);
    return V;
  }();
  return P;
}

void MakeHeader(uint64_t Id, uint64_t Size, unsigned char* Out) {
  std::memcpy(Out, kMagic, 8);
  for (int B = 0; B < 8; ++B) {
    Out[8 + B] = static_cast<unsigned char>(Id >> (8 * B));
    Out[16 + B] = static_cast<unsigned char>(Size >> (8 * B));
  }
}

// One job being sent: knows how far it got, so sends may be interleaved.
struct TJob {
  int Fd = -1;
  uint64_t Id = 0;
  uint64_t Size = 0;
  uint64_t Sent = 0;
  unsigned char Header[kHeader];

  // Sends the next piece (at most one chunk); returns false once nothing is
  // left. With a non-blocking socket it may send nothing (EAGAIN).
  bool SendSome() {
    if (Sent >= Size) return false;
    iovec Io[2];
    int Count = 0;
    uint64_t Offset = Sent;
    const uint64_t End = std::min<uint64_t>(Size, (Sent / kChunk + 1) * kChunk);
    if (Offset < kHeader) {
      Io[Count++] = {Header + Offset, static_cast<size_t>(std::min<uint64_t>(kHeader, End) - Offset)};
      Offset = std::min<uint64_t>(kHeader, End);
    }
    if (Offset < End) {
      // Pattern[k] = k mod 256, so the bytes from Offset on start at Pattern + (Offset + Id) mod 256.
      const size_t Shift = static_cast<size_t>((Offset + Id) % 256);
      Io[Count++] = {const_cast<unsigned char*>(Pattern().data() + Shift),
                     static_cast<size_t>(End - Offset)};
    }
    msghdr M{};
    M.msg_iov = Io;
    M.msg_iovlen = static_cast<size_t>(Count);
    const ssize_t N = sendmsg(Fd, &M, MSG_NOSIGNAL);
    if (N < 0) {
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK) return true;
      FailErrno("send of job " + std::to_string(Id));
    }
    Sent += static_cast<uint64_t>(N);
    return Sent < Size;
  }
};

int Connect(int Port) {
  const int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Fd < 0) FailErrno("socket");
  sockaddr_in Addr{};
  Addr.sin_family = AF_INET;
  Addr.sin_port = htons(static_cast<uint16_t>(Port));
  Addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  while (connect(Fd, reinterpret_cast<sockaddr*>(&Addr), sizeof Addr) != 0) {
    if (errno != EINTR) FailErrno("connect to 127.0.0.1:" + std::to_string(Port));
  }
  return Fd;
}

TJob StartJob(int Port, uint64_t Id, uint64_t Size) {
  TJob J;
  J.Fd = Connect(Port);
  J.Id = Id;
  J.Size = Size;
  MakeHeader(Id, Size, J.Header);
  return J;
}

void SendAll(TJob& J) {
  while (J.SendSome()) {
  }
}

// Reads the first bytes of File; true when they are the header (or as much
// of it as fits) of a job of that size, with that id when Id is given.
bool HeaderMatches(int Fd, uint64_t Size, std::optional<uint64_t> Id) {
  unsigned char Got[kHeader];
  const size_t Want = static_cast<size_t>(std::min<uint64_t>(kHeader, Size));
  if (pread(Fd, Got, Want, 0) != static_cast<ssize_t>(Want)) return false;
  unsigned char Expect[kHeader];
  MakeHeader(Id.value_or(0), Size, Expect);
  if (!Id) std::memcpy(Expect + 8, Got + 8, 8);  // any id
  return std::memcmp(Got, Expect, Want) == 0;
}

// Polls every millisecond until File has Size bytes and begins with the
// expected header. Returns the moment it saw that.
double WaitForFile(const std::string& File, uint64_t Size, std::optional<uint64_t> Id, double Timeout) {
  const double Deadline = Now() + Timeout;
  int Fd = -1;
  for (;;) {
    if (Fd < 0) Fd = open(File.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat St {};
    if (Fd >= 0 && fstat(Fd, &St) == 0 && static_cast<uint64_t>(St.st_size) == Size && HeaderMatches(Fd, Size, Id)) {
      const double At = Now();
      close(Fd);
      return At;
    }
    if (Now() > Deadline) {
      Fail("timed out waiting for " + File + " to hold " + std::to_string(Size) + " bytes" +
           (Id ? " of job " + std::to_string(*Id) : std::string()) +
           " (it has " + std::to_string(Fd >= 0 ? static_cast<long long>(St.st_size) : -1LL) + ")");
    }
    const timespec Ms{0, 1000000};
    nanosleep(&Ms, nullptr);
  }
}

// Sent is when the last byte was handed to the system (for conc: when the
// last connection was closed by the server), End when delivery was seen.
void Report(double Start, double Sent, double End, uint64_t Jobs, uint64_t Size) {
  const double Seconds = End - Start;
  const double Bytes = static_cast<double>(Jobs) * static_cast<double>(Size);
  std::printf("seconds=%.6f sent_seconds=%.6f jobs=%" PRIu64 " bytes=%.0f jobs_per_s=%.1f mib_per_s=%.1f\n", Seconds,
              Sent - Start, Jobs, Bytes, static_cast<double>(Jobs) / Seconds, Bytes / (1 << 20) / Seconds);
}

// After a half-close: reads and drops whatever the server sends until it
// closes the connection (or resets it).
void AwaitServerClose(int Fd, double Deadline) {
  char Sink[8192];
  for (;;) {
    pollfd P{Fd, POLLIN | POLLRDHUP, 0};
    const int Left = static_cast<int>((Deadline - Now()) * 1000);
    const int Ready = Left > 0 ? poll(&P, 1, Left) : 0;
    if (Ready == 0) Fail("timed out waiting for the server to close a connection");
    if (Ready < 0) {
      if (errno == EINTR) continue;
      FailErrno("poll");
    }
    const ssize_t N = recv(Fd, Sink, sizeof Sink, MSG_DONTWAIT);
    if (N == 0 || (N < 0 && errno != EINTR && errno != EAGAIN && errno != EWOULDBLOCK)) return;
  }
}

int CmdSend(const TArgs& A, bool Sequential) {
  if (Sequential) Need(A, 3, "seq PORT COUNT SIZE [--id N] [--half-close] [--wait FILE] [--timeout S]");
  else Need(A, 2, "send PORT SIZE [--id N] [--wait FILE] [--timeout S]");
  const int Port = ParsePort(A.Pos[0]);
  const uint64_t Count = Sequential ? ParseSize(A.Pos[1]) : 1;
  const uint64_t Size = ParseSize(A.Pos[Sequential ? 2 : 1]);
  const uint64_t FirstId = A.Id.value_or(0);
  if (Count == 0) Fail("no jobs");
  Pattern();
  const double Start = Now();
  for (uint64_t I = 0; I < Count; ++I) {
    TJob J = StartJob(Port, FirstId + I, Size);
    SendAll(J);
    if (A.HalfClose) {
      shutdown(J.Fd, SHUT_WR);
      AwaitServerClose(J.Fd, Now() + A.Timeout);
    }
    close(J.Fd);
  }
  const double Sent = Now();
  double End = Sent;
  if (A.WaitFile) End = WaitForFile(*A.WaitFile, Size, FirstId + Count - 1, A.Timeout);
  Report(Start, Sent, End, Count, Size);
  return 0;
}

constexpr uint32_t kEstablished = 1u << 1;  // TCP_ESTABLISHED
constexpr uint32_t kListen = 1u << 10;      // TCP_LISTEN

// The bytes not yet through to the server on connections to Port: sent by us
// but not acknowledged, or arrived but not read by the server.
uint64_t NotYetRead(int Port) {
  const uint16_t Net = htons(static_cast<uint16_t>(Port));
  uint64_t Bytes = 0;
  ForEachTcpSocket(kEstablished, [&](const inet_diag_msg& M) {
    if (M.id.idiag_sport == Net) Bytes += M.idiag_rqueue;  // the server's side
    if (M.id.idiag_dport == Net) Bytes += M.idiag_wqueue;  // our side
  });
  return Bytes;
}

// Waits until every byte sent on Jobs was acknowledged and read by the server.
void WaitDrained(const std::vector<TJob>& Jobs, int Port, double Deadline) {
  const timespec Ms{0, 1000000};
  // First our side, cheaply: every byte acknowledged by the peer.
  for (const TJob& J : Jobs) {
    for (;;) {
      int Queued = 0;
      if (ioctl(J.Fd, SIOCOUTQ, &Queued) != 0) FailErrno("SIOCOUTQ");
      if (Queued == 0) break;
      if (Now() > Deadline) Fail("timed out waiting for the server to take every byte");
      nanosleep(&Ms, nullptr);
    }
  }
  // Then the server's side: every byte read.
  while (NotYetRead(Port) != 0) {
    if (Now() > Deadline) Fail("timed out waiting for the server to read every byte");
    nanosleep(&Ms, nullptr);
  }
}

int CmdConcurrent(const TArgs& A) {
  Need(A, 3, "conc PORT COUNT SIZE [--id N] [--one-by-one | --drain] [--wait FILE] [--timeout S]");
  const int Port = ParsePort(A.Pos[0]);
  const uint64_t Count = ParseSize(A.Pos[1]);
  const uint64_t Size = ParseSize(A.Pos[2]);
  const uint64_t FirstId = A.Id.value_or(0);
  if (Count == 0) Fail("no jobs");
  if (A.OneByOne && A.Drain) Fail("--one-by-one and --drain exclude each other");
  Pattern();
  const double Start = Now();
  std::vector<TJob> Jobs;
  Jobs.reserve(Count);
  for (uint64_t I = 0; I < Count; ++I) Jobs.push_back(StartJob(Port, FirstId + I, Size));
  if (A.OneByOne) {
    for (TJob& J : Jobs) {
      SendAll(J);
      shutdown(J.Fd, SHUT_WR);
    }
  } else {
    // Interleaved: every connection is kept busy, none waits for another.
    for (TJob& J : Jobs) fcntl(J.Fd, F_SETFL, fcntl(J.Fd, F_GETFL) | O_NONBLOCK);
    std::vector<pollfd> Busy;
    size_t Left = Jobs.size();
    while (Left > 0) {
      Busy.clear();
      for (TJob& J : Jobs) {
        if (J.Sent < J.Size) Busy.push_back({J.Fd, POLLOUT, 0});
      }
      if (poll(Busy.data(), Busy.size(), static_cast<int>(A.Timeout * 1000)) <= 0) Fail("sending stalled");
      size_t I = 0;
      for (TJob& J : Jobs) {
        if (J.Sent >= J.Size) continue;
        if (Busy[I++].revents != 0 && !J.SendSome()) --Left;
      }
    }
    if (A.Drain) WaitDrained(Jobs, Port, Now() + A.Timeout);
    for (TJob& J : Jobs) shutdown(J.Fd, SHUT_WR);
  }
  // The server closes each connection once its job is delivered.
  const double Deadline = Now() + A.Timeout;
  size_t Open = Jobs.size();
  std::vector<pollfd> Waiting;
  std::vector<bool> Closed(Jobs.size(), false);
  char Sink[256];
  while (Open > 0) {
    Waiting.clear();
    std::vector<size_t> Which;
    for (size_t I = 0; I < Jobs.size(); ++I) {
      if (!Closed[I]) {
        Waiting.push_back({Jobs[I].Fd, POLLIN | POLLRDHUP, 0});
        Which.push_back(I);
      }
    }
    const int Left = static_cast<int>((Deadline - Now()) * 1000);
    if (Left <= 0 || poll(Waiting.data(), Waiting.size(), Left) < 0) {
      Fail("timed out waiting for the server to close " + std::to_string(Open) + " connections");
    }
    for (size_t K = 0; K < Waiting.size(); ++K) {
      if (Waiting[K].revents == 0) continue;
      const ssize_t N = recv(Waiting[K].fd, Sink, sizeof Sink, MSG_DONTWAIT);
      if (N > 0 || (N < 0 && (errno == EAGAIN || errno == EINTR))) continue;  // nothing is expected back
      Closed[Which[K]] = true;
      close(Waiting[K].fd);
      --Open;
    }
  }
  const double Sent = Now();
  double End = Sent;
  if (A.WaitFile) End = WaitForFile(*A.WaitFile, Size, std::nullopt, A.Timeout);
  Report(Start, Sent, End, Count, Size);
  return 0;
}

int Listen(int Port) {
  const int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (Fd < 0) FailErrno("socket");
  const int On = 1;
  setsockopt(Fd, SOL_SOCKET, SO_REUSEADDR, &On, sizeof On);
  sockaddr_in Addr{};
  Addr.sin_family = AF_INET;
  Addr.sin_port = htons(static_cast<uint16_t>(Port));
  Addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (bind(Fd, reinterpret_cast<sockaddr*>(&Addr), sizeof Addr) != 0) FailErrno("bind");
  if (listen(Fd, SOMAXCONN) != 0) FailErrno("listen");
  return Fd;
}

int BoundPort(int Fd) {
  sockaddr_in Addr{};
  socklen_t Len = sizeof Addr;
  if (getsockname(Fd, reinterpret_cast<sockaddr*>(&Addr), &Len) != 0) FailErrno("getsockname");
  return ntohs(Addr.sin_port);
}

void WriteWhole(int Fd, const char* Data, size_t Count) {
  while (Count > 0) {
    const ssize_t N = write(Fd, Data, Count);
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) FailErrno("write");
    Data += N;
    Count -= static_cast<size_t>(N);
  }
}

// Quits at once on SIGTERM or SIGINT; a peer gone does not end the tool.
void QuitOnSignals() {
  struct sigaction Quit {};
  Quit.sa_handler = [](int) { _exit(0); };
  sigaction(SIGTERM, &Quit, nullptr);
  sigaction(SIGINT, &Quit, nullptr);
  signal(SIGPIPE, SIG_IGN);
}

int CmdCopy(const TArgs& A) {
  Need(A, 2, "copy PORT FILE");
  QuitOnSignals();
  const int Server = Listen(ParsePort(A.Pos[0]));
  std::printf("port=%d\n", BoundPort(Server));
  std::fflush(stdout);
  std::vector<char> Buffer(kChunk);
  for (;;) {
    const int Conn = accept4(Server, nullptr, nullptr, SOCK_CLOEXEC);
    if (Conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      FailErrno("accept");
    }
    const int Out = open(A.Pos[1].c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (Out < 0) FailErrno("open " + A.Pos[1]);
    for (;;) {
      const ssize_t N = read(Conn, Buffer.data(), Buffer.size());
      if (N < 0 && errno == EINTR) continue;
      if (N <= 0) break;  // the peer closed (or reset): the job ends
      WriteWhole(Out, Buffer.data(), static_cast<size_t>(N));
    }
    close(Out);
    close(Conn);
  }
}

int CmdHold(const TArgs& A) {
  Need(A, 2, "hold PORT FILE");
  QuitOnSignals();
  const int Server = Listen(ParsePort(A.Pos[0]));
  std::printf("port=%d\n", BoundPort(Server));
  std::fflush(stdout);
  for (;;) {
    const int Conn = accept4(Server, nullptr, nullptr, SOCK_CLOEXEC);
    if (Conn < 0) {
      if (errno == EINTR || errno == ECONNABORTED) continue;
      FailErrno("accept");
    }
    size_t Capacity = 64 * 1024;
    void* Held = mmap(nullptr, Capacity, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (Held == MAP_FAILED) FailErrno("mmap");
    size_t Length = 0;
    for (;;) {
      if (Length == Capacity) {
        void* Grown = mremap(Held, Capacity, 2 * Capacity, MREMAP_MAYMOVE);
        if (Grown == MAP_FAILED) FailErrno("mremap");
        Held = Grown;
        Capacity *= 2;
      }
      const ssize_t N = recv(Conn, static_cast<char*>(Held) + Length, Capacity - Length, 0);
      if (N < 0 && errno == EINTR) continue;
      if (N <= 0) break;  // the peer closed (or reset): the job ends
      Length += static_cast<size_t>(N);
    }
    const int Out = open(A.Pos[1].c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    if (Out < 0) FailErrno("open " + A.Pos[1]);
    WriteWhole(Out, static_cast<const char*>(Held), Length);
    close(Out);
    munmap(Held, Capacity);
    close(Conn);
  }
}

int CmdIdle(const TArgs& A) {
  Need(A, 2, "idle PORT COUNT [--timeout S]");
  QuitOnSignals();
  const int Port = ParsePort(A.Pos[0]);
  const uint64_t Count = ParseSize(A.Pos[1]);
  if (Count == 0) Fail("no jobs");
  const double Start = Now();
  const double Deadline = Start + A.Timeout;
  std::vector<TJob> Jobs;
  Jobs.reserve(Count);
  for (uint64_t I = 0; I < Count; ++I) {
    Jobs.push_back(StartJob(Port, I, 1));
    SendAll(Jobs.back());
  }
  WaitDrained(Jobs, Port, Deadline);
  std::printf("ready open_seconds=%.6f jobs=%" PRIu64 "\n", Now() - Start, Count);
  std::fflush(stdout);
  // Silent from here on: the server has nothing to do but keep them.
  while (Now() < Deadline) sleep(1);
  return 0;
}

int CmdWait(const TArgs& A) {
  Need(A, 2, "wait FILE SIZE [--id N] [--timeout S]");
  const double Start = Now();
  const double End = WaitForFile(A.Pos[0], ParseSize(A.Pos[1]), A.Id, A.Timeout);
  std::printf("seconds=%.6f\n", End - Start);
  return 0;
}

int CmdCheck(const TArgs& A) {
  Need(A, 1, "check FILE [--size SIZE] [--id N]");
  const int Fd = open(A.Pos[0].c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) FailErrno("open " + A.Pos[0]);
  struct stat St {};
  if (fstat(Fd, &St) != 0) FailErrno("stat");
  const uint64_t Size = static_cast<uint64_t>(St.st_size);
  if (A.Size && *A.Size != Size) Fail("size is " + std::to_string(Size) + ", expected " + std::to_string(*A.Size));
  std::vector<unsigned char> Buffer(kChunk);
  uint64_t Id = 0;
  if (Size >= kHeader) {
    if (pread(Fd, Buffer.data(), kHeader, 0) != static_cast<ssize_t>(kHeader)) FailErrno("read");
    for (int B = 7; B >= 0; --B) Id = (Id << 8) | Buffer[8 + B];
  } else if (A.Id) {
    Id = *A.Id;
  }
  if (A.Id && *A.Id != Id) Fail("holds job " + std::to_string(Id) + ", expected " + std::to_string(*A.Id));
  unsigned char Header[kHeader];
  MakeHeader(Id, Size, Header);
  uint64_t Offset = 0;
  while (Offset < Size) {
    const ssize_t N = pread(Fd, Buffer.data(), Buffer.size(), static_cast<off_t>(Offset));
    if (N <= 0) FailErrno("read");
    for (ssize_t K = 0; K < N; ++K) {
      const uint64_t At = Offset + static_cast<uint64_t>(K);
      const unsigned char Expect = At < kHeader ? Header[At] : static_cast<unsigned char>(At + Id);
      if (Buffer[static_cast<size_t>(K)] != Expect) {
        Fail("byte " + std::to_string(At) + " is " + std::to_string(Buffer[static_cast<size_t>(K)]) +
             ", expected " + std::to_string(Expect));
      }
    }
    Offset += static_cast<uint64_t>(N);
  }
  close(Fd);
  std::printf("ok id=%" PRIu64 " size=%" PRIu64 "\n", Id, Size);
  return 0;
}

// A stream of jobs of SIZE bytes each, one after another (what an output
// such as a FIFO received): every job whole, and the jobs of each sender (id
// / 1000) in the order it sent them (id % 1000 rising).
int CmdJobs(const TArgs& A) {
  Need(A, 2, "jobs FILE SIZE");
  const uint64_t Size = ParseSize(A.Pos[1]);
  if (Size < kHeader) Fail("jobs of at least the header's size");
  const int Fd = open(A.Pos[0].c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) FailErrno("open " + A.Pos[0]);
  std::vector<unsigned char> Job(Size);
  std::map<uint64_t, uint64_t> LastOf;
  uint64_t Count = 0;
  for (;;) {
    size_t Got = 0;
    while (Got < Size) {
      const ssize_t N = read(Fd, Job.data() + Got, Size - Got);
      if (N < 0) FailErrno("read");
      if (N == 0) break;
      Got += static_cast<size_t>(N);
    }
    if (Got == 0) break;
    if (Got < Size) Fail("job " + std::to_string(Count) + " is cut short: " + std::to_string(Got) + " bytes");
    uint64_t Id = 0;
    for (int B = 7; B >= 0; --B) Id = (Id << 8) | Job[8 + static_cast<size_t>(B)];
    unsigned char Header[kHeader];
    MakeHeader(Id, Size, Header);
    for (uint64_t At = 0; At < Size; ++At) {
      const unsigned char Expect = At < kHeader ? Header[At] : static_cast<unsigned char>(At + Id);
      if (Job[At] != Expect) Fail("job " + std::to_string(Count) + " (id " + std::to_string(Id) + "): byte " +
                                  std::to_string(At) + " is wrong");
    }
    const auto Seen = LastOf.find(Id / 1000);
    if (Seen != LastOf.end() && Seen->second >= Id % 1000) Fail("job id " + std::to_string(Id) + " out of order");
    LastOf[Id / 1000] = Id % 1000;
    ++Count;
  }
  close(Fd);
  std::printf("ok jobs=%" PRIu64 " senders=%zu\n", Count, LastOf.size());
  return 0;
}

int CmdPort() {
  try {
    std::printf("%d\n", vxtest::FreePort());
  } catch (const std::exception& E) {
    Fail(E.what());
  }
  return 0;
}

// True when a socket listens on the IPv4 TCP port.
bool IsListening(int Port) {
  const uint16_t Net = htons(static_cast<uint16_t>(Port));
  bool Found = false;
  ForEachTcpSocket(kListen, [&](const inet_diag_msg& M) { Found = Found || M.id.idiag_sport == Net; });
  return Found;
}

int CmdListening(const TArgs& A) {
  Need(A, 1, "listening PORT [--timeout S]");
  const int Port = ParsePort(A.Pos[0]);
  const double Deadline = Now() + A.Timeout;
  while (!IsListening(Port)) {
    if (Now() > Deadline) Fail("nothing listens on port " + std::to_string(Port));
    const timespec Ms{0, 1000000};
    nanosleep(&Ms, nullptr);
  }
  return 0;
}

}  // namespace

int main(int Argc, char** Argv) {
  if (Argc < 2) Fail("usage: vxload send|seq|conc|idle|copy|hold|wait|check|jobs|port|listening ... (see load.cpp)");
  const std::string_view Command = Argv[1];
  const TArgs A = ParseArgs(Argc, Argv, 2);
  if (Command == "send") return CmdSend(A, false);
  if (Command == "seq") return CmdSend(A, true);
  if (Command == "conc") return CmdConcurrent(A);
  if (Command == "idle") return CmdIdle(A);
  if (Command == "copy") return CmdCopy(A);
  if (Command == "hold") return CmdHold(A);
  if (Command == "wait") return CmdWait(A);
  if (Command == "check") return CmdCheck(A);
  if (Command == "jobs") return CmdJobs(A);
  if (Command == "port") return CmdPort();
  if (Command == "listening") return CmdListening(A);
  Fail("unknown command " + std::string(Command));
}
