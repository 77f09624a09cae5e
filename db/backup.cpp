// Backup names and the engine's online backup into a freshly created file.
#include "db/backup.h"

#include "db/connection.h"
#include "db/db_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <system_error>

namespace db {

namespace {

std::string systemMessage(int error) { return std::error_code(error, std::system_category()).message(); }

[[noreturn]] void throwSystemError(int error) { throw DbError(systemMessage(error)); }

class FileDescriptor {
public:
    explicit FileDescriptor(int fd) : fd_(fd) {}
    ~FileDescriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;

    int get() const noexcept { return fd_; }
    // Closes now, so a failing close (a late write error) is seen.
    int close() noexcept
    {
        const int rc = ::close(fd_);
        fd_ = -1;
        return rc;
    }

private:
    int fd_;
};

// Removes a backup file this program created and could not finish. The name is only removed
// while it still holds that very file, so nothing put there by someone else is touched.
class UnfinishedBackup {
public:
    UnfinishedBackup(std::string path, const struct stat& made) : path_(std::move(path)), made_(made) {}
    ~UnfinishedBackup()
    {
        if (finished_)
            return;
        struct stat now {};
        if (::lstat(path_.c_str(), &now) == 0 && now.st_dev == made_.st_dev && now.st_ino == made_.st_ino)
            ::unlink(path_.c_str());
    }
    UnfinishedBackup(const UnfinishedBackup&) = delete;
    UnfinishedBackup& operator=(const UnfinishedBackup&) = delete;
    void finished() noexcept { finished_ = true; }

private:
    std::string path_;
    struct stat made_;
    bool finished_ = false;
};

struct BackupFinisher {
    void operator()(sqlite3_backup* b) const noexcept { sqlite3_backup_finish(b); }
};

void syncFolderOf(const std::string& path)
{
    std::string folder = std::filesystem::path(path).parent_path().string();
    if (folder.empty())
        folder = ".";
    FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        throwSystemError(errno);
    // The new name must survive a power cut as well as the data behind it.
    if (::fsync(dir.get()) != 0)
        throwSystemError(errno);
}

} // namespace

std::string backupName(const std::string& databasePath, int counter)
{
    char digits[8];
    (void)std::snprintf(digits, sizeof digits, ".%03d", counter % kBackupNameCount);
    return databasePath + digits;
}

std::string nextBackupName(const std::string& databasePath)
{
    for (int counter = 1; counter <= kBackupNameCount; ++counter) {
        std::string name = backupName(databasePath, counter);
        struct stat st {};
        if (::lstat(name.c_str(), &st) == 0)
            continue;
        if (errno == ENOENT)
            return name;
        throw DbError(name + ": " + systemMessage(errno));
    }
    throw DbError("all " + std::to_string(kBackupNameCount) + " backup names are taken ("
                  + backupName(databasePath, 1) + " to " + backupName(databasePath, kBackupNameCount - 1)
                  + " and " + backupName(databasePath, 0) + "); move old backup copies elsewhere");
}

void backUpDatabase(const std::string& databasePath, const std::string& password, const std::string& backupPath,
                    const OpenOptions& options)
{
    // The source is opened first: a wrong password or a file that is no database fails
    // before anything is created.
    Database source;
    source.Open(databasePath, password, options);
    sqlite3* from = source.connection()->handle.get();

    struct stat sourceStat {};
    if (::stat(databasePath.c_str(), &sourceStat) != 0)
        throwSystemError(errno);

    // The copy holds the same data, so it gets no wider access than the database has.
    FileDescriptor file(::open(backupPath.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC,
                               sourceStat.st_mode & 0777));
    if (file.get() < 0)
        throwSystemError(errno);
    struct stat made {};
    if (::fstat(file.get(), &made) != 0)
        throwSystemError(errno);
    UnfinishedBackup unfinished(backupPath, made);

    {
        sqlite3* raw = nullptr;
        // The file exists now, empty; without the create flag the engine cannot make another.
        const int rc = sqlite3_open_v2(backupPath.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
        detail::Handle to(raw);
        if (rc != SQLITE_OK)
            detail::throwEngineError(raw, rc);
        sqlite3_extended_result_codes(raw, 1);
        sqlite3_busy_timeout(raw, options.busyTimeoutMs);
        detail::applyKey(raw, password);

        std::unique_ptr<sqlite3_backup, BackupFinisher> backup(sqlite3_backup_init(raw, "main", from, "main"));
        if (!backup)
            detail::throwEngineError(raw);
        // All pages in one step, under one read transaction on the source: a consistent state
        // however the others write, where a step-by-step copy would restart on each change.
        const int stepRc = sqlite3_backup_step(backup.get(), -1);
        const int finishRc = sqlite3_backup_finish(backup.release());
        if (stepRc != SQLITE_DONE)
            detail::throwEngineError(raw, finishRc != SQLITE_OK ? finishRc : stepRc);
        if (finishRc != SQLITE_OK)
            detail::throwEngineError(raw, finishRc);
        if (sqlite3_close(to.get()) != SQLITE_OK)
            detail::throwEngineError(raw);
        (void)to.release();  // closed just above
    }

    if (::fsync(file.get()) != 0)
        throwSystemError(errno);
    if (file.close() != 0)
        throwSystemError(errno);
    syncFolderOf(backupPath);
    unfinished.finished();
}

} // namespace db
