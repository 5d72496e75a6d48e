// Files and devices on Win32: CreateFileA, ReadFile, WriteFile and
// SetEndOfFile. The error codes that the program reports are the system's
// own (2 file not found, 3 path not found, 4 too many open files, 5 access
// denied, 32 sharing violation, ...).
#include <cstring>
#include <new>

#include "platform/Exceptions.h"
#include "platform/FileIO.h"
#include "platform/FileSystem.h"
#include "platform/win32/Win32.h"

const char PathDelim = '\\';

namespace {

// The largest piece one WriteFile or ReadFile is asked to move.
constexpr size_t kMaxRequest = 0x7FFFF000;

EInOutError LastFileError() { return MakeInOutError(static_cast<int>(GetLastError())); }

class TWin32Output final : public TOutputFile {
 public:
  // Regular: a file on disk, which each block overwrites from its start.
  TWin32Output(HANDLE Handle, bool Regular, bool Owned) : FHandle(Handle), FRegular(Regular), FOwned(Owned) {}
  ~TWin32Output() override {
    if (FOwned) CloseHandle(FHandle);
  }

  // A file on disk gets the pieces at their offsets in the block, one after
  // the other, and is then cut to the block's length: the one thread writes
  // the whole block before anything else happens, so the file ends up
  // exactly as after one write of the joined block, without a joined copy.
  // Anything else (a device such as "prn", a pipe, the console) gets the
  // pieces one after the other through its one handle, so they arrive as
  // one block; only a message-mode pipe, where each write is a message of
  // its own, gets a joined copy in one write.
  bool WriteBlock(std::string_view First, std::string_view Second, std::string_view Third) noexcept override {
    std::string_view Pieces[3] = {First, Second, Third};
    int Count = 0;
    for (std::string_view Piece : Pieces) Count += Piece.empty() ? 0 : 1;
    std::string Joined;
    if (!FRegular && Count > 1 && IsMessagePipe()) {
      try {
        Joined.reserve(First.size() + Second.size() + Third.size());
        Joined.append(First).append(Second).append(Third);
      } catch (const std::bad_alloc&) {
        return false;
      }
      Pieces[0] = Joined;
      Pieces[1] = Pieces[2] = {};
    }
    uint64_t Written = 0;
    bool Ok = true;
    for (std::string_view Piece : Pieces) {
      while (Ok && !Piece.empty()) {
        const DWORD Want = static_cast<DWORD>(Piece.size() < kMaxRequest ? Piece.size() : kMaxRequest);
        DWORD Done = 0;
        BOOL Result;
        if (FRegular) {
          OVERLAPPED At{};
          At.Offset = static_cast<DWORD>(Written);
          At.OffsetHigh = static_cast<DWORD>(Written >> 32);
          Result = WriteFile(FHandle, Piece.data(), Want, &Done, &At);
        } else {
          Result = WriteFile(FHandle, Piece.data(), Want, &Done, nullptr);
        }
        // A partial acceptance goes on with the rest; an error, or a request
        // that takes nothing, ends the write.
        if (!Result || Done == 0) Ok = false;
        Written += Done;
        Piece.remove_prefix(Done);
      }
    }
    if (FRegular) {
      LARGE_INTEGER End;
      End.QuadPart = static_cast<LONGLONG>(Written);
      if (SetFilePointerEx(FHandle, End, nullptr, FILE_BEGIN)) SetEndOfFile(FHandle);
    }
    return Ok;
  }

 private:
  bool IsMessagePipe() const {
    DWORD Flags = 0;
    return GetFileType(FHandle) == FILE_TYPE_PIPE && GetNamedPipeInfo(FHandle, &Flags, nullptr, nullptr, nullptr) &&
           (Flags & PIPE_TYPE_MESSAGE) != 0;
  }

  HANDLE FHandle;
  bool FRegular;
  bool FOwned;
};

}  // namespace

