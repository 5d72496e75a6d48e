// Faults while the program runs: outputs that fail, files that vanish or turn
// unreadable, a configuration replaced by rubbish, a standard output nobody
// reads, a file-size limit, odd header names, an executable replaced under
// the program, too few descriptors or too little memory, and a stop request
// in the middle of delivery. The program must run on through each (or end
// cleanly when told to), report only what it reports for any connection, and
// serve normally once the fault is gone; limits too tight to serve at all
// end it at start with a message.
#include <gtest/gtest.h>
#include <sys/ioctl.h>
#include <sys/time.h>

#include <atomic>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "integration/ProgramFixture.h"
#include "support/Threads.h"

using namespace std::literals;
using namespace vxtest;

namespace {

// A job that names itself: "{J<id>:<length>}", its payload, "{/J<id>}", so
// that a stream of delivered blocks can be split and each block checked.
std::string NumberedJob(unsigned Id, size_t Length) {
  char Head[32], Tail[16];
  std::snprintf(Head, sizeof Head, "{J%06u:%08zu}", Id, Length);
  std::snprintf(Tail, sizeof Tail, "{/J%06u}", Id);
  return Head + PatternBytes(Length, Id) + Tail;
}

// Splits Stream into numbered jobs, each checked byte for byte. The ids in
// stream order, or a description of the first fault.
struct Blocks {
  std::vector<unsigned> Ids;
  std::string Fault;
};

Blocks SplitJobs(std::string_view Stream) {
  Blocks Out;
  size_t At = 0;
  while (At < Stream.size()) {
    unsigned Id = 0;
    size_t Length = 0;
    const std::string Head(Stream.substr(At, 18));
    if (Head.size() < 18 || std::sscanf(Head.c_str(), "{J%6u:%8zu}", &Id, &Length) != 2) {
      Out.Fault = "no job starts at offset " + std::to_string(At) + ": " + Printable(Stream.substr(At), 40);
      return Out;
    }
    const std::string Expected = NumberedJob(Id, Length);
    const std::string_view Actual = Stream.substr(At, Expected.size());
    if (Actual != Expected) {
      Out.Fault = "job " + std::to_string(Id) + " at offset " + std::to_string(At) + " is not whole: " +
                  Difference(Expected, Actual);
      return Out;
    }
    Out.Ids.push_back(Id);
    At += Expected.size();
  }
  return Out;
}

// Lets this process hold at least Wanted descriptors, raising the hard limit
// too where that is allowed; false when it cannot.
bool AllowDescriptors(rlim_t Wanted) {
  rlimit Limit{};
  if (getrlimit(RLIMIT_NOFILE, &Limit) != 0) return false;
  if (Limit.rlim_cur >= Wanted) return true;
  Limit.rlim_cur = Wanted;
  if (Limit.rlim_max != RLIM_INFINITY && Limit.rlim_max < Wanted) Limit.rlim_max = Wanted;
  return setrlimit(RLIMIT_NOFILE, &Limit) == 0;
}

// The descriptors process Pid holds, and how many of them are sockets.
struct DescriptorCount {
  size_t All = 0, Sockets = 0;
};

DescriptorCount Descriptors(pid_t Pid) {
  DescriptorCount Count;
  const std::string FdDir = "/proc/" + std::to_string(Pid) + "/fd";
  if (DIR* Dir = opendir(FdDir.c_str())) {
    while (dirent* Entry = readdir(Dir)) {
      if (Entry->d_name[0] == '.') continue;
      ++Count.All;
      char Target[64];
      const ssize_t N = readlink((FdDir + "/" + Entry->d_name).c_str(), Target, sizeof Target - 1);
      if (N > 0 && std::string_view(Target, static_cast<size_t>(N)).substr(0, 7) == "socket:") ++Count.Sockets;
    }
    closedir(Dir);
  }
  return Count;
}

// The resident memory of process Pid in KiB; -1 when it cannot be read.
long ResidentKiB(pid_t Pid) {
  std::istringstream Status(ReadFileBytes("/proc/" + std::to_string(Pid) + "/status").value_or(""));
  for (std::string Line; std::getline(Status, Line);) {
    if (Line.rfind("VmRSS:", 0) == 0) return std::stol(Line.substr(6));
  }
  return -1;
}

// A limit of process Pid as /proc shows it ("Max file size", ...): the soft
// value's text.
std::string ProcessLimit(pid_t Pid, const std::string& Name) {
  std::istringstream Limits(ReadFileBytes("/proc/" + std::to_string(Pid) + "/limits").value_or(""));
  for (std::string Line; std::getline(Limits, Line);) {
    if (Line.rfind(Name, 0) != 0) continue;
    std::istringstream Fields(Line.substr(Name.size()));
    std::string Soft;
    Fields >> Soft;
    return Soft;
  }
  return "";
}

// Lowers this process's file-size limit while it lives, so that a program
// started meanwhile inherits it. Nothing this process writes in that time
// comes near the limit.
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t Bytes) {
    getrlimit(RLIMIT_FSIZE, &FSaved);
    const rlimit Lower{Bytes, FSaved.rlim_max};
    FSet = setrlimit(RLIMIT_FSIZE, &Lower) == 0;
  }
  ~FileSizeLimit() { setrlimit(RLIMIT_FSIZE, &FSaved); }
  FileSizeLimit(const FileSizeLimit&) = delete;
  FileSizeLimit& operator=(const FileSizeLimit&) = delete;
  bool Set() const { return FSet; }

 private:
  rlimit FSaved{};
  bool FSet = false;
};

