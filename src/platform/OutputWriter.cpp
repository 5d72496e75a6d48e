#include "platform/OutputWriter.h"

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
  TJobBlock Block;
  TOutputWriter::TDone Done;
  TClock::time_point Handed;
  std::optional<TClock::time_point> Started;  // set, under the writer's lock, as its write begins
  TDelivery Result;
};

// Writes the block and closes the output; the outcome goes into the item.
void WriteItem(TItem& Item) noexcept {
  const TClock::time_point Start = Item.Started.value_or(TClock::now());
  Item.Result.WaitMicros = MicrosBetween(Item.Handed, Start);
  Item.Result.Delivered =
      Item.Output->WriteBlock(Item.Block.Header.View(), Item.Block.Data.View(), Item.Block.Trailer.View());
  try {
    if (!Item.Result.Delivered) Item.Result.Error = Item.Output->FailureText();
    Item.Result.WrittenName = Item.Output->WrittenName();
  } catch (...) {
  }
  Item.Output.reset();
  // The memory goes back here, off the loop's thread.
  Item.Block = TJobBlock();
  Item.Result.WriteMicros = MicrosBetween(Start, TClock::now());
}

}  // namespace

struct TOutputWriter::TShared {
  struct TLane {
    std::deque<std::shared_ptr<TItem>> Queue;
    std::shared_ptr<TItem> Writing;  // the block being written, if any
    std::condition_variable Wake;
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

TOutputWriter::~TOutputWriter() { Finish(0); }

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
  if (Item->Output->MayBlock()) {
    std::unique_lock<std::mutex> Held(FShared->Lock);
    if (FShared->Ending) {
      Held.unlock();
      Item->Output.reset();
      Item->Result.Error = "shutdown";
      Item->Done(Item->Result);
      return;
    }
    const auto Found = FShared->Lanes.find(Key);
    if (Found != FShared->Lanes.end()) {
      Found->second->Queue.push_back(std::move(Item));
      Found->second->Wake.notify_one();
      return;
    }
    auto Lane = std::make_shared<TShared::TLane>();
    Lane->Queue.push_back(Item);
    FShared->Lanes.emplace(Key, Lane);
    try {
      std::thread(TShared::Serve, FShared, Key, Lane).detach();
      return;
    } catch (...) {
      // No thread to be had: this block is written here and now.
      FShared->Lanes.erase(Key);
    }
  }
  WriteItem(*Item);
  Item->Done(Item->Result);
}

void TOutputWriter::Finish(unsigned GraceMillis) {
  std::vector<std::shared_ptr<TItem>> GivenUp;
  {
    std::unique_lock<std::mutex> Held(FShared->Lock);
    FShared->Ending = true;
    for (const auto& [Key, Lane] : FShared->Lanes) Lane->Wake.notify_all();
    FShared->Changed.wait_for(Held, std::chrono::milliseconds(GraceMillis), [&] { return FShared->AllWritten(); });
    for (const auto& [Key, Lane] : FShared->Lanes) {
      if (Lane->Writing) GivenUp.push_back(std::move(Lane->Writing));
      for (std::shared_ptr<TItem>& Item : Lane->Queue) GivenUp.push_back(std::move(Item));
      Lane->Queue.clear();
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
    Item->Done(Result);
  }
}
