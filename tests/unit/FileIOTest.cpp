#include <gtest/gtest.h>

#include <algorithm>
#include <vector>

#include <sys/stat.h>

#include "platform/Exceptions.h"
#include "platform/FileIO.h"
#include "unit/TestSupport.h"

#ifdef _WIN32
#include "platform/win32/Win32.h"
#endif

namespace {

int LoadErrorCode(const std::string& Name) {
  TByteString Target;
  try {
    LoadFile(Name, Target);
  } catch (const EInOutError& E) {
    EXPECT_EQ(E.Message(), InOutErrorMessage(E.ErrorCode));
    return E.ErrorCode;
  }
  return 0;
}

}  // namespace

TEST(FileIO, LoadFileReadsEveryByteUnchanged) {
  TempDir Dir;
  const std::string Bytes = AllBytes() + "\r\n\n" + AllBytes();
  WriteFile(Dir / "h", Bytes);
  TByteString Target;
  Target.Append("x", 1);
  LoadFile(Dir / "h", Target);
  EXPECT_EQ(Target.View(), "x" + Bytes);  // appended, nothing converted
}

TEST(FileIO, LoadFileFailuresCarryTheProgramsCodes) {
  TempDir Dir;
  WriteFile(Dir / "ro", "r");
  chmod((Dir / "ro").c_str(), 0444);
  std::filesystem::create_directory(Dir / "dir");
  EXPECT_EQ(LoadErrorCode(Dir / "missing"), 2);
  EXPECT_EQ(LoadErrorCode(Dir / "nodir/h"), 3);
  EXPECT_EQ(LoadErrorCode(Dir / "ro"), 5);   // read-only for everybody, the superuser too
  EXPECT_EQ(LoadErrorCode(Dir / "dir"), 5);
  EXPECT_EQ(LoadErrorCode(Dir / "ro/x"), 3);  // a file on the path is no directory
}

TEST(FileIO, ExistsIgnoresDirectoriesAndCreateMakesAnEmptyFile) {
  TempDir Dir;
  std::filesystem::create_directory(Dir / "dir");
  EXPECT_FALSE(FileExists(Dir / "dir"));
  EXPECT_FALSE(FileExists(Dir / "new"));
  CreateEmptyFile(Dir / "new");
  EXPECT_TRUE(FileExists(Dir / "new"));
  EXPECT_EQ(std::filesystem::file_size(Dir / "new"), 0u);
  CreateEmptyFile(Dir / "nodir/new");  // fails silently
#ifndef _WIN32
  // A symbolic link is an entry of its own, even one that points nowhere,
  // and nothing is ever created through it.
  std::filesystem::create_symlink(Dir / "target", Dir / "link");
  EXPECT_TRUE(FileExists(Dir / "link"));
  CreateEmptyFile(Dir / "link");
  EXPECT_FALSE(std::filesystem::exists(Dir / "target"));
#endif
}

TEST(FileIO, OutputIsTruncatedAtOpenAndHoldsExactlyTheLastBlock) {
  TempDir Dir;
  const std::string Out = Dir / "out";
  WriteFile(Out, "old content");
  auto First = OpenOutputFile(Out);
  EXPECT_EQ(ReadFile(Out), "");  // truncated when opened, not when written
  auto Second = OpenOutputFile(Out);
  ASSERT_TRUE(Second->WriteBlock("HEAD", "a much longer second job", "TAIL"));
  ASSERT_TRUE(First->WriteBlock("H", "short", ""));
  First.reset();
  Second.reset();
  EXPECT_EQ(ReadFile(Out), "Hshort");  // never the tail of the longer job
}

