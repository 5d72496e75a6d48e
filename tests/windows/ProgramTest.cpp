// vellarix.exe itself, started in a temporary directory with a configuration
// of its own and driven over 127.0.0.1 with Winsock; its boxes are found
// and answered through the window system. Every run ends with a close
// request to its hidden main window, which must end it with exit code 0.
//
//   program_tests.exe <file name of the program, beside this one's folder>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "support/Bytes.h"
#include "support/Files.h"
#include "support/Net.h"
#include "support/Wait.h"

using namespace vxtest;

namespace {

std::string ProgramName = "vellarix.exe";

// The program, one folder above this test program.
std::string ProgramPath() {
  char Own[MAX_PATH];
  const DWORD N = GetModuleFileNameA(nullptr, Own, MAX_PATH);
  std::filesystem::path Here = std::filesystem::path(std::string(Own, N)).parent_path();
  return (Here.parent_path() / ProgramName).string();
}

struct Found {
  DWORD Pid;
  std::string Title;
  const char* Class;  // nullptr: any
  HWND Window = nullptr;
};

BOOL CALLBACK MatchWindow(HWND Window, LPARAM Param) {
  auto* F = reinterpret_cast<Found*>(Param);
  DWORD Pid = 0;
  GetWindowThreadProcessId(Window, &Pid);
  char Title[256] = "";
  GetWindowTextA(Window, Title, sizeof Title);
  char Class[64] = "";
  GetClassNameA(Window, Class, sizeof Class);
  if (Pid == F->Pid && F->Title == Title && (F->Class == nullptr || lstrcmpiA(Class, F->Class) == 0)) {
    F->Window = Window;
    return FALSE;
  }
  return TRUE;
}

BOOL CALLBACK CollectStatic(HWND Window, LPARAM Param) {
  char Class[64] = "";
  GetClassNameA(Window, Class, sizeof Class);
  if (lstrcmpiA(Class, "Static") == 0) {
    char Text[1024] = "";
    GetWindowTextA(Window, Text, sizeof Text);
    if (Text[0] != '\0') *reinterpret_cast<std::string*>(Param) += Text;
  }
  return TRUE;
}

// The window class of message boxes; the program's hidden application
// window carries the same title.
constexpr char kBoxClass[] = "#32770";

// The program in a temporary directory of its own.
class ProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { Port = FreePort(); }
  // The directory goes after this, with the fixture.
  void TearDown() override {
    if (Process.hProcess != nullptr) {
      TerminateProcess(Process.hProcess, 99);
      WaitForSingleObject(Process.hProcess, 5000);
      CloseHandle(Process.hProcess);
      CloseHandle(Process.hThread);
    }
  }
  std::string Path(const std::string& Name) const { return Dir.Path() + "\\" + Name; }

