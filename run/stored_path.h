// The one rule deciding whether a file name stored in the database may be acted on, and the walk
// that finds the file it names without ever leaving the file's folder.
#pragma once

#include "db/file_descriptor.h"

#include <cstdint>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace run {

// Where a stored name leads. Every outcome but Removable leaves the name alone.
enum class StoredOutcome {
    Removable,       // a regular file inside the folder
    Missing,         // nothing of that name: no such file, a step that is no folder, or no folder at all
    Climbing,        // a ".." step, wherever it would lead
    Absolute,        // a leading separator (so UNC and device names too) or a drive letter
    ThroughSymlink,  // a step before the last is a symlink, wherever it would lead
    NotRegularFile,  // the last step is a folder, symlink, device, FIFO or socket, or the name ends in
                     // a separator or "." and so names a folder
    NotAName,        // empty, or holding a NUL, which would cut the name short at the system call
};

struct StoredFile {
    StoredOutcome outcome = StoredOutcome::Missing;
    std::uintmax_t size = 0;  // of a Removable file
};

// A regular file a walk found, handed over while the folder holding it is still held open.
struct FoundFile {
    int folder = -1;             // that folder's descriptor, valid during the hand-over only
    const char* name = nullptr;  // the last step, within that folder
    std::uintmax_t size = 0;
    std::uint64_t device = 0;
    std::uint64_t inode = 0;
    std::string relative;  // its steps below the pass's folder, '/'-separated
};

// A pass's document, photo or notes folder. The folder itself may be a symlink (scans kept on
// another disk): it is followed once, when the first name is walked, and held open from then on,
// so a later change to where it leads cannot move the pass elsewhere half way. Below it nothing
// is followed, and every step is taken from the folder handle of the step before.
class StoredFolder {
public:
    explicit StoredFolder(std::filesystem::path folder);

    // What `storedName` leads to: a name relative to the folder, with backslashes (or slashes) as
    // separators; "." steps and doubled separators change nothing. Taken literally: no wildcard,
    // matched as the file system matches. Throws FileError with the system's message when a step is
    // there but cannot be looked at.
    StoredFile classify(std::string_view storedName);

    // As classify; for a Removable file, `act` is handed the file and its outcome is the walk's.
    StoredFile walk(std::string_view storedName, const std::function<StoredOutcome(const FoundFile&)>& act);

    // The folder's own handle, opened at the first call; -1 when it is not there.
    int openedFolder();

private:
    std::filesystem::path path_;
    db::FileDescriptor folder_;
    bool opened_ = false;  // once tried: a folder that is not there stays not there for this walker
};

} // namespace run
