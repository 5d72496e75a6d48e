// The writer of blocks: an output that may block is written on a thread of
// its own, whole and in order; the outcome comes back through the loop; the
// end gives up what an output never takes.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "platform/OutputWriter.h"

namespace {

using namespace std::chrono_literals;

// What the fake outputs wrote, and a gate that holds every write of a
// blocking output while closed.
struct TSink {
  std::mutex Lock;
  std::condition_variable Changed;
  std::vector<std::string> Written;  // one entry per block
  bool Open = true;
  int Writing = 0;  // writes in progress
  int MostAtOnce = 0;
};

class TFakeOutput final : public TOutputFile {
 public:
  TFakeOutput(TSink& Sink, bool Blocks, bool Fails = false) : FSink(Sink), FBlocks(Blocks), FFails(Fails) {}

  bool Write(const TBlockView& Block) noexcept override {
    std::unique_lock<std::mutex> Held(FSink.Lock);
    FSink.MostAtOnce = std::max(FSink.MostAtOnce, ++FSink.Writing);
    FSink.Changed.notify_all();
    // Bounded, so that a writer that waits for it on the caller's thread
    // fails its test instead of hanging it.
    FSink.Changed.wait_for(Held, 5s, [&] { return FSink.Open; });
    --FSink.Writing;
    if (FFails) return false;
    std::string Whole;
    ForEachPiece(Block, [&](std::string_view Piece) noexcept {
      Whole.append(Piece);
      return true;
    });
    FSink.Written.push_back(std::move(Whole));
    return true;
  }
  std::string FailureText() const override { return "Broken pipe"; }
  bool MayBlock() const noexcept override { return FBlocks; }

 private:
  TSink& FSink;
  bool FBlocks;
  bool FFails;
};

// The loop: posted work waits here until the test runs it.
struct TLoop {
  std::mutex Lock;
  std::vector<std::function<void()>> Posted;

  TOutputWriter::TPost Post() {
    return [this](std::function<void()> Work) {
      const std::lock_guard<std::mutex> Held(Lock);
      Posted.push_back(std::move(Work));
    };
  }
  // Runs what was posted until Done holds, for two seconds at the most.
  bool RunUntil(const std::function<bool()>& Done) {
    const auto Until = std::chrono::steady_clock::now() + 2s;
    while (!Done()) {
      if (std::chrono::steady_clock::now() > Until) return false;
      std::vector<std::function<void()>> Ready;
      {
        const std::lock_guard<std::mutex> Held(Lock);
        Ready.swap(Posted);
      }
      for (auto& Work : Ready) Work();
      std::this_thread::sleep_for(1ms);
    }
    return true;
  }
};

// Bytes kept "on disk", here in memory.
class TMemoryStored final : public TStoredBytes {
 public:
  explicit TMemoryStored(std::string Bytes) : FBytes(std::move(Bytes)) {}
  uint64_t Size() const noexcept override { return FBytes.size(); }
  size_t ReadAt(uint64_t At, char* Into, size_t Count) const noexcept override {
    return At < FBytes.size() ? FBytes.copy(Into, Count, static_cast<size_t>(At)) : 0;
  }