  // Starts the program with these keys after the port; its standard output
  // goes to the file "stdout" of the directory.
  void Start(const std::string& Keys) {
    WriteFileBytes(Path("Vellarix.Ini"), "[Sock]\r\nPort=" + std::to_string(Port) + "\r\n" + Keys);
    SECURITY_ATTRIBUTES Inherit{sizeof Inherit, nullptr, TRUE};
    HANDLE Out = CreateFileA(Path("stdout").c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &Inherit,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(Out, INVALID_HANDLE_VALUE);
    STARTUPINFOA Startup{};
    Startup.cb = sizeof Startup;
    Startup.dwFlags = STARTF_USESTDHANDLES;
    Startup.hStdOutput = Out;
    Startup.hStdError = Out;
    Startup.hStdInput = nullptr;
    std::string Command = "\"" + ProgramPath() + "\"";
    ASSERT_TRUE(CreateProcessA(nullptr, Command.data(), nullptr, nullptr, TRUE, 0, nullptr, Dir.Path().c_str(),
                               &Startup, &Process))
        << "cannot start " << ProgramPath();
    CloseHandle(Out);
  }

  // The program's top-level window titled Title (of the window class
  // Class, when given), or nullptr.
  HWND WindowTitled(const std::string& Title, const char* Class = nullptr) {
    Found F{Process.dwProcessId, Title, Class};
    EnumWindows(MatchWindow, reinterpret_cast<LPARAM>(&F));
    return F.Window;
  }

  // Waits until the hidden main window, titled with the port, exists: the
  // form has been built and its creation handler has run.
  void WaitStarted() {
    ASSERT_TRUE(WaitFor([&] { return WindowTitled(std::to_string(Port)) != nullptr; }, Ms(20000)))
        << "the program's main window did not appear";
  }

  // The text of the error box (captioned with the application title) that is
  // open now, after waiting up to Timeout for it; empty when there is none.
  std::string ErrorBoxText(Ms Timeout = Ms(10000)) {
    HWND Box = nullptr;
    WaitFor([&] { return (Box = WindowTitled("vellarix", kBoxClass)) != nullptr && IsWindowVisible(Box); }, Timeout);
    if (Box == nullptr || !IsWindowVisible(Box)) return "";
    std::string Text;
    EnumChildWindows(Box, CollectStatic, reinterpret_cast<LPARAM>(&Text));
    return Text;
  }

  void DismissErrorBox() {
    HWND Box = WindowTitled("vellarix", kBoxClass);
    ASSERT_NE(Box, nullptr);
    PostMessageA(Box, WM_COMMAND, MAKEWPARAM(IDOK, BN_CLICKED), 0);
    ASSERT_TRUE(WaitFor(
        [&] {
          return WindowTitled("vellarix", kBoxClass) == nullptr ||
                 !IsWindowVisible(WindowTitled("vellarix", kBoxClass));
        },
        Ms(10000)));
  }

  bool Running() { return WaitForSingleObject(Process.hProcess, 0) == WAIT_TIMEOUT; }

  // A close request to the hidden main window ends the program with 0.
  void Stop() {
    HWND Main = WindowTitled(std::to_string(Port));
    ASSERT_NE(Main, nullptr);
    PostMessageA(Main, WM_CLOSE, 0, 0);
    ASSERT_EQ(WaitForSingleObject(Process.hProcess, 15000), WAIT_OBJECT_0) << "the program did not end";
    DWORD Code = 99;
    GetExitCodeProcess(Process.hProcess, &Code);
    EXPECT_EQ(Code, 0u);
    CloseHandle(Process.hProcess);
    CloseHandle(Process.hThread);
    Process = {};
  }

  // The whole file; empty when it cannot be read.
  std::string ReadAll(const std::string& Name) const { return ReadFileBytes(Path(Name)).value_or(""); }
  bool FileIs(const std::string& Name, const std::string& Bytes) const { return ReadAll(Name) == Bytes; }

  TempDir Dir{"vx-prog-"};
  int Port = 0;
  PROCESS_INFORMATION Process{};
};

}  // namespace

TEST_F(ProgramTest, EveryByteValuePassesFramedByHeaderAndTrailer) {
  std::string Tail = AllBytes();
  std::reverse(Tail.begin(), Tail.end());
  WriteFileBytes(Path("head"), AllBytes());
  WriteFileBytes(Path("tail"), Tail);
  WriteFileBytes(Path("job.out"), "old content");
  Start("TimeOut=600\r\nFileName=job.out\r\nFileNameFirst=head\r\nFileNameLast=tail\r\n");
  WaitStarted();
  Peer P(Port);
  EXPECT_TRUE(P.Send(AllBytes().substr(0, 13)));
  EXPECT_TRUE(WaitFor([&] { return FileIs("job.out", ""); }, Ms(5000))) << "not truncated at accept";
  EXPECT_TRUE(P.Send(AllBytes().substr(13) + "\r\n\n"));
  Sleep(200);
  EXPECT_TRUE(FileIs("job.out", "")) << "written before the end";
  P.Close();
  const std::string Expected = AllBytes() + AllBytes() + "\r\n\n" + Tail;
  EXPECT_TRUE(WaitFor([&] { return FileIs("job.out", Expected); }, Ms(5000))) << "output is not byte-exact";
  Stop();
}

