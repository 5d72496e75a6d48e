// Jobs larger than SpoolSize: kept on disk while they last and delivered
// whole, header first and trailer last, to every kind of output; what they
// keep on disk goes after every outcome, also when the disk fills up midway
// and when the program stops with such jobs open; and a job larger than the
// program's whole address space is delivered whole.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "integration/ProgramFixture.h"
#include "support/Bytes.h"

using namespace vxtest;

namespace {

class SpoolTest : public ProgramFixture {
 protected:
  void SetUp() override {
    ProgramFixture::SetUp();
    SpoolDir = Root.Path() + "/spool";
    std::filesystem::create_directory(SpoolDir);
    std::filesystem::create_directory(InWork("jobs"));
    WriteFileBytes(InWork("head.bin"), "HEAD" + AllBytes());
    WriteFileBytes(InWork("tail.bin"), AllBytes() + "TAIL");
  }

  // Section [Sock] with a small SpoolSize, the spool directory, a header, a
  // trailer and the job log, then Lines.
  void Configure(std::initializer_list<std::string> Lines) {
    std::string Text = SockSection({"SpoolSize=64k", "SpoolDir=" + SpoolDir, "FileNameFirst=head.bin",
                                    "FileNameLast=tail.bin", "JobLog=jobs.log"});
    for (const std::string& Line : Lines) Text += Line + "\n";
    WriteIni(Text);
  }
  static std::string Framed(std::string_view Data) { return "HEAD" + AllBytes() + std::string(Data) + AllBytes() + "TAIL"; }

  // The files the program holds open in Dir, as /proc shows their names (a
  // file without one as "#<number> (deleted)"), and their bytes.
  std::vector<std::string> HeldIn(const std::string& Dir, uint64_t* Bytes = nullptr) const {
    std::vector<std::string> Held;
    if (Bytes != nullptr) *Bytes = 0;
    if (!Program || !Program->Running()) return Held;
    const std::string Fds = "/proc/" + std::to_string(Program->Pid()) + "/fd";
    std::error_code Error;
    for (const auto& Entry : std::filesystem::directory_iterator(Fds, Error)) {
      const std::string Target = std::filesystem::read_symlink(Entry.path(), Error).string();
      if (Error || Target.rfind(Dir + "/", 0) != 0) continue;
      Held.push_back(Target);
      struct stat St {};
      if (Bytes != nullptr && stat(Entry.path().c_str(), &St) == 0) *Bytes += static_cast<uint64_t>(St.st_size);
    }
    return Held;
  }
  // Every entry of Dir, hidden ones too, as the program sees the directory
  // while it runs (its mounts may be its own).
  std::vector<std::string> EntriesIn(const std::string& Dir) const {
    const std::string Seen =
        Program && Program->Running() ? "/proc/" + std::to_string(Program->Pid()) + "/root" + Dir : Dir;
    std::vector<std::string> Names;
    std::error_code Error;
    for (const auto& Entry : std::filesystem::directory_iterator(Seen, Error))
      Names.push_back(Entry.path().filename().string());
    return Names;
  }
  // Nothing of the program's is left in Dir, open or not.
  ::testing::AssertionResult NothingLeftIn(const std::string& Dir) const {
    const std::vector<std::string> Held = HeldIn(Dir), Entries = EntriesIn(Dir);
    if (Held.empty() && Entries.empty()) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << Dir << ": " << Held.size() << " file(s) held open ("
                                         << (Held.empty() ? "" : Held[0]) << "), " << Entries.size() << " entries ("
                                         << (Entries.empty() ? "" : Entries[0]) << ")";
  }

  std::string LineOf(const Peer& Job) { return LogLineOf("127.0.0.1", Job.LocalPort()); }

  std::string SpoolDir;
};

// The byte at offset At of a job too large to build in memory at once:
// every offset has its own, so a piece displaced, lost or repeated shows.
char LargeJobByte(uint64_t At) { return static_cast<char>(((At * 2654435761u) >> 13) ^ (At >> 20)); }

std::string LargeJobPiece(uint64_t At, size_t Size) {
  std::string Piece(Size, '\0');
  for (size_t I = 0; I < Size; ++I) Piece[I] = LargeJobByte(At + I);
  return Piece;
}

// Reads a FIFO opened without blocking into Got until its writer has closed
// it and Size bytes came; false when that did not happen within Timeout.
bool DrainFifo(int Reader, size_t Size, std::string& Got, Ms Timeout) {
  std::vector<char> Chunk(1 << 20);
  return WaitFor(
      [&] {
        for (;;) {
          const ssize_t N = read(Reader, Chunk.data(), Chunk.size());
          if (N <= 0) return N == 0 && Got.size() >= Size;
          Got.append(Chunk.data(), static_cast<size_t>(N));
        }
      },
      Timeout);
}

}  // namespace

