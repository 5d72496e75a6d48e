#include "platform/Shell.h"

#include "platform/System.h"

namespace {
TShell* Installed = nullptr;
}

TShell& TShell::Current() { return Installed != nullptr ? *Installed : sys::DefaultShell(); }

void TShell::SetCurrent(TShell* Shell) { Installed = Shell; }

int platform::SmallIconSize() { return sys::SmallIconSize(); }

int platform::Shell_NotifyIconA(uint32_t Message, const NOTIFYICONDATA* Data) {
  return TShell::Current().NotifyIcon(Message, *Data) ? 1 : 0;
}
