// Files for the code that tests and measures the program (unit and
// integration tests, benchmark tools, fuzzers): a temporary directory that
// goes away with its owner, and whole-file reads and writes. Failures throw
// std::runtime_error.
#pragma once

#include <errno.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>

namespace vxtest {

// A fresh directory, its name starting with Prefix, removed with everything
// in it when the object goes (unless kept). The object owns the directory.
class TempDir {
 public:
  // Where the directory goes: under TMPDIR (else /tmp); for a directory that
  // holds Unix sockets and so needs a short path, under /tmp whenever TMPDIR
  // is longer than 60 characters; or in memory (/dev/shm) where that can be
  // written, else as Tmpdir.
  enum class Base { Tmpdir, ShortForSockets, Memory };

  explicit TempDir(const std::string& Prefix = "vellarix-test-", Base Where = Base::Tmpdir)
      : TempDir(Prefix, Parent(Where)) {}
  // Under the directory Parent.
  TempDir(const std::string& Prefix, const std::string& Parent) {
    std::string Pattern = Parent + "/" + Prefix + "XXXXXX";
    if (mkdtemp(Pattern.data()) == nullptr) {
      throw std::runtime_error("cannot make a directory in " + Parent + ": " + std::strerror(errno));
    }
    FPath = Pattern;
  }
  ~TempDir() {
    if (FKept) return;
    std::error_code Ignored;
    // A test may have taken the owner's rights away from the directory.
    std::filesystem::permissions(FPath, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 Ignored);
    std::filesystem::remove_all(FPath, Ignored);
  }
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::string& Path() const { return FPath; }
  // The path of Name inside the directory.
  std::string operator/(const std::string& Name) const { return FPath + "/" + Name; }
  // Leaves the directory and its content in place at the end.
  void Keep() { FKept = true; }

 private:
  static std::string Parent(Base Where) {
    if (Where == Base::Memory && access("/dev/shm", W_OK) == 0) return "/dev/shm";
    const char* Env = std::getenv("TMPDIR");
    std::string Dir = Env != nullptr && *Env != '\0' ? Env : "/tmp";
    if (Where == Base::ShortForSockets && Dir.size() > 60) Dir = "/tmp";
    return Dir;
  }

  std::string FPath;
  bool FKept = false;
};

// The whole file; nothing when it cannot be opened or read.
inline std::optional<std::string> ReadFileBytes(const std::string& Path) {
  const int Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) return std::nullopt;
  std::string Bytes;
  char Buffer[65536];
  for (;;) {
    const ssize_t N = read(Fd, Buffer, sizeof Buffer);
    if (N < 0 && errno == EINTR) continue;
    if (N < 0) {
      close(Fd);
      return std::nullopt;
    }
    if (N == 0) break;
    Bytes.append(Buffer, static_cast<size_t>(N));
  }
  close(Fd);
  return Bytes;
}

// Writes the file afresh; with a Mode, gives it those permissions after.
inline void WriteFileBytes(const std::string& Path, std::string_view Bytes,
                           std::filesystem::perms Mode = std::filesystem::perms::none) {
  const int Fd = open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (Fd < 0) throw std::runtime_error("cannot create " + Path + ": " + std::strerror(errno));
  while (!Bytes.empty()) {
    const ssize_t N = write(Fd, Bytes.data(), Bytes.size());
    if (N < 0 && errno == EINTR) continue;
    if (N <= 0) {
      const int Code = errno;
      close(Fd);
      throw std::runtime_error("cannot write " + Path + ": " + std::strerror(Code));
    }
    Bytes.remove_prefix(static_cast<size_t>(N));
  }
  close(Fd);
  if (Mode != std::filesystem::perms::none) std::filesystem::permissions(Path, Mode);
}

}  // namespace vxtest