// A job beyond SpoolSize waits on disk, in a spool file or, for JobDir, in
// its own file, while the program keeps little of it in memory; at its end
// the output gets header, every byte and trailer, and nothing stays on disk
// but the job's own file.
TEST_F(SpoolTest, ALargeJobReachesEveryKindOfOutputWholeAndLeavesNothingOnDisk) {
  ASSERT_EQ(mkfifo(InWork("out.fifo").c_str(), 0644), 0);
  Configure({});
  ASSERT_TRUE(Start());
  std::string ToStandardOutput;
  uint32_t Seed = 1;
  for (const std::string Output : {"FileName=out.bin", "JobDir=jobs", "FileName=out.fifo", "FileName="}) {
    SCOPED_TRACE(Output);
    Configure({Output});
    const std::string Data = PatternBytes((3 << 19) + 7, Seed++);
    const std::string Expected = Framed(Data);
    const bool Fifo = Output == "FileName=out.fifo";
    const int Reader = Fifo ? open(InWork("out.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC) : -1;
    Peer Job(Port);
    ASSERT_TRUE(Job.Send(Data));
    // Before the job ends its bytes are on disk, but for a piece or two.
    const std::string Where = Output == "JobDir=jobs" ? InWork("jobs") : SpoolDir;
    uint64_t OnDisk = 0;
    EXPECT_TRUE(WaitFor([&] { return HeldIn(Where, &OnDisk).size() == 1 && OnDisk + 192 * 1024 >= Data.size(); }, kWait))
        << OnDisk << " bytes on disk in " << Where;
    EXPECT_EQ(EntriesIn(Where), std::vector<std::string>{}) << "seen before the job ended";
    Job.HalfClose();
    std::string Got;
    if (Fifo) {
      EXPECT_TRUE(DrainFifo(Reader, Expected.size(), Got, Ms(20000)));
      close(Reader);
    }
    EXPECT_EQ(Job.WaitEnd(kWait), "closed");
    if (Output == "FileName=out.bin") Got = WorkFile("out.bin").value_or("");
    if (Output == "JobDir=jobs") {
      const std::vector<std::string> Names = EntriesIn(InWork("jobs"));
      ASSERT_EQ(Names.size(), 1u);
      Got = WorkFile("jobs/" + Names[0]).value_or("");
    }
    if (Output == "FileName=") {
      ToStandardOutput = Expected;
      Got = ReadFileBytes(OutPath()).value_or("");
    }
    EXPECT_TRUE(Got == Expected) << Difference(Expected, Got);
    EXPECT_TRUE(Shaped(LineOf(Job), "* bytes=" + std::to_string(Data.size()) + " end=closed output=* delivered=yes *"))
        << LineOf(Job);
    EXPECT_TRUE(NothingLeftIn(SpoolDir));
    EXPECT_TRUE(HeldIn(InWork("jobs")).empty());
  }
  ExpectedStdout = ToStandardOutput;
}

// Whatever becomes of a spooled job, its spool file goes: an output that
// fails, a job that grows too large, one delivered at its time limit, and
// one whose peer resets it (delivered at the time limit with every byte
// that arrived, as any job of a reset connection).
TEST_F(SpoolTest, TheSpoolGoesWhateverBecomesOfTheJob) {
  ASSERT_EQ(mkfifo(InWork("unread.fifo").c_str(), 0644), 0);
  Configure({"TimeOut=2"});
  ASSERT_TRUE(Start());
  const std::string Data = PatternBytes(1 << 20, 9);

  Configure({"FileName=unread.fifo"});
  {
    Peer Job(Port);
    ASSERT_TRUE(Job.Send(Data));
    Job.HalfClose();
    EXPECT_EQ(Job.WaitEnd(kWait), "reset");
    EXPECT_TRUE(Shaped(LineOf(Job), "* end=closed error=\"No such device or address\" output=unread.fifo delivered=no *"))
        << LineOf(Job);
    EXPECT_TRUE(NothingLeftIn(SpoolDir));
  }
  Configure({"FileName=out.bin", "MaxJobSize=512k"});
  {
    Peer Job(Port);
    Job.Send(Data);  // refused midway
    EXPECT_EQ(Job.WaitEnd(kWait), "reset");
    EXPECT_TRUE(Shaped(LineOf(Job), "* end=too-large error=\"Larger than MaxJobSize\" output=out.bin delivered=no"))
        << LineOf(Job);
    EXPECT_TRUE(WorkFile("out.bin") == "") << "the job was written";
    EXPECT_TRUE(NothingLeftIn(SpoolDir));
  }
  Configure({"FileName=out.bin"});
  {
    Peer Job(Port);
    ASSERT_TRUE(Job.Send(Data));
    EXPECT_EQ(Job.WaitEnd(Ms(6000)), "closed");
    EXPECT_TRUE(Shaped(LineOf(Job), "* bytes=1048576 end=time-limit output=out.bin delivered=yes *")) << LineOf(Job);
    EXPECT_TRUE(WorkFile("out.bin") == Framed(Data));
    EXPECT_TRUE(NothingLeftIn(SpoolDir));
  }
  {
    Peer Job(Port);
    ASSERT_TRUE(Job.Send(Data));
    // Every byte reached the program's side before the reset.
    ASSERT_TRUE(WaitFor([&] { return Job.Unacknowledged() == 0; }, kWait));
    Job.Reset();
    EXPECT_TRUE(Shaped(LineOf(Job), "* bytes=1048576 end=reset output=out.bin delivered=yes *")) << LineOf(Job);
    EXPECT_TRUE(WorkFile("out.bin") == Framed(Data));
    EXPECT_TRUE(NothingLeftIn(SpoolDir));
  }
}

// Stopped while jobs are open, the program leaves nothing on disk: neither
// their spool files nor their own files, and a file output keeps what the
// accept left (empty).
TEST_F(SpoolTest, AStopWithLargeJobsOpenLeavesNothingOnDisk) {
  Configure({"FileName=out.bin"});
  ASSERT_TRUE(Start());
  const std::string Data = PatternBytes(1 << 20, 11);
  std::vector<std::unique_ptr<Peer>> Open;
  for (const std::string Output : {"FileName=out.bin", "JobDir=jobs", "FileName=out.bin"}) {
    Configure({Output});
    Open.push_back(std::make_unique<Peer>(Port));
    // Accepted, and so configured, before the next job's keys are written.
    ASSERT_TRUE(WaitConnections(static_cast<int>(Open.size())));
    ASSERT_TRUE(Open.back()->Send(Data));
  }
  uint64_t Spooled = 0, InJobFiles = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        return HeldIn(SpoolDir, &Spooled).size() == 2 && HeldIn(InWork("jobs"), &InJobFiles).size() == 1 &&
               Spooled + 2 * 192 * 1024 >= 2 * Data.size() && InJobFiles + 192 * 1024 >= Data.size();
      },
      kWait))
      << Spooled << " bytes spooled, " << InJobFiles << " in job files";
  const auto Status = Stop(SIGTERM);
  EXPECT_TRUE(ExitedWith(Status, 0)) << DescribeStatus(Status);
  EXPECT_TRUE(NothingLeftIn(SpoolDir));
  EXPECT_TRUE(NothingLeftIn(InWork("jobs")));
  EXPECT_TRUE(WorkFile("out.bin") == "") << "an open job was written";
  int Shutdown = 0;
  for (const std::string& Line : LogLines()) Shutdown += Shaped(Line, "* end=shutdown error=shutdown *") ? 1 : 0;
  EXPECT_EQ(Shutdown, 3);
}

