// The program under a service manager: the readiness and stopping notices a
// manager waits for, a start without a listener that fails, and the
// priorities the journal reads from standard error. A datagram socket of the
// test's own stands in for the manager.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstddef>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <vector>

#include "integration/ProgramFixture.h"

using namespace vxtest;

namespace {

// The manager's end: a datagram socket bound to a path, or to an abstract
// name when the path starts with '@'.
class NotifySocket {
 public:
  explicit NotifySocket(const std::string& Name) : FName(Name) {
    FFd = socket(AF_UNIX, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_un Address{};
    Address.sun_family = AF_UNIX;
    std::memcpy(Address.sun_path, Name.data(), Name.size());
    if (Name[0] == '@') Address.sun_path[0] = '\0';
    const auto Length = static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + Name.size());
    if (FFd < 0 || bind(FFd, reinterpret_cast<sockaddr*>(&Address), Length) != 0) {
      throw std::runtime_error("cannot bind the notify socket " + Name);
    }
  }
  ~NotifySocket() { close(FFd); }
  NotifySocket(const NotifySocket&) = delete;
  NotifySocket& operator=(const NotifySocket&) = delete;

  std::string Variable() const { return "NOTIFY_SOCKET=" + FName; }

  // The next notice of a change of state, or "" when none comes within
  // Timeout; the status lines that come before it are kept (Statuses).
  std::string Next(Ms Timeout = Ms(5000)) {
    const auto Deadline = std::chrono::steady_clock::now() + Timeout;
    for (;;) {
      const std::string Notice = ReadOne(Deadline);
      if (!Notice.starts_with("STATUS=")) return Notice;
    }
  }

  // Waits until the last status line the manager was sent is Status.
  bool StatusBecomes(const std::string& Status, Ms Timeout = Ms(5000)) {
    const auto Deadline = std::chrono::steady_clock::now() + Timeout;
    while (FStatuses.empty() || FStatuses.back() != Status) {
      if (ReadOne(Deadline).empty()) return false;
    }
    return true;
  }
  const std::vector<std::string>& Statuses() const { return FStatuses; }

 private:
  // The next notice, "" when none comes before Deadline; a status line is
  // kept.
  std::string ReadOne(std::chrono::steady_clock::time_point Deadline) {
    const auto Left = std::chrono::duration_cast<Ms>(Deadline - std::chrono::steady_clock::now());
    pollfd Wait{FFd, POLLIN, 0};
    if (poll(&Wait, 1, static_cast<int>(std::max<Ms::rep>(Left.count(), 0))) != 1) return "";
    char Text[4096];
    const ssize_t Got = recv(FFd, Text, sizeof Text, 0);
    const std::string Notice = Got > 0 ? std::string(Text, static_cast<size_t>(Got)) : "";
    if (Notice.starts_with("STATUS=")) FStatuses.push_back(Notice.substr(7));
    return Notice;
  }

