// A length-counted string of 8-bit bytes that may hold any byte value.
// Print data, headers and trailers are held in it unconverted.
//
// Growth goes through realloc, so large strings are moved by remapping
// instead of copying, and capacity not yet written costs no memory.
#pragma once

#include <cstddef>
#include <string_view>

class TByteString {
 public:
  TByteString() = default;
  TByteString(const TByteString&) = delete;
  TByteString& operator=(const TByteString&) = delete;
  TByteString(TByteString&& Other) noexcept;
  TByteString& operator=(TByteString&& Other) noexcept;
  ~TByteString();

  const char* Data() const { return FData; }
  size_t Length() const { return FLength; }
  bool Empty() const { return FLength == 0; }
  std::string_view View() const { return {FData == nullptr ? "" : FData, FLength}; }

  void Append(const void* Bytes, size_t Count);
  void Append(std::string_view Bytes) { Append(Bytes.data(), Bytes.size()); }
  // Lengthens the string by Count bytes of unspecified value and returns
  // where they start. Throws std::bad_alloc when memory runs out.
  char* AppendSpace(size_t Count);
  // Shortens the string to NewLength bytes (never lengthens it).
  void Truncate(size_t NewLength);
  void Clear();

 private:
  void Reserve(size_t Needed);
  char* FData = nullptr;
  size_t FLength = 0;
  size_t FCapacity = 0;
};
