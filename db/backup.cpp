// Backup names, and the backup itself: a checked copy under a temporary name, then its number.
#include "db/backup.h"

#include "db/connection.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <new>
#include <optional>
#include <random>
#include <system_error>
#include <utility>
#include <vector>

namespace db {

namespace {

std::string systemMessage(int error) { return std::error_code(error, std::system_category()).message(); }

[[noreturn]] void throwSystemError(int error) { throw DbError(systemMessage(error)); }

std::function<int(BackupStep)>& stepHook()
{
    static std::function<int(BackupStep)> hook;
    return hook;
}

// Runs one file step; 0, or the errno it failed with.
template <typename Call>
int runStep(BackupStep step, Call call)
{
    if (const auto& hook = stepHook()) {
        if (const int injected = hook(step))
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

class FileDescriptor {
public:
    explicit FileDescriptor(int fd = -1) : fd_(fd) {}
    ~FileDescriptor()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    FileDescriptor& operator=(FileDescriptor&& other) noexcept
    {
        std::swap(fd_, other.fd_);
        return *this;
    }

    int get() const noexcept { return fd_; }

private:
    int fd_;
};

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
    int remove(BackupStep step)
    {
        if (!holdsOurs()) {
            keep();
            return 0;
        }
        const int error = runStep(step, [&] { return ::unlink(path_.c_str()); });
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
    TemporaryCopy(const std::string& databasePath, mode_t mode)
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
    ~TemporaryCopy()
    {
        // Side files the engine may leave beside a copy it opened, named after ours alone.
        try {
            for (const char* suffix : {"-wal", "-shm", "-journal"})
                ::unlink((path_ + suffix).c_str());
        } catch (const std::bad_alloc&) {
            // Left for the administrator, as after a kill.
        }
    }
    TemporaryCopy(const TemporaryCopy&) = delete;
    TemporaryCopy& operator=(const TemporaryCopy&) = delete;

    const std::string& path() const noexcept { return path_; }
    int fd() const noexcept { return fd_.get(); }
    const struct stat& made() const noexcept { return made_; }
    // 0, or the errno the removal failed with.
    int removeName() { return name_.remove(BackupStep::RemoveTemporary); }

private:
    static constexpr int kAttempts = 100;

    // Only has to make a clash unlikely: the exclusive create settles any that happens.
    static std::string randomPart()
    {
        std::random_device source;
        char hex[16];
        (void)std::snprintf(hex, sizeof hex, "%08x%04x", source(), source() & 0xffffu);
        return hex;
    }

    std::string path_;
    FileDescriptor fd_;
    struct stat made_ {};
    OwnName name_;
};

struct BackupFinisher {
    void operator()(sqlite3_backup* b) const noexcept { sqlite3_backup_finish(b); }
};

void execute(sqlite3* db, const char* sql)
{
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        detail::throwEngineError(db);
}

// The first column of the first row a statement gives; empty when it gives none.
std::string firstValue(sqlite3* db, const char* sql)
{
    detail::Statement s = detail::prepare(db, sql);
    const int rc = sqlite3_step(s.get());
    if (rc == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(s.get(), 0);
        return text ? reinterpret_cast<const char*>(text) : "";
    }
    if (rc != SQLITE_DONE)
        detail::throwEngineError(db, rc);
    return {};
}

// A read transaction on the source's connection, ended on every way out. Its first read takes
// the engine's shared lock on the file (in WAL mode, its snapshot of the log); a journal left by
// a writer that died is rolled back before that lock is granted.
class ReadTransaction {
public:
    explicit ReadTransaction(sqlite3* db) : db_(db)
    {
        execute(db_, "BEGIN");
        try {
            (void)firstValue(db_, "SELECT count(*) FROM sqlite_master");
        } catch (...) {
            (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
            throw;
        }
    }
    ~ReadTransaction()
    {
        if (open_)
            (void)sqlite3_exec(db_, "ROLLBACK", nullptr, nullptr, nullptr);
    }
    ReadTransaction(const ReadTransaction&) = delete;
    ReadTransaction& operator=(const ReadTransaction&) = delete;

    void end()
    {
        execute(db_, "COMMIT");
        open_ = false;
    }

private:
    sqlite3* db_;
    bool open_ = true;
};

// Big enough that the calls cost nothing beside the bytes, small enough to stay in the cache.
constexpr int kCopyPiece = 256 * 1024;

// Writes one piece of the copy whole; 0, or the errno it failed with.
int writePiece(int fd, const char* data, std::size_t size, off_t offset)
{
    return runStep(BackupStep::CopyWrite, [&] {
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

// Copies the database file byte for byte into the copy, under the caller's read transaction:
// outside WAL mode its shared lock keeps every writer from committing, or from writing into the
// file at all, until it ends, so the file holds the last committed state. The bytes are read
// through the engine's own handle, the very file it locked, whatever was renamed meanwhile.
void copyFileBytes(sqlite3* from, const TemporaryCopy& copy)
{
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(from, "main", SQLITE_FCNTL_FILE_POINTER, static_cast<void*>(&file)) != SQLITE_OK
        || !file || !file->pMethods)
        throw DbError("the database file is not open");
    sqlite3_int64 size = 0;
    if (const int rc = file->pMethods->xFileSize(file, &size); rc != SQLITE_OK)
        detail::throwEngineError(nullptr, rc);
    std::vector<char> piece(kCopyPiece);
    for (sqlite3_int64 offset = 0; offset < size;) {
        const int n = static_cast<int>(std::min<sqlite3_int64>(kCopyPiece, size - offset));
        if (const int rc = file->pMethods->xRead(file, piece.data(), n, offset); rc != SQLITE_OK)
            detail::throwEngineError(nullptr, rc);
        if (const int error = writePiece(copy.fd(), piece.data(), static_cast<std::size_t>(n), offset))
            throwSystemError(error);
        offset += n;
    }
}

// In WAL mode the last committed state lies partly in the log, which only the engine reads
// together with the file: its own backup copies that state, all pages in one step under one read
// transaction, where a step-by-step copy would restart on each change. A checkpoint instead would
// write into the live database. Gives the copy's connection, keyed apart: the copy gets a salt of
// its own.
detail::Handle copyThroughEngine(sqlite3* from, const std::string& password, const TemporaryCopy& copy,
                                 const OpenOptions& options)
{
    // The file exists, empty; without the create flag the engine cannot make another.
    detail::Handle to = detail::openHandle(copy.path(), SQLITE_OPEN_READWRITE, options);
    sqlite3* raw = to.get();
    detail::applyKey(raw, password);
    // A copy under a name nobody uses needs no journal: if it stops halfway, it is thrown away.
    if (firstValue(raw, "PRAGMA journal_mode = OFF") != "off")
        throw DbError("the copy's journal could not be turned off");
    // The engine syncs the copy when its one transaction ends.
    execute(raw, "PRAGMA synchronous = FULL");

    std::unique_ptr<sqlite3_backup, BackupFinisher> backup(sqlite3_backup_init(raw, "main", from, "main"));
    if (!backup)
        detail::throwEngineError(raw);
    const int stepRc = sqlite3_backup_step(backup.get(), -1);
    const int finishRc = sqlite3_backup_finish(backup.release());
    if (stepRc != SQLITE_DONE)
        detail::throwEngineError(raw, finishRc != SQLITE_OK ? finishRc : stepRc);
    if (finishRc != SQLITE_OK)
        detail::throwEngineError(raw, finishRc);
    return to;
}

void syncCopy(const TemporaryCopy& copy)
{
    if (const int error = runStep(BackupStep::CopySync, [&] { return ::fsync(copy.fd()); }))
        throwSystemError(error);
}

// The engine's quick check of one database of a connection: its first finding, or nothing when
// the database is sound. Throws DbError when the check itself cannot be made.
std::optional<std::string> damageFound(sqlite3* db, const char* check = "PRAGMA quick_check")
{
    std::string report;
    try {
        report = firstValue(db, check);
    } catch (const DbError& e) {
        if ((e.engineCode() & 0xff) != SQLITE_CORRUPT && (e.engineCode() & 0xff) != SQLITE_NOTADB)
            throw;
        return e.what();
    }
    if (report == "ok")
        return std::nullopt;
    // The report names the database on a line of its own before the findings.
    if (report.rfind("*** ", 0) == 0 && report.find('\n') != std::string::npos)
        report.erase(0, report.find('\n') + 1);
    return report.substr(0, report.find('\n'));
}

// The byte copy, read by the source's own connection. It has the source's salt, so the key
// already derived for the source is the copy's too, and the engine hands it on to a database
// attached without a key of its own: no second derivation. Detached on every way out.
class AttachedCopy {
public:
    AttachedCopy(sqlite3* db, const std::string& path) : db_(db)
    {
        detail::Statement attach = detail::prepare(db_, std::string("ATTACH DATABASE ?1 AS ") + kSchema);
        detail::bindValue(db_, attach.get(), 1, Value(path));
        if (const int rc = sqlite3_step(attach.get()); rc != SQLITE_DONE)
            detail::throwEngineError(db_, rc);
        attached_ = true;
    }
    ~AttachedCopy()
    {
        if (attached_)
            (void)sqlite3_exec(db_, kDetach, nullptr, nullptr, nullptr);
    }
    AttachedCopy(const AttachedCopy&) = delete;
    AttachedCopy& operator=(const AttachedCopy&) = delete;

    // Every page the copy has, checked as the database's would be.
    std::optional<std::string> damage() const { return damageFound(db_, kQuickCheck); }
    void detach()
    {
        attached_ = false;
        execute(db_, kDetach);
    }

private:
    static constexpr const char* kSchema = "purgewell_copy";
    static constexpr const char* kQuickCheck = "PRAGMA purgewell_copy.quick_check";
    static constexpr const char* kDetach = "DETACH DATABASE purgewell_copy";

    sqlite3* db_;
    bool attached_ = false;
};

// Some damage stops the engine's copy with a word of no help (a page failing the encryption's
// check is a "logic error"); the quick check of the database then says what is wrong with it.
std::optional<std::string> damageBehind(const DbError& failure, sqlite3* source)
{
    const int code = failure.engineCode() & 0xff;
    if (code != SQLITE_ERROR && code != SQLITE_CORRUPT && code != SQLITE_NOTADB)
        return std::nullopt;
    try {
        return damageFound(source);
    } catch (const DbError&) {
        return std::nullopt;  // the copy's own failure is the one to report
    }
}

// Fills the empty file just made with a consistent state of the source, puts it on disk and
// checks it with the engine's quick check.
void copyAndCheck(sqlite3* from, const std::string& password, const TemporaryCopy& copy, const OpenOptions& options)
{
    ReadTransaction read(from);
    // Asked under the lock: a change of mode needs a writer's lock, so it cannot come between.
    if (firstValue(from, "PRAGMA main.journal_mode") != "wal") {
        copyFileBytes(from, copy);
        read.end();
        syncCopy(copy);
        AttachedCopy attached(from, copy.path());
        if (const auto finding = attached.damage())
            throw DatabaseDamaged(*finding);
        attached.detach();
        return;
    }

    read.end();
    detail::Handle to;
    try {
        to = copyThroughEngine(from, password, copy, options);
    } catch (const DbError& e) {
        if (const auto finding = damageBehind(e, from))
            throw DatabaseDamaged(*finding);
        throw;
    }
    syncCopy(copy);
    // The check reads the copy from the file, not the pages the backup left in the cache.
    (void)sqlite3_db_release_memory(to.get());
    if (const auto finding = damageFound(to.get()))
        throw DatabaseDamaged(*finding);
    if (sqlite3_close(to.get()) != SQLITE_OK)
        detail::throwEngineError(to.get());
    (void)to.release();  // closed just above
}

// Gives the copy the lowest number free now; a name that exists is never written.
OwnName linkToFreeName(const TemporaryCopy& copy, const std::string& databasePath)
{
    for (int counter = 1; counter <= kBackupNameCount; ++counter) {
        std::string name = backupName(databasePath, counter);
        const int error = runStep(BackupStep::Link, [&] { return ::link(copy.path().c_str(), name.c_str()); });
        if (error == 0)
            return OwnName(std::move(name), copy.made());
        if (error != EEXIST)
            throw DbError(name + ": " + systemMessage(error));
    }
    throw DbError(allNamesTaken(databasePath));
}

// The new name and the temporary one's removal must survive a power cut as the data does.
void syncFolderOf(const std::string& path)
{
    std::string folder = std::filesystem::path(path).parent_path().string();
    if (folder.empty())
        folder = ".";
    const FileDescriptor dir(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.get() < 0)
        throwSystemError(errno);
    if (const int error = runStep(BackupStep::SyncFolder, [&] { return ::fsync(dir.get()); }))
        throwSystemError(error);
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
    throw DbError(allNamesTaken(databasePath));
}

std::string backUpAndOpen(Database& database, const std::string& databasePath, const std::string& password,
                          const OpenOptions& options)
{
    database.Close();
    // The source is opened first: a wrong password or a file that is no database fails
    // before anything is created. This connection, keyed once, is the one left open.
    Database source;
    source.Open(databasePath, password, options);

    struct stat sourceStat {};
    if (::stat(databasePath.c_str(), &sourceStat) != 0)
        throwSystemError(errno);
    // The copy holds the same data, so it gets no wider access than the database has.
    TemporaryCopy copy(databasePath, sourceStat.st_mode & 0777);
    copyAndCheck(source.connection()->handle.get(), password, copy, options);

    OwnName backup = linkToFreeName(copy, databasePath);
    if (const int error = copy.removeName())
        throw DbError(copy.path() + ": " + systemMessage(error));
    syncFolderOf(backup.path());
    std::string name = backup.path();
    backup.keep();
    database = std::move(source);
    return name;
}

std::string backUpDatabase(const std::string& databasePath, const std::string& password, const OpenOptions& options)
{
    Database database;
    return backUpAndOpen(database, databasePath, password, options);
}

void setBackupStepHook(std::function<int(BackupStep)> hook) { stepHook() = std::move(hook); }

} // namespace db