  std::string FName;
  int FFd = -1;
  std::vector<std::string> FStatuses;
};

class ServiceTest : public ProgramFixture {};

// The notice of readiness comes once the port takes connections, and the
// notice of stopping before the end; a path and an abstract name alike. The
// status line says where the program listens and counts the jobs, and those
// not delivered.
TEST_F(ServiceTest, ToldReadyWhenListeningAndStoppingAtTheEnd) {
  for (const std::string& Name : {Root.Path() + "/notify", "@vellarix-test-" + std::to_string(getpid())}) {
    SCOPED_TRACE(Name);
    NotifySocket Manager(Name);
    WriteIni(SockSection({"FileName=out.bin"}));
    Launch({}, {Manager.Variable()});
    ASSERT_EQ(Manager.Next(), "READY=1");
    const std::string Listening = "Listening on 0.0.0.0:" + std::to_string(Port);
    EXPECT_EQ(Manager.Statuses(), std::vector<std::string>{Listening + "; 0 jobs"});
    {
      Peer Job(Port);  // connects at once: the listener was up before the notice
      ASSERT_TRUE(Job.Send("ready"));
    }
    EXPECT_TRUE(FileBecomes("out.bin", "ready"));
    EXPECT_TRUE(Manager.StatusBecomes(Listening + "; 1 job")) << ::testing::PrintToString(Manager.Statuses());
    WriteIni(SockSection({"FileName=no-such-dir/out.bin"}));
    {
      Peer Lost(Port);
      ASSERT_TRUE(Lost.Send("lost"));
    }
    EXPECT_TRUE(Manager.StatusBecomes(Listening + "; 2 jobs, 1 not delivered"))
        << ::testing::PrintToString(Manager.Statuses());
    ASSERT_TRUE(ExitedWith(Stop(SIGTERM), 0));
    EXPECT_EQ(Manager.Next(Ms(0)), "STOPPING=1");
    EXPECT_EQ(Stderr(), "");
  }
}

// Under a manager, a start that leaves no listener is a failed start: the
// message, then an exit code, and no readiness; the manager's status says
// why. A value that cannot be used ends with exit code 78, which the unit
// does not try again; a port that cannot be had with 1. Without a manager
// the program runs on, as a person at the screen expects.
TEST_F(ServiceTest, StartWithoutListenerFailsUnderAManager) {
  PortBlocker Blocker;
  Port = Blocker.Port();
  struct Case {
    const char* Name;
    std::string Ini;
    std::string Message;
    int Code;
  };
  const std::vector<Case> Cases = {
      {"port in use", SockSection({}), "Windows socket error: Address already in use (98), on API 'bind'", 1},
      {"bad Bind", SockSection({"Bind=nowhere"}), "Bind \"nowhere\" is not an IPv4 or IPv6 address.", 78},
      {"bad Allow", SockSection({"Allow=printserver"}),
       "Allow \"printserver\": \"printserver\" is not an address or a prefix.", 78},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    NotifySocket Manager(Root.Path() + "/notify-failed");
    WriteIni(C.Ini);
    Launch({}, {Manager.Variable()});
    const auto Status = Program->WaitExit(kWait);
    ASSERT_TRUE(ExitedWith(Status, C.Code)) << DescribeStatus(Status);
    EXPECT_NE(Stderr().find(C.Message), std::string::npos) << Stderr();
    EXPECT_EQ(Manager.Next(Ms(0)), "");
    EXPECT_TRUE(Manager.StatusBecomes("Not listening; 0 jobs; last error: " + C.Message, Ms(0)))
        << ::testing::PrintToString(Manager.Statuses());
    std::filesystem::remove(Root.Path() + "/notify-failed");
  }
  WriteIni(SockSection({}));
  Launch();
  ExpectedStderr = "vellarix: Windows socket error: Address already in use (98), on API 'bind'\n";
  EXPECT_TRUE(StderrBecomes(ExpectedStderr));
  EXPECT_TRUE(Running());
  ASSERT_TRUE(ExitedWith(Stop(SIGTERM), 0));
}

// Where standard error is the journal's stream, an error's lines carry error
// priority and the job log's lines info priority; where it is not (the
// variable names another file), the lines are as on a terminal.
TEST_F(ServiceTest, JournalReadsEachLinesPriority) {
  for (const bool Journal : {true, false}) {
    SCOPED_TRACE(Journal ? "journal" : "another stream");
    WriteFileBytes(ErrPath(), "");
    struct stat St {};
    ASSERT_EQ(stat((Journal ? ErrPath() : OutPath()).c_str(), &St), 0);
    const std::string Stream = std::to_string(St.st_dev) + ":" + std::to_string(St.st_ino);
    // A header that cannot be opened is an error; a job not delivered a
    // warning; the start's line news.
    WriteIni(SockSection({"FileName=out.bin", "JobLog=-", "FileNameFirst=no-such-dir/head.bin"}));
    Launch({}, {"JOURNAL_STREAM=" + Stream});
    ASSERT_TRUE(ListensOnPort());
    {
      Peer Job(Port);
      ASSERT_TRUE(Job.Send("x"));
    }
    const std::string Error = "vellarix: Invalid filename.\n";
    // The job's line comes first, the error's a moment later.
    ASSERT_TRUE(WaitFor(
        [&] {
          const std::string Err = Stderr();
          return Err.find("end=discarded") != std::string::npos && Err.find(Error) != std::string::npos;
        },
        kWait))
        << Stderr();
    const std::string Err = Stderr();
    const std::string Prefix = Journal ? "<3>" : "";
    EXPECT_NE(Err.find(Prefix + Error), std::string::npos) << Err;
    const size_t Line = Err.find("time=");
    ASSERT_NE(Line, std::string::npos) << Err;
    EXPECT_EQ(Err.substr(Line >= 3 ? Line - 3 : 0, Journal ? 3 : 0), Journal ? "<6>" : "") << Err;
    const size_t Lost = Err.rfind("time=", Err.find("end=discarded"));
    EXPECT_EQ(Err.substr(Lost >= 3 ? Lost - 3 : 0, Journal ? 3 : 0), Journal ? "<4>" : "") << Err;
    if (!Journal) {
      EXPECT_EQ(Err.find('<'), std::string::npos) << Err;
    }
    ASSERT_TRUE(ExitedWith(Stop(SIGTERM), 0));
    ExpectedStderr = Stderr();
  }
}

// Run as a service (--service), the program keeps every error it shows in
// the job log too, as an event=error line: a service's errors go to no box.
TEST_F(ServiceTest, AServiceKeepsItsErrorsInTheJobLog) {
  std::filesystem::create_directory(InWork("hdir"));
  WriteIni(SockSection({"FileName=out.bin", "JobLog=jobs.log", "FileNameFirst=hdir"}));
  ChildOptions AsService;
  AsService.Args = {"--service"};
  ASSERT_TRUE(Start(AsService));
  {
    Peer Job(Port);
    Job.Send("never printed");
    EXPECT_TRUE(Job.WaitClosedByProgram(kWait));
  }
  ExpectedStderr = "vellarix: File access denied.\n";
  EXPECT_TRUE(StderrBecomes(ExpectedStderr));
  ASSERT_TRUE(WaitFor([&] { return LogLines().size() >= 3; }, kWait));
  const std::vector<std::string> Lines = LogLines();
  EXPECT_TRUE(Shaped(Lines[1], "time=* job=1 * end=discarded error=\"File access denied\" header=hdir output=out.bin delivered=no"))
      << Lines[1];
  EXPECT_TRUE(Shaped(Lines[2], "time=* event=error error=\"File access denied.\"")) << Lines[2];
  ASSERT_TRUE(ExitedWith(Stop(SIGTERM), 0));
}

}  // namespace

