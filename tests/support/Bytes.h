// Byte strings that tests send through the program: every byte value, and
// filler that no aligned piece repeats.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace vxtest {

// Every byte value once, in order.
inline std::string AllBytes() {
  std::string Bytes;
  for (int I = 0; I < 256; ++I) Bytes += static_cast<char>(I);
  return Bytes;
}

// Count deterministic filler bytes of every value, from a linear
// congruential generator started at Seed.
inline std::string PatternBytes(size_t Count, uint32_t Seed) {
  std::string Bytes(Count, '\0');
  for (char& C : Bytes) {
    Seed = Seed * 1664525u + 1013904223u;
    C = static_cast<char>(Seed >> 24);
  }
  return Bytes;
}

}  // namespace vxtest
