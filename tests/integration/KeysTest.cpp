// The optional keys of [Sock] end to end: where the program listens (Bind),
// who may print (Allow), a file of its own for every job (JobDir), a line
// per connection (JobLog), the end of a silent job (IdleTimeOut) and the
// largest job (MaxJobSize). Peers on 127.0.0.1, 127.0.0.2 and ::1.
#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "integration/ProgramFixture.h"

using namespace std::literals;
using namespace vxtest;

namespace {

// The names in a directory, sorted.
std::vector<std::string> Names(const std::string& Dir) {
  std::vector<std::string> Out;
  std::error_code Error;
  for (const auto& Entry : std::filesystem::directory_iterator(Dir, Error)) Out.push_back(Entry.path().filename());
  std::sort(Out.begin(), Out.end());
  return Out;
}

class KeysTest : public ProgramFixture {
 protected:
  // Starts the program and waits until it listens anywhere, IPv4 or IPv6.
  ::testing::AssertionResult StartListening() {
    Launch();
    if (WaitFor([&] { return !Program->Running() || !ListeningEndpoints(Program->Pid()).empty(); }, kWait) &&
        Program->Running()) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the program does not listen; its standard error: " << Stderr();
  }
};

const char kLogLine[] = "time=####-##-##T##:##:##.###~##:## peer=*";

// ---------------------------------------------------------------------------
// Bind

struct BindCase {
  const char* Name;
  std::string Bind;
  std::set<std::string> Listening;  // with "P" for the port
  // Peers as address to connect to, address the program sees (the file
  // name's form), or "" when nothing listens there.
  std::vector<std::pair<std::string, std::string>> Peers;
};

void PrintTo(const BindCase& Case, std::ostream* Os) { *Os << Case.Name; }

class BindKey : public KeysTest, public ::testing::WithParamInterface<BindCase> {};

TEST_P(BindKey, ListensOnlyWhereAskedAndNamesThePeer) {
  const BindCase& Case = GetParam();
  std::filesystem::create_directory(InWork("jobs"));
  WriteIni(SockSection({"Bind=" + Case.Bind, "JobDir=jobs"}));
  ASSERT_TRUE(StartListening());
  std::set<std::string> Expected;
  for (std::string Endpoint : Case.Listening)
    Expected.insert(Endpoint.replace(Endpoint.find('P'), 1, std::to_string(Port)));
  EXPECT_EQ(ListeningEndpoints(Program->Pid()), Expected);

  size_t Served = 0;
  for (const auto& [To, Seen] : Case.Peers) {
    Peer Job(To, Port, To);
    ASSERT_EQ(Job.Connected(), !Seen.empty()) << "connecting to " << To;
    if (Seen.empty()) continue;
    ASSERT_TRUE(Job.Send("to " + To));
    Job.Close();
    ++Served;
    ASSERT_TRUE(WaitFor([&] { return Names(InWork("jobs")).size() == Served; }, kWait)) << "job to " << To;
    const std::string Name = Names(InWork("jobs")).back();
    EXPECT_TRUE(Name.ends_with("-" + Seen + ".prn")) << Name;
    EXPECT_EQ(WorkFile("jobs/" + Name), "to " + To);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, BindKey,
    ::testing::Values(
        BindCase{
            "LoopbackOnly", "127.0.0.1", {"127.0.0.1:P"}, {{"127.0.0.1", "127.0.0.1"}, {"127.0.0.2", ""}, {"::1", ""}}},
        BindCase{"SecondLoopback", "127.0.0.2", {"127.0.0.2:P"}, {{"127.0.0.2", "127.0.0.2"}, {"127.0.0.1", ""}}},
        BindCase{"EveryIPv4Address", "0.0.0.0", {"0.0.0.0:P"}, {{"127.0.0.2", "127.0.0.2"}, {"::1", ""}}},
        BindCase{"IPv6LoopbackOnly", "::1", {"[::1]:P"}, {{"::1", "__1"}, {"127.0.0.1", ""}}},
        // An IPv4-mapped address is that IPv4 address.
        BindCase{"MappedIPv4", "::ffff:127.0.0.1", {"127.0.0.1:P"}, {{"127.0.0.1", "127.0.0.1"}, {"::1", ""}}},
        BindCase{
            "DualStack", " :: ", {"[::]:P"}, {{"::1", "__1"}, {"127.0.0.1", "127.0.0.1"}, {"127.0.0.2", "127.0.0.2"}}}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// ---------------------------------------------------------------------------
// Values that cannot be used

struct BadValueCase {
  const char* Name;
  std::string Line;
  std::string Message;
  bool Listens;  // whether the program listens all the same
};

void PrintTo(const BadValueCase& Case, std::ostream* Os) { *Os << Case.Name; }

class BadValue : public KeysTest, public ::testing::WithParamInterface<BadValueCase> {};

TEST_P(BadValue, IsReportedOnceAndNeverListensWiderThanAsked) {
  const BadValueCase& Case = GetParam();
  WriteIni(SockSection({"FileName=out.bin", Case.Line}));
  Launch();
  ExpectedStderr = "vellarix: " + Case.Message + "\n";
  EXPECT_TRUE(StderrBecomes(ExpectedStderr));
  std::this_thread::sleep_for(Ms(300));
  ASSERT_TRUE(Program->Running());
  if (!Case.Listens) {
    EXPECT_TRUE(ListeningEndpoints(Program->Pid()).empty());
    return;
  }
  ASSERT_TRUE(WaitFor([&] { return ListeningPorts(Program->Pid()).count(Port) > 0; }, kWait));
  Peer Job(Port);
  ASSERT_TRUE(Job.Send("printed all the same"));
  Job.Close();
  EXPECT_TRUE(FileBecomes("out.bin", "printed all the same"));
}

INSTANTIATE_TEST_SUITE_P(
    Keys, BadValue,
    ::testing::Values(
        BadValueCase{"BindNotAnAddress", "Bind=localhost", "Bind \"localhost\" is not an IPv4 or IPv6 address.", false},
        BadValueCase{"BindWithPrefix", "Bind=127.0.0.1/8", "Bind \"127.0.0.1/8\" is not an IPv4 or IPv6 address.",
                     false},
        BadValueCase{"AllowPrefixTooLong", "Allow=127.0.0.1, 10.0.0.0/33",
                     "Allow \"127.0.0.1, 10.0.0.0/33\": \"10.0.0.0/33\" is not an address or a prefix.", false},
        BadValueCase{"AllowName", "Allow=::1 printserver",
                     "Allow \"::1 printserver\": \"printserver\" is not an address or a prefix.", false},
        BadValueCase{"JobLogInMissingDirectory", "JobLog=no-such-dir/jobs.log",
                     "JobLog \"no-such-dir/jobs.log\" cannot be opened: Invalid filename.", true}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// An address the machine does not have (yet: one that comes up after the
// program starts) is listened on all the same, and nowhere else, so
// connections to it arrive once it is there.
TEST_F(KeysTest, BindToAnAddressNotYetHereListensThereAlone) {
  for (const std::string Address : {"192.0.2.1", "2001:db8::1"}) {
    SCOPED_TRACE(Address);
    FreshWorkDir();
    WriteIni(SockSection({"FileName=out.bin", "Bind=" + Address}));
    Launch();
    const std::string Where =
        (Address.find(':') != std::string::npos ? "[" + Address + "]" : Address) + ":" + std::to_string(Port);
    EXPECT_TRUE(WaitFor([&] { return ListeningEndpoints(Program->Pid()) == std::set<std::string>{Where}; }, kWait))
        << ::testing::PrintToString(ListeningEndpoints(Program->Pid()));
    ASSERT_TRUE(ExitedWith(Stop(SIGTERM), 0));
  }
}

// ---------------------------------------------------------------------------
// Allow

struct AllowCase {
  const char* Name;
  std::string Bind;
  std::string Allow;
  std::vector<std::pair<std::string, bool>> Peers;  // source address, served
};

void PrintTo(const AllowCase& Case, std::ostream* Os) { *Os << Case.Name; }

class AllowKey : public KeysTest, public ::testing::WithParamInterface<AllowCase> {};

// A refused peer is reset at once: its output is not opened (the file keeps
// the last job), no header file is created, nothing is written.
TEST_P(AllowKey, RefusedPeersAreResetWithoutTouchingTheOutput) {
  const AllowCase& Case = GetParam();
  WriteFileBytes(InWork("out.bin"), "the last job");
  WriteIni(SockSection(
      {"Bind=" + Case.Bind, "Allow=" + Case.Allow, "FileName=out.bin", "FileNameFirst=head.bin", "JobLog=jobs.log"}));
  ASSERT_TRUE(StartListening());

  for (const auto& [From, Served] : Case.Peers) {
    const std::string To = From.find(':') != std::string::npos ? "::1" : Case.Bind == "::" ? "127.0.0.1" : From;
    Peer Job(To, Port, From);
    ASSERT_TRUE(Job.Connected()) << From;
    if (!Served) {
      // Nothing is sent: a send could meet the reset first and take its
      // report away.
      EXPECT_EQ(Job.WaitEnd(kWait), "reset") << From;
      const std::string Line =
          LogLineOf(From.find(':') != std::string::npos ? "[" + From + "]" : From, Job.LocalPort());
      EXPECT_TRUE(Line.ends_with(" bytes=0 end=refused error=\"Not allowed\" delivered=no")) << Line;
      EXPECT_EQ(WorkFile("out.bin"), "the last job") << From;
      EXPECT_FALSE(WorkFileExists("head.bin")) << From;
      continue;
    }
    ASSERT_TRUE(Job.Send("from " + From));
    Job.Close();
    EXPECT_TRUE(FileBecomes("out.bin", "from " + From)) << From;
    EXPECT_TRUE(WorkFileExists("head.bin"));
    std::filesystem::remove(InWork("head.bin"));
    WriteFileBytes(InWork("out.bin"), "the last job");
  }
}

INSTANTIATE_TEST_SUITE_P(
    Keys, AllowKey,
    ::testing::Values(
        AllowCase{"OneAddress", "", "127.0.0.2", {{"127.0.0.1", false}, {"127.0.0.2", true}}},
        AllowCase{"Prefix", "127.0.0.1", "127.0.0.0/31", {{"127.0.0.1", true}}},
        AllowCase{"PrefixRefuses", "", "10.0.0.0/8,127.0.0.0/31", {{"127.0.0.2", false}, {"127.0.0.1", true}}},
        // IPv4 peers of a dual-stack listener match IPv4 entries.
        AllowCase{"DualStack", "::", "127.0.0.2, ::1", {{"127.0.0.1", false}, {"127.0.0.2", true}, {"::1", true}}},
        AllowCase{"IPv6Refused", "::", "127.0.0.0/8", {{"::1", false}, {"127.0.0.2", true}}},
        AllowCase{"MappedOnDualStack", "::", "::ffff:127.0.0.2", {{"127.0.0.1", false}, {"127.0.0.2", true}}}),
    [](const auto& Info) { return std::string(Info.param.Name); });

// ---------------------------------------------------------------------------
// JobDir

const char kJobName[] = "########-######.###Z-######-127.0.0.1.prn";

TEST_F(KeysTest, EveryJobGetsAFileOfItsOwnWrittenWholeAndNeverATemporaryLeftBehind) {
  std::filesystem::create_directory(InWork("jobs"));
  WriteFileBytes(InWork("out.bin"), "FileName is not used");
  WriteFileBytes(InWork("head.bin"), "HEAD\0\r\n"s);
  WriteFileBytes(InWork("trail.bin"), "\r\nTRAIL\xff"s);
  const std::string Framed = "FileNameFirst=head.bin\nFileNameLast=trail.bin";
  WriteIni(SockSection({"FileName=out.bin", "JobDir=jobs", "JobLog=jobs.log", Framed}));
  ASSERT_TRUE(StartListening());

  // Jobs that end in another order than they arrived: names follow arrival.
  const std::vector<std::string> Payloads = {"first \0 job"s, std::string(200000, 'x'), "third"};
  std::vector<std::unique_ptr<Peer>> Jobs;
  for (const std::string& Payload : Payloads) {
    Jobs.push_back(std::make_unique<Peer>("127.0.0.1", Port));
    ASSERT_TRUE(Jobs.back()->Send(Payload));
    std::this_thread::sleep_for(Ms(30));
  }
  for (int I : {2, 0, 1}) Jobs[I]->Close();
  ASSERT_TRUE(WaitFor([&] { return Names(InWork("jobs")).size() == 3; }, kWait)) << Names(InWork("jobs")).size();
  const std::vector<std::string> Files = Names(InWork("jobs"));
  for (size_t I = 0; I < Files.size(); ++I) {
    EXPECT_TRUE(Shaped(Files[I], kJobName)) << Files[I];
    EXPECT_TRUE(Shaped(LogLineOf("127.0.0.1", Jobs[I]->LocalPort()),
                       "* output=jobs/" + Files[I] + " delivered=yes wait=*.### write=*.###"));
    EXPECT_EQ(WorkFile("jobs/" + Files[I]), "HEAD\0\r\n"s + Payloads[I] + "\r\nTRAIL\xff"s) << Files[I];
  }
  EXPECT_EQ(WorkFile("out.bin"), "FileName is not used");

  // An empty block (no bytes, no header, no trailer) makes no file.
  WriteIni(SockSection({"FileName=out.bin", "JobDir=jobs"}));
  Peer(Port).Close();
  // The start line and one line per connection.
  ASSERT_TRUE(WaitFor([&] { return LogLines().size() == 5; }, kWait));
  EXPECT_TRUE(Shaped(LogLines().back(), "* bytes=0 end=closed output=none delivered=yes wait=*.### write=*.###"))
      << LogLines().back();
  // A missing directory drops the job silently.
  WriteIni(SockSection({"FileName=out.bin", "JobDir=no-such-dir"}));
  {
    Peer Job(Port);
    ASSERT_TRUE(Job.Send("dropped"));
    Job.Close();
  }
  ASSERT_TRUE(WaitFor([&] { return LogLines().size() == 6; }, kWait));
  EXPECT_TRUE(Shaped(LogLines().back(),
                     "* bytes=7 end=closed error=\"No such file or directory\" output=no-such-dir/*.prn delivered=no "
                     "wait=*.### write=*.###"))
      << LogLines().back();
  // A job still open when the program stops leaves nothing behind.
  WriteIni(SockSection({"FileName=out.bin", "JobDir=jobs"}));
  Peer Open(Port);
  ASSERT_TRUE(Open.Send(std::string(100000, 'o')));
  std::this_thread::sleep_for(Ms(300));
  const auto Status = Stop(SIGTERM);
  EXPECT_TRUE(ExitedWith(Status, 0)) << DescribeStatus(Status);
  EXPECT_EQ(Names(InWork("jobs")), Files);
  EXPECT_FALSE(WorkFileExists("no-such-dir"));
  EXPECT_EQ(WorkFile("out.bin"), "FileName is not used");
}

// ---------------------------------------------------------------------------
// JobLog

TEST_F(KeysTest, LogsOneLinePerConnectionWithHowItEnded) {
  std::filesystem::create_directory(InWork("head.d"));
  WriteIni(SockSection({"TimeOut=2", "FileName=out.bin", "Allow=127.0.0.1", "JobLog=jobs.log"}));
  ASSERT_TRUE(StartListening());

  Peer Closed("127.0.0.1", Port);
  ASSERT_TRUE(Closed.Send("abc"));
  Closed.Close();
  Peer Refused("127.0.0.2", Port, "127.0.0.2");
  EXPECT_EQ(Refused.WaitEnd(kWait), "reset");
  Peer Reset("127.0.0.1", Port);
  ASSERT_TRUE(Reset.Send("xy"));
  std::this_thread::sleep_for(Ms(100));
  Reset.Reset();
  Peer Silent("127.0.0.1", Port);
  ASSERT_TRUE(Silent.Send("t"));

  const std::string Closing = LogLineOf("127.0.0.1", Closed.LocalPort());
  EXPECT_TRUE(Shaped(Closing, kLogLine)) << Closing;
  // The job's number, when it was accepted and how long it lasted.
  EXPECT_TRUE(Shaped(Closing, "* job=1 accepted=####-##-##T##:##:##.###~##:## duration=*.### bytes=3 *")) << Closing;
  EXPECT_TRUE(Shaped(Closing, "* bytes=3 end=closed output=out.bin delivered=yes wait=*.### write=*.###")) << Closing;
  EXPECT_TRUE(
      LogLineOf("127.0.0.2", Refused.LocalPort()).ends_with(" bytes=0 end=refused error=\"Not allowed\" delivered=no"));
  // A reset job waits for the time limit; its line still says it was reset.
  EXPECT_TRUE(Shaped(LogLineOf("127.0.0.1", Reset.LocalPort()),
                     "* bytes=2 end=reset output=out.bin delivered=yes wait=*.### write=*.###"));
  EXPECT_TRUE(Shaped(LogLineOf("127.0.0.1", Silent.LocalPort()),
                     "* job=3 accepted=* duration=#.### bytes=1 end=time-limit output=out.bin delivered=yes wait=*.### "
                     "write=*.###"));
  EXPECT_EQ(Silent.WaitEnd(kWait), "closed");

  // Jobs that cannot start name the file that failed, and an output that
  // fails.
  for (const std::string Key : {"header", "trailer"}) {
    WriteIni(SockSection({"TimeOut=2", "FileName=out.bin", "Allow=127.0.0.1", "JobLog=jobs.log",
                          (Key == "header" ? "FileNameFirst=" : "FileNameLast=") + std::string("head.d")}));
    Peer Discarded("127.0.0.1", Port);
    EXPECT_NE(Discarded.WaitEnd(kWait), "");
    ExpectedStderr += "vellarix: File access denied.\n";
    EXPECT_TRUE(StderrBecomes(ExpectedStderr));
    const std::string Line = LogLineOf("127.0.0.1", Discarded.LocalPort());
    EXPECT_TRUE(Line.ends_with(" bytes=0 end=discarded error=\"File access denied\" " + Key +
                               "=head.d output=out.bin delivered=no"))
        << Line;
  }
  WriteIni(SockSection({"FileName=no-such-dir/out.bin", "Allow=127.0.0.1", "JobLog=jobs.log"}));
  Peer Failing("127.0.0.1", Port);
  ASSERT_TRUE(Failing.Send("lost"));
  Failing.Close();
  // The output could not be opened: the system's reason, and no times.
  EXPECT_TRUE(LogLineOf("127.0.0.1", Failing.LocalPort())
                  .ends_with(" bytes=4 end=closed error=\"No such file or directory\" output=no-such-dir/out.bin"
                             " delivered=no"));

  // Jobs open at the end.
  WriteIni(SockSection({"FileName=out.bin", "JobLog=jobs.log"}));
  Peer Open("127.0.0.1", Port);
  ASSERT_TRUE(Open.Send("open"));
  std::this_thread::sleep_for(Ms(300));
  EXPECT_TRUE(ExitedWith(Stop(SIGTERM), 0));
  EXPECT_TRUE(LogLineOf("127.0.0.1", Open.LocalPort())
                  .ends_with(" bytes=4 end=shutdown error=shutdown output=out.bin delivered=no"));
  // Between the start line and the stop line, one line per connection.
  const std::vector<std::string> Lines = LogLines();
  ASSERT_EQ(Lines.size(), 10u);
  EXPECT_TRUE(Shaped(Lines.front(), "time=* event=start version=#.#.# config=" + InWork("Vellarix.Ini") +
                                        " listen=0.0.0.0:" + std::to_string(Port)))
      << Lines.front();
  for (size_t I = 1; I + 1 < Lines.size(); ++I) EXPECT_TRUE(Shaped(Lines[I], kLogLine)) << Lines[I];
  EXPECT_TRUE(Shaped(Lines.back(), "time=* event=stop jobs=7")) << Lines.back();
}

TEST_F(KeysTest, LogOnStandardErrorAndAnUnwritableLogNeverStopsPrinting) {
  // /dev/full takes no byte: every line is lost, every job printed.
  for (const std::string Log : {"-", "/dev/full"}) {
    WriteIni(SockSection({"FileName=out.bin", "JobLog=" + Log}));
    ASSERT_TRUE(StartListening());
    Peer Job("127.0.0.1", Port);
    ASSERT_TRUE(Job.Send("printed " + Log));
    Job.Close();
    EXPECT_TRUE(FileBecomes("out.bin", "printed " + Log));
    EXPECT_TRUE(ExitedWith(Stop(SIGTERM), 0));
    const std::string Err = Stderr();
    if (Log == "-") {
      EXPECT_TRUE(Shaped(Err, "time=* event=start *\n" + std::string(kLogLine) +
                                  " bytes=9 end=closed output=out.bin delivered=yes wait=*.### write=*.###\n"
                                  "time=* event=stop jobs=1\n"))
          << Err;
    } else {
      EXPECT_EQ(Err, "");
    }
  }
  ExpectedStderr = Stderr();
}

// ---------------------------------------------------------------------------
// IdleTimeOut

// A sender that keeps sending, however slowly, is never cut; one that falls
// silent is ended once it has been silent longer than the idle limit, and
// delivered as at the time limit.
TEST_F(KeysTest, ASilentJobEndsAfterTheIdleTimeAndASlowSenderIsNeverCut) {
  std::filesystem::create_directory(InWork("jobs"));
  WriteIni(SockSection({"TimeOut=600", "IdleTimeOut=2", "JobDir=jobs", "JobLog=jobs.log"}));
  ASSERT_TRUE(StartListening());

  Peer Silent("127.0.0.1", Port);
  Peer Slow("127.0.0.1", Port);
  const auto LastByte = Clock::now();  // no later than the program's reading of it
  ASSERT_TRUE(Silent.Send("silent"));
  std::optional<Clock::time_point> SilentEnd;
  // For twice the idle time, a byte every 400 ms; meanwhile the silent job's
  // end is watched for.
  std::string Sent;
  for (char Byte = 'a'; Byte < 'a' + 10; ++Byte) {
    ASSERT_TRUE(Slow.Send(std::string(1, Byte))) << "the slow sender was cut";
    Sent += Byte;
    const auto Next = Clock::now() + Ms(400);
    while (Clock::now() < Next) {
      if (!SilentEnd && Silent.WaitClosedByProgram(Ms(20))) SilentEnd = Clock::now();
      if (SilentEnd) std::this_thread::sleep_for(Ms(20));
    }
  }
  ASSERT_TRUE(SilentEnd) << "the silent job was not ended";
  EXPECT_GE(*SilentEnd - LastByte, Ms(2000)) << "ended before it was silent for the idle time";
  EXPECT_EQ(Slow.WaitEnd(Ms(0)), "") << "the slow sender was cut";
  Slow.Close();
  ASSERT_TRUE(WaitFor([&] { return Names(InWork("jobs")).size() == 2; }, kWait));
  const std::vector<std::string> Files = Names(InWork("jobs"));
  EXPECT_EQ(WorkFile("jobs/" + Files[0]), "silent");
  EXPECT_EQ(WorkFile("jobs/" + Files[1]), Sent);
  EXPECT_TRUE(Shaped(LogLineOf("127.0.0.1", Silent.LocalPort()),
                     "* bytes=6 end=idle output=jobs/" + Files[0] + " delivered=yes wait=*.### write=*.###"));
  EXPECT_TRUE(Shaped(LogLineOf("127.0.0.1", Slow.LocalPort()),
                     "* bytes=10 end=closed output=jobs/" + Files[1] + " delivered=yes wait=*.### write=*.###"));
}

// ---------------------------------------------------------------------------
// MaxJobSize

// A job at the cap is printed; one byte more and it is reset at once,
// nothing written (a file output stays as the accept left it: truncated),
// no job file made, and the log says why. Each output in turn.
TEST_F(KeysTest, AJobBeyondMaxJobSizeIsResetAndNotWrittenAndOneAtItIsDelivered) {
  std::filesystem::create_directory(InWork("jobs"));
  WriteFileBytes(InWork("head.bin"), "HEAD");
  const std::string Cap(1024, 'c');
  for (const std::string Output : {"FileName=out.bin", "JobDir=jobs"}) {
    WriteIni(SockSection({"MaxJobSize=1k", Output, "FileNameFirst=head.bin", "JobLog=jobs.log"}));
    if (!Running()) {
      ASSERT_TRUE(StartListening());
    }
    Peer AtCap("127.0.0.1", Port);
    ASSERT_TRUE(AtCap.Send(Cap));
    AtCap.Close();
    if (Output == "JobDir=jobs") {
      ASSERT_TRUE(WaitFor([&] { return Names(InWork("jobs")).size() == 1; }, kWait));
      EXPECT_EQ(WorkFile("jobs/" + Names(InWork("jobs"))[0]), "HEAD" + Cap);
    } else {
      EXPECT_TRUE(FileBecomes("out.bin", "HEAD" + Cap));
    }
    EXPECT_TRUE(Shaped(LogLineOf("127.0.0.1", AtCap.LocalPort()), "* bytes=1024 end=closed output=* delivered=yes *"));

    Peer Over("127.0.0.1", Port);
    ASSERT_TRUE(Over.Send(Cap + "!"));
    EXPECT_EQ(Over.WaitEnd(kWait), "reset") << Output;
    EXPECT_TRUE(Shaped(LogLineOf("127.0.0.1", Over.LocalPort()),
                       "* bytes=1025 end=too-large error=\"Larger than MaxJobSize\" output=* delivered=no"))
        << Output;
    EXPECT_EQ(Names(InWork("jobs")).size(), Output == "JobDir=jobs" ? 1u : 0u);
    if (Output == "FileName=out.bin") {
      EXPECT_EQ(WorkFile("out.bin"), "");
    }
  }
}

}  // namespace
