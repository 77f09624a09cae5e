// Whether a chosen database path can be opened at all: a regular file, or a link to one.
#pragma once

#include <optional>
#include <string>

namespace run {

// Why the path is refused ("is a FIFO", "does not exist: No such file or directory"), or nothing
// for a regular file. Looks without opening: opening a FIFO waits for a writer for ever.
std::optional<std::string> notADatabaseFile(const std::string& path);

} // namespace run
