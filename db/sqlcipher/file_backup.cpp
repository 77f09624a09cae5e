// The encrypted file's backup: its bytes copied under the engine's shared lock, checked, numbered.
#include "db/sqlcipher/sqlcipher.h"

#include "db/backup_file.h"
#include "db/database.h"
#include "db/database_over.h"
#include "db/sqlcipher/connection.h"

#include <unistd.h>

#include <algorithm>
#include <new>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace db::sqlcipher {

using detail::TemporaryCopy;

namespace {

struct BackupFinisher {
    void operator()(sqlite3_backup* b) const noexcept { sqlite3_backup_finish(b); }
};

void execute(sqlite3* db, const char* sql)
{
    if (sqlite3_exec(db, sql, nullptr, nullptr, nullptr) != SQLITE_OK)
        throwEngineError(db);
}

// The first column of the first row a statement gives; empty when it gives none.
std::string firstValue(sqlite3* db, const char* sql)
{
    Statement s = prepare(db, sql);
    const int rc = sqlite3_step(s.get());
    if (rc == SQLITE_ROW) {
        const auto* text = sqlite3_column_text(s.get(), 0);
        return text ? reinterpret_cast<const char*>(text) : "";
    }
    if (rc != SQLITE_DONE)
        throwEngineError(db, rc);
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

// The bytes written so far, for the front end to show; a front end that answers false (the
// window's Escape, a stop asked for) cancels the copy, which goes with it.
void tellWritten(const OpenOptions& options, std::uintmax_t written)
{
    if (options.backupProgress && !options.backupProgress(written))
        throw BackupCancelled("The backup was cancelled.");
}

// Copies the database file byte for byte into the copy, under the caller's read transaction:
// outside WAL mode its shared lock keeps every writer from committing, or from writing into the
// file at all, until it ends, so the file holds the last committed state. The bytes are read
// through the engine's own handle, the very file it locked, whatever was renamed meanwhile.
void copyFileBytes(sqlite3* from, const TemporaryCopy& copy, const OpenOptions& options)
{
    sqlite3_file* file = nullptr;
    if (sqlite3_file_control(from, "main", SQLITE_FCNTL_FILE_POINTER, static_cast<void*>(&file)) != SQLITE_OK
        || !file || !file->pMethods)
        throw DbError("the database file is not open");
    sqlite3_int64 size = 0;
    if (const int rc = file->pMethods->xFileSize(file, &size); rc != SQLITE_OK)
        throwEngineError(nullptr, rc);
    std::vector<char> piece(kCopyPiece);
    for (sqlite3_int64 offset = 0; offset < size;) {
        const int n = static_cast<int>(std::min<sqlite3_int64>(kCopyPiece, size - offset));
        if (const int rc = file->pMethods->xRead(file, piece.data(), n, offset); rc != SQLITE_OK)
            throwEngineError(nullptr, rc);
        if (const int error = detail::writeCopyPiece(copy, piece.data(), static_cast<std::size_t>(n), offset))
            detail::throwSystemError(error);
        offset += n;
        tellWritten(options, static_cast<std::uintmax_t>(offset));
    }
}

// In WAL mode the last committed state lies partly in the log, which only the engine reads
// together with the file: its own backup copies that state, all pages in one step under one read
// transaction, where a step-by-step copy would restart on each change. A checkpoint instead would
// write into the live database. Gives the copy's connection, keyed apart: the copy gets a salt of
// its own.
Handle copyThroughEngine(sqlite3* from, const std::string& password, const TemporaryCopy& copy,
                                 const OpenOptions& options)
{
    // The file exists, empty; without the create flag the engine cannot make another.
    Handle to = openHandle(copy.path(), SQLITE_OPEN_READWRITE, options);
    sqlite3* raw = to.get();
    applyKey(raw, password);
    // A copy under a name nobody uses needs no journal: if it stops halfway, it is thrown away.
    if (firstValue(raw, "PRAGMA journal_mode = OFF") != "off")
        throw DbError("the copy's journal could not be turned off");
    // The engine syncs the copy when its one transaction ends.
    execute(raw, "PRAGMA synchronous = FULL");

    std::unique_ptr<sqlite3_backup, BackupFinisher> backup(sqlite3_backup_init(raw, "main", from, "main"));
    if (!backup)
        throwEngineError(raw);
    const int stepRc = sqlite3_backup_step(backup.get(), -1);
    const int finishRc = sqlite3_backup_finish(backup.release());
    if (stepRc != SQLITE_DONE)
        throwEngineError(raw, finishRc != SQLITE_OK ? finishRc : stepRc);
    if (finishRc != SQLITE_OK)
        throwEngineError(raw, finishRc);
    return to;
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
        Statement attach = prepare(db_, std::string("ATTACH DATABASE ?1 AS ") + kSchema);
        bindValue(db_, attach.get(), 1, Value(path));
        if (const int rc = sqlite3_step(attach.get()); rc != SQLITE_DONE)
            throwEngineError(db_, rc);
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
        copyFileBytes(from, copy, options);
        read.end();
        detail::syncCopy(copy);
        AttachedCopy attached(from, copy.path());
        if (const auto finding = attached.damage())
            throw DatabaseDamaged(*finding);
        attached.detach();
        return;
    }

    read.end();
    Handle to;
    try {
        // The engine copies every page in one step: its progress is known at the start and the end.
        tellWritten(options, 0);
        to = copyThroughEngine(from, password, copy, options);
        struct stat made {};
        tellWritten(options, ::fstat(copy.fd(), &made) == 0 ? static_cast<std::uintmax_t>(made.st_size) : 0);
    } catch (const DbError& e) {
        if (const auto finding = damageBehind(e, from))
            throw DatabaseDamaged(*finding);
        throw;
    }
    detail::syncCopy(copy);
    // The check reads the copy from the file, not the pages the backup left in the cache.
    (void)sqlite3_db_release_memory(to.get());
    if (const auto finding = damageFound(to.get()))
        throw DatabaseDamaged(*finding);
    if (sqlite3_close(to.get()) != SQLITE_OK)
        throwEngineError(to.get());
    (void)to.release();  // closed just above
}

// Side files the engine may leave beside a copy it opened (in WAL mode), named after ours alone;
// removed before the copy's own name goes.
class EngineSideFiles {
public:
    explicit EngineSideFiles(std::string copyPath) : copyPath_(std::move(copyPath)) {}
    ~EngineSideFiles()
    {
        try {
            for (const char* suffix : {"-wal", "-shm", "-journal"})
                ::unlink((copyPath_ + suffix).c_str());
        } catch (const std::bad_alloc&) {
            // Left for the administrator, as after a kill.
        }
    }
    EngineSideFiles(const EngineSideFiles&) = delete;
    EngineSideFiles& operator=(const EngineSideFiles&) = delete;

private:
    std::string copyPath_;
};

} // namespace

std::string backUpAndOpen(Database& database, const std::string& databasePath, const std::string& password,
                          const OpenOptions& options)
{
    // The source is opened first: a wrong password or a file that is no database fails
    // before anything is created. This connection, keyed once, is the one left open.
    const std::shared_ptr<Connection> source = openConnection(
        databasePath, password, options.readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE, options);

    struct stat sourceStat {};
    if (::stat(databasePath.c_str(), &sourceStat) != 0)
        detail::throwSystemError(errno);
    // The copy holds the same data, so it gets no wider access than the database has.
    TemporaryCopy copy(databasePath, sourceStat.st_mode & 0777, options.backupFaults);
    const EngineSideFiles sideFiles(copy.path());
    copyAndCheck(source->handle(), password, copy, options);
    std::string name = detail::publishCopy(copy, databasePath);
    database = detail::DatabaseOver::connection(source);
    return name;
}

} // namespace db::sqlcipher
