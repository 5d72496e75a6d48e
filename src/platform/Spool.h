// Spool files: a job's bytes kept on disk while the job lasts, so that a job
// of any size costs a bounded amount of memory.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "platform/FileIO.h"

namespace sys {
class TFileHandle;
}  // namespace sys

// A spool file in a directory: never seen under a name where the system
// allows it (else under a hidden name taken away at once, or one the system
// deletes when it is closed), gone once it is closed and when the process
// ends, however it ends. Written on one thread; read back (ReadAt) from any
// one thread once writing is over.
class TSpoolFile final : public TStoredBytes {
 public:
  // Makes one in Dir. Raises EInOutError (with the system's words) when it
  // cannot be made.
  static std::unique_ptr<TSpoolFile> Create(const std::string& Dir);
  ~TSpoolFile() override;
  TSpoolFile(const TSpoolFile&) = delete;
  TSpoolFile& operator=(const TSpoolFile&) = delete;

  // Writes Bytes after those already there. False when they were not
  // written whole (FailureText says why): the spool is of no use then.
  bool Append(std::string_view Bytes) noexcept;
  // Why the last Append failed, in the system's words.
  std::string FailureText() const;

  uint64_t Size() const noexcept override { return FSize; }
  size_t ReadAt(uint64_t At, char* Into, size_t Count) const noexcept override;

 private:
  explicit TSpoolFile(std::unique_ptr<sys::TFileHandle> Handle);
  std::unique_ptr<sys::TFileHandle> FHandle;
  uint64_t FSize = 0;
  std::string FReason;
};

// Where spool files go when the configuration names no directory: the
// service's state directory when a service manager gave one, else the
// system's directory for temporary files. Realised by the system.
std::string DefaultSpoolDir();