// A disk that fills up while a job is kept there, in a file system of the
// program's own (a small tmpfs in a mount namespace of its own, so the
// machine's mounts are never touched): the job is given up at once, its
// peer reset, the reason in the log, nothing of it left on that disk; the
// space comes back, and the next jobs are delivered whole.
TEST_F(SpoolTest, ADiskThatFillsUpGivesTheJobUpAndLeavesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "a file system of its own needs root";
  const std::string Small = Root.Path() + "/small";
  std::filesystem::create_directory(Small);
  SpoolDir = Small + "/spool";
  Configure({"FileName=out.bin"});
  ChildOptions Options;
  Options.Wrapped = false;
  Options.Args = {"-m", "--propagation", "private", "--", "sh", "-c",
                  "mount -t tmpfs -o size=1m vellarix-test \"$0\" && mkdir \"$0/spool\" \"$0/jobs\" && exec \"$1\"",
                  Small, VELLARIX_EXE};
  Program = std::make_unique<ChildProcess>(FindExecutable("unshare"), WorkDir, OutPath(), ErrPath(),
                                           HeadlessEnvironment(Root.Path()), Options);
  if (!ListensOnPort()) {
    ExpectedStderr = Stderr();
    GTEST_SKIP() << "no mount namespace of its own here: " << ExpectedStderr;
  }
  const std::string TooLarge = PatternBytes(3 << 20, 13), Fits = PatternBytes(600 * 1024, 14);
  for (const std::string& Output : {std::string("FileName=out.bin"), "JobDir=" + Small + "/jobs"}) {
    SCOPED_TRACE(Output);
    const bool JobDir = Output[0] == 'J';
    Configure({Output});
    {
      Peer Job(Port);
      Job.Send(TooLarge);  // refused midway
      EXPECT_EQ(Job.WaitEnd(kWait), "reset");
      EXPECT_TRUE(Shaped(LineOf(Job), std::string("* end=discarded error=\"") + (JobDir ? "" : "Cannot spool: ") +
                                          "No space left on device\" output=* delivered=no"))
          << LineOf(Job);
    }
    EXPECT_TRUE(WorkFile("out.bin").value_or("") == "") << "the lost job was written";
    EXPECT_TRUE(NothingLeftIn(Small + "/spool"));
    EXPECT_TRUE(NothingLeftIn(Small + "/jobs"));
    Peer Next(Port);
    ASSERT_TRUE(Next.Send(Fits));
    Next.HalfClose();
    EXPECT_EQ(Next.WaitEnd(kWait), "closed");
    std::string Got = WorkFile("out.bin").value_or("");
    if (JobDir) {
      const std::vector<std::string> Names = EntriesIn(Small + "/jobs");
      ASSERT_EQ(Names.size(), 1u);
      const std::string Path = "/proc/" + std::to_string(Program->Pid()) + "/root" + Small + "/jobs/" + Names[0];
      Got = ReadFileBytes(Path).value_or("");
    }
    EXPECT_TRUE(Got == Framed(Fits)) << Difference(Framed(Fits), Got);
    EXPECT_TRUE(NothingLeftIn(Small + "/spool"));
    std::filesystem::remove(InWork("out.bin"));
  }
}

