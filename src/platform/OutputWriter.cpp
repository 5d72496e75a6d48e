#include "platform/OutputWriter.h"

#include <atomic>
#include <cassert>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>
#include <vector>

#include "platform/System.h"

namespace {

using TClock = std::chrono::steady_clock;

uint64_t MicrosBetween(TClock::time_point From, TClock::time_point To) {
  return To <= From ? 0
                    : static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(To - From).count());
}

// One block on its way: shared by the lane that writes it and the writer,
// which may give it up while it is being written.
struct TItem {
  std::unique_ptr<TOutputFile> Output;
  TOutputFile::TProgress Progress;  // outlives the output, which the lane closes when done
  TJobBlock Block;
  TOutputWriter::TDone Done;
  TClock::time_point Handed;
  std::optional<TClock::time_point> Started;  // set, under the writer's lock, as its write begins
  TDelivery Result;
  uint64_t Size = 0;  // the block's bytes, those kept on disk included
  // Set once Result holds the write's outcome; read by a give-up.
  std::atomic<bool> Written{false};
};

// Writes the block and closes the output; the outcome goes into the item.
void WriteItem(TItem& Item) noexcept {
  const TClock::time_point Start = Item.Started.value_or(TClock::now());
  Item.Result.WaitMicros = MicrosBetween(Item.Handed, Start);
  Item.Result.Delivered = Item.Output->Write(Item.Block.View());
  try {
    if (!Item.Result.Delivered) Item.Result.Error = Item.Output->FailureText();
    Item.Result.WrittenName = Item.Output->WrittenName();
  } catch (...) {
  }
  Item.Output.reset();
  if (!Item.Result.Delivered) Item.Result.BytesWritten = Item.Progress->load(std::memory_order_relaxed);
  // The memory, and the spool file, go back here, off the loop's thread.
  Item.Block = TJobBlock();
  Item.Result.WriteMicros = MicrosBetween(Start, TClock::now());
  Item.Written.store(true, std::memory_order_release);
}

}  // namespace

struct TOutputWriter::TShared {
  struct TLane {
    std::deque<std::shared_ptr<TItem>> Queue;
    std::shared_ptr<TItem> Writing;  // the block being written, if any
    std::condition_variable Wake;
    std::string Name;  // the output as its first block named it
    // For CheckStalls: the block last seen being written, the bytes its
    // output had taken then, when that last changed, and whether the lane
    // was told as stalled.
    const TItem* Seen = nullptr;
    uint64_t SeenTaken = 0;
    TClock::time_point Moved;
    bool Stalled = false;
  };

  TPost Post;
  std::chrono::milliseconds Idle;
  std::mutex Lock;
  std::condition_variable Changed;  // a lane finished a block or ended
  std::map<std::string, std::shared_ptr<TLane>> Lanes;
  std::vector<std::shared_ptr<TItem>> Finished;  // written, Done not yet called
  bool RunPosted = false;
  bool Ending = false;

  // The lane's thread: its blocks in order, until it has been idle for a
  // while or the writer ends.
  static void Serve(const std::shared_ptr<TShared>& Self, const std::string& Key, const std::shared_ptr<TLane>& Lane) {
    std::unique_lock<std::mutex> Held(Self->Lock);
    for (;;) {
      if (Lane->Queue.empty()) {
        if (!Self->Ending) Lane->Wake.wait_for(Held, Self->Idle, [&] { return !Lane->Queue.empty() || Self->Ending; });
        if (Lane->Queue.empty()) break;
      }
      std::shared_ptr<TItem> Item = std::move(Lane->Queue.front());
      Lane->Queue.pop_front();
      Lane->Writing = Item;
      Item->Started = TClock::now();
      Held.unlock();
      WriteItem(*Item);
      Held.lock();
      const bool GivenUp = Lane->Writing == nullptr;
      Lane->Writing = nullptr;
      bool PostNow = false;
      if (!GivenUp) {
        try {
          Self->Finished.push_back(std::move(Item));
          PostNow = !Self->RunPosted;
          Self->RunPosted = true;
        } catch (...) {
          // No memory to keep the outcome: the block was written, its line
          // is lost.
        }
      }
      Self->Changed.notify_all();
      if (PostNow) {
        Held.unlock();
        std::weak_ptr<TShared> Weak = Self;
        try {
          Self->Post([Weak] {
            if (const std::shared_ptr<TShared> Shared = Weak.lock()) Shared->RunFinished();
          });
        } catch (...) {
          // Finish still finds the outcome; the next block tries again.
          Held.lock();
          Self->RunPosted = false;
          Held.unlock();
        }
        Held.lock();
      }
    }
    const auto Found = Self->Lanes.find(Key);
    if (Found != Self->Lanes.end() && Found->second == Lane) Self->Lanes.erase(Found);
    Self->Changed.notify_all();
  }

