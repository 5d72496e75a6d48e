#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <vector>

#include <sys/stat.h>
#ifndef _WIN32
#include <sched.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include "platform/Exceptions.h"
#include "platform/FileIO.h"
#include "platform/FileHandle.h"
#include "platform/Spool.h"
#include "platform/System.h"
#include "unit/TestSupport.h"

#ifdef _WIN32
#include "platform/win32/Win32.h"
#include "support/WinFiles.h"
using vxtest::RemoveTree;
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

// What a fake handle was asked to do, and the bytes it holds.
struct TFakeFile {
  std::string Content;
  std::vector<std::string> Requests;  // pieces in the request, "@" and the offset when it had one
  bool CutWorks = true;
};

// Takes Takes[i] bytes at the most from the i-th request, nothing once they
// run out; a regular one writes them into Content at the offset, else after
// what it holds.
class TFakeHandle final : public sys::TFileHandle {
 public:
  TFakeHandle(TFakeFile& File, bool Regular, bool Whole, std::vector<size_t> Takes)
      : FFile(File), FRegular(Regular), FWhole(Whole), FTakes(std::move(Takes)) {}

  bool IsRegular() const noexcept override { return FRegular; }
  bool WantsWholeBlock() const noexcept override { return FWhole; }
  size_t Write(std::span<const std::string_view> Pieces, std::optional<uint64_t> At) noexcept override {
    FFile.Requests.push_back(std::to_string(Pieces.size()) + (At ? "@" + std::to_string(*At) : ""));
    size_t Left = FNext < FTakes.size() ? FTakes[FNext++] : 0, Taken = 0;
    size_t Position = At ? *At : FFile.Content.size();
    for (std::string_view Piece : Pieces) {
      const std::string_view Part = Piece.substr(0, Left);
      FFile.Content.resize(std::max(FFile.Content.size(), Position + Part.size()));
      FFile.Content.replace(Position, Part.size(), Part);
      Position += Part.size();
      Taken += Part.size();
      Left -= Part.size();
    }
    return Taken;
  }
  bool Cut(uint64_t Length) noexcept override {
    FFile.Content.resize(Length);
    return FFile.CutWorks;
  }
  bool Close() noexcept override { return true; }
  int LastError() const noexcept override { return 0; }

 private:
  TFakeFile& FFile;
  bool FRegular;
  bool FWhole;
  std::vector<size_t> FTakes;
  size_t FNext = 0;
};

// Stored bytes held in memory; reads fail from FailAt on.
class TFakeStored final : public TStoredBytes {
 public:
  explicit TFakeStored(std::string Bytes, uint64_t FailAt = UINT64_MAX) : FBytes(std::move(Bytes)), FFailAt(FailAt) {}
  uint64_t Size() const noexcept override { return FBytes.size(); }
  size_t ReadAt(uint64_t At, char* Into, size_t Count) const noexcept override {
    if (At >= FFailAt || At >= FBytes.size()) return 0;
    return FBytes.copy(Into, Count, static_cast<size_t>(At));
  }

 private:
  std::string FBytes;
  uint64_t FFailAt;
};

// The names in Dir, sorted.
std::vector<std::string> Listed(const std::string& Dir) {
  std::vector<std::string> Names;
  for (const auto& Entry : std::filesystem::directory_iterator(Dir)) Names.push_back(Entry.path().filename().string());
  std::sort(Names.begin(), Names.end());
  return Names;
}

}  // namespace