// The processor time process Pid has used, user and system, in clock ticks.
long long CpuTicks(pid_t Pid) {
  const std::string Stat = ReadFileBytes("/proc/" + std::to_string(Pid) + "/stat").value_or("");
  const size_t Paren = Stat.rfind(')');
  if (Paren == std::string::npos) return -1;
  // After the name: state and then fields 4..13; user time is field 14.
  std::istringstream Fields(Stat.substr(Paren + 2));
  std::string Skip;
  for (int I = 3; I <= 13; ++I) Fields >> Skip;
  long long User = 0, System = 0;
  Fields >> User >> System;
  return User + System;
}

class FaultTest : public ProgramFixture {
 protected:
  // One job as print clients send it: the bytes, a half-close, and a wait
  // for the program's close. The program delivers (or drops) a job before it
  // closes the connection, so the output is final on return.
  ::testing::AssertionResult SendJob(std::string_view Bytes) {
    Peer Job(Port);
    if (!Job.Send(Bytes)) return ::testing::AssertionFailure() << "the program refused the job's bytes";
    Job.HalfClose();
    if (!Job.WaitClosedByProgram(kWait)) return ::testing::AssertionFailure() << "the program did not end the job";
    if (Job.UnexpectedBytes() != 0) return ::testing::AssertionFailure() << "the program sent bytes to a peer";
    return ::testing::AssertionSuccess();
  }

  ::testing::AssertionResult FileIs(const std::string& Name, const std::optional<std::string>& Expected) {
    const std::optional<std::string> Actual = ReadFileBytes(InWork(Name));
    if (Actual == Expected) return ::testing::AssertionSuccess();
    if (!Expected) return ::testing::AssertionFailure() << Name << " exists: " << Printable(*Actual);
    if (!Actual) return ::testing::AssertionFailure() << Name << " does not exist";
    return ::testing::AssertionFailure() << Name << ": " << Difference(*Expected, *Actual);
  }

  ::testing::AssertionResult StderrBecomes(const std::string& Expected) {
    std::string Last;
    if (WaitFor([&] { return (Last = Stderr()) == Expected; }, kWait)) return ::testing::AssertionSuccess();
    return ::testing::AssertionFailure() << "standard error: " << Difference(Expected, Last);
  }

};

// ---------------------------------------------------------------------------
// Outputs that fail

TEST_F(FaultTest, OutputThatRejectsEveryWriteDropsJobsSilently) {
  WriteFileBytes(InWork("head.bin"), "HEAD:");
  WriteIni(SockSection({"FileName=/dev/full", "FileNameFirst=head.bin"}));
  ASSERT_TRUE(Start());

  // Small and large blocks alike: every write fails with "no space".
  ASSERT_TRUE(SendJob("small job"));
  ASSERT_TRUE(SendJob(PatternBytes(1 << 20, 1)));
  ASSERT_TRUE(Running());

  // The output is named afresh for every connection.
  WriteIni(SockSection({"FileName=out.bin", "FileNameFirst=head.bin"}));
  ASSERT_TRUE(SendJob("after the full device"));
  EXPECT_TRUE(FileIs("out.bin", "HEAD:after the full device"));
}

TEST_F(FaultTest, OutputDirectoryRemovedAndRecreated) {
  const std::string Spool = InWork("spool");
  std::filesystem::create_directory(Spool);
  WriteIni(SockSection({"FileName=spool/out.bin", "JobLog=jobs.log"}));
  ASSERT_TRUE(Start());

  ASSERT_TRUE(SendJob("before"));
  ASSERT_TRUE(FileIs("spool/out.bin", "before"));

  // One job has its output open when the directory goes; it ends during the
  // gap, is not written into the file that no longer has a name, and says
  // it was not delivered.
  Peer Open(Port);
  ASSERT_TRUE(Open.Send("open across the removal"));
  ASSERT_TRUE(WaitFor([&] { return ReadFileBytes(Spool + "/out.bin") == ""; }, kWait)) << "the job was not opened";
  std::filesystem::remove_all(Spool);

  ASSERT_TRUE(SendJob("during the gap"));
  Open.HalfClose();
  ASSERT_TRUE(Open.WaitClosedByProgram(kWait));
  EXPECT_FALSE(std::filesystem::exists(Spool)) << "the program created the output's directory";
  const std::string Line = LogLineOf("127.0.0.1", Open.LocalPort());
  EXPECT_TRUE(Shaped(Line, "* error=\"No such file or directory\" output=spool/out.bin delivered=no *")) << Line;
  ASSERT_TRUE(Running());

  std::filesystem::create_directory(Spool);
  ASSERT_TRUE(SendJob("after"));
  EXPECT_TRUE(FileIs("spool/out.bin", "after"));
}

// A consumer that takes the output file away (renames it to pick up a job)
// while the next job is open finds what it took untouched; the open job
// goes to the name as it is at its end.
TEST_F(FaultTest, AnOutputFileTakenAwayIsNotWrittenThroughTheOldHandle) {
  WriteIni(SockSection({"FileName=out.prn"}));
  ASSERT_TRUE(Start());
  ASSERT_TRUE(SendJob("job B"));
  Peer Open(Port);
  ASSERT_TRUE(Open.Send("job A"));
  ASSERT_TRUE(WaitFor([&] { return ReadFileBytes(InWork("out.prn")) == ""; }, kWait)) << "job A was not opened";
  std::filesystem::rename(InWork("out.prn"), InWork("picked.prn"));
  Open.HalfClose();
  ASSERT_TRUE(Open.WaitClosedByProgram(kWait));
  EXPECT_TRUE(FileIs("picked.prn", ""));
  EXPECT_TRUE(FileIs("out.prn", "job A"));
}

