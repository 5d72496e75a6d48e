/*
 * Owns a malloc'd buffer that grows by realloc through Reserve; AppendSpace and Append lengthen
 * it, Truncate shortens only the length, and Clear frees the buffer.
 */
#include "platform/ByteString.h"

#include <cassert>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

TByteString::TByteString(TByteString&& Other) noexcept
    : FData(std::exchange(Other.FData, nullptr)),
      FLength(std::exchange(Other.FLength, 0)),
      FCapacity(std::exchange(Other.FCapacity, 0)) {}

TByteString& TByteString::operator=(TByteString&& Other) noexcept {
  // A self-move would free the buffer and then take it back as the moved-from value.
  if (this != &Other) {
    std::free(FData);
    FData = std::exchange(Other.FData, nullptr);
    FLength = std::exchange(Other.FLength, 0);
    FCapacity = std::exchange(Other.FCapacity, 0);
  }
  return *this;
}

TByteString::~TByteString() { std::free(FData); }

void TByteString::Reserve(size_t Needed) {
  if (Needed <= FCapacity) return;
  // Growth starts at 64 and doubles: from capacity 0, Needed 100 gives 64 and then 128. Past
  // SIZE_MAX / 2, doubling would overflow, so exactly Needed is taken.
  size_t NewCapacity = FCapacity < 64 ? 64 : FCapacity;
  while (NewCapacity < Needed) {
    if (NewCapacity > SIZE_MAX / 2) {
      NewCapacity = Needed;
      break;
    }
    NewCapacity *= 2;
  }
  void* Moved = std::realloc(FData, NewCapacity);
  if (Moved == nullptr) throw std::bad_alloc();
  FData = static_cast<char*>(Moved);
  FCapacity = NewCapacity;
}

char* TByteString::AppendSpace(size_t Count) {
  // Checked before adding, so FLength + Count cannot wrap to a small size.
  if (Count > SIZE_MAX - FLength) throw std::bad_alloc();
  Reserve(FLength + Count);
  char* Start = FData + FLength;
  FLength += Count;
  return Start;
}

void TByteString::Append(const void* Bytes, size_t Count) {
  if (Count == 0) return;
  char* Start = AppendSpace(Count);
  std::memcpy(Start, Bytes, Count);
}

void TByteString::Truncate(size_t NewLength) {
  assert(NewLength <= FLength);
  if (NewLength < FLength) FLength = NewLength;
}

void TByteString::Clear() {
  std::free(FData);
  FData = nullptr;
  FLength = FCapacity = 0;
}