TEST(FileIO, TheWriteLoopOverAHandle) {
  struct {
    const char* Case;
    bool Regular;
    bool Whole;
    std::vector<std::string> Block;
    std::vector<size_t> Takes;
    bool Ok;
    std::string Content;
    std::vector<std::string> Requests;
  } const Cases[] = {
      {"a partial acceptance goes on with the rest", false, false, {"HEAD", "body", "TAIL"}, {6, 1, 99}, true,
       "HEADbodyTAIL", {"3", "2", "2"}},
      {"a request that takes nothing ends the block", false, false, {"HEAD", "body", "TAIL"}, {6, 0, 99}, false,
       "HEADbo", {"3", "2"}},
      {"empty pieces are left out", false, false, {"", "body", ""}, {99}, true, "body", {"1"}},
      {"a regular file gets the block from offset 0, cut to its length", true, false, {"HEAD", "body", "TAIL"},
       {6, 99}, true, "HEADbodyTAIL", {"3@0", "2@6"}},
      {"a regular file that fails midway is left as its truncation left it", true, false, {"HEAD", "body", "TAIL"},
       {6, 0}, false, "", {"3@0", "2@6"}},
      {"an empty block empties a regular file", true, false, {"", "", ""}, {}, true, "", {}},
      {"an output that wants the block whole gets it in one piece", false, true, {"HEAD", "body", "TAIL"}, {99}, true,
       "HEADbodyTAIL", {"1"}},
  };
  for (const auto& C : Cases) {
    SCOPED_TRACE(C.Case);
    TFakeFile File;
    if (C.Regular) File.Content = "an earlier, longer job";
    auto Out = sys::OutputOnHandle(std::make_unique<TFakeHandle>(File, C.Regular, C.Whole, C.Takes));
    EXPECT_EQ(Out->WriteBlock(C.Block[0], C.Block[1], C.Block[2]), C.Ok);
    EXPECT_EQ(File.Content, C.Content);
    EXPECT_EQ(File.Requests, C.Requests);
  }
}

// Bytes kept on disk are read back in pieces and written between the header
// and the bytes in memory, at their offsets in a regular file; a read that
// fails is no delivery and leaves no part of the job.
TEST(FileIO, StoredBytesAreWrittenPieceByPieceInTheirPlace) {
  const std::string Stored = vxtest::PatternBytes(2 * kStoredChunk + 5, 7);
  TFakeFile File;
  File.Content = "an earlier job, longer than this one's header";
  auto Out = sys::OutputOnHandle(std::make_unique<TFakeHandle>(File, true, false, std::vector<size_t>(9, SIZE_MAX)));
  const TFakeStored Bytes(Stored);
  ASSERT_TRUE(Out->Write(TBlockView{"HEAD", &Bytes, "tail", "TRAIL"}));
  EXPECT_TRUE(File.Content == "HEAD" + Stored + "tailTRAIL");
  const std::string Chunk = std::to_string(kStoredChunk);
  EXPECT_EQ(File.Requests, (std::vector<std::string>{"1@0", "1@4", "1@" + std::to_string(4 + kStoredChunk),
                                                      "1@" + std::to_string(4 + 2 * kStoredChunk),
                                                      "1@" + std::to_string(Stored.size() + 4),
                                                      "1@" + std::to_string(Stored.size() + 8)}));

  TFakeFile Failed;
  const TFakeStored Broken(Stored, kStoredChunk);
  auto Again = sys::OutputOnHandle(std::make_unique<TFakeHandle>(Failed, true, false, std::vector<size_t>(9, SIZE_MAX)));
  EXPECT_FALSE(Again->Write(TBlockView{"HEAD", &Broken, "tail", "TRAIL"}));
  EXPECT_EQ(Failed.Content, "");
  // An output that takes a block as one message gets it whole all the same.
  TFakeFile Whole;
  auto Message = sys::OutputOnHandle(std::make_unique<TFakeHandle>(Whole, false, true, std::vector<size_t>{SIZE_MAX}));
  ASSERT_TRUE(Message->Write(TBlockView{"HEAD", &Bytes, "tail", "TRAIL"}));
  EXPECT_TRUE(Whole.Content == "HEAD" + Stored + "tailTRAIL");
  EXPECT_EQ(Whole.Requests, std::vector<std::string>{"1"});
}