 private:
  std::string FBytes;
};

// "<" Stored Data ">".
TJobBlock Block(const std::string& Data, const std::string& Stored = "") {
  TJobBlock B;
  B.Header.Append("<");
  B.Data.Append(Data);
  B.Trailer.Append(">");
  if (!Stored.empty()) B.Stored = std::make_unique<TMemoryStored>(Stored);
  return B;
}

TEST(OutputWriter, BlocksForOneOutputAreWrittenWholeInOrderOffTheCallersThread) {
  TSink Sink;
  TLoop Loop;
  TOutputWriter Writer(Loop.Post());
  std::vector<std::string> Outcomes;
  {
    const std::lock_guard<std::mutex> Held(Sink.Lock);
    Sink.Open = false;  // the output takes nothing for now
  }
  const std::thread::id Caller = std::this_thread::get_id();
  for (const char* Data : {"one", "two", "three"}) {
    // The second keeps bytes on disk, which count as the block's.
    Writer.Deliver("dev", std::make_unique<TFakeOutput>(Sink, true), Block(Data, std::string(Data) == "two" ? "spooled " : ""),
                   [&, Data, Caller](const TDelivery& D) {
                     EXPECT_EQ(std::this_thread::get_id(), Caller);  // the outcome comes through the loop
                     Outcomes.push_back(std::string(Data) + (D.Delivered ? " yes" : " no"));
                   });
  }
  // Deliver returned although the output is stuck.
  EXPECT_TRUE(Outcomes.empty());
  EXPECT_EQ(Writer.Load("dev").Blocks, 3u);
  EXPECT_EQ(Writer.Load("dev").Bytes, 5u + 13u + 7u);
  {
    std::unique_lock<std::mutex> Held(Sink.Lock);
    Sink.Open = true;
    Sink.Changed.notify_all();
  }
  ASSERT_TRUE(Loop.RunUntil([&] { return Outcomes.size() == 3; }));
  EXPECT_EQ(Sink.Written, (std::vector<std::string>{"<one>", "<spooled two>", "<three>"}));
  EXPECT_EQ(Outcomes, (std::vector<std::string>{"one yes", "two yes", "three yes"}));
  EXPECT_EQ(Sink.MostAtOnce, 1);
}

TEST(OutputWriter, AnOutputThatNeverBlocksIsWrittenAtOnceAndAFailureSaysWhy) {
  TSink Sink;
  TLoop Loop;
  TOutputWriter Writer(Loop.Post());
  std::vector<TDelivery> Outcomes;
  Writer.Deliver("file", std::make_unique<TFakeOutput>(Sink, false), Block("now"),
                 [&](const TDelivery& D) { Outcomes.push_back(D); });
  ASSERT_EQ(Outcomes.size(), 1u);  // before Deliver returned
  EXPECT_TRUE(Outcomes[0].Delivered);
  EXPECT_EQ(Sink.Written, std::vector<std::string>{"<now>"});

  Writer.Deliver("pipe", std::make_unique<TFakeOutput>(Sink, true, true), Block("lost"),
                 [&](const TDelivery& D) { Outcomes.push_back(D); });
  ASSERT_TRUE(Loop.RunUntil([&] { return Outcomes.size() == 2; }));
  EXPECT_FALSE(Outcomes[1].Delivered);
  EXPECT_EQ(Outcomes[1].Error, "Broken pipe");
}

// Two outputs: one stuck for good, one that writes. At the end the working
// one is finished within the grace; the stuck block and the one behind it
// are given up with "shutdown", and Finish returns although the stuck write
// never does.
TEST(OutputWriter, TheEndFinishesWhatCompletesAndGivesUpWhatNeverDrains) {
  TSink Stuck, Working;
  TLoop Loop;
  auto* Writer = new TOutputWriter(Loop.Post());
  {
    const std::lock_guard<std::mutex> Held(Stuck.Lock);
    Stuck.Open = false;
  }
  std::vector<std::string> Outcomes;
  auto Record = [&](const char* Name) {
    return [&, Name](const TDelivery& D) { Outcomes.push_back(Name + (D.Delivered ? " yes" : " " + D.Error)); };
  };
  Writer->Deliver("stuck", std::make_unique<TFakeOutput>(Stuck, true), Block("a"), Record("a"));
  Writer->Deliver("stuck", std::make_unique<TFakeOutput>(Stuck, true), Block("b"), Record("b"));
  Writer->Deliver("working", std::make_unique<TFakeOutput>(Working, true), Block("c"), Record("c"));
  {
    std::unique_lock<std::mutex> Held(Stuck.Lock);
    Stuck.Changed.wait(Held, [&] { return Stuck.Writing == 1; });
  }
  const auto Start = std::chrono::steady_clock::now();
  Writer->Finish(200, 200);
  EXPECT_LT(std::chrono::steady_clock::now() - Start, 2s);
  std::sort(Outcomes.begin(), Outcomes.end());
  EXPECT_EQ(Outcomes, (std::vector<std::string>{"a shutdown", "b shutdown", "c yes"}));

  // A block handed over after the end is not written.
  Writer->Deliver("working", std::make_unique<TFakeOutput>(Working, true), Block("d"), Record("d"));
  EXPECT_EQ(Outcomes.back(), "d shutdown");
  delete Writer;
  // The stuck write returns at last: its lane drops it quietly.
  {
    const std::lock_guard<std::mutex> Held(Stuck.Lock);
    Stuck.Open = true;
    Stuck.Changed.notify_all();
  }
  std::unique_lock<std::mutex> Held(Stuck.Lock);
  EXPECT_TRUE(Stuck.Changed.wait_for(Held, 2s, [&] { return Stuck.Writing == 0; }));
  EXPECT_EQ(Outcomes.size(), 4u);
}

// An output that is slow but keeps taking bytes: its progress counts.
class TTrickleOutput final : public TOutputFile {
 public:
  // Takes one byte every Pace, for Bytes bytes.
  TTrickleOutput(int Bytes, std::chrono::milliseconds Pace) : FBytes(Bytes), FPace(Pace) {}
  bool Write(const TBlockView&) noexcept override {
    for (int I = 0; I < FBytes; ++I) {
      std::this_thread::sleep_for(FPace);
      ProgressCounter().fetch_add(1);
    }
    return true;
  }

 private:
  int FBytes;
  std::chrono::milliseconds FPace;
};

// At the end an output that still takes bytes goes on being written past
// the stall time, and its job is delivered; one that takes nothing is given
// up after the stall time, with the bytes it took; the whole end stays
// within the longest time.
TEST(OutputWriter, TheEndWaitsForAnOutputThatStillTakesBytesAndGivesUpOneThatTakesNone) {
  TLoop Loop;
  TSink Stuck;
  Stuck.Open = false;
  TOutputWriter Writer(Loop.Post());
  std::vector<std::string> Outcomes;
  auto Record = [&](const char* Name) {
    return [&, Name](const TDelivery& D) {
      Outcomes.push_back(Name + (D.Delivered ? std::string(" yes") : " " + D.Error));
    };
  };
  // 12 bytes, one every 50 ms: 600 ms in all, three times the stall time.
  Writer.Deliver("slow", std::make_unique<TTrickleOutput>(12, 50ms), Block("s"), Record("slow"));
  Writer.Deliver("stuck", std::make_unique<TFakeOutput>(Stuck, true), Block("x"), Record("stuck"));
  const auto Start = std::chrono::steady_clock::now();
  Writer.Finish(200, 5000);
  const auto Took = std::chrono::steady_clock::now() - Start;
  EXPECT_GE(Took, 400ms);
  EXPECT_LT(Took, 3s);
  std::sort(Outcomes.begin(), Outcomes.end());
  EXPECT_EQ(Outcomes, (std::vector<std::string>{"slow yes", "stuck shutdown"}));
  // The stuck write returns at last, before its sink goes.
  {
    const std::lock_guard<std::mutex> Held(Stuck.Lock);
    Stuck.Open = true;
    Stuck.Changed.notify_all();
  }
  std::unique_lock<std::mutex> Held(Stuck.Lock);
  EXPECT_TRUE(Stuck.Changed.wait_for(Held, 2s, [&] { return Stuck.Writing == 0; }));
}

}  // namespace
