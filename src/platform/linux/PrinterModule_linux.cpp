#include <errno.h>

#include "platform/Exceptions.h"
#include "platform/linux/Module.h"
#include "platform/linux/Printer.h"

namespace sys {

std::unique_ptr<TOutputFile> OpenPrinter(const std::string& JobTitle) {
  static const TOpenPrinter Opener = [] {
    using TGetOpener = TOpenPrinter (*)();
    auto Get = reinterpret_cast<TGetOpener>(ModuleSymbol(LoadModule("vellarix-printer.so"), "VellarixPrinterOpener"));
    return Get != nullptr ? Get() : nullptr;
  }();
  // Without the module there is no printer: an absent device.
  if (Opener == nullptr) throw EInOutError(ENODEV, "I/O error " + IntToStr(ENODEV));
  return Opener(JobTitle);
}

}  // namespace sys
