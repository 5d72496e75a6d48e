// Files and devices on Win32: CreateFileW, ReadFile, WriteFile and
// SetEndOfFile, with every name converted by SystemPath (UTF-16, long paths
// prefixed). The error codes that the program reports are the system's
// own (2 file not found, 3 path not found, 4 too many open files, 5 access
// denied, 32 sharing violation, ...).
#include <cstring>
#include <memory>

#include "platform/Exceptions.h"
#include "platform/FileIO.h"
#include "platform/Spool.h"
#include "platform/System.h"
#include "platform/win32/Text.h"
#include "platform/win32/Win32.h"

const char PathDelim = '\\';

namespace {

// The largest piece one WriteFile or ReadFile is asked to move.
constexpr size_t kMaxRequest = 0x7FFFF000;

// The last error of the system as the program's error, with the system's
// words for it.
EInOutError LastFileError() {
  const DWORD Code = GetLastError();
  EInOutError Error = MakeInOutError(static_cast<int>(Code));
  Error.Reason = TrimmedSystemText(sys::SystemErrorText(static_cast<int>(Code)));
  return Error;
}

// A handle of the program's. A write request is one WriteFile of the first
// piece, at most kMaxRequest of it, at an OVERLAPPED offset when one is given.
class TWin32Handle final : public sys::TFileHandle {
 public:
  TWin32Handle(HANDLE Handle, bool Regular, bool Owned) : FHandle(Handle), FRegular(Regular), FOwned(Owned) {}
  ~TWin32Handle() override { Close(); }

  bool IsRegular() const noexcept override { return FRegular; }

  // A message-mode pipe: each write is a message of its own.
  bool WantsWholeBlock() const noexcept override {
    DWORD Flags = 0;
    return !FRegular && GetFileType(FHandle) == FILE_TYPE_PIPE &&
           GetNamedPipeInfo(FHandle, &Flags, nullptr, nullptr, nullptr) && (Flags & PIPE_TYPE_MESSAGE) != 0;
  }

  size_t Write(std::span<const std::string_view> Pieces, std::optional<uint64_t> At) noexcept override {
    // A process without that standard handle has nothing to write to.
    if (Pieces.empty() || FHandle == nullptr || FHandle == INVALID_HANDLE_VALUE) return 0;
    const std::string_view Piece = Pieces.front();
    const DWORD Want = static_cast<DWORD>(Piece.size() < kMaxRequest ? Piece.size() : kMaxRequest);
    DWORD Done = 0;
    OVERLAPPED Offset{};
    if (At) {
      Offset.Offset = static_cast<DWORD>(*At);
      Offset.OffsetHigh = static_cast<DWORD>(*At >> 32);
    }
    if (!WriteFile(FHandle, Piece.data(), Want, &Done, At ? &Offset : nullptr)) return Failed(0);
    // A request that takes nothing without an error: the output is full.
    if (Done == 0) FLastError = ERROR_DISK_FULL;
    return Done;
  }

  bool Cut(uint64_t Length) noexcept override {
    LARGE_INTEGER End;
    End.QuadPart = static_cast<LONGLONG>(Length);
    return (SetFilePointerEx(FHandle, End, nullptr, FILE_BEGIN) && SetEndOfFile(FHandle)) || Failed(false);
  }

  size_t ReadAt(uint64_t At, char* Into, size_t Count) noexcept override {
    if (Count == 0) return 0;
    const DWORD Want = static_cast<DWORD>(Count < kMaxRequest ? Count : kMaxRequest);
    DWORD Got = 0;
    OVERLAPPED Offset{};
    Offset.Offset = static_cast<DWORD>(At);
    Offset.OffsetHigh = static_cast<DWORD>(At >> 32);
    if (!ReadFile(FHandle, Into, Want, &Got, &Offset)) return Failed(0);
    return Got;
  }

  int LastError() const noexcept override { return static_cast<int>(FLastError); }

  bool Close() noexcept override {
    if (!FOwned || FHandle == INVALID_HANDLE_VALUE) return true;
    const HANDLE Handle = FHandle;
    FHandle = INVALID_HANDLE_VALUE;
    return CloseHandle(Handle) || Failed(false);
  }

 private:
  // Keeps the system's code of a failed request and returns Result.
  template <class T>
  T Failed(T Result) noexcept {
    FLastError = GetLastError();
    return Result;
  }

  DWORD FLastError = 0;
  HANDLE FHandle;
  bool FRegular;
  bool FOwned;
};

// The handle the program opened; it is closed again when there is no memory
// for the handle.
std::unique_ptr<sys::TFileHandle> Adopt(HANDLE Handle) {
  try {
    return std::make_unique<TWin32Handle>(Handle, GetFileType(Handle) == FILE_TYPE_DISK, true);
  } catch (...) {
    CloseHandle(Handle);
    throw;
  }
}

}  // namespace

