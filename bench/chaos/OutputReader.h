// vxchaos: the program's output, read and verified. A reader thread splits
// the program's standard output into blocks "begin mark, job bytes, end
// mark" and checks every byte of each against the job it names; the main
// thread then matches each block to its job.
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "chaos/Run.h"

namespace chaos {

// One block of the program's output, as the reader found it.
struct TDelivery {
  double At = 0;             // when its begin mark was read
  bool Identified = false;   // long enough to carry a whole header with the magic
  uint32_t Id = 0;
  uint32_t Declared = 0;     // the size its header states
  uint32_t Length = 0;       // the job bytes the block holds
  bool PrefixOk = false;     // every byte is the named job's, and no more than it has
  bool Mixed = false;        // holds a begin mark: another block inside it
  std::string Tiny;          // the bytes of a block too short to carry a header
};

// Reads the program's standard output on its own thread and splits it into
// blocks. Blocks are handed over in delivery order; bytes outside any block
// and blocks never ended are counted. Each block found is signalled by
// writing to the eventfd Notify. Fd and Notify stay the caller's.
class TReader {
 public:
  TReader(int Fd, uint64_t Seed, size_t MaxJob, int Notify);

  void Start() { FThread = std::thread([this] { Run(); }); }
  void Join() {
    if (FThread.joinable()) FThread.join();
  }

  // The blocks found since the last call.
  std::vector<TDelivery> Take();

  // Read only after Join.
  uint64_t StrayBytes() const { return FStray; }
  uint64_t Unended() const { return FUnended; }
  uint64_t TotalBytes() const { return FTotal; }
  uint64_t Blocks() const { return FBlocks; }

 private:
  void Run();
  void Check(const unsigned char* Data, size_t Length, double At);
  void Notify();

  int FFd;
  uint64_t FSeed;
  size_t FMaxBlock;
  int FNotify;
  std::thread FThread;
  std::mutex FMutex;
  std::vector<TDelivery> FOut;
  uint64_t FStray = 0, FUnended = 0, FTotal = 0, FBlocks = 0;
};

// Matches a block to its job in Run and records the delivery there; a block
// that matches no job is noted as a broken rule.
void TakeDelivery(TRun& Run, TDelivery& D);

}  // namespace chaos