// ---------------------------------------------------------------------------
// The header file while the program runs

TEST_F(FaultTest, HeaderFileDeletedMadeUnreadableAndRestored) {
  WriteFileBytes(InWork("head.bin"), "HEAD1\r\n");
  WriteIni(SockSection({"FileName=out.bin", "FileNameFirst=head.bin"}));
  ASSERT_TRUE(Start());
  const pid_t Pid = Program->Pid();

  ASSERT_TRUE(SendJob("one"));
  EXPECT_TRUE(FileIs("out.bin", "HEAD1\r\none"));

  // Deleted: created empty again, and the job goes out without a header.
  std::filesystem::remove(InWork("head.bin"));
  ASSERT_TRUE(SendJob("two"));
  EXPECT_TRUE(FileIs("out.bin", "two"));
  EXPECT_TRUE(FileIs("head.bin", ""));

  // Unreadable: every connection is reported and closed, and nothing is
  // written (the output was opened, and so emptied, before the header
  // failed).
  WriteFileBytes(InWork("head.bin"), "HEAD2\r\n");
  ASSERT_EQ(chmod(InWork("head.bin").c_str(), 0), 0);
  for (int I = 0; I < 2; ++I) {
    Peer Job(Port);
    Job.Send("never printed");
    EXPECT_TRUE(Job.WaitClosedByProgram(kWait)) << "connection " << I << " was left open";
  }
  ExpectedStderr = "vellarix: File access denied.\nvellarix: File access denied.\n";
  EXPECT_TRUE(StderrBecomes(ExpectedStderr));
  EXPECT_TRUE(FileIs("out.bin", ""));

  // Restored: served again by the same process.
  ASSERT_EQ(chmod(InWork("head.bin").c_str(), 0644), 0);
  ASSERT_TRUE(SendJob("three"));
  EXPECT_TRUE(FileIs("out.bin", "HEAD2\r\nthree"));
  EXPECT_EQ(Program->Pid(), Pid);
  EXPECT_TRUE(Running());
}

// A header or trailer name that is a symbolic link to nothing names an entry
// that exists: it is not created through (nothing appears where it points),
// its open fails, and the connection is discarded with "File not found". A
// link to a file is read through as usual.
TEST_F(FaultTest, DanglingLinkAsHeaderOrTrailerIsAMissingFile) {
  ASSERT_EQ(symlink("target.bin", InWork("frame.lnk").c_str()), 0);
  WriteIni(SockSection({"FileName=out.bin"}));
  ASSERT_TRUE(Start());
  for (const std::string Key : {"FileNameFirst", "FileNameLast"}) {
    WriteIni(SockSection({"FileName=out.bin", Key + "=frame.lnk"}));
    Peer Job(Port);
    Job.Send("never printed");
    EXPECT_TRUE(Job.WaitClosedByProgram(kWait)) << Key << ": the connection was left open";
    ExpectedStderr += "vellarix: File not found.\n";
    EXPECT_TRUE(StderrBecomes(ExpectedStderr)) << Key;
    EXPECT_TRUE(FileIs("target.bin", std::nullopt)) << Key;
    EXPECT_TRUE(FileIs("out.bin", "")) << Key;
  }
  WriteFileBytes(InWork("target.bin"), "T:");
  ASSERT_TRUE(SendJob("through the link"));
  EXPECT_TRUE(FileIs("out.bin", "through the linkT:"));
  EXPECT_TRUE(Running());
}

// ---------------------------------------------------------------------------
// The executable replaced while the program runs

// A package upgrade replaces the executable under a running program. The
// title, and so every message, keeps the name the program started with: the
// first message comes only after the replacement.
TEST_F(FaultTest, ReplacedExecutableKeepsTheTitle) {
  TempDir Bin;
  const std::string Exe = Bin.Path() + "/vellarix";
  std::filesystem::copy_file(VELLARIX_EXE, Exe);
  std::filesystem::create_directory(InWork("hdir"));
  WriteIni(SockSection({"FileName=out.bin", "FileNameFirst=hdir"}));
  ASSERT_TRUE(StartAs(Exe, HeadlessEnvironment(Root.Path())));

  // Replaced as package managers do: a new file renamed over the old name.
  WriteFileBytes(Exe + ".new", "#!/bin/sh\n");
  std::filesystem::rename(Exe + ".new", Exe);
  char Link[4096];
  const ssize_t N = readlink(("/proc/" + std::to_string(Program->Pid()) + "/exe").c_str(), Link, sizeof Link);
  ASSERT_GT(N, 0);
  ASSERT_NE(std::string_view(Link, static_cast<size_t>(N)).find("(deleted)"), std::string_view::npos)
      << "the system still shows the old executable";

  Peer Job(Port);
  EXPECT_TRUE(Job.WaitClosedByProgram(kWait));
  ExpectedStderr = "vellarix: File access denied.\n";
  EXPECT_TRUE(StderrBecomes(ExpectedStderr));
}

// ---------------------------------------------------------------------------
// The configuration file replaced while the program runs

struct BrokenIniCase {
  const char* Name;
  std::function<void(const std::string& Path)> Break;
};

void PrintTo(const BrokenIniCase& Case, std::ostream* Os) { *Os << Case.Name; }

// Replaces the file at Path by Bytes in one step, as editors save.
void ReplaceFile(const std::string& Path, std::string_view Bytes) {
  WriteFileBytes(Path + ".new", Bytes);
  std::filesystem::rename(Path + ".new", Path);
}

