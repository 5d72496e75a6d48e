// Running the real program in a test: a child process in its own directory,
// peers on 127.0.0.1, and bounded waits on what the program does. Temporary
// directories, whole files, free ports, peers, bounded waits and test bytes
// come from the shared support.
//
// Nothing here connects to the program to find out whether it is ready:
// every connection is a print job. Readiness is read from /proc instead.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <grp.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <initializer_list>
#include <map>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "support/Bytes.h"
#include "support/Files.h"
#include "support/Net.h"
#include "support/Wait.h"

namespace vxtest {

// A short, readable rendering of arbitrary bytes for failure messages.
inline std::string Printable(std::string_view Bytes, size_t Max = 120) {
  std::string Out = "\"";
  for (size_t I = 0; I < Bytes.size() && I < Max; ++I) {
    const unsigned char C = static_cast<unsigned char>(Bytes[I]);
    if (C == '\\' || C == '"') {
      Out += '\\';
      Out += static_cast<char>(C);
    } else if (C >= 0x20 && C < 0x7F) {
      Out += static_cast<char>(C);
    } else {
      char Hex[8];
      std::snprintf(Hex, sizeof Hex, "\\x%02X", C);
      Out += Hex;
    }
  }
  Out += '"';
  if (Bytes.size() > Max) Out += "... (" + std::to_string(Bytes.size()) + " bytes)";
  return Out;
}

// Where two byte strings part, for failure messages.
inline std::string Difference(std::string_view Expected, std::string_view Actual) {
  size_t At = 0;
  while (At < Expected.size() && At < Actual.size() && Expected[At] == Actual[At]) ++At;
  const size_t From = At > 16 ? At - 16 : 0;
  return "expected " + std::to_string(Expected.size()) + " bytes, got " + std::to_string(Actual.size()) +
         "; first difference at offset " + std::to_string(At) + ": expected " + Printable(Expected.substr(From), 48) +
         ", got " + Printable(Actual.substr(From), 48);
}

// A socket that listens on every interface on a port the system chooses;
// it keeps that port busy for as long as it lives.
class PortBlocker {
 public:
  PortBlocker() {
    FFd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in Address{};
    Address.sin_family = AF_INET;
    Address.sin_addr.s_addr = htonl(INADDR_ANY);
    socklen_t Len = sizeof Address;
    if (FFd < 0 || bind(FFd, reinterpret_cast<sockaddr*>(&Address), sizeof Address) != 0 || listen(FFd, 1) != 0 ||
        getsockname(FFd, reinterpret_cast<sockaddr*>(&Address), &Len) != 0) {
      throw std::runtime_error("cannot set up the blocking listener");
    }
    FPort = ntohs(Address.sin_port);
  }
  ~PortBlocker() { close(FFd); }
  PortBlocker(const PortBlocker&) = delete;
  PortBlocker& operator=(const PortBlocker&) = delete;
  int Port() const { return FPort; }