// A spool file is never seen in its directory, holds what was appended and
// is gone once closed; a job written from it reaches a regular file and a
// job's own file byte for byte. A directory that is not there is an error
// with the system's words.
TEST(FileIO, ASpoolFileLeavesNothingBehind) {
  TempDir Dir;
  const std::string Spool = Dir / "spool", Jobs = Dir / "jobs";
  std::filesystem::create_directory(Spool);
  std::filesystem::create_directory(Jobs);
  const std::string Bytes = vxtest::PatternBytes(kStoredChunk + 1000, 3);
  {
    std::unique_ptr<TSpoolFile> File = TSpoolFile::Create(Spool);
    for (size_t At = 0; At < Bytes.size(); At += 70000) ASSERT_TRUE(File->Append(std::string_view(Bytes).substr(At, 70000)));
    EXPECT_EQ(File->Size(), Bytes.size());
#ifndef _WIN32
    EXPECT_EQ(Listed(Spool), std::vector<std::string>{});
#endif
    char Last[2000];
    EXPECT_EQ(File->ReadAt(Bytes.size() - 500, Last, sizeof Last), 500u);
    EXPECT_EQ(std::string_view(Last, 500), std::string_view(Bytes).substr(Bytes.size() - 500));
    EXPECT_EQ(File->ReadAt(Bytes.size(), Last, sizeof Last), 0u);

    WriteFile(Dir / "out", "an earlier job " + Bytes);
    ASSERT_TRUE(OpenOutputFile(Dir / "out")->Write(TBlockView{"H", File.get(), "mem", "T"}));
    EXPECT_TRUE(ReadFile(Dir / "out") == "H" + Bytes + "memT");
    auto Job = OpenJobFile(Jobs, "a.prn");
    ASSERT_TRUE(Job->Write(TBlockView{"H", File.get(), "mem", "T"}));
    EXPECT_TRUE(ReadFile(Dir / "jobs/a.prn") == "H" + Bytes + "memT");
  }
  EXPECT_EQ(Listed(Spool), std::vector<std::string>{});
  EXPECT_EQ(Listed(Jobs), std::vector<std::string>{"a.prn"});
  try {
    TSpoolFile::Create(Dir / "missing");
    ADD_FAILURE() << "a spool file in a missing directory";
  } catch (const EInOutError& E) {
    EXPECT_NE(E.Reason, "");
  }
}

// A job's own file takes its header and bytes as they come, is seen under
// its name only once written whole, and leaves nothing when it is never
// written; one that cannot be begun is made at the write, as before.
TEST(FileIO, AJobFileTakesItsBytesAsTheyComeAndIsSeenOnlyWhole) {
  TempDir Dir;
  const std::string Jobs = Dir / "jobs";
  std::filesystem::create_directory(Jobs);
  // Only a hidden temporary may be there while it is written.
  auto Visible = [&] {
    std::vector<std::string> Names;
    for (const std::string& Name : Listed(Jobs)) {
      if (Name[0] != '.') Names.push_back(Name);
    }
    return Names;
  };
  {
    auto Job = OpenJobFile(Jobs, "a.prn");
    ASSERT_TRUE(Job->Begin("HEAD"));
    EXPECT_FALSE(Job->Begin("twice"));
    for (int I = 0; I < 3; ++I) ASSERT_TRUE(Job->Append("piece" + std::to_string(I)));
    EXPECT_EQ(Visible(), std::vector<std::string>{});
    ASSERT_TRUE(Job->Write(TBlockView{"", nullptr, "tail", "TRAIL"}));
    EXPECT_EQ(Job->WrittenName(), Jobs + PathDelim + "a.prn");
  }
  EXPECT_EQ(ReadFile(Dir / "jobs/a.prn"), "HEADpiece0piece1piece2tailTRAIL");
  {
    auto Abandoned = OpenJobFile(Jobs, "b.prn");
    ASSERT_TRUE(Abandoned->Begin("HEAD"));
    ASSERT_TRUE(Abandoned->Append("never delivered"));
  }
  {
    // Begun, but nothing to write at all: no file.
    auto Empty = OpenJobFile(Jobs, "c.prn");
    ASSERT_TRUE(Empty->Begin(""));
    EXPECT_TRUE(Empty->Write(TBlockView{}));
    EXPECT_EQ(Empty->WrittenName(), "");
  }
  EXPECT_EQ(Listed(Jobs), std::vector<std::string>{"a.prn"});
  auto Missing = OpenJobFile(Dir / "later", "d.prn");
  EXPECT_FALSE(Missing->Begin("HEAD"));
  EXPECT_FALSE(Missing->Append("x"));
  std::filesystem::create_directory(Dir / "later");
  ASSERT_TRUE(Missing->Write(TBlockView{"HEAD", nullptr, "x", ""}));
  EXPECT_EQ(ReadFile(Dir / "later/d.prn"), "HEADx");
}

