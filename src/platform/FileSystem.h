// What each realisation provides for files: the system's own steps, which the
// neutral file code (FileIO.cpp) is built on. Internal to the platform layer.
// The system's error numbers become the program's codes in here only.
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

// An open file, device or standard stream; destroying it closes it as Close does, unreported.
class TFileHandle {
 public:
  virtual ~TFileHandle() = default;
  // True for a regular file (one on disk): it takes writes at offsets and can be cut.
  virtual bool IsRegular() const noexcept = 0;
  // True where each write request reaches the reader as a message of its own, so a block goes in one request.
  virtual bool WantsWholeBlock() const noexcept = 0;
  // One write request of the pieces in order (none empty), at offset At if given: the bytes taken, 0 on an error.
  virtual size_t Write(std::span<const std::string_view> Pieces, std::optional<uint64_t> At) noexcept = 0;
  // Cuts a regular file to Length bytes; false when it could not be cut.
  virtual bool Cut(uint64_t Length) noexcept = 0;
  // Closes the handle once, never the standard output or error; false when the close failed.
  virtual bool Close() noexcept = 0;
};

// The standard output, never regular, whatever it leads to.
std::unique_ptr<TFileHandle> StandardOutput();
// The standard error for a log: a write that would have to wait for it takes nothing instead.
std::unique_ptr<TFileHandle> StandardError();
// Opens a device or file path for output, creating it or truncating it to zero length; raises EInOutError.
std::unique_ptr<TFileHandle> OpenForOutput(const std::string& Name);
// Creates the file Name for writing, which must not exist yet (nor be a symbolic link); null when it cannot.
std::unique_ptr<TFileHandle> CreateNewFile(const std::string& Name);
// Opens the file Name for a log, appending, creating it when missing; raises EInOutError.
std::unique_ptr<TFileHandle> OpenForAppend(const std::string& Name);
// The system printer for a job named JobTitle; null where the system opens "prn" as a device of that name.
std::unique_ptr<TOutputFile> OpenPrinter(const std::string& JobTitle);

enum class TRenameResult { Renamed, Taken, Failed };

// Gives the file From the name To without replacing anything: Taken when an entry of that name exists.
TRenameResult RenameNoReplace(const std::string& From, const std::string& To) noexcept;

// Removes the file Name; a failure is not reported.
void RemoveFile(const std::string& Name) noexcept;

}  // namespace sys
