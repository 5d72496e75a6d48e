// What the platform-neutral parts of this layer need from a realisation.
// Used only inside the platform layer.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "platform/Forms.h"

namespace sys {
void InitializeProcess();
// Runs the message loop until StopLoop; close requests of the system (signals
// on a console) call Application's main form Close.
void RunLoop();
void StopLoop();
void ProcessMessages();
// The hidden window of a form: made once its creation handler has run.
void FormCreated(TForm* Form);
void FormDestroyed(TForm* Form);
TMessageDisplay& DefaultMessageDisplay();
class TShell& DefaultShell();
// The executable's file name without its directory, as it was when first
// asked (the application object asks as the process starts).
std::string ExeFileName();
// Offset of a code address from the start of the executable's image.
uintptr_t ModuleOffset(const void* Address);
// The system's text for one of its error codes; empty when it has none.
std::string SystemErrorText(int Code);
// The listener of the server socket component, not listening yet.
std::unique_ptr<class TServerWinSocket> NewServerWinSocket(class TServerSocket* Component);
}  // namespace sys
