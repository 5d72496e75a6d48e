// The system printer "prn" against a real CUPS server, and a real CUPS
// client printing to the program.
//
// Each suite runs a private cupsd: its own directories under a temporary
// directory, a Unix socket there, no browsing, and a test backend "vxtest"
// that stores every job as a file named after its job id in the directory its
// device URI names (with a side file holding the job's title and content
// type), renaming it into place when the job is whole. Clients (the program
// and the CUPS tools) get CUPS_SERVER, CUPS_SERVERROOT and HOME pointing
// there, and no PRINTER or LPDEST unless a test sets one, so nothing of the
// machine's own printing setup takes part.
//
// The program runs in the program fixture. Nothing here connects to it to
// find out whether it is ready or done: every connection is a print job.
// Both are read from /proc instead.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "integration/ProgramFixture.h"
#include "platform/Exceptions.h"
#include "platform/FileIO.h"

namespace {

namespace fs = std::filesystem;
using namespace vxtest;

const Ms StartBound(20000);  // a server coming up
const Ms JobBound(20000);    // a print job reaching the test printer
const Ms StepBound(10000);   // the program ending a connection, a tool ending

// A print stream with every byte value, the line-end bytes and printer
// escapes among them, followed by Extra bytes of a pattern that no aligned
// piece repeats.
std::string AllByteValues(size_t Extra = 0) {
  return AllBytes() + "\r\n\n\r\x1b%-12345X@PJL\r\n\x0c" + PatternBytes(Extra, 0x12345678u);
}

// Every directory here is short: some hold a Unix socket.
constexpr TempDir::Base Short = TempDir::Base::ShortForSockets;

// A server or tool of the print system (or any program but the one under
// test), found along Env's PATH and run bare, its output and errors both in
// the file LogPath.
std::unique_ptr<ChildProcess> RunTool(const std::vector<std::string>& Argv, const Environment& Env,
                                      const std::string& WorkDir, const std::string& LogPath,
                                      int DeathSignal = SIGKILL) {
  ChildOptions Options;
  Options.Args.assign(Argv.begin() + 1, Argv.end());
  Options.DeathSignal = DeathSignal;
  Options.Wrapped = false;
  return std::make_unique<ChildProcess>(FindExecutable(Argv.at(0), Env.Get("PATH")), WorkDir, LogPath, LogPath,
                                        Env.Entries(), Options);
}

// What the test printer received for one job.
struct PrintedJob {
  std::string Data;
  std::string Title;
  std::string ContentType;
};

// The test backend. Called without arguments it lists no device; with the
// job's arguments it copies the job into the directory of its device URI.
const char* const BackendScript = R"(#!/bin/sh
[ $# -eq 0 ] && exit 0
dir=${DEVICE_URI#vxtest:}
if [ $# -ge 6 ]; then cat -- "$6"; else cat; fi > "$dir/$1.part" || exit 1
printf '%s\n%s\n' "$3" "$CONTENT_TYPE" > "$dir/$1.info" || exit 1
mv -f -- "$dir/$1.part" "$dir/$1" || exit 1
exit 0
)";

// The name of this process's group: the server's administrators, root's
// group when the tests run as root.
std::string OwnGroup() {
  const group* Group = getgrgid(getegid());
  return Group != nullptr ? Group->gr_name : "root";
}

// A private CUPS server, stopped by its PID and removed with its directory.
class CupsServer {
 public:
  CupsServer() : FDir("vxcups-", Short) {
    const std::string& D = FDir.Path();
    for (const char* Sub : {"root", "spool", "cache", "state", "tmp", "log", "home", "out", "bin", "bin/backend"}) {
      fs::create_directory(D + "/" + Sub);
      fs::permissions(D + "/" + Sub, fs::perms::owner_all);
    }
    // Everything of the server's programs but the backends is the system's.
    for (const char* Part : {"cgi-bin", "daemon", "driver", "filter", "monitor", "notifier"}) {
      if (fs::exists(std::string("/usr/lib/cups/") + Part)) {
        fs::create_directory_symlink(std::string("/usr/lib/cups/") + Part, D + "/bin/" + Part);
      }
    }
    // Owner-only, so that a server running as root runs it as root, not as
    // its unprivileged user.
    WriteFileBytes(D + "/bin/backend/vxtest", BackendScript, fs::perms::owner_all);
    WriteFileBytes(D + "/cupsd.conf",
                   "Listen " + Socket() +
                       "\n"
                       "Browsing No\n"
                       "WebInterface No\n"
                       "PreserveJobFiles No\n"
                       "PreserveJobHistory Yes\n"
                       "LogLevel info\n"
                       "<Location />\n"
                       "  Order allow,deny\n"
                       "</Location>\n");
    WriteFileBytes(D + "/cups-files.conf", "ServerRoot " + D + "/root\nRequestRoot " + D + "/spool\nCacheDir " + D +
                                               "/cache\nStateDir " + D + "/state\nTempDir " + D +
                                               "/tmp\nServerBin " + D + "/bin\nErrorLog " + D +
                                               "/log/error_log\nAccessLog " + D + "/log/access_log\nPageLog " +
                                               D + "/log/page_log\nPrintcap " + D +
                                               "/printcap\nSystemGroup " + OwnGroup() + "\n");
    Start();
  }

  ~CupsServer() { Stop(); }
  CupsServer(const CupsServer&) = delete;
  CupsServer& operator=(const CupsServer&) = delete;

  std::string Socket() const { return FDir.Path() + "/cups.sock"; }

  // The environment of every client of this server.
  Environment ClientEnv() const {
    Environment Env;
    Env.Unset("PRINTER").Unset("LPDEST").Unset("CUPS_USER").Unset("CUPS_ENCRYPTION");
    Env.Unset("DISPLAY").Unset("WAYLAND_DISPLAY");  // the program runs as a console program
    Env.Set("CUPS_SERVER", Socket());
    Env.Set("CUPS_SERVERROOT", FDir.Path() + "/root");
    Env.Set("HOME", FDir.Path() + "/home");
    // The server and its administration tools live in sbin.
    Env.Set("PATH", Env.Get("PATH").value_or("/usr/bin:/bin") + ":/usr/sbin:/sbin");
    return Env;
  }

  // Starts the server, ready when cupsctl gets an answer.
  void Start() {
    FDaemon = RunTool({"cupsd", "-f", "-c", FDir.Path() + "/cupsd.conf", "-s", FDir.Path() + "/cups-files.conf"},
                      ClientEnv(), FDir.Path(), FDir.Path() + "/log/cupsd.out", SIGTERM);
    const bool Ready = WaitFor(
        [this] {
          if (!FDaemon->Running()) return true;
          return Tool({"cupsctl"}, nullptr);
        },
        StartBound);
    if (!Ready || !FDaemon->Running()) {
      throw std::runtime_error("cupsd did not come up (" + DescribeStatus(FDaemon->WaitExit(Ms(0))) + "): " +
                               ReadFileBytes(FDir.Path() + "/log/cupsd.out").value_or("") +
                               ReadFileBytes(FDir.Path() + "/log/error_log").value_or(""));
    }
  }

  // Stops the server by its PID and reaps it.
  void Stop() {
    if (FDaemon) FDaemon->Stop(StepBound);
    FDaemon.reset();
  }

  // Runs a CUPS tool against this server; true when it succeeded. Its
  // output and errors go to Output.
  bool Tool(const std::vector<std::string>& Argv, std::string* Output) const {
    const std::string Log = FDir.Path() + "/log/tool.out";
    const std::unique_ptr<ChildProcess> Run = RunTool(Argv, ClientEnv(), FDir.Path(), Log);
    const std::optional<int> Status = Run->WaitExit(StepBound);
    if (Output != nullptr) *Output = ReadFileBytes(Log).value_or("") + " (" + DescribeStatus(Status) + ")";
    return ExitedWith(Status, 0);
  }

  // Runs a CUPS tool that must succeed.
  void Admin(const std::vector<std::string>& Argv) const {
    std::string Output;
    if (!Tool(Argv, &Output)) throw std::runtime_error(Argv[0] + " failed: " + Output);
  }

  // A raw queue on the test backend.
  void AddQueue(const std::string& Name) {
    fs::create_directory(OutDir(Name));
    Admin({"lpadmin", "-p", Name, "-E", "-v", "vxtest:" + OutDir(Name)});
  }

  // The jobs the queue's printer has received whole, by job id.
  std::map<int, PrintedJob> Printed(const std::string& Queue) const {
    std::map<int, PrintedJob> Jobs;
    std::error_code Error;
    for (const auto& Entry : fs::directory_iterator(OutDir(Queue), Error)) {
      const std::string Name = Entry.path().filename().string();
      if (Name.empty() || Name.find_first_not_of("0123456789") != std::string::npos) continue;
      PrintedJob Job;
      Job.Data = ReadFileBytes(Entry.path().string()).value_or("");
      std::istringstream Info(ReadFileBytes(Entry.path().string() + ".info").value_or(""));
      std::getline(Info, Job.Title);
      std::getline(Info, Job.ContentType);
      Jobs[std::stoi(Name)] = Job;
    }
    return Jobs;
  }

  // Waits until the queue's printer holds Count jobs; returns them.
  std::map<int, PrintedJob> WaitPrinted(const std::string& Queue, size_t Count) const {
    std::map<int, PrintedJob> Jobs;
    WaitFor(
        [&] {
          Jobs = Printed(Queue);
          return Jobs.size() >= Count;
        },
        JobBound);
    return Jobs;
  }

  // How many jobs the server knows of on the queue, in whatever state.
  size_t KnownJobs(const std::string& Queue) const {
    std::string Output;
    if (!Tool({"lpstat", "-W", "all", "-o", Queue}, &Output)) throw std::runtime_error("lpstat failed: " + Output);
    return static_cast<size_t>(std::count(Output.begin(), Output.end(), '\n'));
  }

  // Forgets what the printers have received so far.
  void ClearPrinted() const {
    for (const auto& Queue : fs::directory_iterator(FDir.Path() + "/out")) {
      for (const auto& Entry : fs::directory_iterator(Queue.path())) fs::remove(Entry.path());
    }
  }

  std::string Log() const { return ReadFileBytes(FDir.Path() + "/log/error_log").value_or(""); }

 private:
  std::string OutDir(const std::string& Queue) const { return FDir.Path() + "/out/" + Queue; }

  TempDir FDir;
  std::unique_ptr<ChildProcess> FDaemon;
};

// Sets variables of this process for the CUPS library calls made in it,
// and puts back the old values at the end.
class ScopedEnv {
 public:
  explicit ScopedEnv(const Environment& Env) {
    for (const char* Name : {"CUPS_SERVER", "CUPS_SERVERROOT", "HOME", "PRINTER", "LPDEST"}) {
      const char* Old = std::getenv(Name);
      FSaved.emplace_back(Name, Old != nullptr ? std::optional<std::string>(Old) : std::nullopt);
      if (const auto New = Env.Get(Name)) {
        setenv(Name, New->c_str(), 1);
      } else {
        unsetenv(Name);
      }
    }
  }
  ~ScopedEnv() {
    for (const auto& [Name, Old] : FSaved) {
      if (Old) {
        setenv(Name.c_str(), Old->c_str(), 1);
      } else {
        unsetenv(Name.c_str());
      }
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::vector<std::pair<std::string, std::optional<std::string>>> FSaved;
};

// Runs Fn on a thread of its own: the CUPS library keeps its settings per
// thread and reads the environment once, so each run starts afresh.
void OnFreshThread(const std::function<void()>& Fn) {
  std::thread Runner(Fn);
  Runner.join();
}

// A suite with one private server for all its tests. Setup makes the
// queues; a failure to start shows in every test. The program runs in the
// fixture, started against the server.
template <class Suite>
class CupsSuite : public ProgramFixture {
 protected:
  static void SetUpTestSuite() {
    try {
      Server = std::make_unique<CupsServer>();
      Suite::MakeQueues(*Server);
    } catch (const std::exception& E) {
      SetupError = E.what();
      Server.reset();
    }
  }
  static void TearDownTestSuite() { Server.reset(); }
  // Each test starts with empty printers.
  void SetUp() override {
    ProgramFixture::SetUp();
    if (!Server) GTEST_FAIL() << "no CUPS server for this suite: " << SetupError;
    Server->ClearPrinted();
  }

  // Starts the program with section [Sock] of the given lines, as a client
  // of the server with the environment Env.
  ::testing::AssertionResult StartPrinting(std::initializer_list<std::string> Lines, const Environment& Env) {
    WriteIni(SockSection(Lines));
    return StartAs(VELLARIX_EXE, Env.Entries());
  }

  // Sends one job and waits until the program has ended it: delivered or
  // dropped, and its connection closed.
  void Print(std::string_view Bytes, std::string* PeerAddress = nullptr) {
    Peer Job(Port);
    if (PeerAddress != nullptr) *PeerAddress = Job.Address();
    ASSERT_TRUE(WaitConnections(1, StepBound)) << "the program did not take the connection";
    ASSERT_TRUE(Job.Send(Bytes));
    Job.Close();
    ASSERT_TRUE(WaitConnections(0, StepBound)) << "the program did not end the job";
  }

  static inline std::unique_ptr<CupsServer> Server;
  static inline std::string SetupError;
};

// Queue "main" is the server's default, "other" is not.
class PrinterTest : public CupsSuite<PrinterTest> {
 public:
  static void MakeQueues(CupsServer& S) {
    S.AddQueue("main");
    S.AddQueue("other");
    S.Admin({"lpadmin", "-d", "main"});
  }
};

TEST_F(PrinterTest, BlockArrivesAsOneRawJobByteExact) {
  // Header, data and trailer each hold every byte value; the data is large
  // enough to leave in several slices.
  const std::string Header = "HEAD" + AllByteValues();
  const std::string Data = AllByteValues(300 * 1024);
  const std::string Trailer = AllByteValues() + "TAIL";
  ASSERT_TRUE(StartPrinting({"FileNameFirst=header.bin", "FileNameLast=trailer.bin"}, Server->ClientEnv()));
  WriteFileBytes(InWork("header.bin"), Header);
  WriteFileBytes(InWork("trailer.bin"), Trailer);

  std::string PeerAddress;
  Print(Data, &PeerAddress);

  const auto Jobs = Server->WaitPrinted("main", 1);
  ASSERT_EQ(Jobs.size(), 1u) << Server->Log();
  const PrintedJob& Job = Jobs.begin()->second;
  const std::string Expected = Header + Data + Trailer;
  EXPECT_TRUE(Job.Data == Expected) << Difference(Expected, Job.Data);
  EXPECT_EQ(Job.Title, "vellarix job from " + PeerAddress);
  EXPECT_EQ(Job.ContentType, "application/vnd.cups-raw");
  EXPECT_TRUE(Server->Printed("other").empty());
  EXPECT_EQ(Stderr(), "");
  EXPECT_TRUE(ExitedWith(Stop(SIGTERM), 0));
}

// A job beyond SpoolSize waits on disk and is read back from there, slice
// by slice, into its one print job.
TEST_F(PrinterTest, ASpooledJobArrivesAsOneRawJobByteExact) {
  const std::string Header = "HEAD" + AllByteValues(), Trailer = AllByteValues() + "TAIL";
  const std::string Data = PatternBytes((3 << 19) + 11, 21);
  ASSERT_TRUE(StartPrinting({"FileNameFirst=header.bin", "FileNameLast=trailer.bin", "SpoolSize=64k",
                             "SpoolDir=" + Root.Path()},
                            Server->ClientEnv()));
  WriteFileBytes(InWork("header.bin"), Header);
  WriteFileBytes(InWork("trailer.bin"), Trailer);
  Print(Data);
  const auto Jobs = Server->WaitPrinted("main", 1);
  ASSERT_EQ(Jobs.size(), 1u) << Server->Log();
  const std::string Expected = Header + Data + Trailer;
  EXPECT_TRUE(Jobs.begin()->second.Data == Expected) << Difference(Expected, Jobs.begin()->second.Data);
  EXPECT_TRUE(ExitedWith(Stop(SIGTERM), 0));
}

TEST_F(PrinterTest, JobsBecomeSeparatePrintJobsInTheOrderTheyEnd) {
  ASSERT_TRUE(StartPrinting({}, Server->ClientEnv()));
  Peer OpenedFirst(Port);
  ASSERT_TRUE(WaitConnections(1, StepBound));
  Peer OpenedSecond(Port);
  ASSERT_TRUE(WaitConnections(2, StepBound));
  ASSERT_TRUE(OpenedFirst.Send("first opened, "));
  ASSERT_TRUE(OpenedSecond.Send("second opened, "));
  ASSERT_TRUE(OpenedFirst.Send("ends last"));
  ASSERT_TRUE(OpenedSecond.Send("ends first"));

  OpenedSecond.Close();
  ASSERT_TRUE(WaitConnections(1, StepBound));
  OpenedFirst.Close();
  ASSERT_TRUE(WaitConnections(0, StepBound));

  const auto Jobs = Server->WaitPrinted("main", 2);
  ASSERT_EQ(Jobs.size(), 2u) << Server->Log();
  EXPECT_EQ(Jobs.begin()->second.Data, "second opened, ends first");
  EXPECT_EQ(Jobs.rbegin()->second.Data, "first opened, ends last");
  EXPECT_EQ(Stderr(), "");
}

TEST_F(PrinterTest, UserChoosesThePrinter) {
  struct Case {
    const char* How;
    std::function<void(Environment&, const std::string& Home)> Choose;
  };
  const Case Cases[] = {
      {"PRINTER", [](Environment& Env, const std::string&) { Env.Set("PRINTER", "other"); }},
      {"LPDEST over PRINTER",
       [](Environment& Env, const std::string&) { Env.Set("LPDEST", "other").Set("PRINTER", "main"); }},
      // What "lpoptions -d other" writes for a user.
      {"lpoptions",
       [](Environment&, const std::string& Home) {
         fs::create_directories(Home + "/.cups");
         WriteFileBytes(Home + "/.cups/lpoptions", "Default other\n");
       }},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.How);
    TempDir Home("vxhome-", Short);
    Environment Env = Server->ClientEnv();
    Env.Set("HOME", Home.Path());
    C.Choose(Env, Home.Path());
    const size_t Before = Server->Printed("other").size();
    FreshWorkDir();
    ASSERT_TRUE(StartPrinting({"FileName=PRN"}, Env));
    Print(C.How);

    const auto Jobs = Server->WaitPrinted("other", Before + 1);
    ASSERT_EQ(Jobs.size(), Before + 1) << Server->Log();
    EXPECT_EQ(Jobs.rbegin()->second.Data, C.How);
    EXPECT_TRUE(Server->Printed("main").empty());
  }
}

TEST_F(PrinterTest, RefusedJobFailsTheWriteSilently) {
  const size_t Before = Server->KnownJobs("main");
  ScopedEnv Env(Server->ClientEnv());
  OnFreshThread([] {
    std::unique_ptr<TOutputFile> Printer;
    ASSERT_NO_THROW(Printer = OpenOutputFile("prn", "refused"));
    ASSERT_TRUE(Server->Tool({"cupsreject", "main"}, nullptr));
    EXPECT_FALSE(Printer->WriteBlock("header", "data", "trailer"));
    EXPECT_TRUE(Server->Tool({"cupsaccept", "main"}, nullptr));
    // An empty block makes no print job, and so cannot fail.
    EXPECT_TRUE(Printer->WriteBlock("", "", ""));
  });
  EXPECT_EQ(Server->KnownJobs("main"), Before);
}

// Queue "main" exists, but nothing makes it the default.
class PrinterWithoutDefaultTest : public CupsSuite<PrinterWithoutDefaultTest> {
 public:
  static void MakeQueues(CupsServer& S) { S.AddQueue("main"); }
};

TEST_F(PrinterWithoutDefaultTest, JobIsDroppedAndTheProgramRunsOn) {
  for (const char* Printer : {"", "absent"}) {
    SCOPED_TRACE(std::string("PRINTER=") + Printer);
    Environment Env = Server->ClientEnv();
    if (*Printer != '\0') Env.Set("PRINTER", Printer);
    FreshWorkDir();
    ASSERT_TRUE(StartPrinting({}, Env));
    Print("dropped");
    ASSERT_TRUE(Running());

    // The next job goes to a file and arrives.
    WriteIni(SockSection({"FileName=out.bin"}));
    Print("next");
    EXPECT_EQ(WorkFile("out.bin"), "next");
    EXPECT_EQ(Server->KnownJobs("main"), 0u);
    EXPECT_EQ(Stderr(), "");
    EXPECT_TRUE(ExitedWith(Stop(SIGTERM), 0));
  }
}

// Queue "main" is the default; the tests stop the server.
class PrinterServerDownTest : public CupsSuite<PrinterServerDownTest> {
 public:
  static void MakeQueues(CupsServer& S) {
    S.AddQueue("main");
    S.Admin({"lpadmin", "-d", "main"});
  }
};

TEST_F(PrinterServerDownTest, JobsAreDroppedWhileItIsDownAndPrintAgainOnceItIsBack) {
  ASSERT_TRUE(StartPrinting({}, Server->ClientEnv()));
  Print("before");
  ASSERT_EQ(Server->WaitPrinted("main", 1).size(), 1u) << Server->Log();

  // One job opened its output while the server was up, and ends after it
  // went away; the next starts and ends while it is away.
  Peer OpenedWhileUp(Port);
  ASSERT_TRUE(WaitConnections(1, StepBound));
  Server->Stop();
  ASSERT_TRUE(OpenedWhileUp.Send("lost at the write"));
  OpenedWhileUp.Close();
  ASSERT_TRUE(WaitConnections(0, StepBound));
  Print("lost at the open");
  ASSERT_TRUE(Running());

  Server->Start();
  const std::string Data = AllByteValues(1000);
  Print(Data);
  const auto Jobs = Server->WaitPrinted("main", 2);
  ASSERT_EQ(Jobs.size(), 2u) << Server->Log();
  EXPECT_EQ(Jobs.begin()->second.Data, "before");
  EXPECT_TRUE(Jobs.rbegin()->second.Data == Data) << Difference(Data, Jobs.rbegin()->second.Data);
  EXPECT_EQ(Stderr(), "");
  EXPECT_TRUE(ExitedWith(Stop(SIGTERM), 0));
}

// "prn" without a server, in this process: the output opens (the destination
// is looked up when a block is written, off the thread that serves the
// connections), and the write fails with the library's reason.
TEST(PrinterOpen, NoServerFailsTheWriteWithTheReason) {
  TempDir Dir("vxnone-", Short);
  Environment Env;
  Env.Set("CUPS_SERVER", Dir.Path() + "/missing.sock").Set("CUPS_SERVERROOT", Dir.Path()).Set("HOME", Dir.Path());
  Env.Unset("PRINTER").Unset("LPDEST");
  ScopedEnv Scope(Env);
  auto WriteFails = [] {
    const std::unique_ptr<TOutputFile> Printer = OpenOutputFile("prn", "no server");
    EXPECT_TRUE(Printer->MayBlock());
    EXPECT_FALSE(Printer->WriteBlock("a", "b", "c"));
    EXPECT_NE(Printer->FailureText(), "");
  };
  for (const char* Name : {"prn", "PRN", "Prn"}) {
    SCOPED_TRACE(Name);
    OnFreshThread([Name] { EXPECT_NO_THROW(OpenOutputFile(Name, "no server")); });
  }
  OnFreshThread(WriteFails);
  Env.Set("PRINTER", "named");
  ScopedEnv Named(Env);
  OnFreshThread(WriteFails);
}

// A real print client, CUPS's own socket backend, printing to the program
// as it prints to a network printer: it sends, half-closes and waits for the
// printer to close.
class SocketBackendClient : public ProgramFixture {};

TEST_F(SocketBackendClient, FileArrivesByteExact) {
  const char* const Backend = "/usr/lib/cups/backend/socket";
  ASSERT_EQ(access(Backend, X_OK), 0) << Backend << " is missing (Debian package cups)";
  WriteIni(SockSection({"FileName=out.bin"}));
  ASSERT_TRUE(Start());
  const std::string Data = AllByteValues(200 * 1024);
  WriteFileBytes(InWork("job.bin"), Data);

  Environment Env;
  Env.Set("DEVICE_URI", "socket://127.0.0.1:" + std::to_string(Port) + "/?snmp=false");
  const std::unique_ptr<ChildProcess> Client =
      RunTool({Backend, "1", "user", "title", "1", "", InWork("job.bin")}, Env, WorkDir, InWork("client.log"));
  const std::optional<int> Status = Client->WaitExit(JobBound);
  ASSERT_TRUE(ExitedWith(Status, 0)) << DescribeStatus(Status) << "\n"
                                     << ReadFileBytes(InWork("client.log")).value_or("");
  const std::string Output = WorkFile("out.bin").value_or("(missing)");
  EXPECT_TRUE(Output == Data) << Difference(Data, Output);
  EXPECT_EQ(Stderr(), "");
}

// A sender that waits for the close, as this backend does, is not told the
// job is done before the output has taken the whole of it.
TEST_F(SocketBackendClient, FinishesOnlyOnceTheOutputHasTheJob) {
  const char* const Backend = "/usr/lib/cups/backend/socket";
  ASSERT_EQ(access(Backend, X_OK), 0) << Backend << " is missing (Debian package cups)";
  ASSERT_EQ(mkfifo(InWork("out.fifo").c_str(), 0644), 0);
  WriteIni(SockSection({"FileName=out.fifo", "JobLog=jobs.log"}));
  ASSERT_TRUE(Start());
  const std::string Data = AllByteValues(300 * 1024);
  WriteFileBytes(InWork("job.bin"), Data);
  Environment Env;
  Env.Set("DEVICE_URI", "socket://127.0.0.1:" + std::to_string(Port) + "/?snmp=false");
  const std::vector<std::string> Send = {Backend, "1", "user", "title", "1", "", InWork("job.bin")};

  // A reader that takes nothing for a while: the pipe holds a part of the
  // job, the rest waits, and so does the sender.
  const int Reader = open(InWork("out.fifo").c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(Reader, 0);
  const std::unique_ptr<ChildProcess> Client = RunTool(Send, Env, WorkDir, InWork("client.log"));
  EXPECT_FALSE(Client->WaitExit(Ms(1500)).has_value()) << "the sender finished before the output had the job";
  std::string Got;
  char Chunk[65536];
  WaitFor(
      [&] {
        const ssize_t N = read(Reader, Chunk, sizeof Chunk);
        if (N > 0) Got.append(Chunk, static_cast<size_t>(N));
        return Got.size() >= Data.size();
      },
      JobBound);
  close(Reader);
  EXPECT_TRUE(Got == Data) << Difference(Data, Got);
  const std::optional<int> Status = Client->WaitExit(JobBound);
  EXPECT_TRUE(ExitedWith(Status, 0)) << DescribeStatus(Status) << "\n"
                                     << ReadFileBytes(InWork("client.log")).value_or("");

  // Nobody reads: the job cannot be printed; the sender is not left
  // waiting (this backend takes the reset for an end like any other), and
  // the log says it was not printed.
  const std::unique_ptr<ChildProcess> Unprinted = RunTool(Send, Env, WorkDir, InWork("unprinted.log"));
  ASSERT_TRUE(Unprinted->WaitExit(JobBound).has_value()) << "the sender was left waiting";
  const std::vector<std::string> Lines = LogLines();
  ASSERT_FALSE(Lines.empty());
  EXPECT_TRUE(Shaped(Lines.back(), "* output=out.fifo delivered=no *")) << Lines.back();
}

}  // namespace
