/*
 * Splits the program's standard output into blocks on a reader thread and checks each block's
 * bytes against the job its header names. Run reads into one buffer, keeping the bytes not yet
 * consumed as the window [Head, Tail). Outside a block it looks for the begin mark, and inside one
 * it looks for the end mark. Each body goes to Check, which builds a TDelivery, queues it in FOut
 * under FMutex and wakes the main thread through Notify. The main thread drains the queue with
 * Take and passes each delivery to TakeDelivery, which ties it to a job in TRun and records only
 * that job's first delivery.
 */
#include "chaos/OutputReader.h"

#include <string.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "BenchSupport.h"
#include "chaos/Payload.h"

namespace chaos {

// FMaxBlock bounds a whole framed block: begin mark, longest job and end mark. Run gives up on a
// block whose buffered bytes exceed it.
TReader::TReader(int Fd, uint64_t Seed, size_t MaxJob, int Notify)
    : FFd(Fd), FSeed(Seed), FMaxBlock(MaxJob + 2 * kMark), FNotify(Notify) {}

std::vector<TDelivery> TReader::Take() {
  std::lock_guard<std::mutex> Lock(FMutex);
  std::vector<TDelivery> Out;
  Out.swap(FOut);
  return Out;
}

void TReader::Run() {
  // The buffer holds at least four of the longest blocks. At most FMaxBlock bytes stay pending
  // between reads, so after compaction there is always room for the next read.
  std::vector<unsigned char> Buf(std::max<size_t>(4 * FMaxBlock, 32u << 20));
  size_t Head = 0, Tail = 0, Scan = 0;
  bool InBlock = false;
  double BlockAt = 0;
  bool Eof = false;
  constexpr size_t kRead = 1 << 20;
  while (!Eof) {
    // Compacts only when less than kRead is free. The pending bytes move to the front, and Scan
    // keeps its place relative to Head.
    if (Buf.size() - Tail < kRead) {
      std::memmove(Buf.data(), Buf.data() + Head, Tail - Head);
      Scan -= Head;
      Tail -= Head;
      Head = 0;
    }
    const ssize_t N = read(FFd, Buf.data() + Tail, Buf.size() - Tail);
    if (N < 0 && errno == EINTR) continue;
    if (N < 0) FailErrno("read of the program's output");
    // A zero read still runs the loop below once, then ends; an unfinished block is settled after
    // the loop.
    if (N == 0) Eof = true;
    // There is one timestamp per read, so a block's time is that of the read in which its whole
    // begin mark became available.
    const double At = Now();
    Tail += static_cast<size_t>(N);
    FTotal += static_cast<uint64_t>(N);
    for (;;) {
      if (!InBlock) {
        if (Tail - Head < kMark) break;
        if (std::memcmp(Buf.data() + Head, kBegin, kMark) == 0) {
          InBlock = true;
          BlockAt = At;
          Scan = Head + kMark;
          continue;
        }
        // Bytes outside a block: skip to the next begin mark, keeping what
        // may be the start of one.
        const void* Found = memmem(Buf.data() + Head + 1, Tail - Head - 1, kBegin, kMark);
        // With no begin mark found, the last kMark - 1 bytes stay, since they may be a begin mark
        // cut by the read. For example, with kMark 16 and 100 bytes pending, 85 count as stray and
        // 15 wait.
        const size_t To = Found != nullptr ? static_cast<size_t>(static_cast<const unsigned char*>(Found) - Buf.data())
                                           : Tail - (kMark - 1);
        FStray += To - Head;
        Head = To;
        if (Found == nullptr) break;
        continue;
      }
      const void* Found = memmem(Buf.data() + Scan, Tail - Scan, kEnd, kMark);
      if (Found == nullptr) {
        // The next search resumes where an end mark split across reads could start, without
        // rescanning the rest of the body.
        Scan = std::max(Scan, Tail >= kMark - 1 ? Tail - (kMark - 1) : 0);
        if (Tail - Head > FMaxBlock) {
          // Longer than any job: not a block of this program's making.
          ++FUnended;
          InBlock = false;
          FStray += 1;
          // Dropping only the first byte lets the outside-block path find a begin mark inside the
          // rejected span.
          Head += 1;
          continue;
        }
        break;
      }
      const size_t End = static_cast<size_t>(static_cast<const unsigned char*>(Found) - Buf.data());
      // The body lies between the two marks; its length can be zero.
      Check(Buf.data() + Head + kMark, End - Head - kMark, BlockAt);
      Head = End + kMark;
      InBlock = false;
    }
  }
  // At end of input, a block still open counts as unended, and every byte not consumed, that
  // block's included, counts as stray.
  if (InBlock) ++FUnended;
  FStray += Tail - Head;
  Notify();
}

void TReader::Check(const unsigned char* Data, size_t Length, double At) {
  TDelivery D;
  D.At = At;
  D.Length = static_cast<uint32_t>(Length);
  // A begin mark inside the body means another block started before this one ended.
  D.Mixed = memmem(Data, Length, kBegin, kMark) != nullptr;
  // Bodies shorter than a header keep their bytes for matching by content in TakeDelivery; longer
  // bodies without the magic stay unidentified.
  if (Length < kHeader) {
    D.Tiny.assign(reinterpret_cast<const char*>(Data), Length);
  } else if (std::memcmp(Data, kMagic, 4) == 0) {
    D.Identified = true;
    D.Id = ReadLe32(Data + 4);
    D.Declared = ReadLe32(Data + 8);
    // A body longer than its declared size cannot be the job's prefix. Otherwise the job is
    // regenerated from the seed and compared kScratch bytes at a time, stopping at the first
    // mismatch.
    D.PrefixOk = Length <= D.Declared;
    const TPayload Expected(FSeed, D.Id, D.Declared);
    unsigned char Want[kScratch];
    for (size_t Offset = 0; D.PrefixOk && Offset < Length; Offset += kScratch) {
      const size_t Count = std::min(kScratch, Length - Offset);
      Expected.Fill(Offset, Want, Count);
      D.PrefixOk = std::memcmp(Want, Data + Offset, Count) == 0;
    }
  }
  // FBlocks is counted outside the lock and is read only after Join.
  ++FBlocks;
  std::lock_guard<std::mutex> Lock(FMutex);
  FOut.push_back(std::move(D));
  Notify();
}

void TReader::Notify() {
  // An eventfd write takes exactly eight bytes, which are added to its counter, so several signals
  // before a read merge into one.
  const uint64_t One = 1;
  if (write(FNotify, &One, sizeof One) < 0) {
    // The counter cannot overflow in practice; a failed wake-up only delays.
  }
}

void TakeDelivery(TRun& Run, TDelivery& D) {
  uint32_t Id;
  if (D.Identified) {
    if (D.Id >= Run.Jobs.size()) {
      Run.Note("block of an unknown job", D.Id, "length " + std::to_string(D.Length));
      return;
    }
    Id = D.Id;
  } else if (D.Length < kHeader) {
    auto It = Run.Tiny.find(D.Tiny);
    // Run.Tiny lists, per byte string, the jobs not yet claimed. Each block claims one, so
    // identical short jobs each get one delivery.
    if (It == Run.Tiny.end() || It->second.empty()) {
      Run.Note("short block matching no job left", D.Length, "length " + std::to_string(D.Length));
      return;
    }
    Id = It->second.back();
    It->second.pop_back();
    // The bytes matched a job exactly, so the content check holds and the declared size is taken
    // from that job.
    D.PrefixOk = true;
    D.Declared = Run.Jobs[Id].Size;
  } else {
    Run.Note("block without a job header", Run.StrayBlocks++, "length " + std::to_string(D.Length));
    return;
  }
  TJob& J = Run.Jobs[Id];
  // Only the first delivery is recorded; later ones only raise Deliveries, which the report counts
  // as duplicates.
  if (++J.Deliveries > 1) return;
  --Run.Undelivered;
  ++Run.Delivered;
  J.TDelivered = D.At;
  J.Length = D.Length;
  J.Match = D.PrefixOk && D.Declared == J.Size;
  J.Mixed = D.Mixed;
}

}  // namespace chaos