TEST_F(ProgramTest, ConcurrentJobsReachAStreamWholeInTheOrderTheyEnd) {
  WriteFileBytes(Path("head"), "<");
  WriteFileBytes(Path("tail"), ">");
  Start("TimeOut=600\r\nFileName=\r\nFileNameFirst=head\r\nFileNameLast=tail\r\n");
  WaitStarted();
  Peer A(Port), B(Port), C(Port);
  for (int Round = 0; Round < 3; ++Round) {
    EXPECT_TRUE(A.Send(std::string(1000, 'a')));
    EXPECT_TRUE(B.Send(std::string(1000, 'b')));
    EXPECT_TRUE(C.Send(std::string(1000, 'c')));
  }
  std::string Expected;
  for (auto* P : {&B, &A, &C}) {
    P->Close();
    Expected += "<" + std::string(3000, P == &A ? 'a' : P == &B ? 'b' : 'c') + ">";
    EXPECT_TRUE(WaitFor([&] { return FileIs("stdout", Expected); }, Ms(5000)))
        << "after " << Expected.size() << " bytes";
  }
  Stop();
}

TEST_F(ProgramTest, OverlappingJobsOnOneFileLeaveOneWholeJob) {
  WriteFileBytes(Path("head"), "H");
  Start("TimeOut=600\r\nFileName=job.out\r\nFileNameFirst=head\r\n");
  WaitStarted();
  Peer Short(Port), Long(Port);
  EXPECT_TRUE(Long.Send(std::string(100000, 'L')));
  EXPECT_TRUE(Short.Send("short"));
  Sleep(200);
  Long.Close();
  EXPECT_TRUE(WaitFor([&] { return FileIs("job.out", "H" + std::string(100000, 'L')); }, Ms(5000)));
  Short.Close();
  EXPECT_TRUE(WaitFor([&] { return FileIs("job.out", "Hshort"); }, Ms(5000))) << "the file mixes the jobs";
  Stop();
}

TEST_F(ProgramTest, TimeLimitZeroEndsAJobAtItsFirstTick) {
  Start("TimeOut=0\r\nFileName=job.out\r\n");
  WaitStarted();
  Peer P(Port);
  EXPECT_TRUE(P.Send("silent peer"));
  EXPECT_TRUE(WaitFor([&] { return FileIs("job.out", "silent peer"); }, Ms(4000)));
  EXPECT_TRUE(WaitFor([&] { return P.ClosedByProgram(); }, Ms(2000))) << "the connection stays open";
  Stop();
}

TEST_F(ProgramTest, AHeldJobEndsAtTheTimeLimitAndAResetJobKeepsItsBytes) {
  Start("TimeOut=2\r\nFileName=\r\n");
  WaitStarted();
  Peer Held(Port);
  EXPECT_TRUE(Held.Send("held;"));
  Sleep(300);
  Peer Reset(Port);
  EXPECT_TRUE(Reset.Send("before reset;"));
  Sleep(300);
  Reset.Reset();
  if (ResetLooksLikeClose()) {
    // Wine reports the reset as an orderly close: that job ends at once.
    EXPECT_TRUE(WaitFor([&] { return FileIs("stdout", "before reset;"); }, Ms(1000))) << ReadAll("stdout");
    Sleep(500);
    EXPECT_TRUE(FileIs("stdout", "before reset;")) << "delivered before the time limit";
    EXPECT_TRUE(WaitFor([&] { return FileIs("stdout", "before reset;held;"); }, Ms(6000))) << ReadAll("stdout");
  } else {
    // The reset is silenced; both jobs wait for their time limits.
    Sleep(700);
    EXPECT_TRUE(FileIs("stdout", "")) << "delivered before the time limit";
    EXPECT_TRUE(WaitFor([&] { return FileIs("stdout", "held;before reset;"); }, Ms(6000))) << ReadAll("stdout");
  }
  EXPECT_TRUE(WaitFor([&] { return Held.ClosedByProgram(); }, Ms(2000))) << "the held connection stays open";
  Stop();
}

