#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <strings.h>

#include <cstdio>
#include <string_view>

#include "platform/Exceptions.h"
#include "platform/FileIO.h"
#include "platform/FileSystem.h"
#include "platform/linux/Printer.h"

const char PathDelim = '/';

namespace {

// Converts errno of a failed open or read to the program's code, once.
EInOutError FileError(int Errno, const std::string& Name) {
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

class TFdOutput final : public TOutputFile {
 public:
  TFdOutput(int Fd, bool Regular, bool Owned) : FFd(Fd), FRegular(Regular), FOwned(Owned) {}
  ~TFdOutput() override {
    if (FOwned) close(FFd);
  }

  bool WriteBlock(std::string_view First, std::string_view Second, std::string_view Third) noexcept override {
    iovec Pieces[3];
    int Count = 0;
    size_t Total = 0;
    for (std::string_view Piece : {First, Second, Third}) {
      if (Piece.empty()) continue;
      Pieces[Count].iov_base = const_cast<char*>(Piece.data());
      Pieces[Count].iov_len = Piece.size();
      ++Count;
      Total += Piece.size();
    }
    iovec* Next = Pieces;
    size_t Written = 0;
    bool Ok = true;
    while (Written < Total) {
      const ssize_t N = FRegular ? pwritev(FFd, Next, Count, static_cast<off_t>(Written)) : writev(FFd, Next, Count);
      if (N < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          // An inherited non-blocking descriptor: wait until it takes more.
          pollfd P{FFd, POLLOUT, 0};
          poll(&P, 1, -1);
          continue;
        }
        Ok = false;
        break;
      }
      if (N == 0) {
        Ok = false;
        break;
      }
      Written += static_cast<size_t>(N);
      size_t Left = static_cast<size_t>(N);
      while (Count > 0 && Left >= Next->iov_len) {
        Left -= Next->iov_len;
        ++Next;
        --Count;
      }
      if (Count > 0) {
        Next->iov_base = static_cast<char*>(Next->iov_base) + Left;
        Next->iov_len -= Left;
      }
    }
    // The file holds exactly what this job wrote, never the tail of an
    // earlier, longer job; a file that cannot be cut holds a mix, which is
    // no delivery.
    if (FRegular && ftruncate(FFd, static_cast<off_t>(Written)) != 0) Ok = false;
    return Ok;
  }

 private:
  int FFd;
  bool FRegular;
  bool FOwned;
};

}  // namespace

std::unique_ptr<TOutputFile> OpenOutputFile(const std::string& Name, const std::string& JobTitle) {
  if (Name.empty()) return std::make_unique<TFdOutput>(STDOUT_FILENO, false, false);
  if (strcasecmp(Name.c_str(), "prn") == 0) return sys::OpenPrinter(JobTitle);
  // Non-blocking open so that a serial line without carrier cannot stop the
  // program; writes block again afterwards.
  const int Fd = open(Name.c_str(), O_RDWR | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (Fd < 0) throw FileError(errno, Name);
  const int Flags = fcntl(Fd, F_GETFL);
  if (Flags >= 0) fcntl(Fd, F_SETFL, Flags & ~O_NONBLOCK);
  struct stat St {};
  const bool Regular = fstat(Fd, &St) == 0 && S_ISREG(St.st_mode);
  if (Regular) {
    // Some file systems (ext4) remember a truncation to zero and push the
    // whole file to disk when it is next closed, which would stall the loop
    // for as long as a large job takes to reach the disk. Closing a second
    // handle now, while the file is empty, settles that at no cost.
    const std::string Self = "/proc/self/fd/" + std::to_string(Fd);
    const int Again = open(Self.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
    if (Again >= 0) close(Again);
  }
  return std::make_unique<TFdOutput>(Fd, Regular, true);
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

void LoadFile(const std::string& Name, TByteString& Target) {
  const int Fd = open(Name.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (Fd < 0) throw FileError(errno, Name);
  struct Closer {
    int Fd;
    bool Armed = true;
    ~Closer() {
      if (Armed) close(Fd);
    }
  } Guard{Fd};
  struct stat St {};
  if (fstat(Fd, &St) != 0) throw FileError(errno, Name);
  // A file without any write permission is read-only for everybody, the
  // superuser included.
  if (S_ISREG(St.st_mode) && (St.st_mode & (S_IWUSR | S_IWGRP | S_IWOTH)) == 0) throw MakeInOutError(5);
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
  Guard.Armed = false;
  if (close(Fd) != 0) throw MakeInOutError(1);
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

namespace {

bool WriteAll(int Fd, std::string_view Text) {
  while (!Text.empty()) {
    const ssize_t N = write(Fd, Text.data(), Text.size());
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) return false;
    Text.remove_prefix(static_cast<size_t>(N));
  }
  return true;
}

class TFdLog final : public TLogFile {
 public:
  TFdLog(int Fd, bool Owned) : FFd(Fd), FOwned(Owned) {}
  ~TFdLog() override {
    if (FOwned) close(FFd);
  }
  bool Append(std::string_view Text) noexcept override { return WriteAll(FFd, Text); }

 private:
  int FFd;
  bool FOwned;
};

}  // namespace

bool sys::WriteNewFile(const std::string& Name, std::string_view First, std::string_view Second,
                       std::string_view Third) noexcept {
  const int Fd = open(Name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOCTTY | O_NOFOLLOW, 0666);
  if (Fd < 0) return false;
  // The block in one gathered request, as every output gets it.
  bool Ok = TFdOutput(Fd, true, false).WriteBlock(First, Second, Third);
  if (close(Fd) != 0) Ok = false;
  if (!Ok) unlink(Name.c_str());
  return Ok;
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

std::unique_ptr<TLogFile> OpenLogFile(const std::string& Name) {
  if (Name == "-") return std::make_unique<TFdLog>(STDERR_FILENO, false);
  const int Fd = open(Name.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK, 0666);
  if (Fd < 0) throw FileError(errno, Name);
  const int Flags = fcntl(Fd, F_GETFL);
  if (Flags >= 0) fcntl(Fd, F_SETFL, Flags & ~O_NONBLOCK);
  return std::make_unique<TFdLog>(Fd, true);
}
