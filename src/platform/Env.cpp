/*
 * Current returns the installed environment when one is set, and the system's otherwise; the base
 * Now reads the system's local time.
 */
#include "platform/Env.h"

#include "platform/System.h"

namespace {
TEnv* Installed = nullptr;
}

TLocalTime TEnv::Now() { return sys::LocalTimeNow(); }

TEnv& TEnv::Current() { return Installed != nullptr ? *Installed : sys::SystemEnv(); }

void TEnv::SetCurrent(TEnv* Env) { Installed = Env; }
