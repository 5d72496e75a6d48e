// Windows only: removing a directory tree by its \\?\-prefixed name, which
// the temporary directory's own removal cannot reach once it holds paths
// beyond MAX_PATH. Include after the system's headers.
#pragma once

#include <string>

namespace vxtest {

// Removes a directory and everything in it, by its prefixed name.
inline void RemoveTree(const std::wstring& Prefixed) {
  WIN32_FIND_DATAW Entry;
  const HANDLE Search = FindFirstFileW((Prefixed + L"\\*").c_str(), &Entry);
  if (Search != INVALID_HANDLE_VALUE) {
    do {
      const std::wstring Name = Entry.cFileName;
      if (Name == L"." || Name == L"..") continue;
      if (Entry.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY)
        RemoveTree(Prefixed + L"\\" + Name);
      else
        DeleteFileW((Prefixed + L"\\" + Name).c_str());
    } while (FindNextFileW(Search, &Entry));
    FindClose(Search);
  }
  RemoveDirectoryW(Prefixed.c_str());
}

}  // namespace vxtest
