#include "platform/Env.h"

namespace {
TEnv* Installed = nullptr;
}

TEnv& TEnv::Current() { return Installed != nullptr ? *Installed : SystemEnv(); }

void TEnv::SetCurrent(TEnv* Env) { Installed = Env; }