namespace {

// SIGUSR1, a service manager's reload: the job log is opened again at its
// path (the rotated file keeps the lines written before), a new port is
// listened on before the old one closes, and a job open meanwhile goes on
// and is delivered whole; a reload whose listen fails keeps the listener
// and says so.
TEST_F(ServiceTest, ReloadReopensTheLogAndMovesTheListenerWhileAJobIsOpen) {
  WriteIni(SockSection({"FileName=out.bin", "JobLog=jobs.log"}));
  ASSERT_TRUE(Start());
  Peer Open(Port);
  ASSERT_TRUE(Open.Send("before "));
  ASSERT_TRUE(WaitConnections(1));
  std::filesystem::rename(InWork("jobs.log"), InWork("jobs.log.1"));
  const int OldPort = Port;
  const int NewPort = FreePort();
  const std::string Moved = "[Sock]\nPort=" + std::to_string(NewPort) + "\nFileName=out.bin\nJobLog=jobs.log\n";
  WriteIni(Moved);
  ASSERT_EQ(kill(Program->Pid(), SIGUSR1), 0);
  ASSERT_TRUE(WaitFor(
      [&] {
        const auto Ports = ListeningPorts(Program->Pid());
        return Ports.count(NewPort) == 1 && Ports.count(OldPort) == 0;
      },
      kWait));
  Port = NewPort;
  ASSERT_TRUE(Open.Send("after"));
  Open.Close();
  EXPECT_TRUE(FileBecomes("out.bin", "before after"));
  {
    Peer Job(NewPort);
    ASSERT_TRUE(Job.Send("on the new port"));
  }
  EXPECT_TRUE(FileBecomes("out.bin", "on the new port"));
  ASSERT_TRUE(WaitFor([&] { return LogLines().size() == 3; }, kWait));
  const std::vector<std::string> Lines = LogLines();
  EXPECT_NE(Lines[0].find(" event=reload "), std::string::npos) << Lines[0];
  EXPECT_TRUE(Lines[0].ends_with(" listen=0.0.0.0:" + std::to_string(NewPort))) << Lines[0];
  EXPECT_NE(Lines[1].find(" job=1 "), std::string::npos) << Lines[1];
  EXPECT_NE(Lines[1].find(" bytes=12 end=closed "), std::string::npos) << Lines[1];
  EXPECT_NE(Lines[2].find(" job=2 "), std::string::npos) << Lines[2];
  const std::string Rotated = WorkFile("jobs.log.1").value_or("");
  EXPECT_NE(Rotated.find(" event=start "), std::string::npos) << Rotated;
  EXPECT_EQ(Rotated.find(" job="), std::string::npos) << Rotated;

  // The new port is taken: the listener stays where it is.
  PortBlocker Blocker;
  WriteIni("[Sock]\nPort=" + std::to_string(Blocker.Port()) + "\nFileName=out.bin\nJobLog=jobs.log\n");
  ASSERT_EQ(kill(Program->Pid(), SIGUSR1), 0);
  ExpectedStderr = "vellarix: Windows socket error: Address already in use (98), on API 'bind'; still listening on "
                   "0.0.0.0:" + std::to_string(NewPort) + ".\n";
  EXPECT_TRUE(StderrBecomes(ExpectedStderr));
  EXPECT_EQ(ListeningPorts(Program->Pid()), std::set<int>{NewPort});
  {
    Peer Job(NewPort);
    ASSERT_TRUE(Job.Send("still here"));
  }
  EXPECT_TRUE(FileBecomes("out.bin", "still here"));
  ASSERT_TRUE(ExitedWith(Stop(SIGTERM), 0));
}

}  // namespace