class BrokenIni : public FaultTest, public ::testing::WithParamInterface<BrokenIniCase> {};

// While the file cannot be read as a configuration, every key has its
// default: the jobs go to the printer (which this environment does not
// offer, so they are dropped without a message) and have no header.
TEST_P(BrokenIni, JobsTakeTheDefaultsUntilTheFileIsRestored) {
  const std::string Good = SockSection({"FileName=out.bin", "FileNameFirst=head.bin"});
  WriteFileBytes(InWork("head.bin"), "H:");
  WriteIni(Good);
  ASSERT_TRUE(Start());
  ASSERT_TRUE(SendJob("before"));
  ASSERT_TRUE(FileIs("out.bin", "H:before"));

  GetParam().Break(InWork("Vellarix.Ini"));
  for (int I = 0; I < 2; ++I) ASSERT_TRUE(SendJob("while broken " + std::to_string(I)));
  // The file output was never opened, so it still holds the job before.
  EXPECT_TRUE(FileIs("out.bin", "H:before"));
  EXPECT_TRUE(FileIs("elsewhere.bin", std::nullopt));
  ASSERT_TRUE(Running());

  std::filesystem::remove_all(InWork("Vellarix.Ini"));
  WriteIni(Good);
  ASSERT_TRUE(SendJob("after"));
  EXPECT_TRUE(FileIs("out.bin", "H:after"));
}

