// The listener's connection logic (the main form's handlers and the print
// job) driven through random sequences of connection events, with a fake
// clock, fake timers and fake connections. Each connection writes to its own
// output file, named in Vellarix.Ini just before it connects, since the job
// keys are read anew for every connection.
//
// Rules checked after every event:
// - a job closed in order is delivered once, byte-exact: header, every byte
//   read in arrival order, trailer; never another job's bytes;
// - a reset leaves its job open and untouched; the job is delivered at its
//   time limit with exactly the bytes read before the reset;
// - a job ends at the first tick at which its age exceeds the limit, never
//   earlier, and nothing reaches an output before its job ends;
// - there is exactly one live timer per open job, so none is left once the
//   jobs have ended;
// - jobs still open at shutdown are never delivered.
//
// Input: byte 0 picks the time limit, bytes 1-4 the starting clock; then
// events, each an opcode byte (low 3 bits the event, the rest its argument)
// followed by the event's own bytes.
//   0 connect          argument bit 0: with header, bit 1: with trailer
//   1, 2 read          argument picks the connection; a length byte L, then
//                      L bytes (L >= 240: (L-239) * 8 KiB of filler from one
//                      more byte); the connection's number goes first
//   3 orderly close    argument picks the connection
//   4 reset            argument picks the connection and the error event
//   5 advance clock    two bytes N, times 1, 16, 1000 or 65536 by argument,
//                      then a tick of every live timer
//   6 one second       the clock moves 1000 ms, then a tick of every timer
//   7 shutdown         the end of the program; also when the input ends
#include <algorithm>
#include <errno.h>
#include <unistd.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "Fakes.h"
#include "FuzzSupport.h"
#include "app/Main.h"

namespace {

constexpr size_t kMaxJobs = 24;
constexpr size_t kMaxEvents = 400;
constexpr size_t kMaxJobBytes = 1 << 20;
const std::string kHeader("HEAD\r\n\0\xFF", 8);
const std::string kTrailer("\r\n\x1BTAIL", 7);

// Time limits in seconds, the awkward ones included: -1 and 4294968 wrap in
// the 32-bit product (to 4294966296 and 704 ms).
constexpr int kTimeOuts[] = {0, 1, 2, 3, 5, 20, -1, 4294968, 2147483647, 20000};
constexpr int kErrorCodes[] = {ECONNRESET, ETIMEDOUT, EPIPE, ECONNABORTED, EHOSTUNREACH, 1};


struct Job {
  std::unique_ptr<fuzz::FakeConnection> Conn;
  std::string Path;
  std::string Received;  // what was fed to the connection, in order
  std::string Delivered;
  uint32_t Start = 0;
  bool Framed[2] = {false, false};
  bool Reset = false;
  bool Ended = false;
  bool Abandoned = false;
  bool Open() const { return !Ended && !Abandoned; }
  std::string Expected() const {
    return (Framed[0] ? kHeader : std::string()) + Received + (Framed[1] ? kTrailer : std::string());
  }
};

class Session {
 public:
  explicit Session(fuzz::Reader& In) : FIn(In) {
    ConfigTimeOut = kTimeOuts[In.Byte() % std::size(kTimeOuts)];
    for (int I = 0; I < 4; ++I) FEnv.Now |= static_cast<uint32_t>(In.Byte()) << (8 * I);
    FForm = std::make_unique<TMainForm>();
  }

  void Run() {
    for (size_t Events = 0; Events < kMaxEvents && !FIn.Empty(); ++Events) {
      const uint8_t Op = FIn.Byte();
      const unsigned Arg = Op >> 3;
      switch (Op & 7) {
        case 0: Connect(Arg); break;
        case 1:
        case 2: Read(Arg); break;
        case 3: CloseOrderly(Arg); break;
        case 4: Reset(Arg); break;
        case 5: Advance(Arg); break;
        case 6: AdvanceBy(1000); break;
        case 7: Shutdown(); return;
      }
      CheckOpenJobs();
    }
    Shutdown();
  }

 private:
  // One of the open jobs, reset ones only when IncludeReset: a reset peer
  // sends nothing more and never closes in order.
  Job* Pick(unsigned Arg, bool IncludeReset) {
    std::vector<Job*> Candidates;
    for (Job& J : FJobs) {
      if (J.Open() && (IncludeReset || !J.Reset)) Candidates.push_back(&J);
    }
    return Candidates.empty() ? nullptr : Candidates[Arg % Candidates.size()];
  }

