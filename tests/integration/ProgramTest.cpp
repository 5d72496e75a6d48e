// The built program end to end: real sockets on 127.0.0.1, a fresh current
// directory with its own Vellarix.Ini per test, and the exact bytes that
// reach the output, standard output and standard error.
#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "integration/ProgramFixture.h"

using namespace std::literals;
using namespace vxtest;

namespace {

class ProgramTest : public ProgramFixture {};

// ---------------------------------------------------------------------------
// Delivery of a job

TEST_F(ProgramTest, DeliversEveryByteValueBetweenHeaderAndTrailer) {
  const std::string Header = "\x1b%-12345X@PJL\r\nline ends: CR LF\r\nlone LF\nzero \0 inside\r\n"s;
  const std::string Trailer = "\0\r\n\nlone CR\rtrailer end \xff\xfe"s;
  WriteFileBytes(InWork("head.bin"), Header);
  WriteFileBytes(InWork("trail.bin"), Trailer);
  WriteIni(SockSection({"FileName=out.bin", "FileNameFirst=head.bin", "FileNameLast=trail.bin"}));
  ASSERT_TRUE(Start());

  // Every byte value, forwards and backwards, and then a block larger than
  // one read takes.
  std::string Data = AllBytes();
  Data += std::string(Data.rbegin(), Data.rend());
  Data += PatternBytes(300 * 1024, 7);
  Peer Job(Port);
  ASSERT_TRUE(Job.SendInPieces(Data, {1, 13, 242, 256, 4096}));
  Job.Close();

  EXPECT_TRUE(FileBecomes("out.bin", Header + Data + Trailer));
}

struct EmptyJobCase {
  const char* Name;
  std::vector<std::string> Lines;
  std::optional<std::string> OldOutput;  // the output file's content before the job
  std::string Expected;
};

void PrintTo(const EmptyJobCase& Case, std::ostream* Os) { *Os << Case.Name; }

class EmptyJob : public ProgramTest, public ::testing::WithParamInterface<EmptyJobCase> {};

TEST_P(EmptyJob, DeliversHeaderAndTrailerOnly) {
  const EmptyJobCase& Case = GetParam();
  WriteFileBytes(InWork("head.bin"), "HEAD\r\n\0"s);
  WriteFileBytes(InWork("trail.bin"), "\nTAIL"s);
  if (Case.OldOutput) WriteFileBytes(InWork("out.bin"), *Case.OldOutput);
  std::string Ini = SockSection({"FileName=out.bin"});
  for (const std::string& Line : Case.Lines) Ini += Line + "\n";
  WriteIni(Ini);
  ASSERT_TRUE(Start());

  Peer Job(Port);
  Job.Close();

  EXPECT_TRUE(FileBecomes("out.bin", Case.Expected));
}

INSTANTIATE_TEST_SUITE_P(
    Program, EmptyJob,
    ::testing::Values(EmptyJobCase{"HeaderAndTrailer",
                                   {"FileNameFirst=head.bin", "FileNameLast=trail.bin"},
                                   "an older job",
                                   "HEAD\r\n\0\nTAIL"s},
                      // Keys present with empty values mean no header and no trailer.
                      EmptyJobCase{"FramingKeysEmpty", {"FileNameFirst=", "FileNameLast="}, std::nullopt, ""},
                      EmptyJobCase{"FramingKeysAbsent", {}, "an older, longer job", ""}),
    [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(ProgramTest, CreatesAMissingHeaderFileEmptyAndReadsItAgainForTheNextJob) {
  WriteFileBytes(InWork("trail.bin"), "\0TRAIL"s);
  WriteIni(SockSection({"FileName=out.bin", "FileNameFirst=new-head.bin", "FileNameLast=trail.bin"}));
  ASSERT_TRUE(Start());

  {
    Peer Job(Port);
    ASSERT_TRUE(Job.Send("first"));
    Job.Close();
  }
  EXPECT_TRUE(FileBecomes("out.bin", "first\0TRAIL"s));
  EXPECT_EQ(WorkFile("new-head.bin"), std::optional<std::string>(""));
  EXPECT_TRUE(std::filesystem::is_regular_file(InWork("new-head.bin")));

  // The created file stays, and the next job reads what it holds then.
  WriteFileBytes(InWork("new-head.bin"), "HEAD:");
  {
    Peer Job(Port);
    ASSERT_TRUE(Job.Send("second"));
    Job.Close();
  }
  EXPECT_TRUE(FileBecomes("out.bin", "HEAD:second\0TRAIL"s));
}

TEST_F(ProgramTest, EmptyFileNameWritesEveryJobToStandardOutput) {
  WriteFileBytes(InWork("head.bin"), "<H>");
  WriteFileBytes(InWork("trail.bin"), "<T>\r\n");
  WriteIni(SockSection({"FileName=", "FileNameFirst=head.bin", "FileNameLast=trail.bin"}));
  ASSERT_TRUE(Start());

  // Standard output stays open after a job: the second one lands after the first.
  const std::string First = "first job \0\xff"s, Second = "second job\n";
  {
    Peer Job(Port);
    ASSERT_TRUE(Job.Send(First));
    Job.Close();
  }
  ExpectedStdout = "<H>" + First + "<T>\r\n";
  ASSERT_TRUE(StdoutBecomes(*ExpectedStdout));
  {
    Peer Job(Port);
    ASSERT_TRUE(Job.Send(Second));
    Job.Close();
  }
  ExpectedStdout = "<H>" + First + "<T>\r\n<H>" + Second + "<T>\r\n";
  EXPECT_TRUE(StdoutBecomes(*ExpectedStdout));
}

struct OverlapCase {
  const char* Name;
  std::string A, B;
};

void PrintTo(const OverlapCase& Case, std::ostream* Os) { *Os << Case.Name; }

class OverlappingJobs : public ProgramTest, public ::testing::WithParamInterface<OverlapCase> {};

// A connects first and ends last: the file holds A's block alone, whatever
// the lengths, never B's block or the tail of it.
TEST_P(OverlappingJobs, TheFileHoldsExactlyTheLastDeliveredJob) {
  const OverlapCase& Case = GetParam();
  WriteIni(SockSection({"FileName=out.bin"}));
  ASSERT_TRUE(Start());

  Peer A(Port);
  ASSERT_TRUE(WaitFor([&] { return WorkFileExists("out.bin"); }, kWait)) << "A's job was not created";
  Peer B(Port);
  ASSERT_TRUE(B.Send(Case.B));
  B.Close();
  ASSERT_TRUE(FileBecomes("out.bin", Case.B));

  ASSERT_TRUE(A.Send(Case.A));
  A.Close();
  EXPECT_TRUE(FileBecomes("out.bin", Case.A));
}

INSTANTIATE_TEST_SUITE_P(Program, OverlappingJobs,
                         ::testing::Values(OverlapCase{"FirstIsShorter", "A: short", PatternBytes(100000, 2)},
                                           OverlapCase{"FirstIsLonger", PatternBytes(100000, 3), "B: short"}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// ---------------------------------------------------------------------------
// Time limit

TEST_F(ProgramTest, SilentPeerIsEndedAndDeliveredAtTheTimeLimit) {
  WriteFileBytes(InWork("head.bin"), "HEAD\r\n");
  WriteFileBytes(InWork("trail.bin"), "\r\nTAIL");
  WriteIni(SockSection({"TimeOut=0", "FileName=out.bin", "FileNameFirst=head.bin", "FileNameLast=trail.bin"}));
  ASSERT_TRUE(Start());

  Peer Job(Port);
  ASSERT_TRUE(Job.Send("sent, then silence"));
  // The first tick comes about a second after the job's creation.
  std::this_thread::sleep_for(Ms(500));
  EXPECT_EQ(WorkFile("out.bin"), std::optional<std::string>("")) << "delivered before the time limit";

  EXPECT_TRUE(FileBecomes("out.bin", "HEAD\r\nsent, then silence\r\nTAIL", Ms(3000)));
  // The peer never closed: the program ended the connection.
  EXPECT_TRUE(Job.WaitClosedByProgram(Ms(2000)));
  EXPECT_EQ(Job.UnexpectedBytes(), 0u) << "the program sent bytes to a peer";
}

TEST_F(ProgramTest, DataArrivingDoesNotPostponeTheTimeLimit) {
  WriteIni(SockSection({"TimeOut=1", "FileName=out.bin"}));
  ASSERT_TRUE(Start());

  // A byte every 100 ms for up to 6 s; the limit counts from the job's
  // creation, so the program ends the connection after about 2 s.
  Peer Job(Port);
  std::string Sent;
  bool Ended = false;
  for (int I = 0; I < 60 && !Ended; ++I) {
    const std::string Byte(1, static_cast<char>('a' + I % 26));
    if (!Job.Send(Byte)) {
      Ended = true;
      break;
    }
    Sent += Byte;
    Ended = Job.WaitClosedByProgram(Ms(100));
  }
  ASSERT_TRUE(Ended) << "the job was not ended at its time limit while data kept arriving";

  // Delivery happens before the connection is closed, so the file is final.
  const std::string Delivered = WorkFile("out.bin").value_or("<missing>");
  EXPECT_FALSE(Delivered.empty());
  EXPECT_EQ(Sent.substr(0, Delivered.size()), Delivered) << "not a prefix of the bytes sent: " << Printable(Delivered);
}

struct ResetCase {
  const char* Name;
  Ms PauseBeforeReset;
};

void PrintTo(const ResetCase& Case, std::ostream* Os) { *Os << Case.Name; }

class ResetPeer : public ProgramTest, public ::testing::WithParamInterface<ResetCase> {};

// A reset is not an end of the job: its bytes wait for the time limit.
TEST_P(ResetPeer, BytesBeforeTheResetAreDeliveredAtTheTimeLimit) {
  WriteIni(SockSection({"TimeOut=2", "FileName=out.bin"}));
  ASSERT_TRUE(Start());

  const std::string Payload = "sent before the reset \0\r\n\xff"s;
  {
    Peer Job(Port);
    ASSERT_TRUE(Job.Send(Payload));
    std::this_thread::sleep_for(GetParam().PauseBeforeReset);
    Job.Reset();
  }
  std::this_thread::sleep_for(Ms(700));
  EXPECT_EQ(WorkFile("out.bin"), std::optional<std::string>("")) << "delivered at the reset";

  EXPECT_TRUE(FileBecomes("out.bin", Payload, Ms(4000)));
}

INSTANTIATE_TEST_SUITE_P(Program, ResetPeer,
                         ::testing::Values(ResetCase{"ResetAtOnce", Ms(0)},
                                           ResetCase{"ResetAfterTheBytesWereRead", Ms(200)}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// ---------------------------------------------------------------------------
// Header or trailer that cannot be loaded

struct BadFramingCase {
  const char* Name;
  std::function<void(const std::string& WorkDir)> Prepare;
  std::string Line;
  std::string Message;
};

void PrintTo(const BadFramingCase& Case, std::ostream* Os) { *Os << Case.Name; }

class BadFramingFile : public ProgramTest, public ::testing::WithParamInterface<BadFramingCase> {};

TEST_P(BadFramingFile, EachConnectionIsRefusedWithAMessageUntilTheNameIsFixed) {
  const BadFramingCase& Case = GetParam();
  Case.Prepare(WorkDir);
  WriteFileBytes(InWork("out.bin"), "an older job");
  WriteIni(SockSection({"FileName=out.bin", Case.Line}));
  ASSERT_TRUE(Start());

  for (int I = 0; I < 2; ++I) {
    Peer Job(Port);
    Job.Send("never printed");
    EXPECT_TRUE(Job.WaitClosedByProgram(kWait)) << "connection " << I << " was left open";
  }
  const std::string Line = "vellarix: " + Case.Message + "\n";
  ExpectedStderr = Line + Line;
  EXPECT_TRUE(StderrBecomes(ExpectedStderr));
  // The output was opened, and so truncated, before the framing file failed;
  // nothing was written to it.
  EXPECT_EQ(WorkFile("out.bin"), std::optional<std::string>(""));
  ASSERT_TRUE(Program->Running());

  // The job keys are read for every connection: the next one is served.
  WriteFileBytes(InWork("good-head.bin"), "GOOD HEAD\r\n");
  WriteIni(SockSection({"FileName=out.bin", "FileNameFirst=good-head.bin"}));
  {
    Peer Job(Port);
    ASSERT_TRUE(Job.Send("served"));
    Job.Close();
  }
  EXPECT_TRUE(FileBecomes("out.bin", "GOOD HEAD\r\nserved"));
}

INSTANTIATE_TEST_SUITE_P(Program, BadFramingFile,
                         ::testing::Values(BadFramingCase{"HeaderIsADirectory",
                                                          [](const std::string& Dir) {
                                                            std::filesystem::create_directory(Dir + "/head.d");
                                                          },
                                                          "FileNameFirst=head.d", "File access denied."},
                                           BadFramingCase{"HeaderInAMissingDirectory", [](const std::string&) {},
                                                          "FileNameFirst=no-such-dir/head.bin", "Invalid filename."}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

// Headers and trailers are only read: files the user may read but not write
// (an administrator's, a read-only share's) frame every job. The program runs
// as a user without rights of its own here (nobody, when the tests run as the
// superuser, who may write anything), so the system itself refuses the write
// access.
TEST_F(ProgramTest, AHeaderAndTrailerTheUserMayOnlyReadFrameTheJob) {
  constexpr uid_t kNobody = 65534;
  if (geteuid() == 0) {
    // nobody must reach the working directory and write its output there.
    for (std::filesystem::path Dir = WorkDir; Dir != Dir.root_path(); Dir = Dir.parent_path()) {
      struct stat St {};
      if (stat(Dir.c_str(), &St) != 0 || (St.st_mode & S_IXOTH) == 0) {
        if (Dir.string() != WorkDir && Dir.string() != Root.Path()) GTEST_SKIP() << Dir << " is closed to other users";
      }
    }
    std::filesystem::permissions(Root.Path(), std::filesystem::perms::others_exec, std::filesystem::perm_options::add);
    std::filesystem::permissions(WorkDir, std::filesystem::perms::all);
  }
  WriteFileBytes(InWork("head.bin"), "HEAD\r\n");
  WriteFileBytes(InWork("trail.bin"), "\fTRAIL");
  for (const char* Name : {"head.bin", "trail.bin"}) ASSERT_EQ(chmod(InWork(Name).c_str(), 0444), 0);
  WriteIni(SockSection({"FileName=out.bin", "FileNameFirst=head.bin", "FileNameLast=trail.bin"}));
  ChildOptions AsUser;
  AsUser.User = kNobody;
  ASSERT_TRUE(Start(AsUser));
  {
    Peer Job(Port);
    ASSERT_TRUE(Job.Send("body"));
    Job.Close();
  }
  EXPECT_TRUE(FileBecomes("out.bin", "HEAD\r\nbody\fTRAIL"));
  EXPECT_EQ(ReadFileBytes(InWork("head.bin")), std::optional<std::string>("HEAD\r\n"));
}

// ---------------------------------------------------------------------------
// Start-up, configuration and shutdown

// The arguments: --version and the help's spellings print and end at once
// with exit code 0; any other option prints the usage on standard error and
// ends with exit code 2; in either case nothing is read, opened or listened
// on. The first option decides; arguments that are no option are ignored
// and the program serves.
TEST_F(ProgramTest, ArgumentsPrintEndOrAreIgnored) {
  const std::string Usage = "Usage: vellarix [--version | --help | --reload PID]\n";
  struct Case {
    std::vector<std::string> Args;
    int Code;         // -1: the program serves
    std::string Out;  // what standard output starts with
    std::string Err;
  };
  const std::vector<Case> Cases = {
      {{"--version"}, 0, "vellarix " VELLARIX_VERSION "\n", ""},
      {{"--help"}, 0, Usage + "\n", ""},
      {{"-h"}, 0, Usage + "\n", ""},
      {{"-?"}, 0, Usage + "\n", ""},
      {{"/?"}, 0, Usage + "\n", ""},
      {{"/h"}, 0, Usage + "\n", ""},
      {{"ignored", "--help", "--bogus"}, 0, Usage + "\n", ""},
      {{"--verbose"}, 2, "", Usage},
      {{"-v", "--help"}, 2, "", Usage},
      {{"-"}, 2, "", Usage},
      {{"--"}, 2, "", Usage},
      {{"--reload"}, 2, "", Usage},
      {{"--reload", "abc"}, 2, "", Usage},
      {{"--reload", "0"}, 2, "", Usage},
      {{"--reload", "-5"}, 2, "", Usage},
      // "/" starts a path on this system, not an option.
      {{"ignored", "/etc/vellarix"}, -1, "", ""},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(::testing::PrintToString(C.Args));
    FreshWorkDir();
    WriteIni(SockSection({"FileName=out.bin", "JobLog=jobs.log"}));
    ChildOptions Options;
    Options.Args = C.Args;
    if (C.Code < 0) {
      ASSERT_TRUE(Start(Options));
      {
        Peer Job(Port);
        ASSERT_TRUE(Job.Send("served"));
      }
      EXPECT_TRUE(FileBecomes("out.bin", "served"));
      ASSERT_TRUE(ExitedWith(Stop(SIGTERM), 0));
      continue;
    }
    Launch(Options);
    const auto Status = Program->WaitExit(kWait);
    EXPECT_TRUE(ExitedWith(Status, C.Code)) << DescribeStatus(Status);
    const std::string Out = ReadFileBytes(OutPath()).value_or("");
    EXPECT_TRUE(C.Out.empty() ? Out.empty() : Out.starts_with(C.Out)) << Out;
    EXPECT_EQ(Stderr(), C.Err);
    EXPECT_FALSE(WorkFileExists("jobs.log"));
  }
}

class PortInUse : public ProgramTest, public ::testing::WithParamInterface<bool> {};

// The port is held by another program, or by a first copy of this one, which
// must go on serving undisturbed.
TEST_P(PortInUse, IsReportedAndTheProgramRunsOnWithoutListener) {
  const bool HeldByFirstCopy = GetParam();
  std::optional<PortBlocker> Blocker;
  std::unique_ptr<ChildProcess> FirstCopy;
  const std::string FirstDir = Root.Path() + "/first";
  if (HeldByFirstCopy) {
    std::filesystem::create_directory(FirstDir);
    WriteFileBytes(FirstDir + "/Vellarix.Ini", SockSection({"FileName=out.bin"}));
    FirstCopy = std::make_unique<ChildProcess>(VELLARIX_EXE, FirstDir, Root.Path() + "/first-stdout",
                                               Root.Path() + "/first-stderr", HeadlessEnvironment(Root.Path()));
    ASSERT_TRUE(WaitFor([&] { return ListeningPorts(FirstCopy->Pid()).count(Port) > 0; }, kWait))
        << "the first copy does not listen";
  } else {
    Blocker.emplace();
    Port = Blocker->Port();
  }
  WriteIni(SockSection({"FileName=out.bin"}));
  Launch();

  // The message ends in a quotation mark: no full stop is added.
  ExpectedStderr = "vellarix: Windows socket error: Address already in use (98), on API 'bind'\n";
  EXPECT_TRUE(StderrBecomes(ExpectedStderr));
  std::this_thread::sleep_for(Ms(300));
  ASSERT_TRUE(Program->Running()) << DescribeStatus(Program->WaitExit(Ms(0)));
  EXPECT_TRUE(ListeningPorts(Program->Pid()).empty());

  if (HeldByFirstCopy) {
    {
      Peer Job(Port);
      ASSERT_TRUE(Job.Send("to the first copy"));
      Job.Close();
    }
    EXPECT_TRUE(Becomes(FirstDir + "/out.bin", "the first copy's output", "to the first copy"));
    EXPECT_FALSE(WorkFileExists("out.bin"));
  }

  const auto Status = Stop(SIGTERM);
  ASSERT_TRUE(Status && WIFEXITED(*Status)) << DescribeStatus(Status);
  EXPECT_EQ(WEXITSTATUS(*Status), 0);

  if (HeldByFirstCopy) {
    // Ending the second copy leaves the first one listening.
    EXPECT_TRUE(FirstCopy->Running());
    EXPECT_EQ(ListeningPorts(FirstCopy->Pid()).count(Port), 1u);
    FirstCopy->Signal(SIGTERM);
    EXPECT_EQ(DescribeStatus(FirstCopy->WaitExit(kWait)), "exit code 0");
    EXPECT_EQ(ReadFileBytes(Root.Path() + "/first-stderr"), std::optional<std::string>(""));
  }
}

INSTANTIATE_TEST_SUITE_P(Program, PortInUse, ::testing::Bool(),
                         [](const auto& Info) { return Info.param ? "HeldByAFirstCopy" : "HeldByAnotherProgram"; });

class StopSignal : public ProgramTest, public ::testing::WithParamInterface<int> {};

// Jobs still open at the end are lost: nothing reaches their output.
TEST_P(StopSignal, EndsWithExitCodeZeroWithoutDeliveringOpenJobs) {
  WriteIni(SockSection({"FileName=out.bin"}));
  ASSERT_TRUE(Start());

  Peer Job(Port);
  ASSERT_TRUE(Job.Send("never delivered"));
  ASSERT_TRUE(WaitFor([&] { return WorkFileExists("out.bin"); }, kWait)) << "the job was not created";
  std::this_thread::sleep_for(Ms(200));

  const auto Status = Stop(GetParam());
  ASSERT_TRUE(Status && WIFEXITED(*Status)) << DescribeStatus(Status);
  EXPECT_EQ(WEXITSTATUS(*Status), 0);
  EXPECT_EQ(WorkFile("out.bin"), std::optional<std::string>(""));
  EXPECT_TRUE(Job.WaitClosedByProgram(kWait));
}

INSTANTIATE_TEST_SUITE_P(Program, StopSignal, ::testing::Values(SIGTERM, SIGINT, SIGHUP),
                         [](const auto& Info) { return std::string(sigabbrev_np(Info.param)); });

struct PortSpelling {
  const char* Name;
  std::function<std::string(int Port)> Spell;
};

void PrintTo(const PortSpelling& Case, std::ostream* Os) { *Os << Case.Name; }

class PortValue : public ProgramTest, public ::testing::WithParamInterface<PortSpelling> {};

TEST_P(PortValue, ListensOnTheConfiguredPort) {
  const std::string Value = GetParam().Spell(Port);
  WriteIni("[Sock]\nPort=" + Value + "\nFileName=out.bin\n");
  ASSERT_TRUE(Start()) << "Port=" << Value;

  Peer Job(Port);
  ASSERT_TRUE(Job.Send("Port=" + Value));
  Job.Close();
  EXPECT_TRUE(FileBecomes("out.bin", "Port=" + Value));
}

std::string Format(const char* Pattern, int Value) {
  char Text[32];
  std::snprintf(Text, sizeof Text, Pattern, Value);
  return Text;
}

INSTANTIATE_TEST_SUITE_P(Program, PortValue,
                         ::testing::Values(PortSpelling{"HexLowerCase", [](int P) { return Format("0x%x", P); }},
                                           PortSpelling{"HexUpperCase", [](int P) { return Format("0X%X", P); }},
                                           PortSpelling{"HexDollar", [](int P) { return Format("$%x", P); }},
                                           PortSpelling{"HexLoneX", [](int P) { return Format("x%X", P); }},
                                           PortSpelling{"PlusSign", [](int P) { return Format("+%d", P); }},
                                           PortSpelling{"LeadingZeros", [](int P) { return Format("000%d", P); }},
                                           // Only the low 16 bits name the port.
                                           PortSpelling{"Above16Bits", [](int P) { return Format("%d", P + 65536); }},
                                           PortSpelling{"Negative", [](int P) { return Format("%d", P - 65536); }}),
                         [](const auto& Info) { return std::string(Info.param.Name); });

TEST_F(ProgramTest, MissingKeysTakeTheirDefaults) {
  // Keys of another section do not count. Without FileName the jobs go to
  // the printer, which the test's environment does not offer, so they are
  // dropped without a message; without TimeOut the limit is hours.
  const std::string Other = "[Other]\r\nFileName=other.bin\r\nTimeOut=0\r\n";
  const std::string Sock = "[Sock]\r\nPort=" + std::to_string(Port) + "\r\nFileNameFirst=head.bin\r\n";
  WriteIni(Other + Sock);
  ASSERT_TRUE(Start());

  Peer Silent(Port);
  const auto SilentSince = Clock::now();
  {
    Peer Job(Port);
    ASSERT_TRUE(Job.Send("for the printer"));
    Job.Close();
  }
  EXPECT_TRUE(WaitFor([&] { return WorkFileExists("head.bin"); }, kWait)) << "no job was created";
  std::this_thread::sleep_for(Ms(200));
  EXPECT_FALSE(WorkFileExists("other.bin"));
  EXPECT_FALSE(WorkFileExists("prn"));
  EXPECT_FALSE(WorkFileExists("PRN"));

  WriteIni(Other + Sock + "FileName=out.bin\r\n");
  {
    Peer Job(Port);
    ASSERT_TRUE(Job.Send("after the edit"));
    Job.Close();
  }
  EXPECT_TRUE(FileBecomes("out.bin", "after the edit"));

  // Well past the first tick: a limit of 0 would have ended it by now.
  std::this_thread::sleep_until(SilentSince + Ms(1500));
  EXPECT_FALSE(Silent.ClosedByProgram());
}

}  // namespace
