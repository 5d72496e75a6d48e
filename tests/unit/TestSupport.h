// Small helpers shared by the unit tests: a temporary directory, whole-file
// reads and writes, and a message display that records instead of showing.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "platform/Forms.h"

class TempDir {
 public:
  TempDir() {
    std::random_device Random;
    for (;;) {
      const auto Candidate = std::filesystem::temp_directory_path() / ("vx-unit-" + std::to_string(Random()));
      std::error_code Error;
      if (std::filesystem::create_directory(Candidate, Error)) {
        Path = Candidate.string();
        break;
      }
    }
  }
  ~TempDir() {
    // Read-only entries are made writable again first: Windows deletes none.
    std::error_code Ignored;
    std::filesystem::permissions(Path, std::filesystem::perms::owner_all, Ignored);
    for (const auto& Entry : std::filesystem::recursive_directory_iterator(Path, Ignored)) {
      std::filesystem::permissions(Entry.path(), std::filesystem::perms::owner_all, std::filesystem::perm_options::add,
                                   Ignored);
    }
    std::filesystem::remove_all(Path, Ignored);
  }
  std::string operator/(const std::string& Name) const { return Path + "/" + Name; }
  std::string Path;
};

inline void WriteFile(const std::string& Name, const std::string& Bytes) {
  std::ofstream(Name, std::ios::binary | std::ios::trunc) << Bytes;
}

inline std::string ReadFile(const std::string& Name) {
  std::ifstream In(Name, std::ios::binary);
  return {std::istreambuf_iterator<char>(In), std::istreambuf_iterator<char>()};
}

// Every byte value once, in order.
inline std::string AllBytes() {
  std::string S;
  for (int I = 0; I < 256; ++I) S += static_cast<char>(I);
  return S;
}

class RecordingDisplay : public TMessageDisplay {
 public:
  RecordingDisplay() { Application->SetMessageDisplay(this); }
  ~RecordingDisplay() override { Application->SetMessageDisplay(nullptr); }
  void ShowError(const std::string& Text, const std::string& Caption) override {
    Shown.push_back(Caption + ": " + Text);
  }
  int MessageBox(const std::string& Text, const std::string& Caption, unsigned Flags) override {
    Asked.push_back(Caption + ": " + Text + " [" + std::to_string(Flags) + "]");
    return Answer;
  }
  std::vector<std::string> Shown;
  std::vector<std::string> Asked;
  int Answer = platform::IDCANCEL;
};
