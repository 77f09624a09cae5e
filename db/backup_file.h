// The file steps a backup shares whatever the engine: a copy of our own under a temporary name,
// then the lowest free number. Internal to the database layer.
#pragma once

#include "db/backup.h"
#include "db/file_descriptor.h"
#include "db/system_error.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstddef>
#include <functional>
#include <string>
#include <utility>

namespace db::detail {

[[noreturn]] void throwSystemError(int error);

// Runs one file step, or fails it as `faults` says; 0, or the errno it failed with.
int runBackupStep(BackupStep step, BackupStepFaults* faults, const std::function<int()>& call);

std::string allNamesTaken(const std::string& databasePath);


// A name this program gave a file of its own. Unless kept, it is removed at the end, and only
// while it still holds that very file, so nothing put there by someone else is touched.
class OwnName {
public:
    OwnName() = default;
    OwnName(std::string path, const struct stat& made) : path_(std::move(path)), made_(made) {}
    ~OwnName()
    {
        if (!path_.empty() && holdsOurs())
            ::unlink(path_.c_str());
    }
    OwnName(const OwnName&) = delete;
    OwnName& operator=(const OwnName&) = delete;
    OwnName& operator=(OwnName&& other) noexcept
    {
        std::swap(path_, other.path_);
        std::swap(made_, other.made_);
        return *this;
    }

    const std::string& path() const noexcept { return path_; }
    // The name stays: nothing is removed at the end.
    void keep() noexcept { path_.clear(); }
    // Removes the name now; 0, or the errno it failed with.
    int remove(BackupStep step, BackupStepFaults* faults)
    {
        if (!holdsOurs()) {
            keep();
            return 0;
        }
        const int error = runBackupStep(step, faults, [&] { return ::unlink(path_.c_str()); });
        if (error == 0)
            keep();
        return error;
    }

private:
    bool holdsOurs() const noexcept
    {
        struct stat now {};
        return ::lstat(path_.c_str(), &now) == 0 && now.st_dev == made_.st_dev && now.st_ino == made_.st_ino;
    }

    std::string path_;
    struct stat made_ {};
};

// The copy while it is made and checked: a file of our own beside the database, under a name
// that says what it is and is never a backup name. Removed on every way out but the last.
class TemporaryCopy {
public:
    // Throws DbError with the system's message when no file can be made. Its steps go through
    // `faults` when there are any.
    TemporaryCopy(const std::string& databasePath, mode_t mode, BackupStepFaults* faults);
    TemporaryCopy(const TemporaryCopy&) = delete;
    TemporaryCopy& operator=(const TemporaryCopy&) = delete;

    const std::string& path() const noexcept { return path_; }
    int fd() const noexcept { return fd_.get(); }
    const struct stat& made() const noexcept { return made_; }
    BackupStepFaults* faults() const noexcept { return faults_; }
    // 0, or the errno the removal failed with.
    int removeName() { return name_.remove(BackupStep::RemoveTemporary, faults_); }

private:
    BackupStepFaults* faults_;
    std::string path_;
    FileDescriptor fd_;
    struct stat made_ {};
    OwnName name_;
};

// Writes one piece of the copy whole at `offset`; 0, or the errno it failed with. A CopyWrite
// step.
int writeCopyPiece(const TemporaryCopy& copy, const char* data, std::size_t size, off_t offset);

// Puts the copy's bytes on disk; throws DbError with the system's message.
void syncCopy(const TemporaryCopy& copy);

// Gives the copy the lowest number free now; a name that exists is never written.
OwnName linkToFreeName(const TemporaryCopy& copy, const std::string& databasePath);

// The new name and the temporary one's removal must survive a power cut as the data does.
void syncFolderOf(const std::string& path, BackupStepFaults* faults);

// Links the finished, synced and checked copy to its number, removes the temporary name and syncs
// the folder; gives the number's name.
std::string publishCopy(TemporaryCopy& copy, const std::string& databasePath);

} // namespace db::detail
