// The system printer, "prn": the user's default CUPS destination. Internal to
// the Linux realisation; nothing of the CUPS library shows outside it, which
// lives in the printer module, loaded at the first use of the printer.
#pragma once

#include <memory>
#include <string>

#include "platform/FileIO.h"

namespace sys {

// sys::OpenPrinter (System.h) returns an output that sends each block as one
// raw print job named JobTitle to the default destination as CUPS resolves it
// for this user (the LPDEST and PRINTER variables, the lpoptions files, the
// server's default), looked up when the block is written. It raises
// EInOutError only when the printer module cannot be loaded; no destination
// or no server answering fails the write, with the library's reason.
// The opener inside the printer module.
using TOpenPrinter = std::unique_ptr<TOutputFile> (*)(const std::string& JobTitle);

}  // namespace sys

// Exported by the printer module.
extern "C" sys::TOpenPrinter VellarixPrinterOpener();