// "prn" needs nothing of its own: CreateFileA opens it as the printer device
// the system knows by that name. JobTitle has no place on this system.
std::unique_ptr<TOutputFile> OpenOutputFile(const std::string& Name, const std::string&) {
  if (Name.empty()) {
    // The standard output takes the blocks one after another and is never
    // closed; a process without one loses its jobs at the write.
    return std::make_unique<TWin32Output>(GetStdHandle(STD_OUTPUT_HANDLE), false, false);
  }
  HANDLE Handle = CreateFileA(Name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (Handle == INVALID_HANDLE_VALUE) throw LastFileError();
  return std::make_unique<TWin32Output>(Handle, GetFileType(Handle) == FILE_TYPE_DISK, true);
}

bool FileExists(const std::string& Name) {
  WIN32_FIND_DATAA Found;
  HANDLE Search = FindFirstFileA(Name.c_str(), &Found);
  if (Search == INVALID_HANDLE_VALUE) return false;
  FindClose(Search);
  return (Found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

void CreateEmptyFile(const std::string& Name) {
  HANDLE Handle =
      CreateFileA(Name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (Handle != INVALID_HANDLE_VALUE) CloseHandle(Handle);
}

void LoadFile(const std::string& Name, TByteString& Target) {
  // Opened for reading and writing, so a read-only file or a directory is
  // refused with "access denied". The open refuses a read-only file by
  // itself; the test before it only makes Wine do so for the superuser too.
  const DWORD Attributes = GetFileAttributesA(Name.c_str());
  if (Attributes != INVALID_FILE_ATTRIBUTES && (Attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
      (Attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    throw MakeInOutError(ERROR_ACCESS_DENIED);
  }
  HANDLE Handle = CreateFileA(Name.c_str(), GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                              OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (Handle == INVALID_HANDLE_VALUE) throw LastFileError();
  struct Closer {
    HANDLE Handle;
    bool Armed = true;
    ~Closer() {
      if (Armed) CloseHandle(Handle);
    }
  } Guard{Handle};
  // A device has no size: it reads as empty.
  if (GetFileType(Handle) != FILE_TYPE_DISK) {
    Guard.Armed = false;
    if (!CloseHandle(Handle)) throw MakeInOutError(1);
    return;
  }
  // Read until the position reaches the file's size as it is at that moment,
  // so a file that grows meanwhile is read whole, and one that shrinks
  // raises "Read beyond end of file".
  uint64_t Position = 0;
  for (;;) {
    LARGE_INTEGER Size;
    if (!GetFileSizeEx(Handle, &Size)) throw LastFileError();
    if (Position >= static_cast<uint64_t>(Size.QuadPart)) break;
    const uint64_t Left = static_cast<uint64_t>(Size.QuadPart) - Position;
    const DWORD Want = static_cast<DWORD>(Left < kMaxRequest ? Left : kMaxRequest);
    const size_t Before = Target.Length();
    char* Into = Target.AppendSpace(Want);
    DWORD Got = 0;
    if (!ReadFile(Handle, Into, Want, &Got, nullptr)) {
      const EInOutError Error = LastFileError();
      Target.Truncate(Before);
      throw Error;
    }
    Target.Truncate(Before + Got);
    if (Got == 0) throw MakeInOutError(100);
    Position += Got;
  }
  Guard.Armed = false;
  if (!CloseHandle(Handle)) throw MakeInOutError(1);
}

std::string GetCurrentDir() {
  std::string Dir(MAX_PATH + 1, '\0');
  for (;;) {
    const DWORD N = GetCurrentDirectoryA(static_cast<DWORD>(Dir.size()), Dir.data());
    if (N == 0) return ".";
    if (N < Dir.size()) {
      Dir.resize(N);
      return Dir;
    }
    Dir.resize(N);  // N is the size needed, the terminating zero included
  }
}

namespace {

bool WriteAllTo(HANDLE Handle, std::string_view Text) {
  while (!Text.empty()) {
    const DWORD Want = static_cast<DWORD>(Text.size() < kMaxRequest ? Text.size() : kMaxRequest);
    DWORD Done = 0;
    if (!WriteFile(Handle, Text.data(), Want, &Done, nullptr) || Done == 0) return false;
    Text.remove_prefix(Done);
  }
  return true;
}

class TWin32Log final : public TLogFile {
 public:
  TWin32Log(HANDLE Handle, bool Owned) : FHandle(Handle), FOwned(Owned) {}
  ~TWin32Log() override {
    if (FOwned) CloseHandle(FHandle);
  }
  bool Append(std::string_view Text) noexcept override {
    if (FHandle == nullptr || FHandle == INVALID_HANDLE_VALUE) return false;
    return WriteAllTo(FHandle, Text);
  }

 private:
  HANDLE FHandle;
  bool FOwned;
};

}  // namespace

bool sys::WriteNewFile(const std::string& Name, std::string_view First, std::string_view Second,
                       std::string_view Third) noexcept {
  const HANDLE Handle =
      CreateFileA(Name.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (Handle == INVALID_HANDLE_VALUE) return false;
  bool Ok = WriteAllTo(Handle, First) && WriteAllTo(Handle, Second) && WriteAllTo(Handle, Third);
  if (!CloseHandle(Handle)) Ok = false;
  if (!Ok) DeleteFileA(Name.c_str());
  return Ok;
}

// Without MOVEFILE_REPLACE_EXISTING the move never replaces a file.
sys::TRenameResult sys::RenameNoReplace(const std::string& From, const std::string& To) noexcept {
  if (MoveFileExA(From.c_str(), To.c_str(), 0)) return TRenameResult::Renamed;
  const DWORD Code = GetLastError();
  return Code == ERROR_ALREADY_EXISTS || Code == ERROR_FILE_EXISTS ? TRenameResult::Taken : TRenameResult::Failed;
}

void sys::RemoveFile(const std::string& Name) noexcept { DeleteFileA(Name.c_str()); }

std::unique_ptr<TLogFile> OpenLogFile(const std::string& Name) {
  if (Name == "-") return std::make_unique<TWin32Log>(GetStdHandle(STD_ERROR_HANDLE), false);
  // Append access only: every write lands at the end of the file as it is
  // then, also with other writers.
  const HANDLE Handle = CreateFileA(Name.c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr,
                                    OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (Handle == INVALID_HANDLE_VALUE) throw LastFileError();
  return std::make_unique<TWin32Log>(Handle, true);
}
