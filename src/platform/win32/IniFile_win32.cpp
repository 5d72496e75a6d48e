// The configuration reader on Win32: the file is read whole with the W
// functions and its text taken as ConfigEncoding decides (UTF-8, UTF-16 with
// its byte order mark, else the ANSI code page, as the system's own reader
// takes such a file), then looked through by the neutral parser in UTF-8.
#include <climits>

#include "platform/IniFile.h"
#include "platform/System.h"
#include "platform/win32/Text.h"
#include "platform/win32/Win32.h"

namespace {

// A configuration file larger than this is treated as unreadable.
constexpr LONGLONG kMaxConfigFile = 64 * 1024 * 1024;

// The file's bytes; false when it cannot be read (missing, a directory, a
// device).
bool ReadConfigFile(const std::string& FileName, std::string& Content) {
  const HANDLE Handle = CreateFileW(sys::SystemPath(FileName).c_str(), GENERIC_READ,
                                    FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                    FILE_ATTRIBUTE_NORMAL, nullptr);
  if (Handle == INVALID_HANDLE_VALUE) return false;
  LARGE_INTEGER Size{};
  bool Ok = GetFileType(Handle) == FILE_TYPE_DISK && GetFileSizeEx(Handle, &Size) && Size.QuadPart <= kMaxConfigFile;
  if (Ok) {
    Content.resize(static_cast<size_t>(Size.QuadPart));
    size_t Done = 0;
    while (Done < Content.size()) {
      DWORD Got = 0;
      if (!ReadFile(Handle, Content.data() + Done, static_cast<DWORD>(Content.size() - Done), &Got, nullptr)) {
        Ok = false;
        break;
      }
      if (Got == 0) break;
      Done += Got;
    }
    Content.resize(Done);
  }
  CloseHandle(Handle);
  return Ok;
}

std::string Utf16ToUtf8(std::string_view Bytes) {
  std::wstring Text(Bytes.size() / 2, L'\0');
  for (size_t I = 0; I < Text.size(); ++I) {
    Text[I] = static_cast<wchar_t>(static_cast<unsigned char>(Bytes[2 * I]) |
                                   static_cast<unsigned char>(Bytes[2 * I + 1]) << 8);
  }
  return sys::Utf8(Text);
}

}  // namespace

std::optional<std::string> sys::ReadProfileContent(const std::string& FileName) {
  std::string Content;
  if (!ReadConfigFile(FileName, Content)) return std::nullopt;
  switch (ConfigEncoding(Content)) {
    case TConfigEncoding::Utf8: return Content;
    case TConfigEncoding::Utf16LE: return Utf16ToUtf8(std::string_view(Content).substr(2));
    case TConfigEncoding::CodePage: return AnsiToUtf8(Content);
  }
  return Content;
}