INSTANTIATE_TEST_SUITE_P(
    Fault, BrokenIni,
    ::testing::Values(BrokenIniCase{"BinaryGarbage",
                                    [](const std::string& Path) { ReplaceFile(Path, PatternBytes(64 * 1024, 5)); }},
                      BrokenIniCase{"TenMiBSingleLine",
                                    [](const std::string& Path) {
                                      std::string Line = "[Sock]";
                                      while (Line.size() < (10u << 20)) Line += "FileName=elsewhere.bin;";
                                      ReplaceFile(Path, Line);
                                    }},
                      BrokenIniCase{"Directory",
                                    [](const std::string& Path) {
                                      std::filesystem::remove(Path);
                                      std::filesystem::create_directory(Path);
                                    }}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// ---------------------------------------------------------------------------
// A standard output that nobody reads any more

TEST_F(FaultTest, StandardOutputClosedWhileJobsGoToIt) {
  int Pipe[2];
  ASSERT_EQ(pipe2(Pipe, O_CLOEXEC), 0);
  WriteIni(SockSection({"FileName="}));
  ChildOptions Options;
  Options.StdoutFd = Pipe[1];
  ASSERT_TRUE(Start(Options));
  close(Pipe[1]);

  // Read while the pipe is open.
  ASSERT_TRUE(SendJob("first"));
  std::string Read(5, '\0');
  ASSERT_EQ(read(Pipe[0], Read.data(), Read.size()), 5);
  EXPECT_EQ(Read, "first");

  // A large job fills the pipe, and the reader goes away in the middle of it.
  Peer Large(Port);
  ASSERT_TRUE(Large.Send(PatternBytes(4 << 20, 9)));
  Large.HalfClose();
  std::string Part(100 * 1024, '\0');
  size_t Got = 0;
  while (Got < Part.size()) {
    const ssize_t N = read(Pipe[0], Part.data() + Got, Part.size() - Got);
    ASSERT_GT(N, 0) << "the program's output ended early";
    Got += static_cast<size_t>(N);
  }
  close(Pipe[0]);
  ASSERT_TRUE(Large.WaitClosedByProgram(kWait)) << "the program did not finish the job";

  // Later jobs to the closed output are lost without a message.
  ASSERT_TRUE(SendJob("into the closed pipe"));
  ASSERT_TRUE(Running());

  WriteIni(SockSection({"FileName=out.bin"}));
  ASSERT_TRUE(SendJob("to a file"));
  EXPECT_TRUE(FileIs("out.bin", "to a file"));
}

// ---------------------------------------------------------------------------
// A file-size limit (ulimit -f, a service's LimitFSIZE)

// A job log on a full disk: a line the disk takes only in part is cut off
// again, so the log holds whole lines only, and once there is room again
// the next line is written whole, on a line of its own. The disk is a small
// tmpfs in a mount namespace of the program's own.
TEST_F(FaultTest, AFullDiskNeverTearsTheJobLog) {
  if (geteuid() != 0) GTEST_SKIP() << "a private tmpfs needs root";
  const std::string Unshare = FindExecutable("unshare");
  if (access(Unshare.c_str(), X_OK) != 0) GTEST_SKIP() << "no unshare";
  std::filesystem::create_directory(InWork("disk"));
  WriteIni(SockSection({"FileName=out.bin", "JobLog=disk/jobs.log"}));
  ChildOptions Options;
  Options.Wrapped = false;
  const std::string MountAndRun = "mount -t tmpfs -o size=16k vellarix-test disk && exec \"$0\"";
  Options.Args = {"--mount", "--propagation", "private", "sh", "-c", MountAndRun, VELLARIX_EXE};
  Program =
      std::make_unique<ChildProcess>(Unshare, WorkDir, OutPath(), ErrPath(), HeadlessEnvironment(Root.Path()), Options);
  ASSERT_TRUE(ListensOnPort());
  // The disk as the program sees it.
  const std::string Disk = "/proc/" + std::to_string(Program->Pid()) + "/root" + InWork("disk");
  ASSERT_TRUE(WaitFor([&] { return std::filesystem::exists(Disk + "/jobs.log"); }, kWait));
  {
    // Everything but the log's own page.
    std::ofstream Filler(Disk + "/filler", std::ios::binary);
    const std::string Block(1024, 'f');
    for (int I = 0; I < 64 && Filler.write(Block.data(), Block.size()).flush(); ++I) {
    }
  }
  const auto Size = [&] { return std::filesystem::file_size(Disk + "/jobs.log"); };
  // Jobs until the log's page is full and a few lines more.
  int Sent = 0;
  for (; Sent < 40 && Size() < 4096 - 300; ++Sent) ASSERT_TRUE(SendJob("job " + std::to_string(Sent)));
  for (int More = 0; More < 3; ++More, ++Sent) ASSERT_TRUE(SendJob("job " + std::to_string(Sent)));
  EXPECT_LE(Size(), 4096u);
  std::filesystem::remove(Disk + "/filler");
  ASSERT_TRUE(SendJob("with room again"));
  // Read while the program, and its disk with it, are still there.
  const std::string Log = ReadFileBytes(Disk + "/jobs.log").value_or("");
  ASSERT_TRUE(ExitedWith(Stop(SIGTERM), 0));
  ASSERT_TRUE(Log.ends_with("\n")) << Log;
  std::istringstream In(Log);
  std::vector<std::string> Lines;
  for (std::string Line; std::getline(In, Line);) {
    // One line each, never the rest of a cut one before it.
    EXPECT_EQ(Line.find("time=", 1), std::string::npos) << Line;
    Lines.push_back(Line);
  }
  ASSERT_GE(Lines.size(), 2u) << Log;
  EXPECT_LT(Lines.size(), static_cast<size_t>(Sent + 2)) << "no line was lost: the disk was never full";
  EXPECT_TRUE(Shaped(Lines.front(), "time=* event=start *")) << Lines.front();
  for (size_t I = 1; I + 1 < Lines.size(); ++I) {
    EXPECT_TRUE(Shaped(Lines[I],
                       "time=* peer=* job=# * bytes=* end=closed output=out.bin delivered=yes wait=*.### "
                       "write=*.###") ||
                Shaped(Lines[I],
                       "time=* peer=* job=## * bytes=* end=closed output=out.bin delivered=yes wait=*.### "
                       "write=*.###"))
        << Lines[I];
  }
  EXPECT_TRUE(Shaped(Lines.back(), "time=* job=## * bytes=15 end=closed * delivered=yes *")) << Lines.back();
}

// A job whose write crosses the limit fails like any output that fails: it
// is dropped without a message, leaving no part of itself in the file, and
// the program runs on and serves the next job.
TEST_F(FaultTest, FileSizeLimitDropsTheJobThatCrossesItAndRunsOn) {
  WriteIni(SockSection({"FileName=out.bin"}));
  {
    FileSizeLimit Limit(100 * 1024);
    ASSERT_TRUE(Limit.Set());
    ASSERT_TRUE(Start());
  }
  ASSERT_EQ(ProcessLimit(Program->Pid(), "Max file size"), std::to_string(100 * 1024));

  ASSERT_TRUE(SendJob(PatternBytes(200 * 1000, 3)));
  ASSERT_TRUE(Running()) << DescribeStatus(Program->WaitExit(Ms(0)));
  EXPECT_EQ(ReadFileBytes(InWork("out.bin")).value_or("x"), "") << "no part of the job stays";
  ASSERT_TRUE(SendJob("small job"));
  EXPECT_TRUE(FileIs("out.bin", "small job"));
  EXPECT_TRUE(Running());
}

// ---------------------------------------------------------------------------
// Too few descriptors

// With room for about fifty descriptors, 500 jobs arrive at once and stay
// connected: the program takes what its descriptors allow and leaves the rest
// waiting in the backlog, idle. Once the peers end their jobs every one of
// them is delivered, once and whole, including those accepted while the
// descriptors were all but gone, and the descriptors return to their number
// before.
TEST_F(FaultTest, DescriptorExhaustionLosesNoJob) {
  constexpr unsigned kJobs = 500;
  if (!AllowDescriptors(kJobs + 100)) GTEST_SKIP() << "this process may not hold " << kJobs << " connections";
  ExpectedStdout.reset();  // checked here, job by job
  WriteIni(SockSection({"FileName="}));
  ChildOptions Options;
  Options.FdLimit = 64;
  ASSERT_TRUE(Start(Options));
  const pid_t Pid = Program->Pid();
  const size_t Baseline = Descriptors(Pid).All;

  std::vector<std::unique_ptr<Peer>> Jobs;
  for (unsigned Id = 0; Id < kJobs; ++Id) {
    Jobs.push_back(std::make_unique<Peer>(Port));
    ASSERT_TRUE(Jobs.back()->Send(NumberedJob(Id, 40)));
  }
  // The program holds every descriptor it may, and waits.
  size_t Held = 0;
  ASSERT_TRUE(WaitFor(
      [&] {
        const size_t Now = Descriptors(Pid).All;
        const bool Settled = Now == Held && Now >= Baseline + 30;
        Held = Now;
        std::this_thread::sleep_for(Ms(100));
        return Settled;
      },
      kWait))
      << "the program holds " << Held << " descriptors";
  const long long CpuBefore = CpuTicks(Pid);
  std::this_thread::sleep_for(Ms(1000));
  const long long CpuAfter = CpuTicks(Pid);
  ASSERT_TRUE(Running());
  // A program that spins on the listener uses the whole second.
  EXPECT_LT(CpuAfter - CpuBefore, sysconf(_SC_CLK_TCK) / 4) << "processor time while waiting for descriptors";

  // The peers end their jobs one after another, so that every release
  // meets a full backlog: half close, half half-close and wait for the
  // program's close.
  for (unsigned Id = 0; Id < kJobs; ++Id) {
    if (Id % 2 == 0) Jobs[Id]->Close();
    else Jobs[Id]->HalfClose();
    std::this_thread::sleep_for(Ms(1));
  }
  for (unsigned Id = 1; Id < kJobs; Id += 2) {
    EXPECT_TRUE(Jobs[Id]->WaitClosedByProgram(kWait)) << "job " << Id << " was not ended";
  }
  // Settled: the descriptors are back to their number before.
  EXPECT_TRUE(WaitFor([&] { return Descriptors(Pid).All == Baseline; }, kWait))
      << "descriptors: " << Descriptors(Pid).All << ", before: " << Baseline;

  const Blocks Delivered = SplitJobs(ReadFileBytes(OutPath()).value_or(""));
  EXPECT_EQ(Delivered.Fault, "");
  std::map<unsigned, int> Times;
  for (unsigned Id : Delivered.Ids) ++Times[Id];
  std::vector<unsigned> Lost, Repeated;
  for (unsigned Id = 0; Id < kJobs; ++Id) {
    if (Times[Id] == 0) Lost.push_back(Id);
    if (Times[Id] > 1) Repeated.push_back(Id);
  }
  EXPECT_TRUE(Lost.empty()) << Lost.size() << " of " << kJobs << " jobs lost, the first: job " << Lost.front();
  EXPECT_TRUE(Repeated.empty()) << Repeated.size() << " jobs delivered more than once";
  std::printf("descriptor exhaustion: %zu of %u jobs delivered\n", kJobs - Lost.size(), kJobs);
  ASSERT_TRUE(Running());
}

// A connection that the loop cannot watch (here the first three: the system
// has no watch slot left for them) is discarded as it is accepted: its
// descriptor is closed, no handler runs and nothing is reported. The
// program goes on and serves the next connection normally.
TEST_F(FaultTest, ConnectionsTheLoopCannotWatchAreDiscarded) {
  WriteIni(SockSection({"FileName=out.bin"}));
  std::vector<std::string> Env = HeadlessEnvironment(Root.Path());
  Env.push_back("LD_PRELOAD=" REFUSE_WATCH_MODULE);
  Env.push_back("VELLARIX_REFUSE_WATCH=3");
  // The sanitizers' runtime wants to be the first library; the stand-in
  // comes first here.
  const char* Asan = std::getenv("ASAN_OPTIONS");
  std::erase_if(Env, [](const std::string& Var) { return Var.rfind("ASAN_OPTIONS=", 0) == 0; });
  Env.push_back(std::string("ASAN_OPTIONS=") + (Asan != nullptr ? Asan : "") + ":verify_asan_link_order=0");
  ASSERT_TRUE(StartAs(VELLARIX_EXE, Env));
  const pid_t Pid = Program->Pid();
  const size_t Baseline = Descriptors(Pid).All;

  for (int I = 0; I < 3; ++I) {
    Peer Refused(Port);
    Refused.Send("never a job");
    EXPECT_TRUE(Refused.WaitClosedByProgram(kWait)) << "connection " << I << " was left open";
  }
  EXPECT_TRUE(WaitFor([&] { return Descriptors(Pid).All == Baseline; }, kWait))
      << "descriptors: " << Descriptors(Pid).All << ", before: " << Baseline;
  EXPECT_TRUE(FileIs("out.bin", std::nullopt)) << "a job was started";
  ASSERT_TRUE(Running());

  ASSERT_TRUE(SendJob("watched"));
  EXPECT_TRUE(FileIs("out.bin", "watched"));
}

// Descriptor limits from very few up to enough, set before the program
// starts: it never dies of a signal. It either ends at once with exit code 1
// and a message (libuv's loop and signal watching, the listener and one
// connection with its reserve do not fit), or it serves. (At a limit of 3
// the dynamic loader itself cannot open a library, before the program runs;
// the sanitizers' type check needs a pipe of its own to look at memory, so
// under them the table starts at 5.)
TEST_F(FaultTest, DescriptorLimitAtStartEndsWithAMessageOrServes) {
  if (!WrapperCommand().empty()) GTEST_SKIP() << "a wrapper needs descriptors of its own";
#if defined(__SANITIZE_ADDRESS__)
  constexpr rlim_t kLowest = 5;
#else
  constexpr rlim_t kLowest = 4;
#endif
  WriteIni(SockSection({"FileName=out.bin"}));
  std::vector<rlim_t> Refused, Served;
  for (rlim_t Limit = kLowest; Limit <= 24; ++Limit) {
    SCOPED_TRACE("descriptor limit " + std::to_string(Limit));
    ChildOptions Options;
    Options.FdLimit = Limit;
    Launch(Options);
    ASSERT_TRUE(WaitFor([&] { return !Running() || ListeningPorts(Program->Pid()).count(Port) > 0; }, kWait))
        << "neither listening nor ended; standard error: " << Printable(Stderr(), 400);
    if (!Running()) {
      const auto Status = Program->WaitExit(Ms(0));
      ASSERT_TRUE(ExitedWith(Status, 1)) << DescribeStatus(Status);
      const std::string Err = Stderr();
      EXPECT_EQ(Err.rfind("Application Error: Exception EOutOfResources in module vellarix at ", 0), 0u) << Err;
      EXPECT_NE(Err.find("\nToo few file descriptors: "), std::string::npos) << Err;
      Refused.push_back(Limit);
      continue;
    }
    const std::string Bytes = "job at limit " + std::to_string(Limit);
    ASSERT_TRUE(SendJob(Bytes));
    EXPECT_TRUE(FileIs("out.bin", Bytes));
    EXPECT_EQ(Stderr(), "");
    const auto Status = Stop(SIGTERM);
    ASSERT_TRUE(ExitedWith(Status, 0)) << DescribeStatus(Status);
    Served.push_back(Limit);
  }
  // Both sides of the boundary are seen, and it is one boundary.
  ASSERT_FALSE(Refused.empty());
  ASSERT_FALSE(Served.empty());
  EXPECT_LT(Refused.back(), Served.front());
  std::printf("descriptor limit at start: %ju to %ju refused with exit code 1, %ju to %ju served\n",
              uintmax_t{Refused.front()}, uintmax_t{Refused.back()}, uintmax_t{Served.front()},
              uintmax_t{Served.back()});
}

// A job whose bytes do not fit in memory is lost, and must not be printed as
// if whole: the program reports it once, ends that connection at once (the
// peer sees the end long before the time limit), writes nothing for it and
// gives its memory back, then serves the next job normally.
TEST_F(FaultTest, OutOfMemoryDiscardsTheJobAtOnce) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "an address-space limit does not mix with the address sanitizer";
#endif
  if (!WrapperCommand().empty()) GTEST_SKIP() << "a wrapper's own memory does not fit the limit";
  // The job is held in memory beyond the limit: it would go to disk long
  // before it reached the limit otherwise.
  WriteIni(SockSection({"FileName=out.bin", "TimeOut=600", "SpoolSize=2G"}));
  ChildOptions Options;
  Options.AddressLimit = rlim_t{256} << 20;
  ASSERT_TRUE(Start(Options));
  const pid_t Pid = Program->Pid();
  // A peer sends far more than the program may hold, until the program ends
  // the connection (or, should it hold the peer back instead, until a send
  // waits 10 s).
  const int Fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in Address{};
  Address.sin_family = AF_INET;
  Address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  Address.sin_port = htons(static_cast<uint16_t>(Port));
  ASSERT_EQ(connect(Fd, reinterpret_cast<sockaddr*>(&Address), sizeof Address), 0);
  const timeval Bound{10, 0};
  setsockopt(Fd, SOL_SOCKET, SO_SNDTIMEO, &Bound, sizeof Bound);
  size_t Sent = 0;
  int SendError = 0;
  std::thread Sender([&] {
    const std::string Chunk(1 << 20, 'm');
    for (int I = 0; I < 1024; ++I) {
      const ssize_t N = send(Fd, Chunk.data(), Chunk.size(), MSG_NOSIGNAL);
      if (N <= 0) {
        SendError = errno;
        break;
      }
      Sent += static_cast<size_t>(N);
    }
  });
  Sender.join();
  close(Fd);
  EXPECT_LT(Sent, size_t{1024} << 20);
  EXPECT_TRUE(SendError == ECONNRESET || SendError == EPIPE)
      << "the peer was not shown the end: " << std::strerror(SendError);
  ExpectedStderr = "vellarix: Out of memory.\n";
  EXPECT_TRUE(StderrBecomes(ExpectedStderr));
  EXPECT_TRUE(FileIs("out.bin", "")) << "the lost job was written";
  long Resident = 0;
  EXPECT_TRUE(WaitFor([&] { return (Resident = ResidentKiB(Pid)) < 32 * 1024; }, kWait))
      << "the lost job's memory is still held: " << Resident << " KiB resident";
  std::printf("out of memory: %zu MiB sent before the end; %ld KiB resident after\n", Sent >> 20, Resident);
  ASSERT_TRUE(Running());
  EXPECT_TRUE(SendJob("after"));
  EXPECT_TRUE(FileIs("out.bin", std::string("after")));
}

// ---------------------------------------------------------------------------
// A stop request while jobs are being delivered

enum class OutputKind { Fifo, StandardOutput, RegularFile };

struct StopCase {
  const char* Name;
  OutputKind Kind;
};

void PrintTo(const StopCase& Case, std::ostream* Os) { *Os << Case.Name; }

class StopDuringDelivery : public FaultTest, public ::testing::WithParamInterface<StopCase> {};

// 1,000 connections are open and jobs keep ending when SIGTERM comes. The
// program ends with exit code 0, and every block that reached the output is
// whole. A FIFO nobody reads at that moment holds the program inside a
// block's write when the signal arrives: that block is completed.
TEST_P(StopDuringDelivery, EndsCleanlyWithoutAHalfWrittenBlock) {
  constexpr unsigned kOpen = 1000;
  const OutputKind Kind = GetParam().Kind;
  if (!AllowDescriptors(kOpen + 200)) GTEST_SKIP() << "this process may not hold " << kOpen << " connections";
  if (Kind == OutputKind::StandardOutput) ExpectedStdout.reset();  // checked here, block by block

  const std::string Fifo = InWork("out.fifo");
  int FifoFd = -1;
  if (Kind == OutputKind::Fifo) {
    ASSERT_EQ(mkfifo(Fifo.c_str(), 0644), 0);
    FifoFd = open(Fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    ASSERT_GE(FifoFd, 0);
  }
  struct Closer {
    int Fd;
    ~Closer() {
      if (Fd >= 0) close(Fd);
    }
  } FifoGuard{FifoFd};
  WriteIni(SockSection({Kind == OutputKind::Fifo             ? "FileName=out.fifo"
                        : Kind == OutputKind::StandardOutput ? "FileName="
                                                             : "FileName=out.bin"}));
  ASSERT_TRUE(Start());
  const pid_t Pid = Program->Pid();

  // The FIFO's reader drains it, except while told to pause, until the
  // program has gone and the FIFO is empty.
  std::atomic<bool> Pause{false}, Drain{false}, Quit{false};
  std::atomic<size_t> BytesRead{0};
  std::string FromFifo;
  std::thread Reader;
  if (Kind == OutputKind::Fifo) {
    Reader = std::thread([&] {
      std::string Chunk(65536, '\0');
      while (!Quit) {
        if (Pause) {
          std::this_thread::sleep_for(Ms(5));
          continue;
        }
        pollfd P{FifoFd, POLLIN, 0};
        poll(&P, 1, 20);
        const ssize_t N = read(FifoFd, Chunk.data(), Chunk.size());
        if (N > 0) {
          FromFifo.append(Chunk.data(), static_cast<size_t>(N));
          BytesRead += static_cast<size_t>(N);
        } else if (N == 0) {
          if (Drain) return;  // no writer left and nothing unread
          std::this_thread::sleep_for(Ms(5));
        }
      }
    });
  }
  const JoinOnExit ReaderGuard(Reader, Quit);

  std::vector<std::unique_ptr<Peer>> Open;
  for (unsigned Id = 0; Id < kOpen; ++Id) {
    Open.push_back(std::make_unique<Peer>(Port));
    ASSERT_TRUE(Open.back()->Send("{J" + std::to_string(Id)));
  }
  ASSERT_TRUE(WaitFor([&] { return Descriptors(Pid).Sockets >= kOpen + 1; }, Ms(10000)))
      << "the program holds " << Descriptors(Pid).Sockets << " sockets";

  // Jobs keep ending meanwhile, one after another, a few hundred at most.
  constexpr unsigned kEnding = 400;
  std::atomic<bool> Enough{false};
  std::atomic<unsigned> Ended{0};
  std::atomic<size_t> BytesEnded{0};
  std::thread Sender([&] {
    for (unsigned Id = kOpen; !Enough && Id < kOpen + kEnding; ++Id) {
      try {
        Peer Job(Port);
        const std::string Bytes = NumberedJob(Id, 1000 + (Id * 7919) % (64 * 1024));
        if (!Job.Send(Bytes)) return;
        Job.Close();
        BytesEnded += Bytes.size();
        ++Ended;
      } catch (const std::exception&) {
        return;  // the program has gone
      }
      std::this_thread::sleep_for(Ms(1));
    }
  });
  const JoinOnExit SenderGuard(Sender, Enough);

  ASSERT_TRUE(WaitFor([&] { return Ended >= 20; }, kWait));
  if (Kind == OutputKind::StandardOutput) {
    Blocks Seen;
    ASSERT_TRUE(WaitFor([&] { return (Seen = SplitJobs(ReadFileBytes(OutPath()).value_or(""))).Ids.size() >= 10; },
                          kWait))
        << Seen.Ids.size() << " jobs reached the standard output; " << Seen.Fault;
  }
  if (Kind == OutputKind::Fifo) {
    // Hold one large block in the middle of its write: once every block so
    // far has been read, the reader pauses and a large job ends.
    Enough = true;
    Sender.join();
    ASSERT_TRUE(WaitFor([&] { return BytesRead == BytesEnded; }, kWait))
        << "read " << BytesRead << " of " << BytesEnded << " bytes";
    Pause = true;
    Peer Large(Port);
    ASSERT_TRUE(Large.Send(NumberedJob(1u << 19, 1 << 20)));
    Large.Close();
    int Waiting = 0;
    ASSERT_TRUE(WaitFor([&] { return ioctl(FifoFd, FIONREAD, &Waiting) == 0 && Waiting >= 65536; }, kWait))
        << "the FIFO did not fill";
  }

  Program->Signal(SIGTERM);
  std::this_thread::sleep_for(Ms(100));
  Pause = false;
  const auto Status = Program->WaitExit(Ms(10000));
  ASSERT_TRUE(Status && WIFEXITED(*Status)) << DescribeStatus(Status);
  EXPECT_EQ(WEXITSTATUS(*Status), 0);
  Drain = true;
  if (Reader.joinable()) Reader.join();

  switch (Kind) {
    case OutputKind::Fifo: {
      const Blocks Delivered = SplitJobs(FromFifo);
      EXPECT_EQ(Delivered.Fault, "");
      ASSERT_FALSE(Delivered.Ids.empty());
      EXPECT_EQ(Delivered.Ids.back(), 1u << 19) << "the block in flight at the signal is missing";
      break;
    }
    case OutputKind::StandardOutput: {
      const Blocks Delivered = SplitJobs(ReadFileBytes(OutPath()).value_or(""));
      EXPECT_EQ(Delivered.Fault, "");
      EXPECT_GE(Delivered.Ids.size(), 10u);
      break;
    }
    case OutputKind::RegularFile: {
      const std::string Last = ReadFileBytes(InWork("out.bin")).value_or("<missing>");
      const Blocks Delivered = SplitJobs(Last);
      EXPECT_EQ(Delivered.Fault, "");
      EXPECT_LE(Delivered.Ids.size(), 1u) << "the file holds more than one job";
      break;
    }
  }
}

INSTANTIATE_TEST_SUITE_P(Fault, StopDuringDelivery,
                         ::testing::Values(StopCase{"Fifo", OutputKind::Fifo},
                                           StopCase{"StandardOutput", OutputKind::StandardOutput},
                                           StopCase{"RegularFile", OutputKind::RegularFile}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

}  // namespace
