// An open file, device or standard stream of the system, as the neutral file
// code (FileIO.cpp) writes to it: the realisation derives from it and keeps
// the system's steps; its error numbers become the program's codes in the
// realisation only. Internal to the platform layer.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "platform/FileIO.h"

namespace sys {

// The outcome of giving a file a name that must not exist yet.
enum class TRenameResult { Renamed, Taken, Failed };  // Taken: the name exists

// An open file, device or standard stream; destroying it closes it as Close does, unreported.
class TFileHandle {
 public:
  virtual ~TFileHandle() = default;
  // True for a regular file (one on disk): it takes writes at offsets and can be cut.
  virtual bool IsRegular() const noexcept = 0;
  // True where a write may wait on a reader, a printer or a device for as long as they take; false where it is
  // written at once (a regular file, a memory device).
  virtual bool MayBlock() const noexcept { return !IsRegular(); }
  // True where each write request reaches the reader as a message of its own, so a block goes in one request.
  virtual bool WantsWholeBlock() const noexcept = 0;
  // One write request of the pieces in order (none empty), at offset At if given: the bytes taken, 0 on an error.
  virtual size_t Write(std::span<const std::string_view> Pieces, std::optional<uint64_t> At) noexcept = 0;
  // Cuts a regular file to Length bytes; false when it could not be cut.
  virtual bool Cut(uint64_t Length) noexcept = 0;
  // A regular file's offset, after an appending write the end of what it wrote; nothing where it is not known.
  virtual std::optional<uint64_t> Position() const noexcept { return std::nullopt; }
  // Closes the handle once, never the standard output or error; false when the close failed.
  virtual bool Close() noexcept = 0;
  // The system's code of the last request that failed (Write, Cut, Close); 0 when it gave none.
  virtual int LastError() const noexcept = 0;
  // Whether Name still leads to this open file: false for a file renamed, removed or replaced since it was opened.
  virtual bool IsNamed(const std::string& Name) const noexcept {
    (void)Name;
    return true;
  }
  // Reads up to Count bytes at offset At of a regular file into Into: the bytes read, 0 on an error or past the end.
  virtual size_t ReadAt(uint64_t At, char* Into, size_t Count) noexcept {
    (void)At, (void)Into, (void)Count;
    return 0;
  }
  // Gives a file made without a name (CreateUnnamedFile) the name Name, never replacing a file there.
  virtual TRenameResult LinkAs(const std::string& Name) noexcept {
    (void)Name;
    return TRenameResult::Failed;
  }
};

// The system's words for one of its codes, trimmed; empty for 0 or none.
std::string ReasonOf(int Code);

// An output that writes each block through Handle as TOutputFile::WriteBlock
// describes it, and closes Handle when destroyed. Name: the name Handle was
// opened by; a regular file no longer found under it when its block comes
// is opened again by that name, under the same rules, and never written
// through the old handle.
std::unique_ptr<TOutputFile> OutputOnHandle(std::unique_ptr<TFileHandle> Handle, std::string Name = "");

}  // namespace sys
