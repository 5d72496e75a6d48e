// vxchaos: the job format and the framing of the program's output.
//
// A job: a 12-byte header ("VXCJ", the job id and the job size, both 32-bit
// little endian), a permutation of the 256 byte values, then bytes of a
// counter-based generator keyed by the seed and the id; a job shorter than
// the header carries a cut header. Any byte of any job can be recomputed
// alone.
//
// The program frames every job with a 16-byte header file (kBegin) and a
// 16-byte trailer file (kEnd).
#pragma once

#include <bit>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <utility>

namespace chaos {

static_assert(std::endian::native == std::endian::little, "the job format is written little endian");

constexpr size_t kHeader = 12;
constexpr size_t kPermEnd = kHeader + 256;
constexpr unsigned char kMagic[4] = {'V', 'X', 'C', 'J'};
// The header and trailer files: distinctive, and long enough that generated
// job bytes never contain them by chance.
constexpr unsigned char kBegin[16] = {0x1b, 'V',  'X',  'B',  'E',  'G',  'I',  'N',
                                      0x93, 0x5c, 0xe1, 0x07, 0x4a, 0xb8, 0x2d, 0xf6};
constexpr unsigned char kEnd[16] = {0xc4, 0x61, 0x0e, 0xa9, 0x37, 0xd2, 0x58, 0x8b,
                                    0x1f, 0x7e, 'V',  'X',  'E',  'N',  'D',  0x1b};
constexpr size_t kMark = sizeof kBegin;
constexpr size_t kSmallJob = 64 * 1024;  // idle and burst jobs
constexpr size_t kScratch = 64 * 1024;   // one send or one compare

inline uint64_t Mix(uint64_t X) {
  X += 0x9e3779b97f4a7c15ull;
  X = (X ^ (X >> 30)) * 0xbf58476d1ce4e5b9ull;
  X = (X ^ (X >> 27)) * 0x94d049bb133111ebull;
  return X ^ (X >> 31);
}

// The bytes of one job, each computable alone.
class TPayload {
 public:
  TPayload(uint64_t Seed, uint32_t Id, uint32_t Size) : FKey(Mix(Seed ^ Mix(Id + 0x5bd1e995ull))) {
    std::memcpy(FStart, kMagic, 4);
    for (int B = 0; B < 4; ++B) {
      FStart[4 + B] = static_cast<unsigned char>(Id >> (8 * B));
      FStart[8 + B] = static_cast<unsigned char>(Size >> (8 * B));
    }
    unsigned char* const Perm = FStart + kHeader;
    for (int K = 0; K < 256; ++K) Perm[K] = static_cast<unsigned char>(K);
    uint64_t State = FKey;
    for (int K = 255; K > 0; --K) {
      State = Mix(State);
      std::swap(Perm[K], Perm[State % static_cast<uint64_t>(K + 1)]);
    }
  }

  // Bytes [Offset, Offset + Count) of the job.
  void Fill(uint64_t Offset, unsigned char* Out, size_t Count) const {
    size_t K = 0;
    uint64_t I = Offset;
    for (; K < Count && I < kPermEnd; ++K, ++I) Out[K] = FStart[I];
    for (; K < Count && (I & 7) != 0; ++K, ++I) Out[K] = ByteAt(I);
    for (; Count - K >= 8; K += 8, I += 8) {
      const uint64_t Word = Mix(FKey + I / 8);
      std::memcpy(Out + K, &Word, 8);
    }
    for (; K < Count; ++K, ++I) Out[K] = ByteAt(I);
  }

 private:
  unsigned char ByteAt(uint64_t I) const { return static_cast<unsigned char>(Mix(FKey + I / 8) >> (8 * (I & 7))); }

  uint64_t FKey;
  // The bytes every job starts with: its header, then its permutation.
  unsigned char FStart[kPermEnd];
};

inline uint32_t ReadLe32(const unsigned char* P) {
  return static_cast<uint32_t>(P[0]) | static_cast<uint32_t>(P[1]) << 8 | static_cast<uint32_t>(P[2]) << 16 |
         static_cast<uint32_t>(P[3]) << 24;
}

}  // namespace chaos
