// Files and devices. Every failing operation that reports raises EInOutError
// with the program's error code and message (see Exceptions.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <string_view>

#include "platform/ByteString.h"
#include "platform/Journal.h"

// Bytes of a block kept on disk rather than in memory (a job's spool file),
// read back piece by piece as the block is written, from any thread.
class TStoredBytes {
 public:
  virtual ~TStoredBytes() = default;
  virtual uint64_t Size() const noexcept = 0;
  // Up to Count bytes from offset At into Into: how many were read; 0 on an
  // error or past the end.
  virtual size_t ReadAt(uint64_t At, char* Into, size_t Count) const noexcept = 0;
};

// A job's block as an output takes it: the header, the received bytes (those
// kept on disk, if any, then those in memory) and the trailer, one after
// another.
struct TBlockView {
  std::string_view Header;
  const TStoredBytes* Stored = nullptr;
  std::string_view Data;
  std::string_view Trailer;

  uint64_t Size() const noexcept {
    return Header.size() + (Stored != nullptr ? Stored->Size() : 0) + Data.size() + Trailer.size();
  }
};

// The most bytes of stored bytes read back at once.
inline constexpr size_t kStoredChunk = size_t{1} << 20;

// Calls Take with each non-empty piece of Block in order; stored bytes go in
// pieces of at most Chunk bytes, read into one buffer that each piece
// reuses. False as soon as Take returns false, a read fails or there is no
// memory for the buffer. Never throws (Take must not either).
template <class TTake>
bool ForEachPiece(const TBlockView& Block, TTake&& Take, size_t Chunk = kStoredChunk) noexcept {
  if (!Block.Header.empty() && !Take(Block.Header)) return false;
  if (Block.Stored != nullptr && Block.Stored->Size() > 0) {
    const uint64_t Size = Block.Stored->Size();
    const size_t Want = static_cast<size_t>(Size < Chunk ? Size : Chunk);
    std::unique_ptr<char[]> Buffer(new (std::nothrow) char[Want]);
    if (!Buffer) return false;
    for (uint64_t At = 0; At < Size;) {
      const size_t Count = static_cast<size_t>(Size - At < Want ? Size - At : Want);
      const size_t Read = Block.Stored->ReadAt(At, Buffer.get(), Count);
      if (Read == 0 || !Take(std::string_view(Buffer.get(), Read))) return false;
      At += Read;
    }
  }
  if (!Block.Data.empty() && !Take(Block.Data)) return false;
  return Block.Trailer.empty() || Take(Block.Trailer);
}

// An output: a device, a regular file, the system printer or the standard
// output. Destroying it closes it; a failure to close is not reported, and
// the standard output is never closed.
class TOutputFile {
 public:
  TOutputFile() : FProgress(std::make_shared<std::atomic<uint64_t>>(0)) {}
  virtual ~TOutputFile() = default;
  TOutputFile(const TOutputFile&) = delete;
  TOutputFile& operator=(const TOutputFile&) = delete;
  // Writes the block's pieces, in order, as one block without joining them:
  // a block held in memory in one gathered request where the system has
  // one, else piece after piece with nothing else in between; stored bytes
  // are read back and written piece by piece. Returns true only when every
  // byte was accepted. A partial acceptance without an error goes on with
  // the rest; the first real error ends the write silently. A regular file
  // receives the block from its start and is then cut to the block's
  // length, so it always holds one whole block. Never throws.
  virtual bool Write(const TBlockView& Block) noexcept = 0;
  // The block of three pieces held in memory.
  bool WriteBlock(std::string_view First, std::string_view Second, std::string_view Third) noexcept {
    return Write(TBlockView{First, nullptr, Second, Third});
  }
  // The path a job file got when its block was written; empty otherwise.
  virtual std::string WrittenName() const { return ""; }
  // Why the last write failed, in the system's words; empty when it did not
  // say.
  virtual std::string FailureText() const { return ""; }
  // False where a write only ever waits for the disk (a regular file, a
  // job's own file); true where it may wait on a reader, a printer or a
  // device for as long as they take.
  virtual bool MayBlock() const noexcept { return true; }

  // What the output is, whatever name leads to it: blocks for outputs of one
  // identity are written by one writer, one after another. Empty: the
  // output is known by its name alone.
  const std::string& Identity() const { return FIdentity; }
  void SetIdentity(std::string Identity) { FIdentity = std::move(Identity); }

  // The bytes the output has taken of the block being written, counted as
  // they go, readable from any thread while the write is under way.
  using TProgress = std::shared_ptr<const std::atomic<uint64_t>>;
  TProgress Progress() const { return FProgress; }