  // 8 KiB of every byte value, starting at Start; made by copying, since the
  // fuzzer's instrumentation makes a byte-by-byte loop slow.
  static std::string_view Filler(unsigned Start) {
    static const std::string Pattern = [] {
      std::string P;
      for (int I = 0; I < 256; ++I) P += static_cast<char>(I * 167);
      while (P.size() < 8192 + 256) P += P;
      return P;
    }();
    return std::string_view(Pattern).substr(Start % 256, 8192);
  }

  TSock* SockOf(const Job& J) { return static_cast<TSock*>(J.Conn->Data); }

  void Connect(unsigned Arg) {
    if (FJobs.size() >= kMaxJobs) return;
    Job& J = FJobs.emplace_back();
    J.Path = fuzz::ScratchDir() + "/job" + std::to_string(FJobs.size() - 1);
    J.Framed[0] = (Arg & 1) != 0;
    J.Framed[1] = (Arg & 2) != 0;
    std::string Ini = "[Sock]\nFileName=" + J.Path + "\n";
    if (J.Framed[0]) Ini += "FileNameFirst=" + HeaderPath() + "\n";
    if (J.Framed[1]) Ini += "FileNameLast=" + TrailerPath() + "\n";
    fuzz::WriteWhole(IniPath(), Ini);
    J.Conn = std::make_unique<fuzz::FakeConnection>(*FForm);
    J.Start = FEnv.Now;
    FForm->ServerSocket1ClientConnect(nullptr, J.Conn.get());
    FUZZ_CHECK(J.Conn->Data != nullptr, "no job for a new connection");
    FUZZ_CHECK(!SockOf(J)->OutputFailed(), "the output could not be opened: " + J.Path);
    FUZZ_CHECK(fuzz::FileSize(J.Path) == 0, "the output was not emptied at the connect");
  }

  void Read(unsigned Arg) {
    Job* J = Pick(Arg, false);
    const uint8_t Length = FIn.Byte();
    std::string Chunk;
    if (Length >= 240) {
      const uint8_t Seed = FIn.Byte();
      for (unsigned Block = 0; Block < Length - 239u; ++Block) Chunk += Filler(Seed + Block * 37u);
    } else {
      Chunk = FIn.Bytes(Length);
      Chunk.resize(Length, '\0');
    }
    if (J == nullptr || J->Received.size() + Chunk.size() > kMaxJobBytes) return;
    if (!Chunk.empty()) Chunk.insert(Chunk.begin(), static_cast<char>('A' + (J - FJobs.data())));
    J->Conn->Waiting += Chunk;
    J->Received += Chunk;
    FForm->ServerSocket1ClientRead(nullptr, J->Conn.get());
    FUZZ_CHECK(J->Conn->Waiting.empty(), "the read handler left bytes waiting");
    FUZZ_CHECK(!J->Conn->Closed, "a read ended the connection");
    FUZZ_CHECK(SockOf(*J)->FBuffer.View() == J->Received, "the job's buffer differs from the bytes read");
  }

  void CloseOrderly(unsigned Arg) {
    Job* J = Pick(Arg, false);
    if (J == nullptr) return;
    J->Conn->Close();
    Delivered(*J, "an orderly close");
  }

  void Reset(unsigned Arg) {
    Job* J = Pick(Arg, true);
    if (J == nullptr) return;
    TSock* Before = SockOf(*J);
    const size_t Timers = FEnv.Live.size();
    int Code = kErrorCodes[Arg % std::size(kErrorCodes)];
    FForm->ServerSocket1ClientError(nullptr, J->Conn.get(), static_cast<TErrorEvent>(Arg % 7), Code);
    FUZZ_CHECK(Code == 0, "the error handler left code " + std::to_string(Code));
    FUZZ_CHECK(!J->Conn->Closed && J->Conn->Data == Before, "the error handler ended the job");
    FUZZ_CHECK(Before->FBuffer.View() == J->Received, "the error handler changed the job's buffer");
    FUZZ_CHECK(FEnv.Live.size() == Timers, "the error handler changed the timers");
    J->Reset = true;
  }

  void Advance(unsigned Arg) {
    static constexpr uint32_t Scale[] = {1, 16, 1000, 65536};
    const uint32_t N = FIn.Byte() | uint32_t(FIn.Byte()) << 8;
    AdvanceBy(N * Scale[Arg % 4]);
  }

