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

using sys::ReasonOf;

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

// Writes the block through Handle as TOutputFile::Write describes it, the
// first byte at offset Written (counted on from there) of a regular file
// when AtOffsets, as pieces in order. Progress, if given, counts the bytes
// taken as they go.
bool WriteViewTo(sys::TFileHandle& Handle, const TBlockView& Block, bool AtOffsets, uint64_t& Written,
                 std::atomic<uint64_t>* Progress = nullptr) noexcept {
  const size_t Most = Handle.MayBlock() && !Handle.WantsWholeBlock() ? kStreamRequest : SIZE_MAX;
  if (Block.Stored == nullptr || Block.Stored->Size() == 0) {
    std::string_view Pieces[3];
    size_t Count = 0;
    for (std::string_view Piece : {Block.Header, Block.Data, Block.Trailer}) {
      if (!Piece.empty()) Pieces[Count++] = Piece;
    }
    // Where each request is a message of its own, the block goes as one.
    std::string Joined;
    if (Count > 1 && Handle.WantsWholeBlock()) {
      try {
        Joined.reserve(Block.Header.size() + Block.Data.size() + Block.Trailer.size());
        Joined.append(Block.Header).append(Block.Data).append(Block.Trailer);
      } catch (const std::bad_alloc&) {
        return false;
      }
      Pieces[0] = Joined;
      Count = 1;
    }
    return WritePieces(Handle, std::span<std::string_view>(Pieces, Count), AtOffsets, Written, Progress, Most);
  }
  // Stored bytes are read back piece by piece; such a block is too large to
  // go in one request anyway. A reader that takes each request as a
  // message of its own still gets it as one, read back whole.
  if (Handle.WantsWholeBlock()) {
    std::string Joined;
    try {
      Joined.reserve(static_cast<size_t>(Block.Size()));
    } catch (const std::exception&) {
      return false;
    }
    if (!ForEachPiece(Block, [&](std::string_view Piece) noexcept {
          Joined.append(Piece);
          return true;
        })) {
      return false;
    }
    std::string_view Whole = Joined;
    return WritePieces(Handle, std::span<std::string_view>(&Whole, 1), AtOffsets, Written, Progress, Most);
  }
  return ForEachPiece(Block, [&](std::string_view Piece) noexcept {
    return WritePieces(Handle, std::span<std::string_view>(&Piece, 1), AtOffsets, Written, Progress, Most);
  });
}

