#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

#include "platform/Exceptions.h"
#include "platform/FileIO.h"
#include "platform/Spool.h"
#include "platform/System.h"

const char PathDelim = '/';

namespace {

// The program's code for errno of a failed open or read.
EInOutError ProgramFileError(int Errno, const std::string& Name) {
  switch (Errno) {
    case ENOENT: {
      // A missing directory on the path is an invalid name; a missing last
      // component is a missing file.
      const size_t Slash = Name.rfind('/');
      if (Slash != std::string::npos && Slash > 0) {
        struct stat St {};
        const std::string Dir = Name.substr(0, Slash);
        if (stat(Dir.c_str(), &St) != 0 || !S_ISDIR(St.st_mode)) return MakeInOutError(3);
      }
      return MakeInOutError(2);
    }
    case ENOTDIR: return MakeInOutError(3);
    case EMFILE:
    case ENFILE: return MakeInOutError(4);
    case EACCES:
    case EPERM:
    case EROFS:
    case EISDIR: return MakeInOutError(5);
    default: return EInOutError(Errno, "I/O error " + IntToStr(Errno));
  }
}

// Converts errno of a failed open or read to the program's code, once; the
// system's words go with it.
EInOutError FileError(int Errno, const std::string& Name) {
  EInOutError Error = ProgramFileError(Errno, Name);
  Error.Reason = std::strerror(Errno);
  return Error;
}

// A descriptor of the program's. A write request is one writev, or one
// pwritev at an offset, interrupted calls retried.
class TFdHandle final : public sys::TFileHandle {
 public:
  // An output the program opened, and owns. Regular: a file on disk;
  // MayBlock: its writes may wait (not a regular file, not a memory
  // device). A write that would wait, waits.
  static std::unique_ptr<TFdHandle> Output(int Fd, bool Regular, bool MayBlock) {
    return std::unique_ptr<TFdHandle>(new TFdHandle(Fd, Regular, true, true, MayBlock));
  }
  // A log the program opened, and owns: a write that would wait takes
  // nothing instead, losing the line, so that the log never holds the
  // program up.
  static std::unique_ptr<TFdHandle> Log(int Fd, bool Regular) {
    return std::unique_ptr<TFdHandle>(new TFdHandle(Fd, Regular, true, false, !Regular));
  }
  // A standard stream the process inherited, never closed; WaitWhenFull as
  // for an output or a log.
  static std::unique_ptr<TFdHandle> Stream(int Fd, bool WaitWhenFull) {
    return std::unique_ptr<TFdHandle>(new TFdHandle(Fd, false, false, WaitWhenFull, true));
  }
  // Closes Fd however the caller's work ends, without writing to it.
  static TFdHandle Guard(int Fd) { return TFdHandle(Fd, false, true, false, false); }

  TFdHandle(TFdHandle&& Other) noexcept
      : FFd(std::exchange(Other.FFd, -1)),
        FRegular(Other.FRegular),
        FOwned(Other.FOwned),
        FWaitWhenFull(Other.FWaitWhenFull),
        FMayBlock(Other.FMayBlock) {}
  ~TFdHandle() override { Close(); }

  bool IsRegular() const noexcept override { return FRegular; }
  bool MayBlock() const noexcept override { return FMayBlock; }
  bool IsNamed(const std::string& Name) const noexcept override {
    struct stat Open {}, Named {};
    if (fstat(FFd, &Open) != 0) return true;  // nothing to compare with
    return stat(Name.c_str(), &Named) == 0 && Named.st_dev == Open.st_dev && Named.st_ino == Open.st_ino;
  }
  // No output here takes its writes as messages of their own.
  bool WantsWholeBlock() const noexcept override { return false; }

  size_t Write(std::span<const std::string_view> Pieces, std::optional<uint64_t> At) noexcept override {
    iovec Vectors[3];
    int Count = 0;
    for (std::string_view Piece : Pieces.first(std::min<size_t>(Pieces.size(), 3))) {
      Vectors[Count].iov_base = const_cast<char*>(Piece.data());
      Vectors[Count].iov_len = Piece.size();
      ++Count;
    }
    for (;;) {
      const ssize_t N = At ? pwritev(FFd, Vectors, Count, static_cast<off_t>(*At)) : writev(FFd, Vectors, Count);
      if (N > 0) return static_cast<size_t>(N);
      if (N < 0 && errno == EINTR) continue;
      if (N < 0 && errno == EAGAIN && FWaitWhenFull) {
        pollfd P{FFd, POLLOUT, 0};
        poll(&P, 1, -1);
        continue;
      }
      // A request that takes nothing without an error: the output is full.
      FLastError = N < 0 ? errno : ENOSPC;
      return 0;
    }
  }

