// The fixture of the tests that run the real program.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "integration/ProgramHarness.h"

namespace vxtest {

// Whether Text has the shape Shape: '#' stands for a digit, '~' for '+' or
// '-', '*' for any run of characters; anything else for itself.
inline bool Shaped(std::string_view Text, std::string_view Shape) {
  if (Shape.empty()) return Text.empty();
  if (Shape[0] == '*') {
    for (size_t Skip = 0; Skip <= Text.size(); ++Skip) {
      if (Shaped(Text.substr(Skip), Shape.substr(1))) return true;
    }
    return false;
  }
  if (Text.empty()) return false;
  const char C = Text[0];
  const bool Fits = Shape[0] == '#' ? C >= '0' && C <= '9' : Shape[0] == '~' ? C == '+' || C == '-' : C == Shape[0];
  return Fits && Shaped(Text.substr(1), Shape.substr(1));
}

// A test that runs the program in a temporary working directory of its own
// on a free port, and checks at its end that the program stopped cleanly,
// with exactly the expected standard error and output and no sanitizer
// report.
class ProgramFixture : public ::testing::Test {
 protected:
  static constexpr Ms kWait{5000};

  void SetUp() override {
    Port = FreePort();
    WorkDir = Root.Path() + "/work";
    std::filesystem::create_directory(WorkDir);
  }

  void TearDown() override {
    if (Program && Program->Running()) {
      const auto Status = Stop(SIGTERM);
      EXPECT_TRUE(Status && WIFEXITED(*Status) && WEXITSTATUS(*Status) == 0)
          << "the program did not stop cleanly at the end of the test: " << DescribeStatus(Status);
    }
    Program.reset();
    const std::string Err = Stderr();
    bool Sanitizer = false;
    for (const char* Marker : {"ERROR: AddressSanitizer", "runtime error:", "LeakSanitizer"}) {
      if (Err.find(Marker) != std::string::npos) Sanitizer = true;
    }
    EXPECT_FALSE(Sanitizer) << "sanitizer report on the program's standard error:\n" << Err;
    if (!Sanitizer) {
      EXPECT_EQ(Err, ExpectedStderr) << "the program's standard error";
    }
    if (ExpectedStdout) {
      EXPECT_EQ(ReadFileBytes(OutPath()).value_or(""), *ExpectedStdout) << "the program's standard output";
    }
  }

  std::string InWork(const std::string& Name) const { return WorkDir + "/" + Name; }

  void WriteIni(std::string_view Text) { WriteFileBytes(InWork("Vellarix.Ini"), Text); }

  // Section [Sock] with this test's port and the given lines.
  std::string SockSection(std::initializer_list<std::string> Lines) const {
    std::string Text = "[Sock]\nPort=" + std::to_string(Port) + "\n";
    for (const std::string& Line : Lines) Text += Line + "\n";
    return Text;
  }

  // A program still running from an earlier start is killed first, so that
  // the port is free for the new one.
  // Extra holds "NAME=value" entries added to the environment.
  void Launch(const ChildOptions& Options = {}, const std::vector<std::string>& Extra = {}) {
    Program.reset();
    std::vector<std::string> Env = HeadlessEnvironment(Root.Path());
    Env.insert(Env.end(), Extra.begin(), Extra.end());
    Program = std::make_unique<ChildProcess>(VELLARIX_EXE, WorkDir, OutPath(), ErrPath(), Env, Options);
  }

  // Starts the program and waits until it listens on Port.
  ::testing::AssertionResult Start(const ChildOptions& Options = {}) {
    Launch(Options);
    return ListensOnPort();
  }

  // Starts the executable Exe with the environment Env instead (the program
  // against a print server of the test's own, say), and waits likewise.
  ::testing::AssertionResult StartAs(const std::string& Exe, const std::vector<std::string>& Env) {
    Program.reset();
    Program = std::make_unique<ChildProcess>(Exe, WorkDir, OutPath(), ErrPath(), Env);
    return ListensOnPort();
  }

