// The program under a service manager: the readiness and stopping notices a
// manager waits for, a start without a listener that fails, and the
// priorities the journal reads from standard error. A datagram socket of the
// test's own stands in for the manager.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>

#include <cstddef>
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

  // The next notice, or "" when none comes within Timeout.
  std::string Next(Ms Timeout = Ms(5000)) {
    pollfd Wait{FFd, POLLIN, 0};
    if (poll(&Wait, 1, static_cast<int>(Timeout.count())) != 1) return "";
    char Text[512];
    const ssize_t Got = recv(FFd, Text, sizeof Text, 0);
    return Got > 0 ? std::string(Text, static_cast<size_t>(Got)) : "";
  }

 private:
  std::string FName;
  int FFd = -1;
};

class ServiceTest : public ProgramFixture {};

// The notice of readiness comes once the port takes connections, and the
// notice of stopping before the end; a path and an abstract name alike.
TEST_F(ServiceTest, ToldReadyWhenListeningAndStoppingAtTheEnd) {
  for (const std::string& Name : {Root.Path() + "/notify", "@vellarix-test-" + std::to_string(getpid())}) {
    SCOPED_TRACE(Name);
    NotifySocket Manager(Name);
    WriteIni(SockSection({"FileName=out.bin"}));
    Launch({}, {Manager.Variable()});
    ASSERT_EQ(Manager.Next(), "READY=1");
    {
      Peer Job(Port);  // connects at once: the listener was up before the notice
      ASSERT_TRUE(Job.Send("ready"));
    }
    EXPECT_TRUE(FileBecomes("out.bin", "ready"));
    ASSERT_TRUE(ExitedWith(Stop(SIGTERM), 0));
    EXPECT_EQ(Manager.Next(Ms(0)), "STOPPING=1");
    EXPECT_EQ(Stderr(), "");
  }
}

// Under a manager, a start that leaves no listener is a failed start: the
// message, then exit code 1, and no readiness. Without one the program runs
// on, as a person at the screen expects.
TEST_F(ServiceTest, StartWithoutListenerFailsUnderAManager) {
  PortBlocker Blocker;
  Port = Blocker.Port();
  struct Case {
    const char* Name;
    std::string Ini;
    std::string Message;
  };
  const std::vector<Case> Cases = {
      {"port in use", SockSection({}), "Address already in use (98), on API 'bind'"},
      {"bad Bind", SockSection({"Bind=nowhere"}), "Bind \"nowhere\" is not an IPv4 or IPv6 address"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    NotifySocket Manager(Root.Path() + "/notify-failed");
    WriteIni(C.Ini);
    Launch({}, {Manager.Variable()});
    const auto Status = Program->WaitExit(kWait);
    ASSERT_TRUE(ExitedWith(Status, 1)) << DescribeStatus(Status);
    EXPECT_NE(Stderr().find(C.Message), std::string::npos) << Stderr();
    EXPECT_EQ(Manager.Next(Ms(0)), "");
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
    // A log that cannot be opened is an error; the job's line is news.
    WriteIni(SockSection({"FileName=out.bin", "JobLog=-", "FileNameFirst=no-such-dir/head.bin"}));
    Launch({}, {"JOURNAL_STREAM=" + Stream});
    ASSERT_TRUE(ListensOnPort());
    {
      Peer Job(Port);
      ASSERT_TRUE(Job.Send("x"));
    }
    const std::string Error = "vellarix: Invalid filename.\n";
    ASSERT_TRUE(WaitFor([&] { return Stderr().find("end=discarded") != std::string::npos; }, kWait)) << Stderr();
    const std::string Err = Stderr();
    const std::string Prefix = Journal ? "<3>" : "";
    EXPECT_NE(Err.find(Prefix + Error), std::string::npos) << Err;
    const size_t Line = Err.find("time=");
    ASSERT_NE(Line, std::string::npos) << Err;
    EXPECT_EQ(Err.substr(Line >= 3 ? Line - 3 : 0, Journal ? 3 : 0), Journal ? "<6>" : "") << Err;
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
  EXPECT_TRUE(Shaped(Lines[1], "time=* job=1 * end=discarded error=\"File access denied\" output=out.bin delivered=no"))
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
