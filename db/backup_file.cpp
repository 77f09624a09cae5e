// The file steps of a backup that no engine sees: the temporary copy, its number, the folder's sync.
#include "db/backup_file.h"

#include <fcntl.h>

#include <cstdio>
#include <filesystem>
#include <random>
#include <system_error>

namespace db::detail {

void throwSystemError(int error) { throw DbError(systemMessage(error)); }

int runBackupStep(BackupStep step, BackupStepFaults* faults, const std::function<int()>& call)
{
    if (faults) {
        if (const int injected = faults->before(step))
            return injected;
    }
    return call() == 0 ? 0 : errno;
}

std::string allNamesTaken(const std::string& databasePath)
{
    return "all " + std::to_string(kBackupNameCount) + " backup names are taken (" + backupName(databasePath, 1)
           + " to " + backupName(databasePath, kBackupNameCount - 1) + " and " + backupName(databasePath, 0)
           + "); move old backup copies elsewhere";
}

namespace {

constexpr int kAttempts = 100;

// Only has to make a clash unlikely: the exclusive create settles any that happens.
std::string randomPart()
{
    std::random_device source;
    // Eight and four hex digits with the closing null take 13 of the 16 bytes.
    char hex[16];
    (void)std::snprintf(hex, sizeof hex, "%08x%04x", source(), source() & 0xffffu);
    return hex;
}

} // namespace

TemporaryCopy::TemporaryCopy(const std::string& databasePath, mode_t mode, BackupStepFaults* faults)
    : faults_(faults)
{
    // A name already there is someone else's: another random part is drawn.
    for (int attempt = 1; fd_.get() < 0; ++attempt) {
        path_ = databasePath + ".purgewell-" + randomPart();
        fd_ = FileDescriptor(::open(path_.c_str(), O_RDWR | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        if (fd_.get() < 0 && (errno != EEXIST || attempt == kAttempts))
            throwSystemError(errno);
    }
    if (::fstat(fd_.get(), &made_) != 0) {
        const int error = errno;
        ::unlink(path_.c_str());
        throwSystemError(error);
    }
    name_ = OwnName(path_, made_);
}

int writeCopyPiece(const TemporaryCopy& copy, const char* data, std::size_t size, off_t offset)
{
    const int fd = copy.fd();
    return runBackupStep(BackupStep::CopyWrite, copy.faults(), [&] {
        while (size > 0) {
            const ssize_t written = ::pwrite(fd, data, size, offset);
            if (written < 0 && errno == EINTR)
                continue;
            if (written <= 0) {
                if (written == 0)
                    errno = EIO;
                return -1;
            }
            data += written;
            size -= static_cast<std::size_t>(written);
            offset += written;
        }
        return 0;
    });
}

void syncCopy(const TemporaryCopy& copy)
{
    if (const int error = runBackupStep(BackupStep::CopySync, copy.faults(), [&] { return ::fsync(copy.fd()); }))
        throwSystemError(error);
}

// Gives the copy the lowest number free now; a name that exists is never written.
OwnName linkToFreeName(const TemporaryCopy& copy, const std::string& databasePath)
{
    for (int counter = 1; counter <= kBackupNameCount; ++counter) {
        std::string name = backupName(databasePath, counter);
        const int error = runBackupStep(BackupStep::Link, copy.faults(), [&] { return ::link(copy.path().c_str(), name.c_str()); });
        if (error == 0)
            return OwnName(std::move(name), copy.made());
        if (error != EEXIST)
            throw DbError(name + ": " + systemMessage(error));
    }
    throw DbError(allNamesTaken(databasePath));
}

// The new name and the temporary one's removal must survive a power cut as the data does.
void syncFolderOf(const std::string& path, BackupStepFaults* faults)
{
    std::string folder = std::filesystem::path(path).parent_path().string();
    if (folder.empty())
        folder = ".";
    const FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        throwSystemError(errno);
    if (const int error = runBackupStep(BackupStep::SyncFolder, faults, [&] { return ::fsync(dir.get()); }))
        throwSystemError(error);
}

std::string publishCopy(TemporaryCopy& copy, const std::string& databasePath)
{
    OwnName backup = linkToFreeName(copy, databasePath);
    if (const int error = copy.removeName())
        throw DbError(copy.path() + ": " + systemMessage(error));
    syncFolderOf(backup.path(), copy.faults());
    std::string name = backup.path();
    backup.keep();
    return name;
}

} // namespace db::detail
