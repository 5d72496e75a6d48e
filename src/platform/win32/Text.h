// Text at the system's calls on Win32: the program keeps names and texts in
// UTF-8; the system's W functions take and give UTF-16. Internal to the Win32
// realisation.
#pragma once

#include <string>
#include <string_view>

namespace sys {

// UTF-8 to UTF-16; a malformed sequence becomes U+FFFD.
std::wstring Wide(std::string_view Text);
// UTF-16 to UTF-8.
std::string Utf8(std::wstring_view Text);
// Text in the system's ANSI code page to UTF-8.
std::string AnsiToUtf8(std::string_view Text);

// A file or device name for the system's file functions: UTF-16, and a path
// whose full form is too long for them (MAX_PATH and near it) in its full
// form with the "\\?\" prefix ("\\?\UNC\" for a share), which lifts the
// limit. A device ("prn", "\\.\pipe\...") and a name already prefixed stay
// as they are.
std::wstring SystemPath(const std::string& Name);

}  // namespace sys