  bool Cut(uint64_t Length) noexcept override { return Succeeded(ftruncate(FFd, static_cast<off_t>(Length))); }

  std::optional<uint64_t> Position() const noexcept override {
    const off_t Offset = lseek(FFd, 0, SEEK_CUR);
    if (Offset < 0) return std::nullopt;
    return static_cast<uint64_t>(Offset);
  }

  size_t ReadAt(uint64_t At, char* Into, size_t Count) noexcept override {
    for (;;) {
      const ssize_t N = pread(FFd, Into, Count, static_cast<off_t>(At));
      if (N > 0) return static_cast<size_t>(N);
      if (N < 0 && errno == EINTR) continue;
      FLastError = N < 0 ? errno : 0;
      return 0;
    }
  }

  // The descriptor's file gets a second name through the process's own view
  // of its descriptors, which needs no privilege; failing that, by the
  // descriptor itself, which needs CAP_DAC_READ_SEARCH.
  sys::TRenameResult LinkAs(const std::string& Name) noexcept override {
    const std::string Self = "/proc/self/fd/" + std::to_string(FFd);
    if (linkat(AT_FDCWD, Self.c_str(), AT_FDCWD, Name.c_str(), AT_SYMLINK_FOLLOW) == 0 ||
        (errno == ENOENT && linkat(FFd, "", AT_FDCWD, Name.c_str(), AT_EMPTY_PATH) == 0)) {
      return sys::TRenameResult::Renamed;
    }
    FLastError = errno;
    return errno == EEXIST ? sys::TRenameResult::Taken : sys::TRenameResult::Failed;
  }

  bool Close() noexcept override {
    if (!FOwned || FFd < 0) return true;
    const int Fd = FFd;
    FFd = -1;
    return Succeeded(close(Fd));
  }

  int LastError() const noexcept override { return FLastError; }

 private:
  TFdHandle(int Fd, bool Regular, bool Owned, bool WaitWhenFull, bool MayBlock)
      : FFd(Fd), FRegular(Regular), FOwned(Owned), FWaitWhenFull(WaitWhenFull), FMayBlock(MayBlock) {}

  bool Succeeded(int Result) noexcept {
    if (Result != 0) FLastError = errno;
    return Result == 0;
  }

