// Optional parts of the realisation that live in modules of their own and
// are loaded only when needed (the desktop, the printer), so a console
// program maps neither Qt nor CUPS. Internal to the Linux realisation.
#pragma once

#include <string>

namespace sys {

// The executable's full path, or "" when the system cannot tell.
std::string ExecutablePath();

// Loads the named module from the executable's directory, else from the
// installed or built module directory; nullptr when none loads.
void* LoadModule(const std::string& FileName);
// The address of an exported symbol of a loaded module, or nullptr.
void* ModuleSymbol(void* Module, const char* Name);

}  // namespace sys
