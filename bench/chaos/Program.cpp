/*
 * Starts the program under test as a child process in a fresh work directory and watches it from
 * outside. The constructor writes the framing files and the configuration, then forks with stdin
 * from /dev/null, stdout into a pipe, and stderr into a file in the work directory. WaitListening
 * polls until the port listens. Alive reaps the child without blocking and caches its status,
 * which Stop and the accessors rely on. Sample reads resident memory and descriptors from /proc
 * and the accept queue through the kernel's socket diagnostics.
 */
#include "chaos/Program.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/inet_diag.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <filesystem>
#include <string_view>
#include <vector>

#include "BenchSupport.h"
#include "chaos/Payload.h"
#include "support/Net.h"

namespace chaos {

namespace {

// The connections waiting in the listening socket's accept queue on Port; -1
// when nothing listens there.
int AcceptQueue(int Port) {
  // Ports in socket diagnostics are in network byte order, so the port is converted once and
  // compared directly.
  const uint16_t Net = htons(static_cast<uint16_t>(Port));
  int Queued = -1;
  // For a listening socket, idiag_rqueue is the current accept queue length; if several sockets
  // match, the last one wins.
  ForEachTcpSocket(1u << 10 /* TCP_LISTEN */, [&](const inet_diag_msg& M) {
    if (M.id.idiag_sport == Net) Queued = static_cast<int>(M.idiag_rqueue);
  });
  return Queued;
}

bool IsListening(int Port) { return AcceptQueue(Port) >= 0; }

uint64_t ReadRssKib(pid_t Pid) {
  const std::string Name = "/proc/" + std::to_string(Pid) + "/status";
  FILE* F = std::fopen(Name.c_str(), "re");
  // Returns 0 when the process is gone or its status cannot be opened; VmRSS is given in kB.
  if (F == nullptr) return 0;
  char Line[256];
  uint64_t Kib = 0;
  while (std::fgets(Line, sizeof Line, F) != nullptr) {
    if (std::strncmp(Line, "VmRSS:", 6) == 0) Kib = std::strtoull(Line + 6, nullptr, 10);
  }
  std::fclose(F);
  return Kib;
}

int CountFds(pid_t Pid) {
  const std::string Name = "/proc/" + std::to_string(Pid) + "/fd";
  DIR* D = opendir(Name.c_str());
  if (D == nullptr) return -1;
  int Count = 0;
  while (dirent* E = readdir(D)) {
    // Skips the . and .. entries, so the count is the open descriptors alone.
    if (E->d_name[0] != '.') ++Count;
  }
  closedir(D);
  return Count;
}

void WriteFile(const std::string& Name, const void* Data, size_t Size) {
  try {
    vxtest::WriteFileBytes(Name, std::string_view(static_cast<const char*>(Data), Size));
  } catch (const std::exception& E) {
    Fail(E.what());
  }
}

}  // namespace

TProgram::TProgram(const TOptions& Opt) {
  std::error_code Ec;
  const std::string Exe = std::filesystem::canonical(Opt.Vellarix, Ec).string();
  // The canonical path that was checked is the one later passed to execve.
  if (Ec || access(Exe.c_str(), X_OK) != 0) Fail("cannot run " + Opt.Vellarix);
  try {
    FWork = std::make_unique<vxtest::TempDir>("vxchaos.", Opt.Dir);
    FPort = vxtest::FreePort();
  } catch (const std::exception& E) {
    Fail(E.what());
  }
  const std::string& Work = FWork->Path();
  // The configuration names these files as FileNameFirst and FileNameLast, so their bytes are the
  // marks the output reader splits on.
  WriteFile(Work + "/begin.bin", kBegin, kMark);
  WriteFile(Work + "/end.bin", kEnd, kMark);
  const std::string Ini = "[Sock]\nPort=" + std::to_string(FPort) + "\nTimeOut=" + std::to_string(Opt.TimeOut) +
                          "\nFileName=\nFileNameFirst=begin.bin\nFileNameLast=end.bin\n";
  WriteFile(Work + "/Vellarix.Ini", Ini.data(), Ini.size());
  int Pipe[2];
  // O_CLOEXEC keeps the pipe ends out of the program. dup2 below makes descriptor 1 a copy without
  // that flag, so only it survives execve.
  if (pipe2(Pipe, O_CLOEXEC) != 0) FailErrno("pipe");
  fcntl(Pipe[0], F_SETPIPE_SZ, 1 << 20);
  const std::string ErrName = Work + "/vellarix.err";
  const int Err = open(ErrName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  const int Null = open("/dev/null", O_RDONLY | O_CLOEXEC);
  if (Err < 0 || Null < 0) FailErrno("open");
  // The environment without a desktop session: the program stays a console
  // program whatever session this tool runs in.
  std::vector<std::string> Env;
  for (char** E = environ; *E != nullptr; ++E) {
    const std::string_view V = *E;
    if (V.starts_with("DISPLAY=") || V.starts_with("WAYLAND_DISPLAY=")) continue;
    Env.emplace_back(V);
  }
  // The argument arrays are built before fork, so the child only calls chdir, dup2, execve and
  // _exit.
  std::vector<char*> EnvP;
  for (std::string& S : Env) EnvP.push_back(S.data());
  EnvP.push_back(nullptr);
  char* Argv[] = {const_cast<char*>(Exe.c_str()), nullptr};
  // No thread exists yet: the child may do more than async-signal-safe calls
  // would allow in a threaded process, but it only does those anyway.
  FPid = fork();
  if (FPid < 0) FailErrno("fork");
  if (FPid == 0) {
    // The child runs in the work directory so the configuration's relative file names resolve
    // there; any failure ends it with status 127.
    if (chdir(Work.c_str()) != 0 || dup2(Null, 0) < 0 || dup2(Pipe[1], 1) < 0 || dup2(Err, 2) < 0) _exit(127);
    execve(Exe.c_str(), Argv, EnvP.data());
    _exit(127);
  }
  // Closing the parent's write end lets the reader see end of file once every holder of the
  // program's stdout has exited.
  close(Pipe[1]);
  close(Err);
  close(Null);
  FOutFd = Pipe[0];
}

void TProgram::WaitListening() {
  // Polls every 5 ms for up to 30 s, and fails at once if the program has already exited.
  const double Deadline = Now() + 30;
  while (!IsListening(FPort)) {
    if (!Alive()) Fail("the program ended during start-up; see " + Work() + "/vellarix.err");
    if (Now() > Deadline) Fail("the program does not listen on port " + std::to_string(FPort));
    SleepFor(0.005);
  }
}

bool TProgram::Alive() {
  if (FExited) return false;
  int Status = 0;
  // With WNOHANG, 0 means still running. On a reap the status is kept, since a pid can be waited
  // for only once.
  const pid_t R = waitpid(FPid, &Status, WNOHANG);
  if (R == FPid) {
    FExited = true;
    FExitStatus = Status;
    return false;
  }
  return true;
}

void TProgram::Stop() {
  if (FExited) return;
  kill(FPid, SIGTERM);
  const double Deadline = Now() + 30;
  while (Alive() && Now() < Deadline) SleepFor(0.01);
  // If the program is not gone within 30 s, it gets SIGKILL and a blocking wait, and is recorded
  // as Killed.
  if (!FExited) {
    kill(FPid, SIGKILL);
    waitpid(FPid, &FExitStatus, 0);
    FExited = true;
    FKilled = true;
  }
}

TSample TProgram::Sample(double T, size_t Open) {
  TSample S;
  S.T = T;
  S.RssKib = ReadRssKib(FPid);
  S.Fds = CountFds(FPid);
  // Both Backlog and Fds can be -1: Backlog when nothing listens on the port, Fds when the
  // process's descriptor list cannot be read.
  S.Backlog = AcceptQueue(FPort);
  S.Open = Open;
  return S;
}

int TProgram::Descriptors() const { return CountFds(FPid); }

void TProgram::CloseOutput() {
  // Safe to call twice, since the descriptor is set to -1 after closing.
  if (FOutFd >= 0) close(FOutFd);
  FOutFd = -1;
}

std::string TProgram::StandardError() const {
  std::string Text;
  FILE* F = std::fopen((Work() + "/vellarix.err").c_str(), "re");
  if (F != nullptr) {
    char Buf[4096];
    size_t N;
    while ((N = std::fread(Buf, 1, sizeof Buf, F)) > 0 && Text.size() < 64 * 1024) Text.append(Buf, N);
    std::fclose(F);
  }
  return Text;
}

}  // namespace chaos