  int FLastError = 0;
  int FFd;
  bool FRegular;
  bool FOwned;
  bool FWaitWhenFull;
  bool FMayBlock;
};

bool IsRegularFd(int Fd) {
  struct stat St {};
  return fstat(Fd, &St) == 0 && S_ISREG(St.st_mode);
}

// The memory devices (/dev/null, /dev/zero, /dev/full) take or refuse every
// write at once.
bool IsMemoryDevice(const struct stat& St) { return S_ISCHR(St.st_mode) && major(St.st_rdev) == 1; }

// The handle of a descriptor the program opened, as made by Make; the
// descriptor is closed again when there is no memory for the handle.
template <class TMake>
std::unique_ptr<sys::TFileHandle> Adopt(int Fd, TMake Make) {
  try {
    return Make();
  } catch (...) {
    close(Fd);
    throw;
  }
}

// Opened non-blocking so that a serial line without carrier cannot stop the
// program, nor a FIFO without a reader (which then fails at once with "No
// such device or address"). An output keeps it: its write waits for room
// request by request (TFdHandle::Write), so the bytes a slow device has
// taken are known at every moment. A log's writes block again afterwards.
// (Non-blocking means nothing to a regular file or a memory device.)
int OpenNonBlocking(const std::string& Name, int Flags, struct stat& St, bool KeepNonBlocking = false) {
  const int Fd = open(Name.c_str(), Flags | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (Fd < 0) throw FileError(errno, Name);
  if (fstat(Fd, &St) != 0) St.st_mode = 0;
  // The status flags are the ones just given, so they are set without being
  // read back.
  if (!KeepNonBlocking && !S_ISREG(St.st_mode) && !IsMemoryDevice(St)) fcntl(Fd, F_SETFL, Flags & ~O_NONBLOCK);
  return Fd;
}

}  // namespace

std::unique_ptr<sys::TFileHandle> sys::StandardOutput() { return TFdHandle::Stream(STDOUT_FILENO, true); }

std::unique_ptr<sys::TFileHandle> sys::StandardError() { return TFdHandle::Stream(STDERR_FILENO, false); }

std::unique_ptr<sys::TFileHandle> sys::OpenForOutput(const std::string& Name) {
  // A FIFO is opened for writing only: open for reading too, it would be its
  // own reader, and a job would vanish into it, or wait for ever once it is
  // full, with nobody at the other end.
  struct stat St {};
  const bool Fifo = stat(Name.c_str(), &St) == 0 && S_ISFIFO(St.st_mode);
  St = {};
  // A device that is not there is not made a file in the devices' folder,
  // where nobody would look for the jobs. Its shared-memory folder holds
  // files like any other.
  const bool InDevices = Name.rfind("/dev/", 0) == 0 && Name.rfind("/dev/shm/", 0) != 0;
  const int Fd = OpenNonBlocking(Name, (Fifo ? O_WRONLY : O_RDWR) | (InDevices ? 0 : O_CREAT) | O_TRUNC, St, true);
  const bool Regular = S_ISREG(St.st_mode);
  if (Regular) {
    // Some file systems (ext4) remember a truncation to zero and push the
    // whole file to disk when it is next closed, which would stall the loop
    // for as long as a large job takes to reach the disk. Closing a second
    // handle now, while the file is empty, settles that at no cost.
    const std::string Self = "/proc/self/fd/" + std::to_string(Fd);
    const int Again = open(Self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (Again >= 0) close(Again);
  }
  return Adopt(Fd, [&] { return TFdHandle::Output(Fd, Regular, !Regular && !IsMemoryDevice(St)); });
}

sys::TOutputKind sys::ExamineOutput(const std::string& Name) {
  struct stat St {};
  if (stat(Name.c_str(), &St) != 0 || S_ISREG(St.st_mode) || S_ISDIR(St.st_mode)) return {};
  // Two device files of one device are one output; any other node is
  // itself.
  const bool Device = S_ISCHR(St.st_mode) || S_ISBLK(St.st_mode);
  const std::string Identity =
      Device ? "device " + std::to_string(major(St.st_rdev)) + ":" + std::to_string(minor(St.st_rdev))
             : "node " + std::to_string(St.st_dev) + ":" + std::to_string(St.st_ino);
  return {true, !IsMemoryDevice(St), Identity};
}

// A hidden file's name has a dot first here, which hides it already.
std::unique_ptr<sys::TFileHandle> sys::CreateNewFile(const std::string& Name, bool) {
  const int Fd = open(Name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0666);
  if (Fd < 0) throw FileError(errno, Name);
  return Adopt(Fd, [&] {
    const bool Regular = IsRegularFd(Fd);
    return TFdHandle::Output(Fd, Regular, !Regular);
  });
}

std::unique_ptr<sys::TFileHandle> sys::CreateUnnamedFile(const std::string& Dir) noexcept {
  // Named later through /proc/self/fd; without that view of the descriptors
  // such a file could only be named by a privileged process, so none is
  // made.
  const int Fd = open(Dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC | O_NOCTTY, 0666);
  if (Fd < 0) return nullptr;
  const std::string Self = "/proc/self/fd/" + std::to_string(Fd);
  if (access(Self.c_str(), F_OK) != 0) {
    close(Fd);
    return nullptr;
  }
  try {
    return TFdHandle::Output(Fd, true, false);
  } catch (...) {
    close(Fd);
    return nullptr;
  }
}

std::unique_ptr<sys::TFileHandle> sys::CreateSpoolFile(const std::string& Dir) {
  int Fd = open(Dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC | O_NOCTTY, 0600);
  // A file system (or a kernel) without files of no name: a hidden name,
  // taken away again at once, so that only the descriptor holds the file.
  if (Fd < 0 && (errno == EOPNOTSUPP || errno == EISDIR || errno == EINVAL)) {
    std::string Name = Dir + (Dir.empty() || Dir.back() == '/' ? "" : "/") + ".vellarix-spool-XXXXXX";
    Fd = mkostemp(Name.data(), O_CLOEXEC);
    if (Fd >= 0) unlink(Name.c_str());
  }
  if (Fd < 0) throw FileError(errno, Dir);
  return Adopt(Fd, [&] { return TFdHandle::Output(Fd, true, false); });
}

std::string DefaultSpoolDir() {
  // The service manager names the service's state directory (first of a
  // list); else the user's choice of a temporary directory, else the one
  // that is on disk where /tmp may be held in memory.
  const char* State = getenv("STATE_DIRECTORY");
  if (State != nullptr && *State != '\0') {
    const std::string Dirs = State;
    return Dirs.substr(0, Dirs.find(':'));
  }
  const char* Temporary = getenv("TMPDIR");
  return Temporary != nullptr && *Temporary != '\0' ? Temporary : "/var/tmp";
}

std::unique_ptr<sys::TFileHandle> sys::OpenForAppend(const std::string& Name) {
  struct stat St {};
  const int Fd = OpenNonBlocking(Name, O_WRONLY | O_APPEND | O_CREAT, St);
  return Adopt(Fd, [&] { return TFdHandle::Log(Fd, S_ISREG(St.st_mode)); });
}

bool FileExists(const std::string& Name) {
  // The entry itself: a symbolic link exists even when it points nowhere,
  // and is then not created through (which would make a file wherever it
  // points); opening it fails instead.
  struct stat St {};
  return lstat(Name.c_str(), &St) == 0 && !S_ISDIR(St.st_mode);
}

void CreateEmptyFile(const std::string& Name) {
  // Never through a symbolic link, not even one made since the name was
  // found missing.
  const int Fd =
      open(Name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW, 0666);
  if (Fd >= 0) close(Fd);
}

void sys::LoadWhole(const std::string& Name, TLoadAccess Access, TByteString& Target) {
  const bool Write = Access == TLoadAccess::ReadWrite;
  const int Fd = open(Name.c_str(), (Write ? O_RDWR : O_RDONLY) | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (Fd < 0) throw FileError(errno, Name);
  // Closed however the load ends.
  TFdHandle Owner = TFdHandle::Guard(Fd);
  struct stat St {};
  if (fstat(Fd, &St) != 0) throw FileError(errno, Name);
  // Opened for reading only, a directory opens too: it is refused as when
  // it is opened for writing.
  if (S_ISDIR(St.st_mode)) throw MakeInOutError(5);
  // A file without any write permission is read-only for everybody, the
  // superuser included; one without any read permission is unreadable for
  // everybody.
  const mode_t Needed = Write ? (S_IWUSR | S_IWGRP | S_IWOTH) : (S_IRUSR | S_IRGRP | S_IROTH);
  if (S_ISREG(St.st_mode) && (St.st_mode & Needed) == 0) throw MakeInOutError(5);
  // Read until the position reaches the file's size as it is at that moment,
  // so a file that grows meanwhile is read whole, and one that shrinks
  // raises "Read beyond end of file".
  off_t Position = 0;
  for (;;) {
    if (fstat(Fd, &St) != 0) throw FileError(errno, Name);
    const off_t Size = S_ISREG(St.st_mode) ? St.st_size : 0;
    if (Position >= Size) break;
    const size_t Want = static_cast<size_t>(Size - Position);
    const size_t Before = Target.Length();
    char* Into = Target.AppendSpace(Want);
    const ssize_t N = read(Fd, Into, Want);
    if (N <= 0) {
      Target.Truncate(Before);
      if (N < 0 && errno == EINTR) continue;
      if (N == 0) throw MakeInOutError(100);
      throw FileError(errno, Name);
    }
    Target.Truncate(Before + static_cast<size_t>(N));
    Position += N;
  }
  if (!Owner.Close()) throw MakeInOutError(1);
}

std::string GetCurrentDir() {
  std::string Dir(4096, '\0');
  for (;;) {
    if (getcwd(Dir.data(), Dir.size()) != nullptr) {
      Dir.resize(Dir.find('\0'));
      return Dir;
    }
    if (errno != ERANGE) return ".";
    Dir.resize(Dir.size() * 2);
  }
}

sys::TRenameResult sys::RenameNoReplace(const std::string& From, const std::string& To) noexcept {
  if (renameat2(AT_FDCWD, From.c_str(), AT_FDCWD, To.c_str(), RENAME_NOREPLACE) == 0) return TRenameResult::Renamed;
  if (errno == EEXIST) return TRenameResult::Taken;
  if (errno != EINVAL && errno != ENOSYS) return TRenameResult::Failed;
  // A file system that cannot rename without replacing: a second link, which
  // is never made over an existing name, then the old name goes.
  if (link(From.c_str(), To.c_str()) == 0) {
    unlink(From.c_str());
    return TRenameResult::Renamed;
  }
  return errno == EEXIST ? TRenameResult::Taken : TRenameResult::Failed;
}

void sys::RemoveFile(const std::string& Name) noexcept { unlink(Name.c_str()); }