TEST(FileIO, ARegularFileThatCannotBeCutIsNoDelivery) {
  TFakeFile File;
  File.CutWorks = false;
  auto Out = sys::OutputOnHandle(std::make_unique<TFakeHandle>(File, true, false, std::vector<size_t>{99}));
  EXPECT_FALSE(Out->WriteBlock("HEAD", "body", "TAIL"));
}

#ifndef _WIN32
// A device name that is not there is never made a file in the devices'
// folder. Tried in a mount namespace of its own with an empty /dev, so the
// machine's /dev is never touched.
TEST(FileIO, AMissingDeviceIsNeverCreated) {
  const pid_t Child = fork();
  ASSERT_GE(Child, 0);
  if (Child == 0) {
    if (unshare(CLONE_NEWNS) != 0 || mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0 ||
        mount("none", "/dev", "tmpfs", 0, nullptr) != 0)
      _exit(77);
    int Code = 0;
    try {
      OpenOutputFile("/dev/lp9");
      Code = 1;
    } catch (const EInOutError& E) {
      Code = E.ErrorCode == 2 ? 0 : 2;
    }
    struct stat St {};
    if (lstat("/dev/lp9", &St) == 0) Code = 3;
    _exit(Code);
  }
  int Status = 0;
  ASSERT_EQ(waitpid(Child, &Status, 0), Child);
  if (WIFEXITED(Status) && WEXITSTATUS(Status) == 77) GTEST_SKIP() << "no mount namespace of its own here (needs root)";
  EXPECT_TRUE(WIFEXITED(Status) && WEXITSTATUS(Status) == 0) << "status " << Status;
}
#endif

TEST(FileIO, LoadFileReadsEveryByteUnchanged) {
  TempDir Dir;
  const std::string Bytes = AllBytes() + "\r\n\n" + AllBytes();
  WriteFile(Dir / "h", Bytes);
  TByteString Target;
  Target.Append("x", 1);
  LoadFile(Dir / "h", Target);
  EXPECT_EQ(Target.View(), "x" + Bytes);  // appended, nothing converted
}

// A file that may only be read is read: write access is refused to everybody,
// the superuser too, and the load goes on without it.
TEST(FileIO, LoadFileReadsAReadOnlyFile) {
  TempDir Dir;
  const std::string Bytes("read\0only\r\n", 11);
  WriteFile(Dir / "ro", Bytes);
  chmod((Dir / "ro").c_str(), 0444);
  TByteString Target;
  Target.Append("x", 1);
  LoadFile(Dir / "ro", Target);
  EXPECT_EQ(Target.View(), "x" + Bytes);
}