// A process without a standard output loses its jobs at the write.
std::unique_ptr<sys::TFileHandle> sys::StandardOutput() {
  return std::make_unique<TWin32Handle>(GetStdHandle(STD_OUTPUT_HANDLE), false, false);
}

std::unique_ptr<sys::TFileHandle> sys::StandardError() {
  return std::make_unique<TWin32Handle>(GetStdHandle(STD_ERROR_HANDLE), false, false);
}

// A name in the system's pipe folder, "\\.\pipe\...".
static bool IsPipeName(const std::string& Name) {
  static constexpr char Prefix[] = "\\\\.\\pipe\\";
  if (Name.size() <= sizeof Prefix - 1) return false;
  for (size_t I = 0; I < sizeof Prefix - 1; ++I) {
    const char C = Name[I] == '/' ? '\\' : Name[I];
    if ((C >= 'A' && C <= 'Z' ? C - 'A' + 'a' : C) != Prefix[I]) return false;
  }
  return true;
}

// The name of a device the system keeps, as one spelling: "\\.\" before it,
// a colon after it and the letters' case make no difference ("lpt1:",
// "\\.\LPT1" and "LPT1" are one printer port). Empty for a name that is not
// one: CON, PRN, AUX, NUL, COM1-9, LPT1-9, or anything under "\\.\".
static std::string DeviceIdentity(const std::string& Name) {
  std::string Upper;
  for (const char C : Name) Upper += C == '/' ? '\\' : (C >= 'a' && C <= 'z' ? static_cast<char>(C - 'a' + 'A') : C);
  if (Upper.rfind("\\\\.\\", 0) == 0) return Upper.substr(4);
  if (!Upper.empty() && Upper.back() == ':') Upper.pop_back();
  static const char* const Fixed[] = {"CON", "PRN", "AUX", "NUL"};
  for (const char* Device : Fixed) {
    if (Upper == Device) return Upper;
  }
  if (Upper.size() == 4 && (Upper.rfind("COM", 0) == 0 || Upper.rfind("LPT", 0) == 0) && Upper[3] >= '1' &&
      Upper[3] <= '9')
    return Upper;
  return "";
}

// Devices and pipes are written when their block's turn comes; files take
// their truncation now. A file open here cannot be renamed or removed (it is
// not shared for deletion), so it is always still under its name.
sys::TOutputKind sys::ExamineOutput(const std::string& Name) {
  std::string Identity = DeviceIdentity(Name);
  if (Identity.empty()) return {};
  return {true, true, std::move(Identity)};
}

