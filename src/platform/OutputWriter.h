// The writer of jobs' blocks to their outputs, so that an output that takes
// its time (a printer, a terminal, a pipe, a device held by flow control, or
// one that never drains) never holds up the program's one thread.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "platform/ByteString.h"
#include "platform/FileIO.h"

// A job's block: header, received bytes and trailer, written as one. The
// received bytes kept on disk (Stored), if any, come before those in memory
// (Data).
struct TJobBlock {
  TByteString Header;
  TByteString Data;
  TByteString Trailer;
  std::unique_ptr<TStoredBytes> Stored;

  TBlockView View() const { return {Header.View(), Stored.get(), Data.View(), Trailer.View()}; }
};

// What became of a block.
struct TDelivery {
  bool Delivered = false;
  // Why it was not delivered: the system's text, or "shutdown" for a block
  // given up as the program ended; empty when delivered.
  std::string Error;
  uint64_t WaitMicros = 0;   // from the hand-over to the start of its write
  uint64_t WriteMicros = 0;  // the write itself, the output's close included
  std::string WrittenName;   // the name a job's own file got; empty otherwise
  uint64_t BytesWritten = 0;  // of a block not delivered: what its output took of it all the same
};

// Ownership: the writer owns each output and block from the hand-over until
// the block is written and the output closed; it then calls the hand-over's
// Done on the loop's thread, once, and drops it.
//
// An output that may block gets a thread of its own (a lane) for as long as
// blocks come for it: blocks handed over for the same output are written
// whole, one after another, in the order they were handed over, each in its
// output's one write. Any other output (a regular file, a job's own file) is
// written at once, on the calling thread, and Done runs before Deliver
// returns, as if there were no writer.
class TOutputWriter {
 public:
  using TDone = std::function<void(const TDelivery&)>;
  // Post: runs a function on the loop's thread, later; called from lanes.
  using TPost = std::function<void(std::function<void()>)>;

  // IdleMillis: a lane's thread ends after that long without a block.
  explicit TOutputWriter(TPost Post, unsigned IdleMillis = 10000);
  // Gives up what is left, as Finish(0, 0) does; a lane still writing keeps its
  // output until its write returns, and then closes it.
  ~TOutputWriter();
  TOutputWriter(const TOutputWriter&) = delete;
  TOutputWriter& operator=(const TOutputWriter&) = delete;

  // The process's writer, whose lanes post to the system's loop. It lives
  // until the process ends.
  static TOutputWriter& Current();

  // Hands a block and its output over. Blocks for one output share a lane:
  // the output's identity tells them, or Key where it has none. Done is
  // called exactly once, with the outcome.
  // Raises only when there is no memory for the hand-over; nothing is then
  // taken over.
  void Deliver(const std::string& Key, std::unique_ptr<TOutputFile> Output, TJobBlock Block, TDone Done);

  // The lane a block for Output, handed over with Key, goes to; empty for an
  // output that is written at once.
  static std::string LaneOf(const TOutputFile& Output, const std::string& Key);
  // What waits for a lane: its blocks queued or being written, and their
  // bytes.
  struct TLoad {
    size_t Blocks = 0;
    uint64_t Bytes = 0;
  };
  TLoad Load(const std::string& Lane) const;
  // On the loop's thread: tells of each lane with blocks whose output has
  // taken no byte for StallMillis (Stalled true, once), and again once it
  // takes bytes or has nothing left (Stalled false). Name: the output as
  // the first block for it named it. True while any lane has blocks.
  using TStallReport = std::function<void(const std::string& Name, bool Stalled, size_t Blocks)>;
  bool CheckStalls(unsigned StallMillis, const TStallReport& Report);

  // At the program's end, on the loop's thread, the loop stopped: blocks go
  // on being written while their outputs take bytes, for up to MostMillis in
  // all. An output that has taken nothing for StallMillis, and every one
  // still writing after MostMillis, is given up: its block being written and
  // those waiting get Done with "shutdown" (with the bytes it took), and the
  // lane is left to itself, whose write may never return. A block whose
  // write has finished is never given up. Every Done has run when it
  // returns; a Deliver after it writes nothing.
  void Finish(unsigned StallMillis, unsigned MostMillis);

 private:
  struct TShared;
  std::shared_ptr<TShared> FShared;
};