TEST(FileIO, AJobFileNeverReplacesAFileThereAndLeavesNoTemporaryBehind) {
  TempDir Dir;
  const std::string Jobs = Dir / "jobs";
  std::filesystem::create_directory(Jobs);
  WriteFile(Dir / "jobs/a.prn", "earlier");
  WriteFile(Dir / "jobs/a-2.prn", "earlier too");
  auto Taken = OpenJobFile(Jobs, "a.prn");
  ASSERT_TRUE(Taken->WriteBlock("H", "body", "T"));
  EXPECT_EQ(Taken->WrittenName(), Jobs + PathDelim + "a-3.prn");  // the number before the extension
  EXPECT_EQ(ReadFile(Dir / "jobs/a-3.prn"), "HbodyT");
  EXPECT_EQ(ReadFile(Dir / "jobs/a.prn"), "earlier");
  EXPECT_EQ(ReadFile(Dir / "jobs/a-2.prn"), "earlier too");
  auto Ended = OpenJobFile(Jobs + PathDelim, "b");  // a directory that ends in a separator
  ASSERT_TRUE(Ended->WriteBlock("", "x", ""));
  EXPECT_EQ(Ended->WrittenName(), Jobs + PathDelim + "b");
  auto Empty = OpenJobFile(Jobs, "c.prn");
  EXPECT_TRUE(Empty->WriteBlock("", "", ""));
  EXPECT_EQ(Empty->WrittenName(), "");
  EXPECT_FALSE(OpenJobFile(Dir / "nodir", "d.prn")->WriteBlock("x", "", ""));
  std::vector<std::string> Names;
  for (const auto& Entry : std::filesystem::directory_iterator(Jobs)) Names.push_back(Entry.path().filename().string());
  std::sort(Names.begin(), Names.end());
  EXPECT_EQ(Names, (std::vector<std::string>{"a-2.prn", "a-3.prn", "a.prn", "b"}));
}

TEST(FileIO, OutputFailuresAreReportedAsFailuresNotExceptions) {
  TempDir Dir;
  std::filesystem::create_directory(Dir / "dir");
  EXPECT_THROW(OpenOutputFile(Dir / "dir"), EInOutError);
  EXPECT_THROW(OpenOutputFile(Dir / "nodir/out"), EInOutError);
#ifdef _WIN32
  // A pipe whose reader has gone refuses the write.
  const std::string PipeName = "\\\\.\\pipe\\vx-unit-" + std::to_string(GetCurrentProcessId());
  HANDLE Server = CreateNamedPipeA(PipeName.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_BYTE, 1, 0, 0, 0, nullptr);
  ASSERT_NE(Server, INVALID_HANDLE_VALUE);
  auto Broken = OpenOutputFile(PipeName);
  CloseHandle(Server);
  EXPECT_FALSE(Broken->WriteBlock("a", "b", "c"));
  EXPECT_TRUE(Broken->WriteBlock("", "", ""));  // nothing to write succeeds
#else
  setenv("CUPS_SERVER", (Dir / "no-cups.sock").c_str(), 1);  // a print server that is not there
  EXPECT_THROW(OpenOutputFile("PRN"), EInOutError);
  unsetenv("CUPS_SERVER");
  auto Full = OpenOutputFile("/dev/full");
  EXPECT_FALSE(Full->WriteBlock("a", "b", "c"));
  EXPECT_TRUE(Full->WriteBlock("", "", ""));  // nothing to write succeeds
#endif
}

#ifdef _WIN32
TEST(FileIO, AMessagePipeGetsTheBlockAsOneMessage) {
  // Each write to a message-mode pipe is a message of its own.
  const std::string PipeName = "\\\\.\\pipe\\vx-unit-msg-" + std::to_string(GetCurrentProcessId());
  HANDLE Server = CreateNamedPipeA(PipeName.c_str(), PIPE_ACCESS_DUPLEX, PIPE_TYPE_MESSAGE | PIPE_READMODE_MESSAGE,
                                   1, 0, 4096, 0, nullptr);
  ASSERT_NE(Server, INVALID_HANDLE_VALUE);
  auto Out = OpenOutputFile(PipeName);
  EXPECT_TRUE(Out->WriteBlock("HEAD", "body", "TAIL"));
  char Message[64];
  DWORD Got = 0;
  EXPECT_TRUE(ReadFile(Server, Message, sizeof Message, &Got, nullptr));
  EXPECT_EQ(std::string(Message, Got), "HEADbodyTAIL");
  Out.reset();
  CloseHandle(Server);
}
#endif
