// The file-system layer the passes remove files through, with a fault device for tests.
#pragma once

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace run {

// what() is the file system's own message text.
class FileError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// Errors that only say no file of that name can be there.
bool meansNothingThere(const std::error_code& ec) noexcept;

class FileRemover {
public:
    // Removes the file at `path` when it is a regular file; false when there is none (nothing, a
    // folder, a symlink, a device, a socket). Throws FileError when the file is there but cannot go.
    bool removeRegularFile(const std::filesystem::path& path);

    // Fault device for tests: removing this very file fails with `code`, as for a file that exists
    // but cannot be removed; whoever runs the test, root included.
    void failRemovalOf(const std::filesystem::path& path, std::error_code code);

private:
    struct Fault {
        std::filesystem::path path;
        std::error_code code;
    };
    std::optional<Fault> fault_;
};

} // namespace run
