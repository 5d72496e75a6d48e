// The few file-system steps the neutral file code (FileIO.cpp) is built on;
// realised by the platform. Internal to the platform layer. None throws.
#pragma once

#include <string>
#include <string_view>

namespace sys {

// Creates the file Name, which must not exist yet (nor be a symbolic link),
// writes the pieces to it in order and closes it. False when it cannot be
// created, or when a write or the close fails: the file is then removed
// again, and an existing file of that name is never touched.
bool WriteNewFile(const std::string& Name, std::string_view First, std::string_view Second,
                  std::string_view Third) noexcept;

enum class TRenameResult { Renamed, Taken, Failed };

// Gives the file From the name To without replacing anything: Taken when an
// entry of that name exists, Failed for any other failure.
TRenameResult RenameNoReplace(const std::string& From, const std::string& To) noexcept;

// Removes the file Name; a failure is not reported.
void RemoveFile(const std::string& Name) noexcept;

}  // namespace sys