  // On the loop's thread: the Done of every finished block.
  void RunFinished() {
    std::vector<std::shared_ptr<TItem>> Ready;
    {
      const std::lock_guard<std::mutex> Held(Lock);
      Ready.swap(Finished);
      RunPosted = false;
    }
    for (const std::shared_ptr<TItem>& Item : Ready) Item->Done(Item->Result);
  }

  bool AllWritten() const {
    for (const auto& [Key, Lane] : Lanes) {
      if (!Lane->Queue.empty() || Lane->Writing) return false;
    }
    return true;
  }
};

TOutputWriter::TOutputWriter(TPost Post, unsigned IdleMillis) : FShared(std::make_shared<TShared>()) {
  FShared->Post = std::move(Post);
  FShared->Idle = std::chrono::milliseconds(IdleMillis);
}

TOutputWriter::~TOutputWriter() { Finish(0, 0); }

TOutputWriter& TOutputWriter::Current() {
  static TOutputWriter* const Writer =
      new TOutputWriter([](std::function<void()> Work) { sys::PostFromThread(std::move(Work)); });
  return *Writer;
}

void TOutputWriter::Deliver(const std::string& Key, std::unique_ptr<TOutputFile> Output, TJobBlock Block, TDone Done) {
  assert(Output != nullptr && Done);
  auto Item = std::make_shared<TItem>();
  Item->Output = std::move(Output);
  Item->Block = std::move(Block);
  Item->Done = std::move(Done);
  Item->Handed = TClock::now();
  Item->Progress = Item->Output->Progress();
  Item->Size = Item->Block.View().Size();
  if (Item->Output->MayBlock()) {
    const std::string Lane = LaneOf(*Item->Output, Key);
    std::unique_lock<std::mutex> Held(FShared->Lock);
    if (FShared->Ending) {
      Held.unlock();
      Item->Output.reset();
      Item->Result.Error = "shutdown";
      Item->Done(Item->Result);
      return;
    }
    const auto Found = FShared->Lanes.find(Lane);
    if (Found != FShared->Lanes.end()) {
      Found->second->Queue.push_back(std::move(Item));
      Found->second->Wake.notify_one();
      return;
    }
    auto NewLane = std::make_shared<TShared::TLane>();
    NewLane->Name = Key;
    NewLane->Moved = TClock::now();
    NewLane->Queue.push_back(Item);
    FShared->Lanes.emplace(Lane, NewLane);
    try {
      std::thread(TShared::Serve, FShared, Lane, NewLane).detach();
      return;
    } catch (...) {
      // No thread to be had: this block is written here and now.
      FShared->Lanes.erase(Lane);
    }
  }
  WriteItem(*Item);
  Item->Done(Item->Result);
}

std::string TOutputWriter::LaneOf(const TOutputFile& Output, const std::string& Key) {
  if (!Output.MayBlock()) return "";
  return Output.Identity().empty() ? Key : Output.Identity();
}

TOutputWriter::TLoad TOutputWriter::Load(const std::string& Lane) const {
  const std::lock_guard<std::mutex> Held(FShared->Lock);
  TLoad Load;
  const auto Found = FShared->Lanes.find(Lane);
  if (Found == FShared->Lanes.end()) return Load;
  const TShared::TLane& Of = *Found->second;
  if (Of.Writing) Load = {1, Of.Writing->Size};
  for (const std::shared_ptr<TItem>& Item : Of.Queue) {
    ++Load.Blocks;
    Load.Bytes += Item->Size;
  }
  return Load;
}

