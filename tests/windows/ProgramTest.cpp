// vellarix.exe itself, started in a temporary directory with a configuration
// of its own and driven over 127.0.0.1 with Winsock; its boxes are found
// and answered through the window system. Every run ends with a close
// request to its hidden main window, which must end it with exit code 0.
//
//   program_tests.exe <file name of the program, beside this one's folder>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "support/Bytes.h"
#include "support/Files.h"
#include "support/Net.h"
#include "support/Wait.h"
#include "support/WinFiles.h"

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

// A named pipe's server: one instance, inbound only, in byte mode, with
// buffers of 4 KiB. It waits for its client and never reads.
class PipeServer {
 public:
  explicit PipeServer(const std::string& Name) : Name(Name) {
    Connect.hEvent = CreateEventA(nullptr, TRUE, FALSE, nullptr);
    Pipe = CreateNamedPipeA(Name.c_str(), PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED,
                            PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT, 1, 4096, 4096, 0, nullptr);
    if (Pipe != INVALID_HANDLE_VALUE && !ConnectNamedPipe(Pipe, &Connect) && GetLastError() == ERROR_PIPE_CONNECTED)
      SetEvent(Connect.hEvent);
  }
  ~PipeServer() {
    if (Client != INVALID_HANDLE_VALUE) CloseHandle(Client);
    if (Pipe != INVALID_HANDLE_VALUE) {
      // The wait for a client ends before its OVERLAPPED goes.
      DWORD Ignored = 0;
      if (CancelIo(Pipe)) GetOverlappedResult(Pipe, &Connect, &Ignored, TRUE);
      CloseHandle(Pipe);
    }
    CloseHandle(Connect.hEvent);
  }
  PipeServer(const PipeServer&) = delete;
  PipeServer& operator=(const PipeServer&) = delete;

  bool Created() const { return Pipe != INVALID_HANDLE_VALUE; }
  // Whether a client has opened the pipe, waiting up to Timeout for one.
  bool WaitClient(Ms Timeout) {
    return WaitForSingleObject(Connect.hEvent, static_cast<DWORD>(Scaled(Timeout).count())) == WAIT_OBJECT_0;
  }
  // The bytes written into the pipe that nobody has read.
  DWORD Unread() const {
    DWORD Bytes = 0;
    return PeekNamedPipe(Pipe, nullptr, 0, nullptr, &Bytes, nullptr) ? Bytes : 0;
  }
  // Takes the one instance with a client of the test's own, so that no
  // other client can open the pipe.
  bool Occupy() {
    Client = CreateFileA(Name.c_str(), GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
    return Client != INVALID_HANDLE_VALUE;
  }

 private:
  std::string Name;
  HANDLE Pipe = INVALID_HANDLE_VALUE;
  HANDLE Client = INVALID_HANDLE_VALUE;
  OVERLAPPED Connect{};
};

// A value as the job log writes one with blanks, quotes or backslashes.
std::string Quoted(const std::string& Value) {
  std::string Out = "\"";
  for (char C : Value) {
    if (C == '"' || C == '\\') Out += '\\';
    Out += C;
  }
  return Out + "\"";
}

// The system's words for an error code, as the program gives them: without
// the closing full stop and line end.
std::string SystemText(DWORD Code) {
  char Text[512] = "";
  DWORD N = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, Code, 0, Text,
                           sizeof Text, nullptr);
  while (N > 0 && (static_cast<unsigned char>(Text[N - 1]) <= ' ' || Text[N - 1] == '.')) --N;
  return std::string(Text, N);
}

// A folder or file name in the W form, full and with the prefix that lifts
// MAX_PATH.
std::wstring Prefixed(const std::filesystem::path& Name) {
  std::wstring Full(32768, L'\0');
  Full.resize(GetFullPathNameW(Name.c_str(), static_cast<DWORD>(Full.size()), Full.data(), nullptr));
  return L"\\\\?\\" + Full;
}

