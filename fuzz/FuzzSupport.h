// Helpers shared by the fuzzers: a broken rule aborts with a message, which
// libFuzzer reports as a crash and saves the input that caused it; scratch
// files live in a directory made once per process, in memory where possible.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>

#include "platform/Forms.h"

#define FUZZ_CHECK(Condition, Message)                                                         \
  do {                                                                                         \
    if (!(Condition)) {                                                                        \
      std::fprintf(stderr, "fuzz rule broken at %s:%d: %s\n  (%s)\n", __FILE__, __LINE__,      \
                   std::string(Message).c_str(), #Condition);                                  \
      std::abort();                                                                            \
    }                                                                                          \
  } while (false)

namespace fuzz {

// A fresh directory, removed with its content when the process ends normally.
inline const std::string& ScratchDir() {
  static const std::string Path = [] {
    std::string Base = "/dev/shm";
    if (access(Base.c_str(), W_OK) != 0) {
      const char* Tmp = std::getenv("TMPDIR");
      Base = Tmp != nullptr && *Tmp != '\0' ? Tmp : "/tmp";
    }
    std::string Pattern = Base + "/vellarix-fuzz-XXXXXX";
    if (mkdtemp(Pattern.data()) == nullptr) {
      std::perror("mkdtemp");
      std::abort();
    }
    return Pattern;
  }();
  static const bool Cleanup = [] {
    std::atexit([] {
      std::error_code Ignored;
      std::filesystem::remove_all(ScratchDir(), Ignored);
    });
    return true;
  }();
  (void)Cleanup;
  return Path;
}

inline void WriteWhole(const std::string& Path, std::string_view Bytes) {
  const int Fd = open(Path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  FUZZ_CHECK(Fd >= 0, "cannot create " + Path);
  size_t Done = 0;
  while (Done < Bytes.size()) {
    const ssize_t N = write(Fd, Bytes.data() + Done, Bytes.size() - Done);
    FUZZ_CHECK(N > 0, "cannot write " + Path);
    Done += static_cast<size_t>(N);
  }
  close(Fd);
}

// The whole file, or "<missing>" when it cannot be opened.
inline std::string ReadWhole(const std::string& Path) {
  const int Fd = open(Path.c_str(), O_RDONLY | O_CLOEXEC);
  if (Fd < 0) return "<missing>";
  std::string Bytes;
  char Buffer[65536];
  for (;;) {
    const ssize_t N = read(Fd, Buffer, sizeof Buffer);
    if (N <= 0) break;
    Bytes.append(Buffer, static_cast<size_t>(N));
  }
  close(Fd);
  return Bytes;
}

// The file's size, or -1 when it does not exist.
inline long long FileSize(const std::string& Path) {
  struct stat St {};
  return stat(Path.c_str(), &St) == 0 ? static_cast<long long>(St.st_size) : -1;
}

// An error display that must never be used: any message is a finding.
class NoMessages : public TMessageDisplay {
 public:
  void ShowError(const std::string& Text, const std::string& Caption) override {
    FUZZ_CHECK(false, "unexpected error display: " + Caption + ": " + Text);
  }
  int MessageBox(const std::string& Text, const std::string& Caption, unsigned) override {
    FUZZ_CHECK(false, "unexpected message box: " + Caption + ": " + Text);
    return platform::IDCANCEL;
  }
};

// Reads a fuzzer's input as a sequence of choices; past its end every byte
// reads as zero.
class Reader {
 public:
  Reader(const uint8_t* Data, size_t Size) : FData(Data), FSize(Size) {}
  bool Empty() const { return FPos >= FSize; }
  uint8_t Byte() { return FPos < FSize ? FData[FPos++] : 0; }
  // Up to Count bytes: fewer when the input ends first.
  std::string Bytes(size_t Count) {
    const size_t Take = Count < FSize - FPos ? Count : FSize - FPos;
    std::string Out(reinterpret_cast<const char*>(FData + FPos), Take);
    FPos += Take;
    return Out;
  }

 private:
  const uint8_t* FData;
  size_t FSize;
  size_t FPos = 0;
};

}  // namespace fuzz
