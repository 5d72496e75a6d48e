#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/IniFile.h"
#include "platform/System.h"

namespace {

// A configuration file larger than this is treated as unreadable.
constexpr off_t kMaxConfigFile = 64 * 1024 * 1024;

// Reads the whole of a configuration file; false when it cannot be read.
bool ReadConfigFile(const std::string& FileName, std::string& Content) {
  // Non-blocking open: a FIFO of that name must not stop the program.
  const int Fd = open(FileName.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (Fd < 0) return false;
  struct stat St {};
  bool Ok = fstat(Fd, &St) == 0 && S_ISREG(St.st_mode) && St.st_size <= kMaxConfigFile;
  if (Ok) {
    Content.resize(static_cast<size_t>(St.st_size));
    size_t Done = 0;
    while (Done < Content.size()) {
      const ssize_t N = read(Fd, Content.data() + Done, Content.size() - Done);
      if (N < 0 && errno == EINTR) continue;
      if (N < 0) {
        Ok = false;
        break;
      }
      if (N == 0) break;
      Done += static_cast<size_t>(N);
    }
    Content.resize(Done);
  }
  close(Fd);
  return Ok;
}

}  // namespace

// The file whole, for the neutral parser.
std::optional<std::string> sys::ReadProfileContent(const std::string& FileName) {
  std::string Content;
  if (!ReadConfigFile(FileName, Content)) return std::nullopt;
  return Content;
}