 private:
  int FFd = -1;
  int FPort = 0;
};

// The inodes of the sockets that process Pid holds.
inline std::set<unsigned long> SocketInodes(pid_t Pid) {
  std::set<unsigned long> Inodes;
  const std::string FdDir = "/proc/" + std::to_string(Pid) + "/fd";
  if (DIR* Dir = opendir(FdDir.c_str())) {
    while (dirent* Entry = readdir(Dir)) {
      char Target[256];
      const std::string Link = FdDir + "/" + Entry->d_name;
      const ssize_t N = readlink(Link.c_str(), Target, sizeof Target - 1);
      if (N <= 0) continue;
      Target[N] = '\0';
      unsigned long Inode = 0;
      if (std::sscanf(Target, "socket:[%lu]", &Inode) == 1) Inodes.insert(Inode);
    }
    closedir(Dir);
  }
  return Inodes;
}

// The IPv4 TCP sockets of process Pid: the entries of /proc/net/tcp whose
// socket inode is one of its descriptors. The local ports it listens on,
// and how many other sockets (connections) it holds.
struct TcpSockets {
  std::set<int> Listening;
  int Connections = 0;
};

inline TcpSockets ProcessTcp(pid_t Pid) {
  const std::set<unsigned long> Inodes = SocketInodes(Pid);
  TcpSockets Out;
  std::ifstream Tcp("/proc/net/tcp");
  std::string Line;
  std::getline(Tcp, Line);  // column titles
  while (std::getline(Tcp, Line)) {
    std::istringstream Fields(Line);
    std::string Slot, Local, Remote, State, Queues, Timer, Retransmits, Uid, Timeout;
    unsigned long Inode = 0;
    if (!(Fields >> Slot >> Local >> Remote >> State >> Queues >> Timer >> Retransmits >> Uid >> Timeout >> Inode)) {
      continue;
    }
    if (Inodes.count(Inode) == 0) continue;
    if (State != "0A") {
      ++Out.Connections;
      continue;
    }
    const size_t Colon = Local.find(':');
    if (Colon == std::string::npos) continue;
    Out.Listening.insert(static_cast<int>(std::stoul(Local.substr(Colon + 1), nullptr, 16)));
  }
  return Out;
}

// The IPv4 ports on which process Pid holds a listening socket.
inline std::set<int> ListeningPorts(pid_t Pid) { return ProcessTcp(Pid).Listening; }

// Whether process Pid has installed a handler for each of Signals, read from
// the caught-signal mask in /proc/<pid>/status.
inline bool CatchesSignals(pid_t Pid, std::initializer_list<int> Signals) {
  std::ifstream Status("/proc/" + std::to_string(Pid) + "/status");
  std::string Line;
  while (std::getline(Status, Line)) {
    if (Line.rfind("SigCgt:", 0) != 0) continue;
    const unsigned long long Mask = std::stoull(Line.substr(7), nullptr, 16);
    for (int Signal : Signals) {
      if ((Mask & (1ull << (Signal - 1))) == 0) return false;
    }
    return true;
  }
  return false;
}

// The listening endpoints of process Pid, from /proc/net/tcp and tcp6, as
// "a.b.c.d:port" and "[v6]:port".
inline std::set<std::string> ListeningEndpoints(pid_t Pid) {
  const std::set<unsigned long> Inodes = SocketInodes(Pid);
  std::set<std::string> Out;
  for (const bool V6 : {false, true}) {
    std::ifstream Table(V6 ? "/proc/net/tcp6" : "/proc/net/tcp");
    std::string Line;
    std::getline(Table, Line);
    while (std::getline(Table, Line)) {
      std::istringstream Fields(Line);
      std::string Slot, Local, Remote, State, Queues, Timer, Retransmits, Uid, Timeout;
      unsigned long Inode = 0;
      if (!(Fields >> Slot >> Local >> Remote >> State >> Queues >> Timer >> Retransmits >> Uid >> Timeout >> Inode) ||
          Inodes.count(Inode) == 0 || State != "0A") {
        continue;
      }
      // The address is printed as 32-bit words in host order.
      const std::string Hex = Local.substr(0, Local.find(':'));
      unsigned char Bytes[16] = {};
      for (size_t Word = 0; Word < Hex.size() / 8; ++Word) {
        const uint32_t Value = static_cast<uint32_t>(std::stoul(Hex.substr(Word * 8, 8), nullptr, 16));
        std::memcpy(Bytes + Word * 4, &Value, 4);
      }
      char Text[INET6_ADDRSTRLEN] = "";
      inet_ntop(V6 ? AF_INET6 : AF_INET, Bytes, Text, sizeof Text);
      const int Port = static_cast<int>(std::stoul(Local.substr(Local.find(':') + 1), nullptr, 16));
      Out.insert((V6 ? std::string("[") + Text + "]" : std::string(Text)) + ":" + std::to_string(Port));
    }
  }
  return Out;
}

// The environment for the program under test: this process's, without a
// desktop session, so that the program runs headless and shows errors on
// standard error, and with a print system that cannot be reached (a socket
// in Dir that does not exist), so that no job ever reaches a real printer.
inline std::vector<std::string> HeadlessEnvironment(const std::string& Dir) {
  static const std::set<std::string> Dropped = {"DISPLAY",      "WAYLAND_DISPLAY", "CUPS_SERVER",   "CUPS_SERVERROOT",
                                                "HOME",         "PRINTER",         "LPDEST",        "NOTIFY_SOCKET",
                                                "JOURNAL_STREAM"};
  std::vector<std::string> Env;
  for (char** Entry = environ; *Entry != nullptr; ++Entry) {
    const std::string Var = *Entry;
    if (Dropped.count(Var.substr(0, Var.find('='))) == 0) Env.push_back(Var);
  }
  Env.push_back("CUPS_SERVER=" + Dir + "/no-print-system.sock");
  Env.push_back("CUPS_SERVERROOT=" + Dir);
  Env.push_back("HOME=" + Dir);
  return Env;
}

// A child's environment built up from this process's: variables set,
// replaced or removed by name.
class Environment {
 public:
  Environment() {
    for (char** Entry = environ; *Entry != nullptr; ++Entry) {
      const std::string Var = *Entry;
      FVars[Var.substr(0, Var.find('='))] = Var.substr(std::min(Var.size(), Var.find('=') + 1));
    }
  }
  Environment& Set(const std::string& Name, const std::string& Value) {
    FVars[Name] = Value;
    return *this;
  }
  Environment& Unset(const std::string& Name) {
    FVars.erase(Name);
    return *this;
  }
  std::optional<std::string> Get(const std::string& Name) const {
    const auto It = FVars.find(Name);
    if (It == FVars.end()) return std::nullopt;
    return It->second;
  }
  // As "NAME=value" entries, the form ChildProcess takes.
  std::vector<std::string> Entries() const {
    std::vector<std::string> Out;
    for (const auto& [Name, Value] : FVars) Out.push_back(Name + "=" + Value);
    return Out;
  }