  // Waits until the started program listens on Port; fails when it ends first
  // or does not listen in time.
  ::testing::AssertionResult ListensOnPort() {
    if (WaitFor([&] { return !Program->Running() || ListeningPorts(Program->Pid()).count(Port) > 0; }, kWait) &&
        Program->Running()) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "the program does not listen on port " << Port << " ("
                                         << DescribeStatus(Program->WaitExit(Ms(0)))
                                         << "); its standard error: " << Printable(Stderr(), 400);
  }

  // Ends the program with Signal once it handles it; the wait status, or
  // nothing when it did not end in time.
  std::optional<int> Stop(int Signal) {
    WaitFor([&] { return !Program->Running() || CatchesSignals(Program->Pid(), {SIGINT, SIGTERM, SIGHUP}); }, kWait);
    Program->Signal(Signal);
    return Program->WaitExit(kWait);
  }

  ::testing::AssertionResult Becomes(const std::string& Path, const std::string& What, const std::string& Expected,
                                     Ms Timeout = kWait) {
    std::optional<std::string> Last;
    if (WaitFor([&] { return (Last = ReadFileBytes(Path)) == Expected; }, Timeout)) {
      return ::testing::AssertionSuccess();
    }
    if (!Last) return ::testing::AssertionFailure() << What << " does not exist";
    return ::testing::AssertionFailure() << What << ": " << Difference(Expected, *Last);
  }

  ::testing::AssertionResult FileBecomes(const std::string& Name, const std::string& Expected, Ms Timeout = kWait) {
    return Becomes(InWork(Name), Name, Expected, Timeout);
  }
  ::testing::AssertionResult StdoutBecomes(const std::string& Expected) {
    return Becomes(OutPath(), "standard output", Expected);
  }
  ::testing::AssertionResult StderrBecomes(const std::string& Expected) {
    return Becomes(ErrPath(), "standard error", Expected);
  }

  // Waits until the program holds Count connections: accepted, and not yet
  // ended by either side.
  bool WaitConnections(int Count, Ms Timeout = kWait) {
    return WaitFor([&] { return ProcessTcp(Program->Pid()).Connections == Count; }, Timeout);
  }

  // A working directory of its own for the next start of the program, for a
  // test that runs it once per case; the files of the earlier ones stay.
  void FreshWorkDir() {
    WorkDir = Root.Path() + "/work" + std::to_string(++FWorkDirs);
    std::filesystem::create_directory(WorkDir);
  }

  // The lines of the job log jobs.log in the working directory.
  std::vector<std::string> LogLines() const {
    std::vector<std::string> Lines;
    std::istringstream In(WorkFile("jobs.log").value_or(""));
    for (std::string Line; std::getline(In, Line);) Lines.push_back(Line);
    return Lines;
  }

  // The log line of the connection from local port PeerPort, once written.
  std::string LogLineOf(const std::string& PeerAddress, int PeerPort) {
    const std::string Key = " peer=" + PeerAddress + ":" + std::to_string(PeerPort) + " ";
    std::string Found;
    WaitFor(
        [&] {
          for (const std::string& Line : LogLines()) {
            if (Line.find(Key) != std::string::npos) Found = Line;
          }
          return !Found.empty();
        },
        Ms(6000));
    return Found;
  }

  bool Running() const { return Program && Program->Running(); }
  std::optional<std::string> WorkFile(const std::string& Name) const { return ReadFileBytes(InWork(Name)); }
  bool WorkFileExists(const std::string& Name) const { return std::filesystem::exists(InWork(Name)); }

  std::string Stderr() const { return ReadFileBytes(ErrPath()).value_or(""); }
  std::string OutPath() const { return Root.Path() + "/stdout"; }
  std::string ErrPath() const { return Root.Path() + "/stderr"; }

  TempDir Root;
  std::string WorkDir;
  int Port = 0;
  std::unique_ptr<ChildProcess> Program;
  // The program's whole standard error, checked at the end of every test,
  // and its standard output, checked unless a test clears it to check the
  // output itself.
  std::string ExpectedStderr;
  std::optional<std::string> ExpectedStdout = "";

 private:
  int FWorkDirs = 0;
};

}  // namespace vxtest