 protected:
  // The counter the block's write advances.
  std::atomic<uint64_t>& ProgressCounter() noexcept { return *FProgress; }

 private:
  std::string FIdentity;
  const std::shared_ptr<std::atomic<uint64_t>> FProgress;
};

// Opens the named output for writing: the empty name is the standard output,
// "prn" (any letter case) the system printer, any other name a device or file
// path. A regular file is created or truncated to zero length now; a device,
// pipe or FIFO is opened only when its block is written, so that a job
// waiting for it holds nothing open, and a device name that does not exist
// is never created as a file. JobTitle names the job where the output keeps
// names (the printer's queue).
std::unique_ptr<TOutputFile> OpenOutputFile(const std::string& Name, const std::string& JobTitle = "");

// A job's own file named Name in the directory Dir, written under no name
// at all where the system allows it, else under a hidden temporary name in
// Dir ("." Name ".tmp"), and given Name only once it is complete, never
// replacing a file: when Name is taken the file gets Name with "-2", "-3",
// ... before its extension. Nobody sees a job before it is whole. Nothing is
// created before Begin or Write. Destroyed before its Write succeeded, it
// leaves nothing behind.
class TJobFile : public TOutputFile {
 public:
  // Makes the file now and writes Header to it, so that the job's bytes can
  // follow as they arrive (Append). False, with nothing left behind, when it
  // cannot be made or written: Write then makes it as if Begin had never
  // been called. Never throws.
  virtual bool Begin(std::string_view Header) noexcept = 0;
  // Writes Bytes after what the file holds. False when they were not written
  // whole: the file is then gone, and Write fails with the reason. Never
  // throws.
  virtual bool Append(std::string_view Bytes) noexcept = 0;
  // Write puts the block after what Begin and Append wrote (all of it when
  // neither was called), then names the file. A file that would hold no
  // byte at all is never made. A missing or unwritable directory or a failed
  // write makes it return false and leaves nothing behind.
};

// A job's own file in Dir (TJobFile). Never throws but for want of memory.
std::unique_ptr<TJobFile> OpenJobFile(const std::string& Dir, const std::string& Name);
// Name inside the directory Dir: a separator between them unless Dir is empty
// or ends with one ('/' counts as one on every system).
std::string PathInDir(const std::string& Dir, const std::string& Name);

// A log to which lines are appended: each Append is one write at the file's
// end as it is then, so lines of several writers never mix. A line is
// written whole or not at all: one that the file took only in part (a full
// disk) is cut off again, and where it cannot be, the next line starts on a
// line of its own. Destroying it closes it; the standard error is never
// closed.
class TLogFile {
 public:
  virtual ~TLogFile() = default;
  // Writes Text, whole lines, at the end; false when it was not written
  // whole. Where the log is the system journal's stream, each line is filed
  // under Priority. Never throws.
  virtual bool Append(std::string_view Text, TPriority Priority = TPriority::Info) noexcept = 0;
};

// Opens the named file for appending, creating it when missing; "-" is the
// standard error. Raises EInOutError when the file cannot be opened.
std::unique_ptr<TLogFile> OpenLogFile(const std::string& Name);

// True when an entry of that name exists and is not a directory. A symbolic
// link is an entry of its own, whether or not what it names exists.
bool FileExists(const std::string& Name);

// Creates the named file empty and closes it at once; a symbolic link of that
// name is not followed. A failure is not reported.
void CreateEmptyFile(const std::string& Name);

// Appends the whole content of the named existing file to Target. The file is
// opened for reading and writing, shared, as it always was; nothing is
// written to it, so where write access is refused (a read-only file, share or
// medium, or a user who may only read it) it is opened for reading only. A
// directory is refused with code 5. A file that ends before its size said
// raises code 100.
void LoadFile(const std::string& Name, TByteString& Target);

// Writes Text to the standard output (standard error) whole; false when it
// was not.
bool WriteStandardOutput(std::string_view Text);
// Writes Text to the standard error whole, never waiting for it; false when
// it was not.
bool WriteStandardError(std::string_view Text);

// The writer's lane the named output's jobs go to, as TOutputWriter::LaneOf
// gives it for the output opened by that name now: empty for a regular file
// (or a name not yet there), written at once.
std::string OutputLane(const std::string& Name);

// The process's current directory as a full path.
std::string GetCurrentDir();

// The separator that joins a directory and a file name.
extern const char PathDelim;