namespace {

// Signals that are already waiting when the program starts (sent before its
// first instruction, held across the start) are handled as any other: a
// close request ends it with exit code 0 and every line of its log, a
// reload request reloads. None ends it by the system's default action.
TEST_F(ServiceTest, SignalsWaitingAtTheFirstInstructionAreHandled) {
  struct Case {
    std::vector<int> Signals;
    bool Stops;
  };
  const std::vector<Case> Cases = {{{SIGTERM}, true}, {{SIGINT}, true}, {{SIGHUP}, true}, {{SIGUSR1}, false}};
  for (const Case& C : Cases) {
    SCOPED_TRACE(strsignal(C.Signals.front()));
    FreshWorkDir();
    WriteIni(SockSection({"FileName=out.bin", "JobLog=jobs.log"}));
    ChildOptions Options;
    Options.PendingSignals = C.Signals;
    Launch(Options);
    if (C.Stops) {
      const auto Status = Program->WaitExit(kWait);
      ASSERT_TRUE(ExitedWith(Status, 0)) << DescribeStatus(Status);
      const std::vector<std::string> Lines = LogLines();
      ASSERT_EQ(Lines.size(), 2u) << WorkFile("jobs.log").value_or("");
      EXPECT_NE(Lines[0].find(" event=start "), std::string::npos) << Lines[0];
      EXPECT_TRUE(Lines[1].ends_with(" event=stop jobs=0")) << Lines[1];
      continue;
    }
    ASSERT_TRUE(ListensOnPort());
    ASSERT_TRUE(WaitFor([&] { return LogLines().size() == 2; }, kWait)) << WorkFile("jobs.log").value_or("");
    EXPECT_NE(LogLines()[1].find(" event=reload "), std::string::npos) << LogLines()[1];
    {
      Peer Job(Port);
      ASSERT_TRUE(Job.Send("served"));
    }
    EXPECT_TRUE(FileBecomes("out.bin", "served"));
    ASSERT_TRUE(ExitedWith(Stop(SIGTERM), 0));
  }
}

// While the program stops and gives an output that does not drain its grace,
// a second close request and a reload request change nothing: the stop
// completes, every line is written, and the exit code is 0.
TEST_F(ServiceTest, SignalsDuringTheStopAreAbsorbed) {
  const std::string Fifo = InWork("out.fifo");
  ASSERT_EQ(mkfifo(Fifo.c_str(), 0644), 0);
  // A reader that never reads: the job's write waits once the pipe is full.
  const int Reader = open(Fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(Reader, 0);
  struct Closer {
    int Fd;
    ~Closer() { close(Fd); }
  } ReaderGuard{Reader};
  NotifySocket Manager(Root.Path() + "/notify");
  WriteIni(SockSection({"FileName=out.fifo", "JobLog=jobs.log"}));
  Launch({}, {Manager.Variable()});
  ASSERT_EQ(Manager.Next(), "READY=1");
  {
    Peer Job(Port);
    ASSERT_TRUE(Job.Send(PatternBytes(1 << 20, 7)));
  }
  // The job has ended: its block is the output's, which takes no more than
  // the pipe holds (its connection waits for the write).
  ASSERT_TRUE(WaitFor(
      [&] {
        int Unread = 0;
        return ioctl(Reader, FIONREAD, &Unread) == 0 && Unread > 0;
      },
      kWait));
  ASSERT_TRUE(CatchesSignals(Program->Pid(), {SIGINT, SIGTERM, SIGHUP, SIGUSR1}));
  Program->Signal(SIGTERM);
  ASSERT_EQ(Manager.Next(), "STOPPING=1");
  for (const int Signal : {SIGTERM, SIGUSR1, SIGINT, SIGHUP, SIGTERM}) Program->Signal(Signal);
  const auto Status = Program->WaitExit(kWait);
  ASSERT_TRUE(ExitedWith(Status, 0)) << DescribeStatus(Status);
  const std::vector<std::string> Lines = LogLines();
  ASSERT_EQ(Lines.size(), 3u) << WorkFile("jobs.log").value_or("");
  EXPECT_NE(Lines[0].find(" event=start "), std::string::npos) << Lines[0];
  EXPECT_TRUE(Shaped(Lines[1], "* job=1 * end=closed error=shutdown output=out.fifo delivered=no *")) << Lines[1];
  EXPECT_TRUE(Lines[2].ends_with(" event=stop jobs=1")) << Lines[2];
}

}  // namespace

namespace {

// The command line of the system unit's ExecReload, as the service manager
// runs it for the program of process Pid: the installed program is the one
// under test.
std::vector<std::string> UnitReloadCommand(const std::string& Unit, pid_t Pid) {
  std::ifstream In(std::string(VELLARIX_UNIT_DIR) + "/" + Unit);
  std::string Line, Command;
  while (std::getline(In, Line)) {
    if (Line.starts_with("ExecReload=")) Command = Line.substr(11);
  }
  std::vector<std::string> Words;
  std::istringstream Split(Command);
  for (std::string Word; Split >> Word;) {
    if (Word == "@CMAKE_INSTALL_FULL_BINDIR@/vellarix") Word = VELLARIX_EXE;
    if (Word == "$MAINPID") Word = std::to_string(Pid);
    Words.push_back(Word);
  }
  return Words;
}

class ReloadTest : public ServiceTest {
 protected:
  struct Outcome {
    int Code = -1;
    std::string Out, Err;
  };

