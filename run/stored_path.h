// The one rule deciding whether a file name stored in the database may be acted on.
#pragma once

#include <filesystem>
#include <optional>
#include <string_view>

namespace run {

// The path to act on for `storedName`, a name relative to `folder` with backslashes as separators;
// nothing when the name may not be acted on (empty, absolute, a drive letter, a UNC or device
// prefix, a ".." step) or leads outside the folder, through a symlinked folder or otherwise, or
// when the folder is not there. The name is taken literally: no wildcard, matching as the file
// system matches. The last step is not resolved, so a symlink of that name is what gets acted on.
// Throws FileError with the file system's message when the folder cannot be looked at.
std::optional<std::filesystem::path> resolveStoredName(const std::filesystem::path& folder,
                                                       std::string_view storedName);

} // namespace run
