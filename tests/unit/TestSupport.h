// Small helpers for the unit tests: the shared temporary directory, whole-file
// reads and writes under short names and every byte value, and a message
// display that records instead of showing.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "platform/Forms.h"
#include "support/Bytes.h"
#include "support/Files.h"

using vxtest::TempDir;

inline void WriteFile(const std::string& Name, const std::string& Bytes) { vxtest::WriteFileBytes(Name, Bytes); }

// The whole file; empty when it cannot be read.
inline std::string ReadFile(const std::string& Name) { return vxtest::ReadFileBytes(Name).value_or(""); }

using vxtest::AllBytes;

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