  // Runs the unit's ExecReload against the program, as the manager would,
  // and waits for it to end.
  Outcome ReloadThroughTheUnit(const std::string& Unit = "vellarix.service.in") {
    const std::vector<std::string> Command = UnitReloadCommand(Unit, Program->Pid());
    EXPECT_GE(Command.size(), 2u) << "no ExecReload in " << Unit;
    if (Command.size() < 2) return {};
    ChildOptions Options;
    Options.Args.assign(Command.begin() + 1, Command.end());
    Options.Wrapped = false;
    ChildProcess Client(Command[0], WorkDir, Root.Path() + "/reload.out", Root.Path() + "/reload.err",
                        HeadlessEnvironment(Root.Path()), Options);
    const auto Status = Client.WaitExit(Ms(35000));
    Outcome Result;
    if (Status && WIFEXITED(*Status)) Result.Code = WEXITSTATUS(*Status);
    Result.Out = ReadFileBytes(Root.Path() + "/reload.out").value_or("");
    Result.Err = ReadFileBytes(Root.Path() + "/reload.err").value_or("");
    return Result;
  }

  std::string Where(const std::string& Address) const {
    return (Address.find(':') != std::string::npos ? "[" + Address + "]" : Address) + ":" + std::to_string(Port);
  }
};

// A reload that cannot be carried out changes nothing, says what was wrong
// (standard error, the job log, the service manager's status) and fails the
// unit's reload command: the file missing (a save by rename, a deploy that
// replaces it), a file that cannot be read, one bad value among good ones, a
// log that cannot be opened.
// A good one then applies every value at once and succeeds.
TEST_F(ReloadTest, AReloadThatCannotBeCarriedOutChangesNothingAndFails) {
  NotifySocket Manager(Root.Path() + "/notify");
  const std::string Config = InWork("Vellarix.Ini");
  WriteIni(SockSection({"FileName=out.bin", "Bind=127.0.0.1", "Allow=127.0.0.1", "JobLog=jobs.log"}));
  Launch({}, {Manager.Variable()});
  ASSERT_EQ(Manager.Next(), "READY=1");
  const std::string Listening = "still listening on 127.0.0.1:" + std::to_string(Port);
  const int NewPort = FreePort();
  const auto Moved = [&](const std::string& Bind, const std::string& Allow, const std::string& Log) {
    return "[Sock]\nPort=" + std::to_string(NewPort) + "\nFileName=out.bin\nBind=" + Bind + "\nAllow=" + Allow +
           "\nJobLog=" + Log + "\n";
  };
  const std::string Good = Moved("::1", "::1", "other.log");
  struct Case {
    const char* Name;
    std::function<void()> Prepare;
    std::string Why;
  };
  const std::vector<Case> Cases = {
      {"missing", [&] { std::filesystem::remove(Config); }, "The configuration file \"" + Config + "\" is missing"},
      {"a FIFO", [&] { ASSERT_EQ(mkfifo(Config.c_str(), 0644), 0); },
       "The configuration file \"" + Config + "\" cannot be read"},
      {"a bad value among good ones", [&] { WriteIni(Moved("localhost", "::1 printserver", "other.log")); },
       "Bind \"localhost\" is not an IPv4 or IPv6 address; Allow \"::1 printserver\": \"printserver\" is not an "
       "address or a prefix"},
      {"a log that cannot be opened", [&] { WriteIni(Moved("::1", "::1", "no-such-dir/jobs.log")); },
       "JobLog \"no-such-dir/jobs.log\" cannot be opened: Invalid filename"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    std::filesystem::remove_all(Config);
    C.Prepare();
    const Outcome Reload = ReloadThroughTheUnit();
    EXPECT_EQ(Reload.Code, 1);
    EXPECT_EQ(Reload.Out, "");
    EXPECT_EQ(Reload.Err, "vellarix: reload failed: " + C.Why + "; " + Listening + "\n");
    ExpectedStderr += "vellarix: " + C.Why + "; " + Listening + ".\n";
    EXPECT_TRUE(StderrBecomes(ExpectedStderr));
    EXPECT_EQ(ListeningEndpoints(Program->Pid()), std::set<std::string>{Where("127.0.0.1")});
    std::string Quoted;
    for (const char Ch : C.Why + "; " + Listening) Quoted += Ch == '"' ? std::string("\\\"") : std::string(1, Ch);
    EXPECT_TRUE(LogLines().back().ends_with(" listen=127.0.0.1:" + std::to_string(Port) + " error=\"" + Quoted + "\""))
        << LogLines().back();
    EXPECT_TRUE(Manager.StatusBecomes("Listening on 127.0.0.1:" + std::to_string(Port) +
                                      "; 0 jobs; last error: " + C.Why + "; " + Listening + "."))
        << ::testing::PrintToString(Manager.Statuses());
  }
  EXPECT_FALSE(WorkFileExists("other.log"));
  // What was in force still is: the job log, the address, the allow-list.
  {
    Peer Job(Port);
    ASSERT_TRUE(Job.Send("served"));
  }
  EXPECT_TRUE(FileBecomes("out.bin", "served"));
  ASSERT_TRUE(WaitFor([&] { return LogLines().back().find(" job=1 ") != std::string::npos; }, kWait));

  std::filesystem::remove_all(Config);
  WriteIni(Good);
  const Outcome Reload = ReloadThroughTheUnit();
  EXPECT_EQ(Reload.Code, 0);
  EXPECT_EQ(Reload.Out, "vellarix: reloaded, listening on [::1]:" + std::to_string(NewPort) + "\n");
  EXPECT_EQ(Reload.Err, "");
  Port = NewPort;
  EXPECT_EQ(ListeningEndpoints(Program->Pid()), std::set<std::string>{Where("::1")});
  {
    Peer Job("::1", NewPort);
    ASSERT_TRUE(Job.Send("over IPv6"));
  }
  EXPECT_TRUE(FileBecomes("out.bin", "over IPv6"));
  ASSERT_TRUE(WaitFor([&] { return !WorkFile("other.log").value_or("").empty(); }, kWait));
  EXPECT_TRUE(Manager.StatusBecomes("Listening on [::1]:" + std::to_string(NewPort) +
                                    "; 2 jobs; last error: " + Cases.back().Why + "; " + Listening + "."))
      << ::testing::PrintToString(Manager.Statuses());
  ASSERT_TRUE(ExitedWith(Stop(SIGTERM), 0));
}

// A reload moves between addresses that overlap on the same port, which the
// system lets only one listener have: one address and every address, IPv4
// and the dual-stack IPv6 wildcard, each way. The program never listens
// wider than the file says, and serves at once where it says.
TEST_F(ReloadTest, MovesBetweenOverlappingAddressesOnOnePort) {
  struct Step {
    std::string Bind;
    std::set<std::string> Endpoints;
    std::vector<std::string> Served, Refused;  // peers' addresses
  };
  const std::vector<Step> Steps = {
      {"127.0.0.1", {Where("127.0.0.1")}, {"127.0.0.1"}, {"127.0.0.2", "::1"}},
      {"", {Where("0.0.0.0")}, {"127.0.0.1", "127.0.0.2"}, {"::1"}},
      {"127.0.0.1", {Where("127.0.0.1")}, {"127.0.0.1"}, {"127.0.0.2"}},
      {"::", {Where("::")}, {"127.0.0.1", "127.0.0.2", "::1"}, {}},
      {"127.0.0.1", {Where("127.0.0.1")}, {"127.0.0.1"}, {"::1"}},
      {"0.0.0.0", {Where("0.0.0.0")}, {"127.0.0.2"}, {"::1"}},
      {"::", {Where("::")}, {"127.0.0.2", "::1"}, {}},
      {"::1", {Where("::1")}, {"::1"}, {"127.0.0.1"}},
      {"::", {Where("::")}, {"::1", "127.0.0.1"}, {}},
      {"0.0.0.0", {Where("0.0.0.0")}, {"127.0.0.1"}, {"::1"}},
  };
  WriteIni(SockSection({"FileName=out.bin", "Bind=" + Steps[0].Bind, "JobLog=jobs.log"}));
  ASSERT_TRUE(Start());
  // A job open across every move goes on to its end.
  Peer Open(Port);
  ASSERT_TRUE(Open.Send("open "));
  ASSERT_TRUE(WaitConnections(1));  // its job has read the file, which changes now
  // Where the wider address cannot be had (another program holds the port
  // on 127.0.0.2), the old listener is back at once.
  {
    const int Other = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_port = htons(static_cast<uint16_t>(Port));
    inet_pton(AF_INET, "127.0.0.2", &Address.sin_addr);
    ASSERT_EQ(bind(Other, reinterpret_cast<sockaddr*>(&Address), sizeof Address), 0);
    ASSERT_EQ(listen(Other, 1), 0);
    WriteIni(SockSection({"FileName=out.bin", "Bind=", "JobLog=jobs.log"}));
    const Outcome Reload = ReloadThroughTheUnit();
    close(Other);
    const std::string Why =
        "Windows socket error: Address already in use (98), on API 'bind'; still listening on " + Where("127.0.0.1");
    EXPECT_EQ(Reload.Code, 1);
    EXPECT_EQ(Reload.Err, "vellarix: reload failed: " + Why + "\n");
    ExpectedStderr = "vellarix: " + Why + ".\n";
    EXPECT_TRUE(StderrBecomes(ExpectedStderr));
    EXPECT_EQ(ListeningEndpoints(Program->Pid()), std::set<std::string>{Where("127.0.0.1")});
    {
      Peer Job(Port);
      ASSERT_TRUE(Job.Send("still served"));
    }
    EXPECT_TRUE(FileBecomes("out.bin", "still served"));
  }
  for (size_t I = 1; I < Steps.size(); ++I) {
    const Step& S = Steps[I];
    SCOPED_TRACE("Bind=" + S.Bind);
    WriteIni(SockSection({"FileName=out.bin", "Bind=" + S.Bind, "JobLog=jobs.log"}));
    const Outcome Reload = ReloadThroughTheUnit();
    EXPECT_EQ(Reload.Code, 0) << Reload.Err;
    EXPECT_EQ(ListeningEndpoints(Program->Pid()), S.Endpoints);
    for (const std::string& From : S.Served) {
      SCOPED_TRACE(From);
      const std::string Bytes = "step " + std::to_string(I) + " from " + From;
      {
        Peer Job(From, Port, From);
        ASSERT_TRUE(Job.Connected());
        ASSERT_TRUE(Job.Send(Bytes));
      }
      EXPECT_TRUE(FileBecomes("out.bin", Bytes));
    }
    for (const std::string& From : S.Refused) {
      Peer Job(From, Port, From);
      EXPECT_FALSE(Job.Connected()) << From;
    }
  }
  ASSERT_TRUE(Open.Send("to the end"));
  Open.Close();
  EXPECT_TRUE(FileBecomes("out.bin", "open to the end")) << WorkFile("jobs.log").value_or("");
  ASSERT_TRUE(ExitedWith(Stop(SIGTERM), 0));
}

}  // namespace
