// The files whose logic is the same on every system; the system steps come
// from the realisation (System.h).
#include <algorithm>
#include <atomic>
#include <cstdint>
#include <new>
#include <string>
#include <string_view>

#include "platform/Exceptions.h"
#include "platform/FileIO.h"
#include "platform/Journal.h"
#include "platform/FileHandle.h"
#include "platform/System.h"

namespace {

// The system's words for one of its codes; empty for none.
std::string ReasonOf(int Code) {
  try {
    return Code == 0 ? std::string() : TrimmedSystemText(sys::SystemErrorText(Code));
  } catch (...) {
    return "";
  }
}

// The most one request to an output that may block is given: such an output
// takes a block as it can, and its progress is seen request by request
// (a printer still taking bytes at the program's end is waited for).
constexpr size_t kStreamRequest = 64 * 1024;

// Writes the non-empty pieces in order through the handle's requests, each
// request with all that is left (at most Most bytes of it); at the pieces'
// offsets in the block when AtOffsets. Written counts the bytes taken, and so
// does Progress, if given, as they go.
bool WritePieces(sys::TFileHandle& Handle, std::span<std::string_view> Pieces, bool AtOffsets, uint64_t& Written,
                 std::atomic<uint64_t>* Progress = nullptr, size_t Most = SIZE_MAX) noexcept {
  while (!Pieces.empty()) {
    const std::optional<uint64_t> At = AtOffsets ? std::optional<uint64_t>(Written) : std::nullopt;
    std::string_view Request[3];
    size_t Count = 0;
    for (size_t Left = Most; Count < Pieces.size() && Count < 3 && Left > 0; ++Count) {
      Request[Count] = Pieces[Count].substr(0, Left);
      Left -= Request[Count].size();
    }
    size_t Taken = Handle.Write(std::span<const std::string_view>(Request, Count), At);
    // A partial acceptance goes on with the rest; an error, or a request that
    // takes nothing, ends the write.
    if (Taken == 0) return false;
    if (Progress != nullptr) Progress->fetch_add(Taken, std::memory_order_relaxed);
    while (!Pieces.empty() && Taken > 0) {
      const size_t Part = std::min(Taken, Pieces.front().size());
      Pieces.front().remove_prefix(Part);
      if (Pieces.front().empty()) Pieces = Pieces.subspan(1);
      Taken -= Part;
      Written += Part;
    }
  }
  return true;
}

// Writes the block through Handle as TOutputFile::WriteBlock describes it: a
// regular file gets it from offset 0 and is then cut to the length written,
// or, when the write failed, to nothing, as its truncation left it.
bool WriteBlockTo(sys::TFileHandle& Handle, std::string_view First, std::string_view Second, std::string_view Third,
                  std::atomic<uint64_t>* Progress = nullptr) noexcept {
  std::string_view Pieces[3];
  size_t Count = 0;
  for (std::string_view Piece : {First, Second, Third}) {
    if (!Piece.empty()) Pieces[Count++] = Piece;
  }
  // Where each request is a message of its own, the block goes as one.
  std::string Joined;
  if (Count > 1 && Handle.WantsWholeBlock()) {
    try {
      Joined.reserve(First.size() + Second.size() + Third.size());
      Joined.append(First).append(Second).append(Third);
    } catch (const std::bad_alloc&) {
      return false;
    }
    Pieces[0] = Joined;
    Count = 1;
  }
  const bool Regular = Handle.IsRegular();
  uint64_t Written = 0;
  const size_t Most = Handle.MayBlock() && !Handle.WantsWholeBlock() ? kStreamRequest : SIZE_MAX;
  bool Ok = WritePieces(Handle, std::span<std::string_view>(Pieces, Count), Regular, Written, Progress, Most);
  // The file holds exactly what this job wrote, never the tail of an
  // earlier, longer job; a file that cannot be cut holds a mix, which is
  // no delivery. A job that could not be written whole leaves no part of
  // itself behind.
  if (Regular && (!Ok || !Handle.Cut(Written))) {
    Handle.Cut(0);
    Ok = false;
  }
  return Ok;
}

// The reason an open failed, as the job log gives it.
std::string OpenFailure(const EInOutError& E) { return E.Reason.empty() ? E.Message() : E.Reason; }

class THandleOutput final : public TOutputFile {
 public:
  THandleOutput(std::unique_ptr<sys::TFileHandle> Handle, std::string Name)
      : FHandle(std::move(Handle)), FName(std::move(Name)) {}

  bool WriteBlock(std::string_view First, std::string_view Second, std::string_view Third) noexcept override {
    FReason.clear();
    // A regular file renamed or removed since the accept (a consumer took it
    // away, its directory went) is not written through the old handle,
    // where nobody would ever find the job: the block goes to the name as it
    // is now, or nowhere, with the reason.
    if (!FName.empty() && FHandle->IsRegular() && !FHandle->IsNamed(FName)) {
      try {
        FHandle = sys::OpenForOutput(FName);
      } catch (const EInOutError& E) {
        try {
          FReason = OpenFailure(E);
        } catch (...) {
        }
        return false;
      } catch (...) {
        return false;
      }
    }
    return WriteBlockTo(*FHandle, First, Second, Third, &ProgressCounter());
  }
  std::string FailureText() const override { return FReason.empty() ? ReasonOf(FHandle->LastError()) : FReason; }
  bool MayBlock() const noexcept override { return FHandle->MayBlock(); }

