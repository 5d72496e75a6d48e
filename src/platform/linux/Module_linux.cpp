/*
 * Finds the running executable through /proc/self/exe and loads optional modules with dlopen,
 * trying the executable's directory, then the install directory, then the build directory; the
 * first readable file that loads is returned.
 */
#include "platform/linux/Module.h"

#include <dlfcn.h>
#include <unistd.h>

namespace sys {

std::string ExecutablePath() {
  char Path[4096];
  const ssize_t N = readlink("/proc/self/exe", Path, sizeof Path - 1);
  return N > 0 ? std::string(Path, static_cast<size_t>(N)) : std::string();
}

namespace {

std::string ExeDirectory() {
  const std::string Full = ExecutablePath();
  // With no known path the current directory is used; otherwise the part before the last slash, so
  // "/opt/x/bin/app" gives "/opt/x/bin".
  return Full.empty() ? "." : Full.substr(0, Full.rfind('/'));
}

}  // namespace

void* LoadModule(const std::string& FileName) {
  for (const std::string& Dir : {ExeDirectory(), std::string(VELLARIX_MODULE_INSTALL_DIR),
                                 std::string(VELLARIX_MODULE_BUILD_DIR)}) {
    const std::string Path = Dir + "/" + FileName;
    if (access(Path.c_str(), R_OK) != 0) continue;
    if (void* Module = dlopen(Path.c_str(), RTLD_NOW | RTLD_LOCAL)) return Module;
  }
  return nullptr;
}

void* ModuleSymbol(void* Module, const char* Name) { return Module != nullptr ? dlsym(Module, Name) : nullptr; }

}  // namespace sys