TEST_F(ProgramTest, AHeaderThatIsADirectoryShowsFileAccessDeniedAndTheNextJobRuns) {
  std::filesystem::create_directory(Path("hdir"));
  Start("TimeOut=600\r\nFileName=job.out\r\nFileNameFirst=hdir\r\n");
  WaitStarted();
  {
    Peer P(Port);
    EXPECT_TRUE(P.Send("lost"));
    EXPECT_EQ(ErrorBoxText(), "File access denied.");
    EXPECT_TRUE(WaitFor([&] { return P.ClosedByProgram(); }, Ms(5000))) << "the connection was not closed";
    DismissErrorBox();
  }
  EXPECT_TRUE(FileIs("job.out", ""));  // truncated at accept, nothing written
  std::filesystem::remove(Path("hdir"));
  WriteFileBytes(Path("hdir"), "H");
  Peer Next(Port);
  EXPECT_TRUE(Next.Send("ok"));
  Next.Close();
  EXPECT_TRUE(WaitFor([&] { return FileIs("job.out", "Hok"); }, Ms(5000)));
  Stop();
}

TEST_F(ProgramTest, APortInUseShowsTheBindErrorAndTheProgramRunsOn) {
  SOCKET Taken = socket(AF_INET, SOCK_STREAM, IPPROTO_TCP);
  sockaddr_in A{};
  A.sin_family = AF_INET;
  A.sin_port = htons(static_cast<u_short>(Port));
  ASSERT_EQ(bind(Taken, reinterpret_cast<sockaddr*>(&A), sizeof A), 0);
  ASSERT_EQ(listen(Taken, 5), 0);
  Start("TimeOut=600\r\n");
  const std::string Text = ErrorBoxText(Ms(20000));
  EXPECT_EQ(Text.rfind("Windows socket error: ", 0), 0u) << Text;
  const std::string End = " (10048), on API 'bind'";
  ASSERT_GT(Text.size(), End.size());
  EXPECT_EQ(Text.substr(Text.size() - End.size()), End) << Text;
  DismissErrorBox();
  WaitStarted();
  Sleep(500);
  EXPECT_TRUE(Running());
  closesocket(Taken);
  Stop();
}

TEST_F(ProgramTest, TheEndOfTheLogonEndsTheProgram) {
  Start("TimeOut=600\r\nFileName=job.out\r\n");
  WaitStarted();
  // The application's hidden window agrees to the end of the logon without
  // asking, and the end itself closes the main form.
  HWND App = WindowTitled("vellarix", "VellarixApplication");
  ASSERT_NE(App, nullptr);
  DWORD_PTR Agrees = 0;
  ASSERT_TRUE(SendMessageTimeoutA(App, WM_QUERYENDSESSION, 0, 0, SMTO_BLOCK, 5000, &Agrees));
  EXPECT_EQ(Agrees, static_cast<DWORD_PTR>(TRUE));
  EXPECT_TRUE(Running());
  SendMessageTimeoutA(App, WM_ENDSESSION, TRUE, 0, SMTO_BLOCK, 5000, nullptr);
  ASSERT_EQ(WaitForSingleObject(Process.hProcess, 15000), WAIT_OBJECT_0) << "the program did not end";
  DWORD Code = 99;
  GetExitCodeProcess(Process.hProcess, &Code);
  EXPECT_EQ(Code, 0u);
}

// The optional keys: Bind, Allow, JobDir and JobLog.

