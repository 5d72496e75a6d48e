// The conversions between the program's UTF-8 and the system's UTF-16 and
// ANSI code page: MultiByteToWideChar and WideCharToMultiByte.
#include "platform/win32/Text.h"

#include <climits>

#include "platform/win32/Win32.h"

namespace {

std::wstring ToWide(UINT CodePage, std::string_view Text) {
  if (Text.empty() || Text.size() > INT_MAX) return std::wstring();
  const int Length = static_cast<int>(Text.size());
  const int Need = MultiByteToWideChar(CodePage, 0, Text.data(), Length, nullptr, 0);
  if (Need <= 0) return std::wstring();
  std::wstring Out(static_cast<size_t>(Need), L'\0');
  MultiByteToWideChar(CodePage, 0, Text.data(), Length, Out.data(), Need);
  return Out;
}

// Names at or above this length go to the system in their full form with
// the prefix: the limit of a directory's path (MAX_PATH less room for a
// file name of 8.3), below the limit of a file's.
constexpr size_t kLongPath = MAX_PATH - 12;

bool StartsWith(std::wstring_view Text, std::wstring_view Prefix) { return Text.substr(0, Prefix.size()) == Prefix; }

}  // namespace

std::wstring sys::Wide(std::string_view Text) { return ToWide(CP_UTF8, Text); }

std::string sys::Utf8(std::wstring_view Text) {
  if (Text.empty() || Text.size() > INT_MAX) return std::string();
  const int Length = static_cast<int>(Text.size());
  const int Need = WideCharToMultiByte(CP_UTF8, 0, Text.data(), Length, nullptr, 0, nullptr, nullptr);
  if (Need <= 0) return std::string();
  std::string Out(static_cast<size_t>(Need), '\0');
  WideCharToMultiByte(CP_UTF8, 0, Text.data(), Length, Out.data(), Need, nullptr, nullptr);
  return Out;
}

std::string sys::AnsiToUtf8(std::string_view Text) { return Utf8(ToWide(CP_ACP, Text)); }

std::wstring sys::SystemPath(const std::string& Name) {
  std::wstring Path = Wide(Name);
  if (StartsWith(Path, L"\\\\?\\") || StartsWith(Path, L"\\\\.\\")) return Path;
  // A relative name counts with the current directory in front of it.
  const DWORD Need = GetFullPathNameW(Path.c_str(), 0, nullptr, nullptr);
  if (Need == 0 || Need - 1 < kLongPath) return Path;
  std::wstring Full(Need, L'\0');
  const DWORD Got = GetFullPathNameW(Path.c_str(), Need, Full.data(), nullptr);
  if (Got == 0 || Got >= Need) return Path;
  Full.resize(Got);
  if (StartsWith(Full, L"\\\\.\\") || StartsWith(Full, L"\\\\?\\")) return Path;  // a device
  if (StartsWith(Full, L"\\\\")) return L"\\\\?\\UNC\\" + Full.substr(2);
  return L"\\\\?\\" + Full;
}
