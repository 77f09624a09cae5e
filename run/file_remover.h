// The file-system layer the passes remove files through, with a fault device for tests.
#pragma once

#include "run/stored_path.h"

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <system_error>
#include <vector>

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
    // Removes the regular file `storedName` leads to in `folder`, from the folder handle the walk
    // checked it in. Removable: removed. Any other outcome: nothing was removed. Throws FileError
    // with the system's message when the file is there but cannot go.
    // A file `keep` says to keep is left where it is; its outcome is still Removable.
    StoredFile remove(StoredFolder& folder, std::string_view storedName,
                      const std::function<bool(const FoundFile&)>& keep = {});

    // Puts the removals since the last call on the disk: each folder a file went from is synced,
    // so a removed file cannot come back after a power cut once its row's change is saved.
    // Throws FileError with the system's message.
    void syncFolders();

    // Fault device for tests: removing this very file, however a name leads to it, fails with
    // `code`, as for a file that is there but cannot go; whoever runs the test, root included.
    // The file must be there when the fault is set.
    void failRemovalOf(const std::filesystem::path& file, std::error_code code);

    // Files removed since this remover was made.
    std::size_t removed() const noexcept { return removed_; }

private:
    std::size_t removed_ = 0;
    struct Fault {
        std::uint64_t device;
        std::uint64_t inode;
        std::error_code code;
    };
    std::optional<Fault> fault_;
    struct Touched {
        std::uint64_t device;
        std::uint64_t inode;
        db::FileDescriptor folder;
    };
    std::vector<Touched> touched_;
};

} // namespace run
