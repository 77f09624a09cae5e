// The yardstick of the database choice: a byte copy made durable, and the engine's quick check of it.
#pragma once

#include <filesystem>
#include <string>

namespace bench {

struct CheckedCopy {
    long long bytes = 0;
    std::string check;  // the quick check's answer: "ok" for a sound copy
};

// Copies `source` into the new file `copy` as cp does (in the kernel, copy_file_range), syncs the
// copy and its folder, then opens the copy with the password (the key derived there) and runs the
// engine's quick check over it. Throws std::runtime_error with the system's or engine's message.
CheckedCopy copyAndCheck(const std::filesystem::path& source, const std::filesystem::path& copy,
                         const std::string& password);

} // namespace bench