// The whole file by its prefixed name; empty when it cannot be read.
std::string ReadPrefixed(const std::wstring& Name) {
  const HANDLE File = CreateFileW(Name.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (File == INVALID_HANDLE_VALUE) return "";
  std::string Bytes;
  char Buffer[4096];
  DWORD Got = 0;
  while (ReadFile(File, Buffer, sizeof Buffer, &Got, nullptr) && Got > 0) Bytes.append(Buffer, Got);
  CloseHandle(File);
  return Bytes;
}

void WritePrefixed(const std::wstring& Name, const std::string& Bytes) {
  const HANDLE File =
      CreateFileW(Name.c_str(), GENERIC_WRITE, FILE_SHARE_READ, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  ASSERT_NE(File, INVALID_HANDLE_VALUE);
  DWORD Done = 0;
  EXPECT_TRUE(WriteFile(File, Bytes.data(), static_cast<DWORD>(Bytes.size()), &Done, nullptr));
  CloseHandle(File);
}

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

  // Writes the configuration: the port, then these keys. The program reads
  // it again for every connection.
  void Configure(const std::string& Keys) {
    WriteFileBytes(Path("Vellarix.Ini"), "[Sock]\r\nPort=" + std::to_string(Port) + "\r\n" + Keys);
  }

  // Starts the program with these keys after the port; its standard output
  // goes to the file "stdout" of the directory.
  void Start(const std::string& Keys) {
    Configure(Keys);
    StartIn(std::filesystem::path(Dir.Path()));
  }

  // Starts the program in Folder, as it is configured there, with the
  // arguments Args.
  void StartIn(const std::filesystem::path& Folder, const std::wstring& Args = L"") {
    SECURITY_ATTRIBUTES Inherit{sizeof Inherit, nullptr, TRUE};
    HANDLE Out = CreateFileA(Path("stdout").c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, &Inherit,
                             CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
    ASSERT_NE(Out, INVALID_HANDLE_VALUE);
    STARTUPINFOW Startup{};
    Startup.cb = sizeof Startup;
    Startup.dwFlags = STARTF_USESTDHANDLES;
    Startup.hStdOutput = Out;
    Startup.hStdError = Out;
    Startup.hStdInput = nullptr;
    std::wstring Command = L"\"" + std::filesystem::path(ProgramPath()).wstring() + L"\"";
    if (!Args.empty()) Command += L" " + Args;
    ASSERT_TRUE(
        CreateProcessW(nullptr, Command.data(), nullptr, nullptr, TRUE, 0, nullptr, Folder.c_str(), &Startup, &Process))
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

  // The job log "jobs.log" without its start and stop lines, and each job's
  // line without its number, accept time and duration.
  std::string JobLog() const {
    std::istringstream In(ReadAll("jobs.log"));
    std::string Out;
    for (std::string Line; std::getline(In, Line);) {
      if (Line.find(" event=start ") != std::string::npos || Line.find(" event=stop ") != std::string::npos) continue;
      if (const size_t Job = Line.find(" job="); Job != std::string::npos) {
        const size_t Duration = Line.find(" duration=", Job);
        const size_t After = Duration == std::string::npos ? Duration : Line.find(' ', Duration + 1);
        if (After != std::string::npos) Line.erase(Job, After - Job);
      }
      Out += Line + "\n";
    }
    return Out;
  }

  // The line of the job from P in the job log, as JobLog gives it, without
  // its time; empty while there is none.
  std::string JobLine(const Peer& P) const {
    const std::string Log = JobLog();
    const size_t At = Log.find(" peer=" + P.Address() + " ");
    if (At == std::string::npos) return "";
    const size_t End = Log.find('\n', At);
    return Log.substr(At + 1, End == std::string::npos ? std::string::npos : End - At - 1);
  }

  // A pipe name of this run's own.
  std::string PipeName(const std::string& Suffix) const {
    return "\\\\.\\pipe\\vx-prog-" + std::to_string(GetCurrentProcessId()) + "-" + std::to_string(Port) + "-" + Suffix;
  }

  TempDir Dir{"vx-prog-"};
  int Port = 0;
  PROCESS_INFORMATION Process{};
};

}  // namespace

// The arguments: --version and the help's spellings print and end with exit
// code 0; any other option, one with "/" too, prints the usage and ends with
// exit code 2; a reload cannot be asked for here. Nothing starts (no log).
// The standard handles the program was given take the text.
TEST_F(ProgramTest, ArgumentsPrintAndEndWithoutStarting) {
  const std::string Usage = "Usage: vellarix [--version | --help | --reload PID]\n";
  struct Case {
    std::wstring Args;
    DWORD Code;
    std::string Out;  // what the output starts with
  };
  const std::vector<Case> Cases = {
      {L"--version", 0, "vellarix "},
      {L"--help", 0, Usage + "\n"},
      {L"-h", 0, Usage + "\n"},
      {L"-?", 0, Usage + "\n"},
      {L"/?", 0, Usage + "\n"},
      {L"/h", 0, Usage + "\n"},
      {L"/H", 0, Usage + "\n"},
      {L"/bogus", 2, Usage},
      {L"-v", 2, Usage},
      {L"--reload 1234", 1, "vellarix: reload failed: a reload cannot be requested on this system\n"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(std::filesystem::path(C.Args).string());
    Configure("JobLog=jobs.log\r\n");
    StartIn(std::filesystem::path(Dir.Path()), C.Args);
    ASSERT_EQ(WaitForSingleObject(Process.hProcess, 15000), WAIT_OBJECT_0) << "the program did not end";
    DWORD Code = 99;
    GetExitCodeProcess(Process.hProcess, &Code);
    CloseHandle(Process.hProcess);
    CloseHandle(Process.hThread);
    Process = {};
    EXPECT_EQ(Code, C.Code);
    const std::string Out = ReadAll("stdout");
    if (C.Code == 0) {
      EXPECT_TRUE(Out.starts_with(C.Out)) << Out;
    } else {
      EXPECT_EQ(Out, C.Out);
    }
    EXPECT_FALSE(std::filesystem::exists(Path("jobs.log")));
  }
}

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

// Headers and trailers are only read: read-only files (an administrator's in
// the shared folder, a read-only share) frame every job, with no box.
TEST_F(ProgramTest, AReadOnlyHeaderAndTrailerFrameTheJob) {
  WriteFileBytes(Path("head.txt"), "HEAD\r\n");
  WriteFileBytes(Path("tail.txt"), "\fTAIL");
  for (const char* Name : {"head.txt", "tail.txt"}) {
    ASSERT_TRUE(SetFileAttributesA(Path(Name).c_str(), FILE_ATTRIBUTE_READONLY));
  }
  Start("TimeOut=600\r\nFileName=job.out\r\nFileNameFirst=head.txt\r\nFileNameLast=tail.txt\r\n");
  WaitStarted();
  {
    Peer P(Port);
    EXPECT_TRUE(P.Send("body"));
    P.Close();
  }
  EXPECT_TRUE(WaitFor([&] { return FileIs("job.out", "HEAD\r\nbody\fTAIL"); }, Ms(5000))) << ReadAll("job.out");
  EXPECT_EQ(ErrorBoxText(Ms(0)), "");
  for (const char* Name : {"head.txt", "tail.txt"}) SetFileAttributesA(Path(Name).c_str(), FILE_ATTRIBUTE_NORMAL);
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
  Start("TimeOut=600\r\nFileName=job.out\r\nJobLog=jobs.log\r\n");
  WaitStarted();
  Peer Open(Port);
  EXPECT_TRUE(Open.Send("still open"));
  ASSERT_TRUE(WaitFor([&] { return FileIs("job.out", ""); }, Ms(5000))) << "the job was not accepted";
  Sleep(300);  // its bytes in
  // The application's hidden window agrees to the end of the logon without
  // asking, and the end itself closes the main form.
  HWND App = WindowTitled("vellarix", "VellarixApplication");
  ASSERT_NE(App, nullptr);
  DWORD_PTR Agrees = 0;
  ASSERT_TRUE(SendMessageTimeoutA(App, WM_QUERYENDSESSION, 0, 0, SMTO_BLOCK, 5000, &Agrees));
  EXPECT_EQ(Agrees, static_cast<DWORD_PTR>(TRUE));
  EXPECT_TRUE(Running());
  SendMessageTimeoutA(App, WM_ENDSESSION, TRUE, 0, SMTO_BLOCK, 5000, nullptr);
  // The shutdown was carried out before the message was answered: Windows
  // may end the process from then on.
  EXPECT_EQ(JobLine(Open).substr(0, JobLine(Open).find(" output=")),
            "peer=" + Open.Address() + " bytes=10 end=shutdown error=shutdown");
  ASSERT_EQ(WaitForSingleObject(Process.hProcess, 15000), WAIT_OBJECT_0) << "the program did not end";
  DWORD Code = 99;
  GetExitCodeProcess(Process.hProcess, &Code);
  EXPECT_EQ(Code, 0u);
}

// A folder named in Cyrillic letters, as Windows users' folders are, and
// names with accents in Vellarix.Ini saved as UTF-8 with and without a byte
// order mark, and in the ANSI code page: each name reaches the system as
// those letters.
TEST_F(ProgramTest, CyrillicFolderAndAccentedNamesInEveryEncodingOfTheIni) {
  const std::filesystem::path Folder = std::filesystem::path(Dir.Path()) / L"\u041F\u0440\u0438\u043C\u0435\u0440";
  ASSERT_TRUE(std::filesystem::create_directory(Folder));
  WritePrefixed(Prefixed(Folder / L"T\u00EAte.txt"), "head:");
  const std::string Keys = "[Sock]\r\nPort=" + std::to_string(Port) + "\r\nTimeOut=600\r\n";
  const std::string Utf8 = Keys + "FileName=Caf\xC3\xA9.out\r\nFileNameFirst=T\xC3\xAAte.txt\r\n";
  WritePrefixed(Prefixed(Folder / L"Vellarix.Ini"), "\xEF\xBB\xBF" + Utf8);
  StartIn(Folder);
  WaitStarted();
  struct Case {
    const char* Name;
    std::string Ini;
  } Cases[] = {
      {"UTF-8 with a byte order mark", "\xEF\xBB\xBF" + Utf8},
      {"UTF-8", Utf8},
      {"ANSI code page 1252", Keys + "FileName=Caf\xE9.out\r\nFileNameFirst=T\xEAte.txt\r\n"},
  };
  for (const Case& C : Cases) {
    SCOPED_TRACE(C.Name);
    if (C.Ini.find('\xE9') != std::string::npos && GetACP() != 1252) continue;
    WritePrefixed(Prefixed(Folder / L"Vellarix.Ini"), C.Ini);
    Peer P(Port);
    EXPECT_TRUE(P.Send(C.Name));
    P.Close();
    EXPECT_TRUE(WaitFor(
        [&] { return ReadPrefixed(Prefixed(Folder / L"Caf\u00E9.out")) == "head:" + std::string(C.Name); }, Ms(5000)))
        << ReadPrefixed(Prefixed(Folder / L"Caf\u00E9.out"));
  }
  // Nothing went under a name the letters were lost in.
  const auto Entries =
      std::distance(std::filesystem::directory_iterator(Folder), std::filesystem::directory_iterator());
  EXPECT_EQ(Entries, 3);  // Vellarix.Ini, Tête.txt, Café.out
  Stop();
}

// An output path of 300 characters, over MAX_PATH.
TEST_F(ProgramTest, AnOutputPathOver300CharactersReceivesItsJob) {
  std::wstring Folder = Prefixed(std::filesystem::path(Dir.Path()) / L"long");
  ASSERT_TRUE(CreateDirectoryW(Folder.c_str(), nullptr));
  struct Cleanup {
    std::wstring Tree;
    ~Cleanup() { RemoveTree(Tree); }
  } Removed{Folder};
  while (Folder.size() < 4 + 300) {
    Folder += L"\\" + std::wstring(60, L'd');
    ASSERT_TRUE(CreateDirectoryW(Folder.c_str(), nullptr));
  }
  const std::wstring Output = Folder + L"\\job.out";
  // The program gets the path as a user writes it, without the prefix.
  const std::string Name = std::filesystem::path(Output.substr(4)).string();
  ASSERT_GT(Name.size(), 300u);
  Start("TimeOut=600\r\nFileName=" + Name + "\r\nFileNameFirst=" + Name + ".head\r\n");
  WaitStarted();
  Peer P(Port);
  EXPECT_TRUE(P.Send("a job with a long way to go"));
  P.Close();
  EXPECT_TRUE(WaitFor([&] { return ReadPrefixed(Output) == "a job with a long way to go"; }, Ms(5000)))
      << "the output holds '" << ReadPrefixed(Output) << "'";
  // The header file that did not exist was made empty there.
  EXPECT_NE(GetFileAttributesW((Output + L".head").c_str()), INVALID_FILE_ATTRIBUTES);
  Stop();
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
  const std::string Full = ReadAll("jobs.log");
  EXPECT_TRUE(Full.find(" event=start version=") != std::string::npos) << Full;
  EXPECT_TRUE(Full.find(" event=stop jobs=2\n") != std::string::npos) << Full;
  const std::string Log = JobLog();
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
    EXPECT_EQ(Files[I].size(), std::string("20261212-101502.123Z-000042-127.0.0.1.prn").size()) << Files[I];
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

// A job beyond SpoolSize waits in a hidden spool file that the system deletes
// once it is closed, and arrives whole, to a file and to JobDir; a job still
// open at the end leaves neither its spool file nor its job file's hidden
// temporary behind.
TEST_F(ProgramTest, ALargeJobWaitsOnDiskAndLeavesNothingThere) {
  std::filesystem::create_directory(Path("jobs"));
  std::filesystem::create_directory(Path("spool"));
  WriteFileBytes(Path("head"), "H\r\n");
  const std::string Keys = "TimeOut=600\r\nFileNameFirst=head\r\nSpoolSize=64k\r\nSpoolDir=spool\r\n";
  auto Names = [&](const char* Folder) {
    std::vector<std::string> Out;
    for (const auto& Entry : std::filesystem::directory_iterator(Path(Folder)))
      Out.push_back(Entry.path().filename().string());
    return Out;
  };
  const std::string Data = PatternBytes((3 << 19) + 5, 17);
  Start(Keys + "FileName=job.out\r\n");
  WaitStarted();
  {
    Peer Job(Port);
    EXPECT_TRUE(Job.Send(Data));
    EXPECT_TRUE(WaitFor([&] { return Names("spool").size() == 1; }, Ms(5000))) << "no spool file";
    Job.Close();
    EXPECT_TRUE(WaitFor([&] { return FileIs("job.out", "H\r\n" + Data); }, Ms(10000))) << ReadAll("job.out").size();
  }
  EXPECT_TRUE(WaitFor([&] { return Names("spool").empty(); }, Ms(5000))) << Names("spool")[0];
  Configure(Keys + "JobDir=jobs\r\n");
  {
    Peer Job(Port);
    EXPECT_TRUE(Job.Send(Data));
    Job.Close();
    ASSERT_TRUE(WaitFor([&] { return Names("jobs").size() == 1 && Names("jobs")[0][0] != '.'; }, Ms(10000)));
    EXPECT_TRUE(FileIs("jobs\\" + Names("jobs")[0], "H\r\n" + Data));
    std::filesystem::remove(Path("jobs\\" + Names("jobs")[0]));
  }
  EXPECT_TRUE(Names("spool").empty());
  // Open at the end: one job for a file, spooled, and one for JobDir.
  Peer ToJobDir(Port);
  EXPECT_TRUE(ToJobDir.Send(Data));
  EXPECT_TRUE(WaitFor([&] { return Names("jobs").size() == 1; }, Ms(5000))) << "no hidden temporary";
  Configure(Keys + "FileName=job.out\r\n");
  Peer ToFile(Port);
  EXPECT_TRUE(ToFile.Send(Data));
  EXPECT_TRUE(WaitFor([&] { return Names("spool").size() == 1; }, Ms(5000))) << "no spool file";
  Stop();
  EXPECT_TRUE(Names("spool").empty());
  EXPECT_TRUE(Names("jobs").empty());
}

// A silent peer is ended at the idle limit, long before its time limit, and
// delivered; one that keeps sending is not.
TEST_F(ProgramTest, IdleTimeOutEndsASilentJobAndDeliversIt) {
  Start("TimeOut=600\r\nIdleTimeOut=1\r\nFileName=job.out\r\nJobLog=jobs.log\r\n");
  WaitStarted();
  Peer Silent(Port);
  EXPECT_TRUE(Silent.Send("silent"));
  Peer Slow(Port);
  // For three seconds a byte every 250 ms: the silent job ends meanwhile.
  for (int I = 0; I < 12; ++I) {
    EXPECT_TRUE(Slow.Send("s")) << "the slow sender was cut";
    Sleep(250);
  }
  EXPECT_TRUE(WaitFor([&] { return Silent.ClosedByProgram(); }, Ms(3000))) << "the silent job stays open";
  EXPECT_TRUE(WaitFor([&] { return FileIs("job.out", "silent"); }, Ms(3000))) << ReadAll("job.out");
  EXPECT_FALSE(Slow.ClosedByProgram()) << "the slow sender was cut";
  EXPECT_TRUE(WaitFor([&] { return !JobLine(Silent).empty(); }, Ms(3000)));
  EXPECT_EQ(JobLine(Silent).substr(0, JobLine(Silent).find(" wait=")),
            "peer=" + Silent.Address() + " bytes=6 end=idle output=job.out delivered=yes");
  Slow.Close();
  EXPECT_TRUE(WaitFor([&] { return FileIs("job.out", std::string(12, 's')); }, Ms(5000))) << ReadAll("job.out");
  Stop();
}

// A job at MaxJobSize is printed; one byte more and it is reset, nothing
// written.
TEST_F(ProgramTest, MaxJobSizeResetsALargerJobAndWritesNothing) {
  Start("TimeOut=600\r\nMaxJobSize=1k\r\nFileName=job.out\r\nJobLog=jobs.log\r\n");
  WaitStarted();
  const std::string Cap(1024, 'c');
  Peer AtCap(Port);
  EXPECT_TRUE(AtCap.Send(Cap));
  AtCap.Close();
  EXPECT_TRUE(WaitFor([&] { return FileIs("job.out", Cap); }, Ms(5000))) << ReadAll("job.out").size();
  Peer Over(Port);
  EXPECT_TRUE(Over.Send(Cap + "!"));
  const std::string End = Over.WaitEnd(Ms(5000));
  // Wine shows a reset to its own peers as an orderly close.
  EXPECT_TRUE(End == "reset" || (ResetLooksLikeClose() && End == "closed")) << End;
  EXPECT_TRUE(WaitFor([&] { return !JobLine(Over).empty(); }, Ms(5000)));
  EXPECT_EQ(JobLine(Over),
            "peer=" + Over.Address() +
                " bytes=1025 end=too-large error=\"Larger than MaxJobSize\" output=job.out delivered=no");
  EXPECT_TRUE(FileIs("job.out", ""));  // truncated at the accept, nothing written
  Stop();
}

// Named pipes as outputs: the program is their client, and opens one when
// its job's turn comes.

TEST_F(ProgramTest, APipeThatIsNeverReadHoldsOnlyItsOwnJobAndIsGivenUpAtTheEnd) {
  const std::string Pipe = PipeName("stuck");
  PipeServer Server(Pipe);
  ASSERT_TRUE(Server.Created()) << GetLastError();
  Start("TimeOut=2\r\nFileName=" + Pipe + "\r\nJobLog=jobs.log\r\n");
  WaitStarted();
  Peer Stuck(Port);
  const std::string Block(1 << 20, 'x');
  EXPECT_TRUE(Stuck.Send(Block));
  Stuck.Close();
  ASSERT_TRUE(Server.WaitClient(Ms(5000))) << "the pipe was not opened for the job";
  // The write has begun and does not end: a request larger than the pipe's
  // buffer waits for a reader. (What counts as unread differs: Wine counts
  // the whole request that waits, 1 MiB.)
  EXPECT_TRUE(WaitFor([&] { return Server.Unread() > 0; }, Ms(5000))) << "nothing reached the pipe";
  Sleep(500);
  EXPECT_EQ(JobLine(Stuck), "") << "the write into a pipe that is never read has ended";

  // Meanwhile the program goes on: a job for another output, and a time
  // limit.
  Configure("TimeOut=2\r\nFileName=job.out\r\nJobLog=jobs.log\r\n");
  Peer Small(Port);
  EXPECT_TRUE(Small.Send("small"));
  Small.Close();
  EXPECT_TRUE(WaitFor([&] { return FileIs("job.out", "small"); }, Ms(5000))) << "the stuck pipe holds up other jobs";
  Peer Silent(Port);
  EXPECT_TRUE(Silent.WaitClosedByProgram(Ms(6000))) << "the time limit did not end the silent connection";
  EXPECT_EQ(JobLine(Stuck), "");

  // The end gives the pipe its grace, then gives the job up.
  Stop();
  const std::string Log = JobLog();
  EXPECT_TRUE(JobLine(Stuck).starts_with("peer=" + Stuck.Address() +
                                         " bytes=1048576 end=closed error=shutdown output=" + Quoted(Pipe) +
                                         " delivered=no wait="))
      << Log;
  EXPECT_TRUE(
      JobLine(Small).starts_with("peer=" + Small.Address() + " bytes=5 end=closed output=job.out delivered=yes"))
      << Log;
  EXPECT_TRUE(
      JobLine(Silent).starts_with("peer=" + Silent.Address() + " bytes=0 end=time-limit output=job.out delivered=yes"))
      << Log;
}

TEST_F(ProgramTest, APipeThatCannotBeOpenedLosesItsJobInTheSystemsWordsAndTheNextJobRuns) {
  const std::string Busy = PipeName("busy");
  PipeServer Server(Busy);
  ASSERT_TRUE(Server.Created()) << GetLastError();
  ASSERT_TRUE(Server.Occupy()) << GetLastError();
  const struct {
    std::string Pipe;
    DWORD Code;
  } Cases[] = {{PipeName("none"), ERROR_FILE_NOT_FOUND}, {Busy, ERROR_PIPE_BUSY}};
  Start("TimeOut=600\r\nJobLog=jobs.log\r\n");
  WaitStarted();
  for (const auto& Case : Cases) {
    Configure("TimeOut=600\r\nFileName=" + Case.Pipe + "\r\nJobLog=jobs.log\r\n");
    Peer P(Port);
    EXPECT_TRUE(P.Send("lost"));
    P.Close();
    EXPECT_TRUE(WaitFor([&] { return !JobLine(P).empty(); }, Ms(5000))) << Case.Pipe;
    // Opened at the job's turn: the line tells how long that took.
    EXPECT_TRUE(JobLine(P).starts_with("peer=" + P.Address() + " bytes=4 end=closed error=" +
                                       Quoted(SystemText(Case.Code)) + " output=" + Quoted(Case.Pipe) +
                                       " delivered=no wait="))
        << JobLine(P);
  }
  Configure("TimeOut=600\r\nFileName=job.out\r\nJobLog=jobs.log\r\n");
  Peer Next(Port);
  EXPECT_TRUE(Next.Send("next"));
  Next.Close();
  EXPECT_TRUE(WaitFor([&] { return FileIs("job.out", "next"); }, Ms(5000)));
  Stop();
}

int main(int argc, char** argv) {
  ::testing::InitGoogleTest(&argc, argv);
  if (argc > 1) ProgramName = argv[1];
  return RUN_ALL_TESTS();
}
