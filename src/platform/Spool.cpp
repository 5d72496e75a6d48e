/*
 * Appends bytes to a spool file created in a directory (the current one for an empty name) and
 * reads them back by offset, with FSize counting the bytes written.
 */
#include "platform/Spool.h"

#include "platform/FileHandle.h"
#include "platform/System.h"

std::unique_ptr<TSpoolFile> TSpoolFile::Create(const std::string& Dir) {
  std::unique_ptr<sys::TFileHandle> Handle = sys::CreateSpoolFile(Dir.empty() ? "." : Dir);
  return std::unique_ptr<TSpoolFile>(new TSpoolFile(std::move(Handle)));
}

TSpoolFile::TSpoolFile(std::unique_ptr<sys::TFileHandle> Handle) : FHandle(std::move(Handle)) {}

TSpoolFile::~TSpoolFile() = default;

bool TSpoolFile::Append(std::string_view Bytes) noexcept {
  while (!Bytes.empty()) {
    const size_t Taken = FHandle->Write(std::span<const std::string_view>(&Bytes, 1), FSize);
    // A write that takes nothing ends the append and keeps the system's reason; bytes already
    // written stay counted.
    if (Taken == 0) {
      try {
        FReason = sys::ReasonOf(FHandle->LastError());
      } catch (...) {
      }
      return false;
    }
    Bytes.remove_prefix(Taken);
    FSize += Taken;
  }
  return true;
}

std::string TSpoolFile::FailureText() const { return FReason; }

size_t TSpoolFile::ReadAt(uint64_t At, char* Into, size_t Count) const noexcept {
  if (At >= FSize) return 0;
  // With FSize 10, At 8 and Count 5, only 2 bytes are read.
  if (Count > FSize - At) Count = static_cast<size_t>(FSize - At);
  return FHandle->ReadAt(At, Into, Count);
}