// A job larger than all the memory the program may use arrives whole, to a
// file of its own and to a regular file.
TEST_F(SpoolTest, AJobLargerThanTheAddressSpaceIsDeliveredWhole) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit does not mix with the address sanitizer";
#endif
  if (!WrapperCommand().empty()) GTEST_SKIP() << "a wrapper's own memory does not fit the limit";
  constexpr uint64_t kSize = uint64_t{300} << 20;
  constexpr size_t kPiece = 1 << 20;
  Configure({"SpoolSize=4M"});
  ChildOptions Options;
  Options.AddressLimit = rlim_t{200} << 20;
  ASSERT_TRUE(Start(Options));
  for (const std::string Output : {"JobDir=jobs", "FileName=out.bin"}) {
    SCOPED_TRACE(Output);
    Configure({"SpoolSize=4M", Output});
    Peer Job(Port);
    for (uint64_t At = 0; At < kSize; At += kPiece) ASSERT_TRUE(Job.Send(LargeJobPiece(At, kPiece)));
    Job.HalfClose();
    ASSERT_EQ(Job.WaitEnd(Ms(60000)), "closed");
    EXPECT_TRUE(Shaped(LineOf(Job), "* bytes=" + std::to_string(kSize) + " end=closed output=* delivered=yes *"))
        << LineOf(Job);
    std::string Path = InWork("out.bin");
    if (Output == "JobDir=jobs") {
      const std::vector<std::string> Names = EntriesIn(InWork("jobs"));
      ASSERT_EQ(Names.size(), 1u);
      Path = InWork("jobs/" + Names[0]);
    }
    const std::string Head = "HEAD" + AllBytes(), Tail = AllBytes() + "TAIL";
    ASSERT_EQ(std::filesystem::file_size(Path), Head.size() + kSize + Tail.size());
    std::ifstream In(Path, std::ios::binary);
    std::string Piece(Head.size(), '\0');
    In.read(Piece.data(), static_cast<std::streamsize>(Piece.size()));
    EXPECT_EQ(Piece, Head);
    uint64_t FirstWrong = kSize;
    Piece.resize(kPiece);
    for (uint64_t At = 0; At < kSize && FirstWrong == kSize; At += kPiece) {
      In.read(Piece.data(), kPiece);
      if (Piece != LargeJobPiece(At, kPiece)) FirstWrong = At;
    }
    EXPECT_EQ(FirstWrong, kSize) << "the piece at this offset differs";
    Piece.resize(Tail.size());
    In.read(Piece.data(), static_cast<std::streamsize>(Piece.size()));
    EXPECT_EQ(Piece, Tail);
    std::filesystem::remove(Path);
    EXPECT_TRUE(NothingLeftIn(SpoolDir));
  }
}
