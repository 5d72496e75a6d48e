// The configuration reader on Win32: the system's own initialisation-file
// reader, always given the full path (a bare name would be looked for in
// the Windows directory).
#include "platform/System.h"
#include "platform/win32/Win32.h"

std::string sys::ReadProfileString(const std::string& FileName, const std::string& Section, const std::string& Ident,
                                   const std::string& Default) {
  char Buffer[2048];
  const DWORD Length = GetPrivateProfileStringA(Section.c_str(), Ident.c_str(), Default.c_str(), Buffer,
                                                sizeof Buffer, FileName.c_str());
  return std::string(Buffer, Length);
}

// The system's reader answers each key: its values, its caching and its
// handling of the file stay its own (a section read at once would give the
// lines unparsed, quotes and all).
std::optional<std::string> sys::ReadProfileContent(const std::string&) { return std::nullopt; }
