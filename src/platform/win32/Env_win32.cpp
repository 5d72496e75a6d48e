// The tick count and the timers on Win32: GetTickCount, and SetTimer on one
// hidden message window whose WM_TIMER messages reach each timer by its id.
#include <map>
#include <memory>

#include "platform/Env.h"
#include "platform/Exceptions.h"
#include "platform/System.h"
#include "platform/SystemTimer.h"
#include "platform/win32/Window.h"

namespace {

class TWin32Timer;

constexpr wchar_t kTimerClass[] = L"VellarixTimers";

// The timers alive, by id. Ids are never reused, so a WM_TIMER message that
// was already queued when its timer died finds nothing.
std::map<UINT_PTR, TWin32Timer*>& Timers() {
  static auto* const Map = new std::map<UINT_PTR, TWin32Timer*>();
  return *Map;
}
UINT_PTR NextId = 1;

::HWND TimerWindow();

class TWin32Timer final : public TSystemTimer {
 public:
  TWin32Timer() : FId(NextId++) { Timers()[FId] = this; }
  ~TWin32Timer() override {
    if (FRunning) KillTimer(TimerWindow(), FId);
    Timers().erase(FId);
  }

  // The message window's timers deliver ticks here.
  using TSystemTimer::Tick;

 private:
  void Update(bool Run, unsigned Interval) override {
    if (FRunning) KillTimer(TimerWindow(), FId);
    FRunning = false;
    if (!Run) return;
    if (SetTimer(TimerWindow(), FId, Interval, nullptr) == 0) throw EOutOfResources("Not enough timers available");
    FRunning = true;
  }

  UINT_PTR FId;
  bool FRunning = false;
};

LRESULT CALLBACK TimerProc(::HWND Window, UINT Msg, WPARAM WParam, LPARAM LParam) {
  if (Msg != WM_TIMER) return DefWindowProcW(Window, Msg, WParam, LParam);
  const auto Found = Timers().find(static_cast<UINT_PTR>(WParam));
  if (Found != Timers().end()) Found->second->Tick();
  return 0;
}

::HWND TimerWindow() {
  static ::HWND Window = nullptr;
  if (Window == nullptr) Window = sys::NewMessageWindow(sys::WindowClass(kTimerClass, TimerProc));
  return Window;
}

class TWin32Env final : public TEnv {
 public:
  uint32_t GetTickCount() override { return ::GetTickCount(); }
  std::unique_ptr<TTimer> NewTimer() override { return std::make_unique<TWin32Timer>(); }
};

}  // namespace

TLocalTime sys::LocalTimeNow() {
  SYSTEMTIME Utc{}, Local{};
  GetSystemTime(&Utc);
  if (!SystemTimeToTzSpecificLocalTime(nullptr, &Utc, &Local)) Local = Utc;
  FILETIME UtcFile{}, LocalFile{};
  SystemTimeToFileTime(&Utc, &UtcFile);
  SystemTimeToFileTime(&Local, &LocalFile);
  auto Ticks = [](const FILETIME& F) {
    return static_cast<long long>((static_cast<unsigned long long>(F.dwHighDateTime) << 32) | F.dwLowDateTime);
  };
  TLocalTime Out;
  Out.Year = Local.wYear;
  Out.Month = Local.wMonth;
  Out.Day = Local.wDay;
  Out.Hour = Local.wHour;
  Out.Minute = Local.wMinute;
  Out.Second = Local.wSecond;
  Out.Millisecond = Local.wMilliseconds;
  // File times count 100 ns.
  Out.OffsetMinutes = static_cast<int>((Ticks(LocalFile) - Ticks(UtcFile)) / 600000000LL);
  return Out;
}

TEnv& sys::SystemEnv() {
  static TWin32Env* const Env = new TWin32Env();
  return *Env;
}
