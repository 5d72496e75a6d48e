// Files for the code that tests and measures the program (unit and
// integration tests, benchmark tools, fuzzers): a temporary directory that
// goes away with its owner, and whole-file reads and writes. Failures throw
// std::runtime_error.
#pragma once

#include <errno.h>
#include <stdlib.h>
#ifdef _WIN32
#include <fstream>
#include <iterator>
#include <random>
#else
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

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
#ifdef _WIN32
    // No mkdtemp there: a random name, taken only if it was not there yet.
    std::random_device Random;
    for (int Tries = 0;; ++Tries) {
      // The system's temporary directory ends in a separator there.
      const std::string Candidate = (std::filesystem::path(Parent) / (Prefix + std::to_string(Random()))).string();
      std::error_code Error;
      if (std::filesystem::create_directory(Candidate, Error)) {
        FPath = Candidate;
        break;
      }
      if (Tries == 100) throw std::runtime_error("cannot make a directory in " + Parent + ": " + Error.message());
    }
#else
    std::string Pattern = Parent + "/" + Prefix + "XXXXXX";
    if (mkdtemp(Pattern.data()) == nullptr) {
      throw std::runtime_error("cannot make a directory in " + Parent + ": " + std::strerror(errno));
    }
    FPath = Pattern;
#endif
  }
  ~TempDir() {
    if (FKept) return;
    std::error_code Ignored;
    // A test may have taken the owner's rights away from the directory.
    std::filesystem::permissions(FPath, std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                 Ignored);
#ifdef _WIN32
    // Windows deletes no read-only entry: make every one writable first.
    for (const auto& Entry : std::filesystem::recursive_directory_iterator(FPath, Ignored)) {
      std::filesystem::permissions(Entry.path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   Ignored);
    }
#endif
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
#ifdef _WIN32
    (void)Where;
    return std::filesystem::temp_directory_path().string();
#else
    if (Where == Base::Memory && access("/dev/shm", W_OK) == 0) return "/dev/shm";
    const char* Env = std::getenv("TMPDIR");
    std::string Dir = Env != nullptr && *Env != '\0' ? Env : "/tmp";
    if (Where == Base::ShortForSockets && Dir.size() > 60) Dir = "/tmp";
    return Dir;
#endif
  }

  std::string FPath;
  bool FKept = false;
};

#ifdef _WIN32
// The whole file; nothing when it cannot be opened or read.
inline std::optional<std::string> ReadFileBytes(const std::string& Path) {
  std::ifstream In(Path, std::ios::binary);
  if (!In) return std::nullopt;
  std::string Bytes{std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
  if (In.bad()) return std::nullopt;
  return Bytes;
}

// Writes the file afresh; with a Mode, gives it those permissions after.
inline void WriteFileBytes(const std::string& Path, std::string_view Bytes,
                           std::filesystem::perms Mode = std::filesystem::perms::none) {
  std::ofstream Out(Path, std::ios::binary | std::ios::trunc);
  Out.write(Bytes.data(), static_cast<std::streamsize>(Bytes.size()));
  Out.close();
  if (!Out) throw std::runtime_error("cannot write " + Path);
  if (Mode != std::filesystem::perms::none) std::filesystem::permissions(Path, Mode);
}
#else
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

#endif

}  // namespace vxtest