 private:
  std::unique_ptr<sys::TFileHandle> FHandle;
  std::string FName;
  std::string FReason;
};

// A device, pipe or FIFO: opened only when its block's turn comes, and
// closed once it is written, so that jobs waiting for it hold nothing open
// and a device that admits one open at a time takes one job after another.
class TDeviceOutput final : public TOutputFile {
 public:
  TDeviceOutput(std::string Name, bool Blocks) : FName(std::move(Name)), FBlocks(Blocks) {}

  bool WriteBlock(std::string_view First, std::string_view Second, std::string_view Third) noexcept override {
    FReason.clear();
    // Nothing to write is written without opening the device.
    if (First.empty() && Second.empty() && Third.empty()) return true;
    try {
      std::unique_ptr<sys::TFileHandle> Handle = sys::OpenForOutput(FName);
      const bool Ok = WriteBlockTo(*Handle, First, Second, Third, &ProgressCounter());
      if (!Ok) FReason = ReasonOf(Handle->LastError());
      return Ok;
    } catch (const EInOutError& E) {
      try {
        FReason = OpenFailure(E);
      } catch (...) {
      }
    } catch (...) {
    }
    return false;
  }
  std::string FailureText() const override { return FReason; }
  bool MayBlock() const noexcept override { return FBlocks; }

 private:
  std::string FName;
  bool FBlocks;
  std::string FReason;
};

class THandleLog final : public TLogFile {
 public:
  // Marked: each line starts with its priority, in the same request.
  THandleLog(std::unique_ptr<sys::TFileHandle> Handle, bool Marked) : FHandle(std::move(Handle)), FMarked(Marked) {}

  // One request after another at the end, never at an offset: the handle
  // appends.
  bool Append(std::string_view Text, TPriority Priority = TPriority::Info) noexcept override {
    if (Text.empty()) return true;
    const char Mark[3] = {'<', static_cast<char>('0' + static_cast<int>(Priority)), '>'};
    std::string_view Pieces[3];
    size_t Count = 0;
    // After a line that was left cut, this one starts on a line of its own.
    if (FTorn) Pieces[Count++] = "\n";
    if (FMarked) Pieces[Count++] = std::string_view(Mark, sizeof Mark);
    Pieces[Count++] = Text;
    uint64_t Written = 0;
    if (WritePieces(*FHandle, std::span<std::string_view>(Pieces, Count), false, Written)) {
      FTorn = false;
      return true;
    }
    if (Written == 0) return false;
    // Taken in part: a file is cut back to where this write began, so that
    // it holds whole lines only; where that cannot be done the line stays
    // cut, and the next one starts on a line of its own.
    const std::optional<uint64_t> End = FHandle->IsRegular() ? FHandle->Position() : std::nullopt;
    if (!End || *End < Written || !FHandle->Cut(*End - Written)) FTorn = true;
    return false;
  }

 private:
  std::unique_ptr<sys::TFileHandle> FHandle;
  bool FMarked;
  bool FTorn = false;
};

// Creates the file Name, which must not exist yet, writes the block to it as
// every output gets it and closes it. False, with the system's reason, when
// it cannot be created, or when a write, the cut or the close fails: the file
// is then removed again, and an existing file of that name is never touched.
bool WriteNewFile(const std::string& Name, bool Hidden, std::string_view First, std::string_view Second,
                  std::string_view Third, std::string& Reason) {
  std::unique_ptr<sys::TFileHandle> Handle;
  try {
    Handle = sys::CreateNewFile(Name, Hidden);
  } catch (const EInOutError& E) {
    Reason = E.Reason.empty() ? E.Message() : E.Reason;
    return false;
  }
  bool Ok = WriteBlockTo(*Handle, First, Second, Third);
  if (!Handle->Close()) Ok = false;
  if (!Ok) {
    Reason = ReasonOf(Handle->LastError());
    sys::RemoveFile(Name);
  }
  return Ok;
}

bool IsPrinterName(const std::string& Name) {
  static constexpr std::string_view Printer = "prn";
  return std::equal(Name.begin(), Name.end(), Printer.begin(), Printer.end(),
                    [](char A, char B) { return (A >= 'A' && A <= 'Z' ? A - 'A' + 'a' : A) == B; });
}

class TJobFile final : public TOutputFile {
 public:
  TJobFile(std::string Dir, std::string Name) : FDir(std::move(Dir)), FName(std::move(Name)) {}

