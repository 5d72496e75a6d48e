// The connections' set: an epoll instance of the listener's own, which the
// loop watches as one descriptor. A connection costs one call to enter it and
// none to leave it (closing its socket removes it), where a handle of its own
// costs libuv five. Internal to the Linux realisation.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "platform/Exceptions.h"
#include "platform/linux/Loop.h"

namespace sys {

// A failure of the loop to make or start a handle, as the listener reports it.
ESocketError HandleError(int UvError, const char* Api);

class TConnectionSet {
 public:
  // A connection in the set. Ownership: the set never owns a member; it
  // tells it of its events while it is watched, and releases it (Release) at
  // the loop's check phase after its descriptor was closed through Forget.
  class TMember {
   public:
    virtual void OnEvents(uint32_t Events) = 0;
    virtual void Release() = 0;

   protected:
    ~TMember() = default;
  };

  // OnFailed: the loop stopped watching the set, with libuv's error; called
  // in the loop's guard, so what it raises is reported.
  explicit TConnectionSet(std::function<void(int UvError)> OnFailed) : FOnFailed(std::move(OnFailed)) {}
  // Closes the epoll instance. Stop and ReleaseClosed come first.
  ~TConnectionSet();

  // Makes the set and has the loop watch it; raises ESocketError when it
  // cannot. A failure leaves what was made for the destructor.
  void Open();
  // Ends the loop's watching; a dispatch in progress delivers no further
  // event. Members forgotten afterwards wait for ReleaseClosed.
  void Stop();
  // Has the loop watch the set again, if it stopped; false when it cannot.
  bool EnsureWatched();

  // Starts watching Fd for reading and the peer's close; false when the
  // system refused.
  bool Watch(TMember* Member, int Fd);
  // No event of the descriptor reaches Member any more.
  void Unwatch(TMember* Member, int Fd);
  // Closes Fd (when it is open): Member is released at the loop's check
  // phase. Never needs memory once ReserveRelease made room.
  void Forget(TMember* Member, int Fd);
  // Room in the release list for Count members, so that Forget never needs
  // memory; raises std::bad_alloc.
  void ReserveRelease(size_t Count);
  // Releases every forgotten member now.
  void ReleaseClosed();
  // How many members wait for their release.
  size_t Closed() const { return FClosed.size(); }
  // The set's descriptor; -1 before Open.
  int Descriptor() const { return FEpoll; }

 private:
  // Each descriptor's member and the number its registration carries, so an
  // event that outlives its connection (queued before the close, or kept by
  // a copy of the descriptor) reaches nobody.
  struct TSlot {
    TMember* Member = nullptr;
    uint32_t Serial = 0;
  };
  // A dispatch of the set's events in progress; nested ones (a message box's
  // loop) are chained, and Stop marks them all.
  struct TDispatch {
    bool Gone = false;
    TDispatch* Outer = nullptr;
  };
  static void OnEvents(uv_poll_t* Handle, int Status, int Events);
  static void OnReleaseCheck(uv_check_t* Handle);

  std::function<void(int UvError)> FOnFailed;
  int FEpoll = -1;
  uv_poll_t* FPoll = nullptr;
  uv_check_t* FRelease = nullptr;
  std::vector<TSlot> FSlots;
  uint32_t FSerial = 0;
  std::vector<TMember*> FClosed;
  TDispatch* FDispatch = nullptr;
};

}  // namespace sys