std::unique_ptr<sys::TFileHandle> sys::OpenForOutput(const std::string& Name) {
  // A named pipe is opened for writing only, as its server may take nothing
  // else; a pipe with no server waiting fails at once.
  const bool Pipe = IsPipeName(Name);
  const HANDLE Handle = CreateFileW(sys::SystemPath(Name).c_str(), Pipe ? GENERIC_WRITE : GENERIC_READ | GENERIC_WRITE,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE, nullptr, Pipe ? OPEN_EXISTING : CREATE_ALWAYS,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (Handle == INVALID_HANDLE_VALUE) throw LastFileError();
  return Adopt(Handle);
}

std::unique_ptr<sys::TFileHandle> sys::CreateNewFile(const std::string& Name, bool Hidden) {
  const HANDLE Handle = CreateFileW(SystemPath(Name).c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                                    Hidden ? FILE_ATTRIBUTE_HIDDEN : FILE_ATTRIBUTE_NORMAL, nullptr);
  if (Handle == INVALID_HANDLE_VALUE) throw LastFileError();
  return Adopt(Handle);
}

// Every file here has a name from the start: a job's own file is written
// under a hidden one.
std::unique_ptr<sys::TFileHandle> sys::CreateUnnamedFile(const std::string&) noexcept { return nullptr; }

// A hidden file that the system deletes once its one handle is closed, which
// the end of the process does however it ends; nobody else may open it
// meanwhile. Its name holds the process and a count, so no two meet.
std::unique_ptr<sys::TFileHandle> sys::CreateSpoolFile(const std::string& Dir) {
  static unsigned Count = 0;
  const std::string Prefix = Dir + (Dir.empty() || Dir.back() == '\\' || Dir.back() == '/' ? "" : "\\") +
                             "vellarix-" + std::to_string(GetCurrentProcessId()) + "-";
  for (int Attempt = 0;; ++Attempt) {
    const std::string Name = Prefix + std::to_string(++Count) + ".spool";
    const HANDLE Handle =
        CreateFileW(SystemPath(Name).c_str(), GENERIC_READ | GENERIC_WRITE | DELETE, 0, nullptr, CREATE_NEW,
                    FILE_ATTRIBUTE_HIDDEN | FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
    if (Handle != INVALID_HANDLE_VALUE) return Adopt(Handle);
    const DWORD Code = GetLastError();
    if ((Code != ERROR_FILE_EXISTS && Code != ERROR_ALREADY_EXISTS) || Attempt >= 100) throw LastFileError();
  }
}

std::string DefaultSpoolDir() {
  wchar_t Dir[MAX_PATH + 2];
  const DWORD N = GetTempPathW(MAX_PATH + 2, Dir);
  if (N == 0 || N > MAX_PATH + 1) return ".";
  return sys::Utf8(std::wstring(Dir, N));
}

std::unique_ptr<sys::TFileHandle> sys::OpenForAppend(const std::string& Name) {
  // Append access only: every write lands at the end of the file as it is
  // then, also with other writers.
  const HANDLE Handle = CreateFileW(SystemPath(Name).c_str(), FILE_APPEND_DATA, FILE_SHARE_READ | FILE_SHARE_WRITE,
                                    nullptr, OPEN_ALWAYS, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (Handle == INVALID_HANDLE_VALUE) throw LastFileError();
  return Adopt(Handle);
}

// "prn" needs nothing of its own: CreateFileW opens it as the printer device
// the system knows by that name. JobTitle has no place on this system.
std::unique_ptr<TOutputFile> sys::OpenPrinter(const std::string&) { return nullptr; }

bool FileExists(const std::string& Name) {
  WIN32_FIND_DATAW Found;
  HANDLE Search = FindFirstFileW(sys::SystemPath(Name).c_str(), &Found);
  if (Search == INVALID_HANDLE_VALUE) return false;
  FindClose(Search);
  return (Found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

void CreateEmptyFile(const std::string& Name) {
  HANDLE Handle = CreateFileW(sys::SystemPath(Name).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, CREATE_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr);
  if (Handle != INVALID_HANDLE_VALUE) CloseHandle(Handle);
}

void sys::LoadWhole(const std::string& Name, TLoadAccess Access, TByteString& Target) {
  // A directory is refused with "access denied" by the open itself. Opened
  // for writing, so is a read-only file; the test before the open only makes
  // Wine do so for the superuser too.
  const bool Write = Access == TLoadAccess::ReadWrite;
  const std::wstring Path = sys::SystemPath(Name);
  const DWORD Attributes = GetFileAttributesW(Path.c_str());
  if (Write && Attributes != INVALID_FILE_ATTRIBUTES && (Attributes & FILE_ATTRIBUTE_READONLY) != 0 &&
      (Attributes & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    throw MakeInOutError(ERROR_ACCESS_DENIED);
  }
  HANDLE Handle =
      CreateFileW(Path.c_str(), Write ? GENERIC_READ | GENERIC_WRITE : GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE,
                  nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, nullptr);
  if (Handle == INVALID_HANDLE_VALUE) throw LastFileError();
  // Closed however the load ends.
  TWin32Handle Owner(Handle, false, true);
  // A device has no size: it reads as empty.
  if (GetFileType(Handle) != FILE_TYPE_DISK) {
    if (!Owner.Close()) throw MakeInOutError(1);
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
  if (!Owner.Close()) throw MakeInOutError(1);
}

std::string GetCurrentDir() {
  std::wstring Dir(MAX_PATH + 1, L'\0');
  for (;;) {
    const DWORD N = GetCurrentDirectoryW(static_cast<DWORD>(Dir.size()), Dir.data());
    if (N == 0) return ".";
    if (N < Dir.size()) {
      Dir.resize(N);
      return sys::Utf8(Dir);
    }
    Dir.resize(N);  // N is the size needed, the terminating zero included
  }
}

// Without MOVEFILE_REPLACE_EXISTING the move never replaces a file. The
// file keeps its attributes through the move: a hidden one is shown under
// its new name.
sys::TRenameResult sys::RenameNoReplace(const std::string& From, const std::string& To) noexcept {
  DWORD Code = 0;
  try {
    const std::wstring Source = SystemPath(From), Target = SystemPath(To);
    const DWORD Attributes = GetFileAttributesW(Source.c_str());
    if (MoveFileExW(Source.c_str(), Target.c_str(), 0)) {
      if (Attributes != INVALID_FILE_ATTRIBUTES && (Attributes & FILE_ATTRIBUTE_HIDDEN) != 0) {
        const DWORD Shown = Attributes & ~static_cast<DWORD>(FILE_ATTRIBUTE_HIDDEN);
        SetFileAttributesW(Target.c_str(), Shown != 0 ? Shown : FILE_ATTRIBUTE_NORMAL);
      }
      return TRenameResult::Renamed;
    }
    Code = GetLastError();
  } catch (...) {
    return TRenameResult::Failed;
  }
  return Code == ERROR_ALREADY_EXISTS || Code == ERROR_FILE_EXISTS ? TRenameResult::Taken : TRenameResult::Failed;
}

void sys::RemoveFile(const std::string& Name) noexcept {
  try {
    DeleteFileW(SystemPath(Name).c_str());
  } catch (...) {
  }
}