  bool WriteBlock(std::string_view First, std::string_view Second, std::string_view Third) noexcept override {
    try {
      if (First.empty() && Second.empty() && Third.empty()) return true;
      const std::string Base = PathInDir(FDir, "");
      // Hidden, and a dot first: a reader that lists the directory skips it.
      const std::string Temporary = Base + "." + FName + ".tmp";
      if (!WriteNewFile(Temporary, true, First, Second, Third, FReason)) return false;
      if (Place(Base, Temporary)) return true;
      sys::RemoveFile(Temporary);
      return false;
    } catch (...) {
      return false;
    }
  }

  std::string WrittenName() const override { return FWritten; }
  std::string FailureText() const override { return FReason; }
  // Written whole to a new file on disk, like a regular file.
  bool MayBlock() const noexcept override { return false; }

 private:
  // Gives the temporary file its name without replacing anything there.
  bool Place(const std::string& Base, const std::string& Temporary) {
    const size_t Dot = FName.rfind('.');
    const std::string Stem = FName.substr(0, Dot), Extension = Dot == std::string::npos ? "" : FName.substr(Dot);
    for (int Attempt = 1; Attempt <= 1000; ++Attempt) {
      const std::string Final =
          Base + (Attempt == 1 ? FName : Stem + "-" + std::to_string(Attempt) + Extension);
      switch (sys::RenameNoReplace(Temporary, Final)) {
        case sys::TRenameResult::Renamed:
          FWritten = Final;
          return true;
        case sys::TRenameResult::Taken:
          continue;
        case sys::TRenameResult::Failed:
          FReason = "The file could not be given its name";
          return false;
      }
    }
    FReason = "Every name for the file was taken";
    return false;
  }

  std::string FDir;
  std::string FName;
  std::string FWritten;
  std::string FReason;
};

}  // namespace

std::unique_ptr<TOutputFile> sys::OutputOnHandle(std::unique_ptr<TFileHandle> Handle, std::string Name) {
  return std::make_unique<THandleOutput>(std::move(Handle), std::move(Name));
}

std::unique_ptr<TOutputFile> OpenOutputFile(const std::string& Name, const std::string& JobTitle) {
  // The standard output takes the blocks one after another and is never
  // closed.
  if (Name.empty()) {
    std::unique_ptr<TOutputFile> Output = sys::OutputOnHandle(sys::StandardOutput());
    Output->SetIdentity("standard output");
    return Output;
  }
  if (IsPrinterName(Name)) {
    if (std::unique_ptr<TOutputFile> Printer = sys::OpenPrinter(JobTitle)) {
      // However it is spelled.
      Printer->SetIdentity("printer");
      return Printer;
    }
    // Else the system knows the printer as a device of that name.
  }
  const sys::TOutputKind Kind = sys::ExamineOutput(Name);
  if (Kind.Device) {
    auto Device = std::make_unique<TDeviceOutput>(Name, Kind.MayBlock);
    Device->SetIdentity(Kind.Identity);
    return Device;
  }
  return sys::OutputOnHandle(sys::OpenForOutput(Name), Name);
}

std::unique_ptr<TLogFile> OpenLogFile(const std::string& Name) {
  // Where standard error is the journal, each line is filed under its
  // priority.
  if (Name == "-") return std::make_unique<THandleLog>(sys::StandardError(), sys::StandardErrorIsJournal());
  return std::make_unique<THandleLog>(sys::OpenForAppend(Name), false);
}

bool WriteStandardOutput(std::string_view Text) { return THandleLog(sys::StandardOutput(), false).Append(Text); }

bool WriteStandardError(std::string_view Text) { return THandleLog(sys::StandardError(), false).Append(Text); }


std::string OutputLane(const std::string& Name) {
  if (Name.empty()) return "standard output";
  if (IsPrinterName(Name)) return "printer";
  const sys::TOutputKind Kind = sys::ExamineOutput(Name);
  return Kind.Device && Kind.MayBlock ? Kind.Identity : "";
}

std::string PathInDir(const std::string& Dir, const std::string& Name) {
  // '/' ends a directory too where the system's own separator is another.
  const bool Delimited = !Dir.empty() && (Dir.back() == PathDelim || Dir.back() == '/');
  return Dir.empty() || Delimited ? Dir + Name : Dir + PathDelim + Name;
}

void LoadFile(const std::string& Name, TByteString& Target) {
  // A file that may only be read is read all the same: nothing is written to
  // it. Another failure of the first open (a missing file, a lock) stands.
  const size_t Before = Target.Length();
  try {
    sys::LoadWhole(Name, sys::TLoadAccess::ReadWrite, Target);
    return;
  } catch (const EInOutError& E) {
    if (E.ErrorCode != 5) throw;
  }
  Target.Truncate(Before);
  sys::LoadWhole(Name, sys::TLoadAccess::Read, Target);
}

std::unique_ptr<TOutputFile> OpenJobFile(const std::string& Dir, const std::string& Name) {
  return std::make_unique<TJobFile>(Dir, Name);
}