 private:
  std::map<std::string, std::string> FVars;
};

// The full path of a command name: as it is when it holds a "/", else the
// first executable of that name along SearchPath (this process's PATH when
// none is given).
inline std::string FindExecutable(const std::string& Name,
                                  const std::optional<std::string>& SearchPath = std::nullopt) {
  if (Name.find('/') != std::string::npos) return Name;
  const char* Path = std::getenv("PATH");
  std::istringstream Dirs(SearchPath ? *SearchPath : Path != nullptr ? Path : "/usr/bin:/bin");
  for (std::string Dir; std::getline(Dirs, Dir, ':');) {
    const std::string Candidate = (Dir.empty() ? "." : Dir) + "/" + Name;
    if (access(Candidate.c_str(), X_OK) == 0) return Candidate;
  }
  return Name;
}

// What a test may change about how the child starts; the defaults change
// nothing.
struct ChildOptions {
  // When not negative, the child's standard output is this descriptor (which
  // the caller keeps and closes) instead of the file OutPath.
  int StdoutFd = -1;
  // When not zero, the child's descriptor limit, soft and hard alike, set
  // before the program starts.
  rlim_t FdLimit = 0;
  // When not zero, the child's address-space limit in bytes.
  rlim_t AddressLimit = 0;
  // The arguments after the program's name.
  std::vector<std::string> Args;
  // The signal the child gets should this process end first.
  int DeathSignal = SIGKILL;
  // Whether the wrapper command, when there is one, runs the child: the
  // program under test, yes; the other tools a test runs, no.
  bool Wrapped = true;
  // Signals already waiting when the program's first instruction runs: the
  // child holds them and sends them to itself before it starts the program,
  // which inherits both the hold and the signals.
  std::vector<int> PendingSignals;
  // When not zero and this process is the superuser, the child runs as this
  // user, with the group of the same number and no other groups.
  uid_t User = 0;
};

// The program as a child process with the environment Env: its current
// directory is WorkDir, its standard input is the null device, its standard
// output and error go to the files OutPath and ErrPath (one file for both
// when they are the same path). Run under the wrapper command when there is
// one, in the same process. Killed by PID when the object goes.
class ChildProcess {
 public:
  ChildProcess(const std::string& Exe, const std::string& WorkDir, const std::string& OutPath,
               const std::string& ErrPath, const std::vector<std::string>& Env, const ChildOptions& Options = {}) {
    std::vector<char*> Envp;
    for (const std::string& Var : Env) Envp.push_back(const_cast<char*>(Var.c_str()));
    Envp.push_back(nullptr);
    std::vector<std::string> Command;
    if (Options.Wrapped) Command = WrapperCommand();
    if (!Command.empty()) Command[0] = FindExecutable(Command[0]);
    Command.push_back(Exe);
    Command.insert(Command.end(), Options.Args.begin(), Options.Args.end());
    std::vector<char*> Argv;
    for (std::string& Word : Command) Argv.push_back(Word.data());
    Argv.push_back(nullptr);
    const int Null = open("/dev/null", O_RDONLY | O_CLOEXEC);
    const int Out = open(OutPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int Err = ErrPath == OutPath && Out >= 0
                        ? fcntl(Out, F_DUPFD_CLOEXEC, 0)
                        : open(ErrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (Null < 0 || Out < 0 || Err < 0) throw std::runtime_error("cannot open the child's standard files");
    std::fflush(nullptr);
    const pid_t Parent = getpid();
    FPid = fork();
    if (FPid == 0) {
      // Only async-signal-safe calls from here on.
      if (chdir(WorkDir.c_str()) != 0) _exit(126);
      if (dup2(Null, 0) < 0 || dup2(Options.StdoutFd >= 0 ? Options.StdoutFd : Out, 1) < 0 || dup2(Err, 2) < 0) {
        _exit(126);
      }
      close_range(3, ~0u, 0);
      const rlimit FdLimit{Options.FdLimit, Options.FdLimit};
      if (Options.FdLimit != 0 && setrlimit(RLIMIT_NOFILE, &FdLimit) != 0) _exit(126);
      const rlimit AddressLimit{Options.AddressLimit, Options.AddressLimit};
      if (Options.AddressLimit != 0 && setrlimit(RLIMIT_AS, &AddressLimit) != 0) _exit(126);
      if (Options.User != 0 && geteuid() == 0 &&
          (setgroups(0, nullptr) != 0 || setgid(Options.User) != 0 || setuid(Options.User) != 0)) {
        _exit(126);
      }
      // The program ends with the test, even when the test is killed.
      if (prctl(PR_SET_PDEATHSIG, Options.DeathSignal) != 0 || getppid() != Parent) _exit(126);
      if (!Options.PendingSignals.empty()) {
        sigset_t Held;
        sigemptyset(&Held);
        for (const int Signal : Options.PendingSignals) sigaddset(&Held, Signal);
        if (sigprocmask(SIG_BLOCK, &Held, nullptr) != 0) _exit(126);
        for (const int Signal : Options.PendingSignals) kill(getpid(), Signal);
      }
      execve(Argv[0], Argv.data(), Envp.data());
      _exit(127);
    }
    close(Null);
    close(Out);
    close(Err);
    if (FPid < 0) throw std::runtime_error("fork failed");
  }

  ~ChildProcess() { Kill(); }
  ChildProcess(const ChildProcess&) = delete;
  ChildProcess& operator=(const ChildProcess&) = delete;

  pid_t Pid() const { return FPid; }

  // True while the child has not ended; reaps it once it has.
  bool Running() {
    if (FStatus) return false;
    int Status = 0;
    const pid_t R = waitpid(FPid, &Status, WNOHANG);
    if (R == FPid) FStatus = Status;
    return !FStatus;
  }

  // The wait status once the child has ended within Timeout, else nothing.
  std::optional<int> WaitExit(Ms Timeout) {
    WaitFor([this] { return !Running(); }, Timeout);
    return FStatus;
  }

  void Signal(int Number) {
    if (Running()) kill(FPid, Number);
  }

  // Asks the child to end, and kills it when it has not within Timeout; the
  // wait status it ended with by itself, else nothing.
  std::optional<int> Stop(Ms Timeout) {
    Signal(SIGTERM);
    const std::optional<int> Status = WaitExit(Timeout);
    Kill();
    return Status;
  }

  void Kill() {
    if (!Running()) return;
    kill(FPid, SIGKILL);
    int Status = 0;
    if (waitpid(FPid, &Status, 0) == FPid) FStatus = Status;
  }

 private:
  pid_t FPid = -1;
  std::optional<int> FStatus;
};

// How a wait status reads in a failure message.
inline std::string DescribeStatus(std::optional<int> Status) {
  if (!Status) return "still running";
  if (WIFEXITED(*Status)) return "exit code " + std::to_string(WEXITSTATUS(*Status));
  if (WIFSIGNALED(*Status)) return std::string("killed by signal ") + strsignal(WTERMSIG(*Status));
  return "wait status " + std::to_string(*Status);
}

inline bool ExitedWith(std::optional<int> Status, int Code) {
  return Status && WIFEXITED(*Status) && WEXITSTATUS(*Status) == Code;
}

}  // namespace vxtest
