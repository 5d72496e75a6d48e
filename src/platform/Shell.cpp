#include "platform/Shell.h"

#include <algorithm>

#include "platform/Env.h"
#include "platform/System.h"

namespace {
TShell* Installed = nullptr;
}

TShell& TShell::Current() { return Installed != nullptr ? *Installed : sys::DefaultShell(); }

void TShell::SetCurrent(TShell* Shell) { Installed = Shell; }

namespace {
// A refused first add is tried again at least this often, also when the
// shell never tells that it has come up.
constexpr unsigned kRetryStepMillis = 1000;

bool SameIcon(const platform::NOTIFYICONDATA& A, const platform::NOTIFYICONDATA& B) {
  return A.hWnd == B.hWnd && A.uID == B.uID;
}
}  // namespace

bool TShell::Request(uint32_t Message, const platform::NOTIFYICONDATA& Data) {
  bool Done = NotifyIcon(Message, Data);
  if (!Done && Message == platform::NIM_ADD && !FAddedOnce) Done = RetryAdd(Data);
  if (Done) Keep(Message, Data);
  if (Done && Message == platform::NIM_ADD) Added();
  return Done;
}

// Until the shell takes the icon or the time is up; every wait ends early
// when the shell tells it has come up.
bool TShell::RetryAdd(const platform::NOTIFYICONDATA& Data) {
  const unsigned Limit = StartRetryMillis();
  const uint32_t Start = TEnv::Current().GetTickCount();
  for (;;) {
    const uint32_t Waited = TEnv::Current().GetTickCount() - Start;
    if (Waited >= Limit) return false;
    AwaitShell(std::min(kRetryStepMillis, Limit - Waited));
    if (NotifyIcon(platform::NIM_ADD, Data)) return true;
  }
}

void TShell::Keep(uint32_t Message, const platform::NOTIFYICONDATA& Data) {
  const auto Found = std::find_if(FHeld.begin(), FHeld.end(), [&](const auto& H) { return SameIcon(H, Data); });
  if (Message == platform::NIM_DELETE) {
    if (Found != FHeld.end()) FHeld.erase(Found);
    return;
  }
  if (Message == platform::NIM_ADD) FAddedOnce = true;
  if (Found != FHeld.end())
    *Found = Data;
  else
    FHeld.push_back(Data);
}

void TShell::Restarted() {
  bool Any = false;
  for (const platform::NOTIFYICONDATA& Data : FHeld) Any = NotifyIcon(platform::NIM_ADD, Data) || Any;
  if (Any) Added();
}

void TShell::Added() {
  if (FSettle) return;  // one fresh add is due already
  const std::optional<uint32_t> Age = ShellAgeMillis();
  if (!Age || *Age >= kSettleMillis) return;
  FSettle = TEnv::Current().NewTimer();
  FSettle->OnTimer = [this](TObject*) { AddAfresh(); };
  FSettle->SetInterval(kSettleMillis - *Age);
  FSettle->SetEnabled(true);
}

// Every held icon is deleted and added again as last given; one the shell
// refuses now is kept, for the shell's next restart.
void TShell::AddAfresh() {
  FSettle.reset();  // safe from the timer's own handler
  for (const platform::NOTIFYICONDATA& Data : FHeld) {
    NotifyIcon(platform::NIM_DELETE, Data);
    NotifyIcon(platform::NIM_ADD, Data);
  }
}

int platform::SmallIconSize() { return sys::SmallIconSize(); }

int platform::Shell_NotifyIconA(uint32_t Message, const NOTIFYICONDATA* Data) {
  return TShell::Current().Request(Message, *Data) ? 1 : 0;
}