bool TOutputWriter::CheckStalls(unsigned StallMillis, const TStallReport& Report) {
  struct TNews {
    std::string Name;
    bool Stalled;
    size_t Blocks;
  };
  std::vector<TNews> News;
  bool Busy = false;
  {
    const std::lock_guard<std::mutex> Held(FShared->Lock);
    const TClock::time_point Now = TClock::now();
    for (const auto& [Key, Lane] : FShared->Lanes) {
      const size_t Blocks = Lane->Queue.size() + (Lane->Writing ? 1 : 0);
      const TItem* Item = Lane->Writing.get();
      const uint64_t Taken = Item != nullptr ? Item->Progress->load(std::memory_order_relaxed) : 0;
      if (Item != Lane->Seen || Taken != Lane->SeenTaken || Blocks == 0) {
        Lane->Seen = Item;
        Lane->SeenTaken = Taken;
        Lane->Moved = Now;
        if (Lane->Stalled) News.push_back({Lane->Name, false, Blocks});
        Lane->Stalled = false;
      } else if (!Lane->Stalled && Now - Lane->Moved >= std::chrono::milliseconds(StallMillis)) {
        Lane->Stalled = true;
        News.push_back({Lane->Name, true, Blocks});
      }
      Busy = Busy || Blocks > 0;
    }
  }
  for (const TNews& Item : News) Report(Item.Name, Item.Stalled, Item.Blocks);
  return Busy;
}

void TOutputWriter::Finish(unsigned StallMillis, unsigned MostMillis) {
  std::vector<std::shared_ptr<TItem>> GivenUp;
  {
    std::unique_lock<std::mutex> Held(FShared->Lock);
    FShared->Ending = true;
    for (const auto& [Key, Lane] : FShared->Lanes) Lane->Wake.notify_all();
    // Each lane's block being written, the bytes its output had taken when
    // last looked at, and when that last changed.
    struct TWatch {
      const TItem* Item = nullptr;
      uint64_t Taken = 0;
      TClock::time_point Moved;
    };
    std::map<const TShared::TLane*, TWatch> Watched;
    const TClock::time_point Begin = TClock::now();
    const auto Stall = std::chrono::milliseconds(StallMillis);
    // A lane is given up: its block being written, unless that write has
    // just finished, and those waiting behind it.
    auto GiveUp = [&](TShared::TLane& Lane) {
      if (Lane.Writing) {
        if (Lane.Writing->Written.load(std::memory_order_acquire)) {
          FShared->Finished.push_back(std::move(Lane.Writing));
        } else {
          GivenUp.push_back(std::move(Lane.Writing));
        }
        Lane.Writing = nullptr;
      }
      for (std::shared_ptr<TItem>& Item : Lane.Queue) GivenUp.push_back(std::move(Item));
      Lane.Queue.clear();
    };
    for (;;) {
      if (FShared->AllWritten()) break;
      const TClock::time_point Now = TClock::now();
      const bool OutOfTime = Now - Begin >= std::chrono::milliseconds(MostMillis);
      for (const auto& [Key, Lane] : FShared->Lanes) {
        if (Lane->Queue.empty() && !Lane->Writing) continue;
        TWatch& Watch = Watched.try_emplace(Lane.get(), TWatch{nullptr, 0, Begin}).first->second;
        const TItem* Item = Lane->Writing.get();
        const uint64_t Taken = Item != nullptr ? Item->Progress->load(std::memory_order_relaxed) : 0;
        if (Item != Watch.Item || Taken != Watch.Taken) Watch = {Item, Taken, Now};
        if (OutOfTime || Now - Watch.Moved >= Stall) GiveUp(*Lane);
      }
      if (OutOfTime) break;
      FShared->Changed.wait_for(Held, std::min<std::chrono::milliseconds>(Stall, std::chrono::milliseconds(100)));
    }
  }
  FShared->RunFinished();
  const TClock::time_point Now = TClock::now();
  for (const std::shared_ptr<TItem>& Item : GivenUp) {
    // A write under way counts as writing since it began; a block still
    // waiting, as waiting until now.
    TDelivery Result;
    Result.Error = "shutdown";
    Result.WaitMicros = MicrosBetween(Item->Handed, Item->Started.value_or(Now));
    Result.WriteMicros = Item->Started ? MicrosBetween(*Item->Started, Now) : 0;
    Result.BytesWritten = Item->Progress ? Item->Progress->load(std::memory_order_relaxed) : 0;
    Item->Done(Result);
  }
}
