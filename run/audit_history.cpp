// Moving the last run's audit file to a numbered name before the next run replaces it.
#include "run/audit_history.h"

#include "db/backup.h"
#include "db/file_descriptor.h"
#include "db/system_error.h"
#include "run/audit_file.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

namespace run {

namespace {

[[noreturn]] void cannotKeep(const std::filesystem::path& auditPath, const std::string& why)
{
    throw AuditError("The audit file " + auditPath.string() + " could not be opened: the last run's file there "
                     "could not be kept under a number: " + why);
}

// Moves `from` to `to` only while `to` is free: one step where the file system offers it, else a
// second name first and the first one taken away after, so that the file is never without a name.
int moveToFreeName(const std::string& from, const std::string& to)
{
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0)
        return 0;
    if (errno != EINVAL && errno != ENOSYS)
        return errno;
    if (::link(from.c_str(), to.c_str()) != 0)
        return errno;
    return ::unlink(from.c_str()) == 0 ? 0 : errno;
}

} // namespace

std::string keepPreviousAudit(const std::filesystem::path& auditPath)
{
    const std::string path = auditPath.string();
    // Opened only to hold its lock while it moves: a run still writing it keeps it.
    const db::FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC | O_NOCTTY));
    if (file.get() < 0) {
        if (errno == ENOENT || errno == ELOOP)
            return {};
        cannotKeep(auditPath, db::systemMessage(errno));
    }
    struct stat st {};
    if (::fstat(file.get(), &st) != 0)
        cannotKeep(auditPath, db::systemMessage(errno));
    // Not the last run's own file: another name of something else (the database, say), or one
    // another run is writing now. It stays as it is, and the audit file's open refuses it.
    if (!S_ISREG(st.st_mode) || st.st_nlink > 1)
        return {};
    if (::flock(file.get(), LOCK_EX | LOCK_NB) != 0) {
        if (errno == EWOULDBLOCK)
            return {};
        cannotKeep(auditPath, db::systemMessage(errno));
    }

    for (int counter = 1; counter <= db::kBackupNameCount; ++counter) {
        std::string name = db::backupName(path, counter);
        const int error = moveToFreeName(path, name);
        if (error == EEXIST)
            continue;
        if (error != 0)
            cannotKeep(auditPath, name + ": " + db::systemMessage(error));
        // The new name must outlive a power cut as the entries in it do.
        const std::string folder = auditPath.has_parent_path() ? auditPath.parent_path().string() : ".";
        const db::FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (dir.get() < 0 || ::fsync(dir.get()) != 0)
            cannotKeep(auditPath, "its folder could not be synced: " + db::systemMessage(errno));
        return name;
    }
    cannotKeep(auditPath, "all " + std::to_string(db::kBackupNameCount) + " numbered names beside it (.001 to .999 "
                              "and .000) are taken; move older ones elsewhere");
}

} // namespace run
