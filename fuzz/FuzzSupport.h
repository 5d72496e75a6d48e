// Helpers shared by the fuzzers: a broken rule aborts with a message, which
// libFuzzer reports as a crash and saves the input that caused it; scratch
// files live in a directory made once per process (the shared temporary
// directory), in memory where possible.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <string_view>

#include "platform/Forms.h"
#include "support/Files.h"

#define FUZZ_CHECK(Condition, Message)                                                         \
  do {                                                                                         \
    if (!(Condition)) {                                                                        \
      std::fprintf(stderr, "fuzz rule broken at %s:%d: %s\n  (%s)\n", __FILE__, __LINE__,      \
                   std::string(Message).c_str(), #Condition);                                  \
      std::abort();                                                                            \
    }                                                                                          \
  } while (false)

namespace fuzz {

// A fresh directory, in memory where possible, removed with its content
// when the process ends normally.
inline const std::string& ScratchDir() {
  static const vxtest::TempDir Dir("vellarix-fuzz-", vxtest::TempDir::Base::Memory);
  return Dir.Path();
}

inline void WriteWhole(const std::string& Path, std::string_view Bytes) {
  try {
    vxtest::WriteFileBytes(Path, Bytes);
  } catch (const std::exception& E) {
    FUZZ_CHECK(false, E.what());
  }
}

// The whole file, or "<missing>" when it cannot be opened.
inline std::string ReadWhole(const std::string& Path) { return vxtest::ReadFileBytes(Path).value_or("<missing>"); }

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
