/*
 * Keeps every connection's socket in one epoll descriptor, which the libuv loop watches through a
 * single poll handle. Each registration packs a fresh serial beside the descriptor, and a dispatch
 * delivers an event only when its slot still holds that serial. Forgotten members are queued and
 * released by a check handle after the poll phase, not during a dispatch. Stop marks every
 * dispatch in progress, nested ones included, so none touches the set afterwards.
 */
#include "platform/linux/ConnectionSet_linux.h"

#include <errno.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <cassert>
#include <new>

#include "platform/System.h"

namespace sys {

// SystemCode turns libuv's error into the system code whose text the message carries.
ESocketError HandleError(int UvError, const char* Api) {
  const int Code = SystemCode(UvError);
  return ESocketError(SocketErrorMessage(SystemErrorText(Code), Code, Api));
}

TConnectionSet::~TConnectionSet() {
  if (FEpoll >= 0) close(FEpoll);
}

void TConnectionSet::Open() {
  FEpoll = epoll_create1(EPOLL_CLOEXEC);
  if (FEpoll < 0) {
    const int Code = errno;
    throw ESocketError(SocketErrorMessage(SystemErrorText(Code), Code, "epoll_create1"));
  }
  auto* Poll = new uv_poll_t;
  if (const int E = uv_poll_init(MainLoop(), Poll, FEpoll); E != 0) {
    delete Poll;
    throw HandleError(E, "uv_poll_init");
  }
  // The static callbacks find the set through the handle's data.
  Poll->data = this;
  FPoll = Poll;
  auto* Check = new uv_check_t;
  uv_check_init(MainLoop(), Check);  // cannot fail
  Check->data = this;
  FRelease = Check;
  if (const int E = uv_poll_start(FPoll, UV_READABLE, &TConnectionSet::OnEvents); E != 0) {
    throw HandleError(E, "uv_poll_start");
  }
}

void TConnectionSet::Stop() {
  // A marked dispatch stops delivering and leaves FDispatch alone, so the set may be gone when the
  // handler returns.
  for (TDispatch* Dispatch = FDispatch; Dispatch != nullptr; Dispatch = Dispatch->Outer) Dispatch->Gone = true;
  CloseAndFree(FPoll);
  CloseAndFree(FRelease);
}

bool TConnectionSet::EnsureWatched() {
  return uv_is_active(reinterpret_cast<uv_handle_t*>(FPoll)) != 0 ||
         uv_poll_start(FPoll, UV_READABLE, &TConnectionSet::OnEvents) == 0;
}

bool TConnectionSet::Watch(TMember* Member, int Fd) {
  assert(Fd >= 0);
  const auto Index = static_cast<size_t>(Fd);
  try {
    if (Index >= FSlots.size()) FSlots.resize(Index + 1);
  } catch (const std::bad_alloc&) {
    return false;
  }
  // Example: serial 7 and fd 12 give (7 << 32) | 12. A later registration of fd 12 gets serial 8,
  // so events still queued for 7 are dropped.
  const uint32_t Serial = ++FSerial;
  epoll_event Event{};
  Event.events = EPOLLIN | EPOLLRDHUP;
  Event.data.u64 = (static_cast<uint64_t>(Serial) << 32) | static_cast<uint32_t>(Fd);
  if (epoll_ctl(FEpoll, EPOLL_CTL_ADD, Fd, &Event) != 0) return false;
  // The slot is written only after epoll accepts the descriptor, so a refusal leaves it as it was.
  FSlots[Index] = {Member, Serial};
  return true;
}

void TConnectionSet::Unwatch(TMember* Member, int Fd) {
  // Only the member that holds the slot can clear it; any other call does nothing.
  if (Fd < 0 || static_cast<size_t>(Fd) >= FSlots.size() || FSlots[static_cast<size_t>(Fd)].Member != Member) return;
  FSlots[static_cast<size_t>(Fd)].Member = nullptr;
  epoll_event None{};
  epoll_ctl(FEpoll, EPOLL_CTL_DEL, Fd, &None);
}

void TConnectionSet::Forget(TMember* Member, int Fd) {
  if (Fd >= 0) {
    if (static_cast<size_t>(Fd) < FSlots.size() && FSlots[static_cast<size_t>(Fd)].Member == Member) {
      FSlots[static_cast<size_t>(Fd)].Member = nullptr;
    }
    close(Fd);
  }
  // ReserveRelease made room, so this does not allocate.
  FClosed.push_back(Member);
  // After Stop FRelease is null, and members wait for an explicit ReleaseClosed.
  if (FRelease != nullptr) uv_check_start(FRelease, &TConnectionSet::OnReleaseCheck);
}

void TConnectionSet::ReserveRelease(size_t Count) {
  // Twice Count, so that reservations growing by small steps do not reallocate every time.
  if (FClosed.capacity() < Count) FClosed.reserve(2 * Count);
}

void TConnectionSet::OnReleaseCheck(uv_check_t* Handle) {
  // Stopped first: the handler runs again only when Forget restarts it.
  uv_check_stop(Handle);
  static_cast<TConnectionSet*>(Handle->data)->ReleaseClosed();
}

void TConnectionSet::ReleaseClosed() {
  // A release may lead to more (the listener's handlers), which join the
  // list and are taken in this same pass.
  while (!FClosed.empty()) {
    TMember* Member = FClosed.back();
    FClosed.pop_back();
    Member->Release();
  }
}

void TConnectionSet::OnEvents(uv_poll_t* Handle, int Status, int) {
  auto* Self = static_cast<TConnectionSet*>(Handle->data);
  if (Status < 0) {
    Guarded([&] { Self->FOnFailed(Status); });
    return;
  }
  // At most 64 events per wakeup; the rest keep the epoll descriptor readable, so the poll fires
  // again.
  epoll_event Events[64];
  int Count;
  do {
    Count = epoll_wait(Self->FEpoll, Events, 64, 0);
  } while (Count < 0 && errno == EINTR);
  // Pushed on the chain so that a handler's nested loop, or Stop, can see it.
  TDispatch Dispatch{false, Self->FDispatch};
  Self->FDispatch = &Dispatch;
  for (int I = 0; I < Count && !Dispatch.Gone; ++I) {
    // Looked up afresh for each event: an earlier one may have closed it.
    const auto Fd = static_cast<uint32_t>(Events[I].data.u64);
    const auto Serial = static_cast<uint32_t>(Events[I].data.u64 >> 32);
    if (Fd >= Self->FSlots.size()) continue;
    const TSlot& Slot = Self->FSlots[Fd];
    if (Slot.Member != nullptr && Slot.Serial == Serial) Slot.Member->OnEvents(Events[I].events);
  }
  if (!Dispatch.Gone) Self->FDispatch = Dispatch.Outer;
}

}  // namespace sys