TEST(FileIO, LoadFileFailuresCarryTheProgramsCodes) {
  TempDir Dir;
  WriteFile(Dir / "ro", "r");
  chmod((Dir / "ro").c_str(), 0444);
  std::filesystem::create_directory(Dir / "dir");
  EXPECT_EQ(LoadErrorCode(Dir / "missing"), 2);
  EXPECT_EQ(LoadErrorCode(Dir / "nodir/h"), 3);
  EXPECT_EQ(LoadErrorCode(Dir / "dir"), 5);   // also when it is opened for reading only
  EXPECT_EQ(LoadErrorCode(Dir / "ro/x"), 3);  // a file on the path is no directory
#ifndef _WIN32
  // Unreadable for everybody, the superuser too.
  WriteFile(Dir / "none", "n");
  chmod((Dir / "none").c_str(), 0);
  EXPECT_EQ(LoadErrorCode(Dir / "none"), 5);
#endif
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
  // A print server that is not there fails the write, with its reason; a
  // process without the printer module has no printer to open at all.
  setenv("CUPS_SERVER", (Dir / "no-cups.sock").c_str(), 1);
  try {
    const auto Printer = OpenOutputFile("PRN");
    EXPECT_FALSE(Printer->WriteBlock("a", "b", "c"));
    EXPECT_NE(Printer->FailureText(), "");
  } catch (const EInOutError&) {
  }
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

#ifdef _WIN32
namespace {
// A name of the program's (UTF-8) as the system's W functions take it, with
// the prefix that lifts MAX_PATH.
std::wstring LongWide(const std::string& Utf8) {
  std::wstring Name(Utf8.size(), L'\0');
  Name.resize(static_cast<size_t>(MultiByteToWideChar(CP_UTF8, 0, Utf8.data(), static_cast<int>(Utf8.size()),
                                                      Name.data(), static_cast<int>(Name.size()))));
  std::wstring Full(32768, L'\0');
  Full.resize(GetFullPathNameW(Name.c_str(), static_cast<DWORD>(Full.size()), Full.data(), nullptr));
  return L"\\\\?\\" + Full;
}
DWORD Attributes(const std::string& Utf8) { return GetFileAttributesW(LongWide(Utf8).c_str()); }

}  // namespace

// Names are UTF-8 to the program and UTF-16 to the system, and a path over
// MAX_PATH works like any other: an output, a header to load, a job's own
// file, a log.
TEST(FileIO, NamesInUtf8AndPathsOverMaxPath) {
  TempDir Dir;
  std::string Long = Dir / "\xD0\x9F\xD1\x80\xD0\xB8\xD0\xBC\xD0\xB5\xD1\x80";  // "Пример"
  struct Cleanup {
    std::wstring Tree;
    ~Cleanup() { RemoveTree(Tree); }
  } Removed{LongWide(Long)};
  ASSERT_TRUE(CreateDirectoryW(LongWide(Long).c_str(), nullptr));
  while (Long.size() < 300) {
    Long += "\\" + std::string(60, 'd');
    ASSERT_TRUE(CreateDirectoryW(LongWide(Long).c_str(), nullptr));
  }
  for (const std::string& Folder : {Dir.Path(), Long}) {
    SCOPED_TRACE(Folder.size());
    const std::string Cafe = Folder + "\\Caf\xC3\xA9.out";
    ASSERT_TRUE(OpenOutputFile(Cafe)->WriteBlock("H", "body", "T"));
    EXPECT_TRUE(FileExists(Cafe));
    TByteString Loaded;
    LoadFile(Cafe, Loaded);
    EXPECT_EQ(Loaded.View(), "HbodyT");
    EXPECT_TRUE(OpenLogFile(Folder + "\\journal-\xC3\xA9.log")->Append("line\n"));
    EXPECT_TRUE(FileExists(Folder + "\\journal-\xC3\xA9.log"));
    auto Job = OpenJobFile(Folder, "t\xC3\xAAte.prn");
    ASSERT_TRUE(Job->WriteBlock("", "job", ""));
    EXPECT_EQ(Job->WrittenName(), Folder + "\\t\xC3\xAAte.prn");
    EXPECT_NE(Attributes(Job->WrittenName()), INVALID_FILE_ATTRIBUTES);
  }
  // The program's names reached the system as the same letters.
  EXPECT_TRUE(std::filesystem::exists(std::filesystem::path(Dir.Path()) / L"Caf\u00E9.out"));
}

// A job's temporary file is hidden; the file it becomes is not.
TEST(FileIO, AHiddenFileIsShownUnderItsNewName) {
  TempDir Dir;
  const std::string Temporary = Dir / ".job.prn.tmp";
  ASSERT_TRUE(sys::CreateNewFile(Temporary, true)->Close());
  ASSERT_NE(Attributes(Temporary), INVALID_FILE_ATTRIBUTES);
  EXPECT_NE(Attributes(Temporary) & FILE_ATTRIBUTE_HIDDEN, 0u);
  ASSERT_EQ(sys::RenameNoReplace(Temporary, Dir / "job.prn"), sys::TRenameResult::Renamed);
  EXPECT_EQ(Attributes(Dir / "job.prn") & FILE_ATTRIBUTE_HIDDEN, 0u);
  ASSERT_TRUE(sys::CreateNewFile(Dir / "plain", false)->Close());
  EXPECT_EQ(Attributes(Dir / "plain") & FILE_ATTRIBUTE_HIDDEN, 0u);
}
#endif