  void AdvanceBy(uint32_t Ms) {
    FEnv.Now += Ms;
    FEnv.TickAll();
    const uint32_t Limit = static_cast<uint32_t>(ConfigTimeOut) * 1000u;
    for (Job& J : FJobs) {
      if (!J.Open()) continue;
      const uint32_t Age = FEnv.Now - J.Start;
      if (J.Conn->Closed) {
        FUZZ_CHECK(Age > Limit, "a job of age " + std::to_string(Age) + " ms ended before its limit of " +
                                    std::to_string(Limit) + " ms");
        Delivered(J, "its time limit");
      } else {
        FUZZ_CHECK(Age <= Limit, "a job of age " + std::to_string(Age) + " ms outlived its limit of " +
                                     std::to_string(Limit) + " ms");
      }
    }
  }

  void Delivered(Job& J, const std::string& How) {
    FUZZ_CHECK(J.Conn->Closed && J.Conn->Disconnects == 1, "the connection did not end once at " + How);
    FUZZ_CHECK(J.Conn->Data == nullptr, "the job outlived its connection at " + How);
    J.Delivered = fuzz::ReadWhole(J.Path);
    const std::string Expected = J.Expected();
    FUZZ_CHECK(J.Delivered == Expected, "at " + How + " the output holds " + std::to_string(J.Delivered.size()) +
                                            " bytes, expected " + std::to_string(Expected.size()) +
                                            (J.Reset ? " (a reset job)" : ""));
    J.Ended = true;
  }

  void CheckOpenJobs() {
    size_t Open = 0;
    for (const Job& J : FJobs) {
      if (!J.Open()) continue;
      ++Open;
      FUZZ_CHECK(!J.Conn->Closed && J.Conn->Data != nullptr, "an open job lost its connection");
      FUZZ_CHECK(fuzz::FileSize(J.Path) == 0, "an open job's output was written before its end");
    }
    FUZZ_CHECK(FEnv.Live.size() == Open, std::to_string(FEnv.Live.size()) + " timers for " + std::to_string(Open) +
                                            " open jobs");
    // A job's timer runs in whole seconds, at least one, and never waits
    // longer than its limit.
    const uint32_t Limit = static_cast<uint32_t>(ConfigTimeOut) * 1000u;
    for (const fuzz::FakeTimer* Timer : FEnv.Live) {
      FUZZ_CHECK(Timer->Enabled && Timer->Interval >= 1000 && Timer->Interval % 1000 == 0 &&
                     Timer->Interval <= std::max<uint32_t>(Limit, 1000),
                 "a job's timer is not running in whole seconds within its limit: " + std::to_string(Timer->Interval));
    }
  }

  // The program's end: the form goes, open connections are dropped without
  // any handler and their jobs are never delivered.
  void Shutdown() {
    FForm.reset();
    for (Job& J : FJobs) {
      if (J.Ended) {
        FUZZ_CHECK(fuzz::FileSize(J.Path) == static_cast<long long>(J.Delivered.size()),
                   "a delivered job's output changed afterwards");
      } else {
        J.Abandoned = true;
        FUZZ_CHECK(fuzz::FileSize(J.Path) == 0, "a job open at shutdown was delivered");
      }
    }
    // Clearing up for the next input, which the program never does: the
    // abandoned jobs are destroyed with their outputs already unlinked, so
    // what their destruction writes is seen by nobody.
    for (Job& J : FJobs) {
      if (!J.Abandoned) continue;
      unlink(J.Path.c_str());
      delete SockOf(J);
      J.Conn->Data = nullptr;
    }
    FUZZ_CHECK(FEnv.Live.empty(), "timers left after every job ended");
  }

  static std::string IniPath() { return fuzz::ScratchDir() + "/Vellarix.Ini"; }
  static std::string HeaderPath() { return fuzz::ScratchDir() + "/head"; }
  static std::string TrailerPath() { return fuzz::ScratchDir() + "/tail"; }

  fuzz::Reader& FIn;
  fuzz::FakeEnv FEnv;
  std::unique_ptr<TMainForm> FForm;
  std::vector<Job> FJobs;

 public:
  static void Prepare() {
    fuzz::WriteWhole(HeaderPath(), kHeader);
    fuzz::WriteWhole(TrailerPath(), kTrailer);
    IniFile = new TIniFile(IniPath());
    static fuzz::NoMessages Display;
    Application->SetMessageDisplay(&Display);
  }
};

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  Session::Prepare();
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* Data, size_t Size) {
  fuzz::Reader In(Data, Size);
  Session S(In);
  S.Run();
  return 0;
}
