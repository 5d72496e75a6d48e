// The files whose logic is the same on every system; the system steps come
// from the realisation (System.h).
#include <algorithm>
#include <new>
#include <string>
#include <string_view>

#include "platform/Exceptions.h"
#include "platform/FileIO.h"
#include "platform/Journal.h"
#include "platform/OutputHandle.h"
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

// Writes the non-empty pieces in order through the handle's requests, each
// request with all that is left; at the pieces' offsets in the block when
// AtOffsets. Written counts the bytes taken.
bool WritePieces(sys::TFileHandle& Handle, std::span<std::string_view> Pieces, bool AtOffsets,
                 uint64_t& Written) noexcept {
  while (!Pieces.empty()) {
    const std::optional<uint64_t> At = AtOffsets ? std::optional<uint64_t>(Written) : std::nullopt;
    size_t Taken = Handle.Write(Pieces, At);
    // A partial acceptance goes on with the rest; an error, or a request that
    // takes nothing, ends the write.
    if (Taken == 0) return false;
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
// regular file gets it from offset 0 and is then cut to the length written.
bool WriteBlockTo(sys::TFileHandle& Handle, std::string_view First, std::string_view Second,
                  std::string_view Third) noexcept {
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
  bool Ok = WritePieces(Handle, std::span<std::string_view>(Pieces, Count), Regular, Written);
  // The file holds exactly what this job wrote, never the tail of an
  // earlier, longer job; a file that cannot be cut holds a mix, which is
  // no delivery.
  if (Regular && !Handle.Cut(Written)) Ok = false;
  return Ok;
}

class THandleOutput final : public TOutputFile {
 public:
  explicit THandleOutput(std::unique_ptr<sys::TFileHandle> Handle) : FHandle(std::move(Handle)) {}

  bool WriteBlock(std::string_view First, std::string_view Second, std::string_view Third) noexcept override {
    return WriteBlockTo(*FHandle, First, Second, Third);
  }
  std::string FailureText() const override { return ReasonOf(FHandle->LastError()); }
  bool MayBlock() const noexcept override { return !FHandle->NeverWaits(); }

 private:
  std::unique_ptr<sys::TFileHandle> FHandle;
};

class THandleLog final : public TLogFile {
 public:
  // Prefix goes before each line, in the same request.
  THandleLog(std::unique_ptr<sys::TFileHandle> Handle, std::string Prefix)
      : FHandle(std::move(Handle)), FPrefix(std::move(Prefix)) {}

  // One request after another at the end, never at an offset: the handle
  // appends.
  bool Append(std::string_view Text) noexcept override {
    uint64_t Written = 0;
    std::string_view Pieces[2] = {FPrefix, Text};
    const std::span<std::string_view> All(FPrefix.empty() ? Pieces + 1 : Pieces, FPrefix.empty() ? 1 : 2);
    return WritePieces(*FHandle, Text.empty() ? All.first(0) : All, false, Written);
  }

 private:
  std::unique_ptr<sys::TFileHandle> FHandle;
  std::string FPrefix;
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

std::unique_ptr<TOutputFile> sys::OutputOnHandle(std::unique_ptr<TFileHandle> Handle) {
  return std::make_unique<THandleOutput>(std::move(Handle));
}

std::unique_ptr<TOutputFile> OpenOutputFile(const std::string& Name, const std::string& JobTitle) {
  // The standard output takes the blocks one after another and is never
  // closed.
  if (Name.empty()) return sys::OutputOnHandle(sys::StandardOutput());
  if (IsPrinterName(Name)) {
    if (std::unique_ptr<TOutputFile> Printer = sys::OpenPrinter(JobTitle)) return Printer;
    // Else the system knows the printer as a device of that name.
  }
  return sys::OutputOnHandle(sys::OpenForOutput(Name));
}

std::unique_ptr<TLogFile> OpenLogFile(const std::string& Name) {
  // A job's line is news, not an error, where standard error is the journal.
  if (Name == "-") return std::make_unique<THandleLog>(sys::StandardError(), JournalPrefix(TPriority::Info));
  return std::make_unique<THandleLog>(sys::OpenForAppend(Name), "");
}

bool WriteStandardOutput(std::string_view Text) { return THandleLog(sys::StandardOutput(), "").Append(Text); }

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