TEST_F(ProgramTest, BindAndAllowServeOnlyTheAddressesAskedAndTheLogTellsEachEnd) {
  WriteFileBytes(Path("job.out"), "the last job");
  Start(
      "TimeOut=600\r\nBind=127.0.0.1\r\nAllow=127.0.0.2\r\nFileName=job.out\r\nFileNameFirst=head\r\n"
      "JobLog=jobs.log\r\n");
  WaitStarted();
  // Nothing listens on the other loopback address.
  Peer Elsewhere("127.0.0.2", Port);
  EXPECT_FALSE(Elsewhere.Connected());
  // A peer that Allow does not name is reset: no output opened, no header
  // file made.
  Peer Refused(Port);
  EXPECT_TRUE(WaitFor([&] { return Refused.ClosedByProgram(); }, Ms(5000))) << "the refused connection stays open";
  Sleep(300);
  EXPECT_TRUE(FileIs("job.out", "the last job"));
  EXPECT_FALSE(std::filesystem::exists(Path("head")));
  Peer Allowed("127.0.0.1", Port, "127.0.0.2");
  EXPECT_TRUE(Allowed.Connected());
  EXPECT_TRUE(Allowed.Send("allowed"));
  Allowed.Close();
  EXPECT_TRUE(WaitFor([&] { return FileIs("job.out", "allowed"); }, Ms(5000))) << ReadAll("job.out");
  Peer Open("127.0.0.1", Port, "127.0.0.2");
  EXPECT_TRUE(Open.Connected());
  EXPECT_TRUE(Open.Send("open"));
  Sleep(300);
  Stop();
  const std::string Log = ReadAll("jobs.log");
  const std::string Lines[] = {" peer=127.0.0.1:" + std::to_string(Refused.LocalPort()) +
                                   " bytes=0 end=refused error=\"Not allowed\" delivered=no\n",
                               " peer=127.0.0.2:" + std::to_string(Allowed.LocalPort()) +
                                   " bytes=7 end=closed output=job.out delivered=yes wait=",
                               " peer=127.0.0.2:" + std::to_string(Open.LocalPort()) +
                                   " bytes=4 end=shutdown error=shutdown output=job.out delivered=no\n"};
  size_t At = 0;
  for (const std::string& Line : Lines) {
    EXPECT_EQ(Log.compare(At, 5, "time="), 0) << Log;
    const size_t Found = Log.find(Line, At);
    ASSERT_NE(Found, std::string::npos) << Line << " not in\n" << Log;
    EXPECT_EQ(Found, At + 34) << "time=YYYY-MM-DDThh:mm:ss.mmm+hh:mm before each line:\n" << Log;
    At = Found + Line.size();
    // A delivered job's line ends with its times.
    if (Line.back() != '\n') At = Log.find('\n', At) + 1;
  }
  EXPECT_EQ(At, Log.size()) << Log;
}

TEST_F(ProgramTest, JobDirGivesEveryJobAFileOfItsOwn) {
  std::filesystem::create_directory(Path("jobs"));
  WriteFileBytes(Path("head"), "H\r\n");
  WriteFileBytes(Path("job.out"), "unused");
  Start("TimeOut=600\r\nFileName=job.out\r\nJobDir=jobs\r\nFileNameFirst=head\r\n");
  WaitStarted();
  for (const char* Data : {"first", "second"}) {
    Peer P(Port);
    EXPECT_TRUE(P.Send(Data));
    P.Close();
    Sleep(50);
  }
  auto Names = [&] {
    std::vector<std::string> Out;
    for (const auto& Entry : std::filesystem::directory_iterator(Path("jobs")))
      Out.push_back(Entry.path().filename().string());
    std::sort(Out.begin(), Out.end());
    return Out;
  };
  ASSERT_TRUE(WaitFor([&] { return Names().size() == 2; }, Ms(5000))) << Names().size();
  const std::vector<std::string> Files = Names();
  for (size_t I = 0; I < 2; ++I) {
    EXPECT_EQ(Files[I].size(), std::string("20261212-101502.123-000042-127.0.0.1.prn").size()) << Files[I];
    EXPECT_TRUE(Files[I].ends_with("-127.0.0.1.prn")) << Files[I];
    EXPECT_EQ(ReadAll("jobs\\" + Files[I]), I == 0 ? "H\r\nfirst" : "H\r\nsecond");
  }
  // An empty block makes no file.
  WriteFileBytes(Path("Vellarix.Ini"), "[Sock]\r\nPort=" + std::to_string(Port) + "\r\nJobDir=jobs\r\n");
  Peer(Port).Close();
  Sleep(500);
  EXPECT_EQ(Names(), Files);
  EXPECT_TRUE(FileIs("job.out", "unused"));
  Stop();
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 1) ProgramName = argv[1];
  return RUN_ALL_TESTS();
}