// Writes the block through Handle as TOutputFile::Write describes it: a
// regular file gets it from offset 0 and is then cut to the length written,
// or, when the write failed, to nothing, as its truncation left it.
bool WriteBlockTo(sys::TFileHandle& Handle, const TBlockView& Block, std::atomic<uint64_t>* Progress = nullptr) noexcept {
  const bool Regular = Handle.IsRegular();
  uint64_t Written = 0;
  bool Ok = WriteViewTo(Handle, Block, Regular, Written, Progress);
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

// Keeps that reason in Into; without memory for it, Into stays as it was.
void KeepOpenFailure(std::string& Into, const EInOutError& E) noexcept {
  try {
    Into = OpenFailure(E);
  } catch (...) {
  }
}

class THandleOutput final : public TOutputFile {
 public:
  THandleOutput(std::unique_ptr<sys::TFileHandle> Handle, std::string Name)
      : FHandle(std::move(Handle)), FName(std::move(Name)) {}

  bool Write(const TBlockView& Block) noexcept override {
    FReason.clear();
    // A regular file renamed or removed since the accept (a consumer took it
    // away, its directory went) is not written through the old handle,
    // where nobody would ever find the job: the block goes to the name as it
    // is now, or nowhere, with the reason.
    if (!FName.empty() && FHandle->IsRegular() && !FHandle->IsNamed(FName)) {
      try {
        FHandle = sys::OpenForOutput(FName);
      } catch (const EInOutError& E) {
        KeepOpenFailure(FReason, E);
        return false;
      } catch (...) {
        return false;
      }
    }
    return WriteBlockTo(*FHandle, Block, &ProgressCounter());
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

  bool Write(const TBlockView& Block) noexcept override {
    FReason.clear();
    // Nothing to write is written without opening the device.
    if (Block.Size() == 0) return true;
    try {
      std::unique_ptr<sys::TFileHandle> Handle = sys::OpenForOutput(FName);
      const bool Ok = WriteBlockTo(*Handle, Block, &ProgressCounter());
      if (!Ok) FReason = ReasonOf(Handle->LastError());
      return Ok;
    } catch (const EInOutError& E) {
      KeepOpenFailure(FReason, E);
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

bool IsPrinterName(const std::string& Name) {
  static constexpr std::string_view Printer = "prn";
  return std::equal(Name.begin(), Name.end(), Printer.begin(), Printer.end(),
                    [](char A, char B) { return (A >= 'A' && A <= 'Z' ? A - 'A' + 'a' : A) == B; });
}

class TJobFileOnDisk final : public TJobFile {
 public:
  TJobFileOnDisk(std::string Dir, std::string Name) : FDir(std::move(Dir)), FName(std::move(Name)) {}
  ~TJobFileOnDisk() override { Drop(); }

  bool Begin(std::string_view Header) noexcept override {
    if (FHandle || FFailed) return false;
    if (!Make()) return false;
    if (Put(Header)) return true;
    Drop();
    return false;
  }

  bool Append(std::string_view Bytes) noexcept override {
    if (!FHandle) return false;
    if (Put(Bytes)) return true;
    Drop();
    FFailed = true;
    return false;
  }

  bool Write(const TBlockView& Block) noexcept override {
    if (FFailed) return false;
    if (!FHandle) {
      // A job with nothing to write makes no file.
      if (Block.Size() == 0) return true;
      if (!Make()) return false;
    }
    if (!WriteViewTo(*FHandle, Block, FHandle->IsRegular(), FHeld)) {
      FReason = ReasonOf(FHandle->LastError());
      Drop();
      return false;
    }
    if (FHeld == 0) {
      Drop();
      return true;
    }
    return Name();
  }

  std::string WrittenName() const override { return FWritten; }
  std::string FailureText() const override { return FReason; }
  // Written on disk, like a regular file.
  bool MayBlock() const noexcept override { return false; }

 private:
  // Makes the file: without a name where the system can, else under a
  // hidden one. False, with the reason, when it cannot be made.
  bool Make() noexcept {
    try {
      FHandle = sys::CreateUnnamedFile(FDir.empty() ? "." : FDir);
      if (FHandle) return true;
      // Hidden, and a dot first: a reader that lists the directory skips it.
      const std::string Temporary = PathInDir(FDir, "." + FName + ".tmp");
      FHandle = sys::CreateNewFile(Temporary, true);
      FTemporary = Temporary;
      return true;
    } catch (const EInOutError& E) {
      KeepOpenFailure(FReason, E);
    } catch (...) {
    }
    FHandle.reset();
    return false;
  }

  // Writes Bytes after what the file holds; the reason when it fails.
  bool Put(std::string_view Bytes) noexcept {
    if (WritePieces(*FHandle, std::span<std::string_view>(&Bytes, Bytes.empty() ? 0 : 1), FHandle->IsRegular(), FHeld))
      return true;
    try {
      FReason = ReasonOf(FHandle->LastError());
    } catch (...) {
    }
    return false;
  }

  // Closes the file and leaves nothing of it behind.
  void Drop() noexcept {
    FHandle.reset();
    if (!FTemporary.empty()) sys::RemoveFile(FTemporary);
    FTemporary.clear();
    FHeld = 0;
  }

  // Gives the complete file its name, without replacing anything there,
  // and closes it; a close that fails takes the name away again.
  bool Name() noexcept {
    try {
      const bool Unnamed = FTemporary.empty();
      // A file with a temporary name is complete once closed.
      if (!Unnamed && !FHandle->Close()) {
        FReason = ReasonOf(FHandle->LastError());
        Drop();
        return false;
      }
      const size_t Dot = FName.rfind('.');
      const std::string Stem = FName.substr(0, Dot), Extension = Dot == std::string::npos ? "" : FName.substr(Dot);
      for (int Attempt = 1; Attempt <= 1000; ++Attempt) {
        const std::string Final = PathInDir(FDir, Attempt == 1 ? FName : Stem + "-" + std::to_string(Attempt) + Extension);
        switch (Unnamed ? FHandle->LinkAs(Final) : sys::RenameNoReplace(FTemporary, Final)) {
          case sys::TRenameResult::Renamed:
            FTemporary.clear();
            if (!FHandle->Close()) {
              FReason = ReasonOf(FHandle->LastError());
              sys::RemoveFile(Final);
              Drop();
              return false;
            }
            FHandle.reset();
            FWritten = Final;
            return true;
          case sys::TRenameResult::Taken:
            continue;
          case sys::TRenameResult::Failed:
            FReason = "The file could not be given its name";
            Drop();
            return false;
        }
      }
      FReason = "Every name for the file was taken";
    } catch (...) {
    }
    Drop();
    return false;
  }

  std::string FDir;
  std::string FName;
  std::unique_ptr<sys::TFileHandle> FHandle;  // the file while it is written
  std::string FTemporary;                     // its hidden name; empty while it has none
  uint64_t FHeld = 0;                         // the bytes written to it
  bool FFailed = false;                       // an Append failed: the job is lost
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

std::unique_ptr<TJobFile> OpenJobFile(const std::string& Dir, const std::string& Name) {
  return std::make_unique<TJobFileOnDisk>(Dir, Name);
}

std::string sys::ReasonOf(int Code) {
  try {
    return Code == 0 ? std::string() : TrimmedSystemText(sys::SystemErrorText(Code));
  } catch (...) {
    return "";
  }
}
