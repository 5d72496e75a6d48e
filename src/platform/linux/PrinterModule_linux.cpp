#include <errno.h>

#include "platform/Exceptions.h"
#include "platform/System.h"
#include "platform/linux/Module.h"
#include "platform/linux/Printer.h"

namespace sys {

std::unique_ptr<TOutputFile> OpenPrinter(const std::string& JobTitle) {
  // Loaded at the first use; a load that failed (for want of a descriptor,
  // say) is tried again by the next job.
  static TOpenPrinter Opener = nullptr;
  if (Opener == nullptr) {
    using TGetOpener = TOpenPrinter (*)();
    auto Get = reinterpret_cast<TGetOpener>(ModuleSymbol(LoadModule("vellarix-printer.so"), "VellarixPrinterOpener"));
    if (Get != nullptr) Opener = Get();
  }
  // Without the module there is no printer: an absent device.
  if (Opener == nullptr) throw EInOutError(ENODEV, "I/O error " + IntToStr(ENODEV));
  return Opener(JobTitle);
}

}  // namespace sys
