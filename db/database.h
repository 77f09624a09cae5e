// One open database: opened shared, for changes or for reading only, with its password.
#pragma once

#include "db/query.h"
#include "db/record_set.h"
#include "db/standby_replay.h"
#include "db/stored_rows.h"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace db {

class BackupStepFaults;

namespace detail {
class Engine;
struct DatabaseOver;
}

struct OpenOptions {
    // A short lock by another user waits this long instead of failing.
    int busyTimeoutMs = 5000;
    // The engine's file layer by registered name; empty is ours, the link guard over the
    // engine's default. Only tests name another, to fail chosen writes, syncs and locks.
    std::string vfs{};
    // For reading only (the account report): the engine refuses every change, and takes no
    // write lock that could stand in the complaint system's way.
    bool readOnly = false;
    // While a backup is made before the open: called with the bytes of the copy written so far,
    // at least every tenth of a second or so, and from the thread making it. Giving false
    // cancels the backup: what it made is removed, the database is not opened, and
    // BackupCancelled is thrown.
    std::function<bool(std::uintmax_t written)> backupProgress{};
    // What stands in for the system at a backup's own file steps; only tests give one.
    BackupStepFaults* backupFaults = nullptr;
};

// What the engine says of a table a run treats, before the run treats it.
struct TableCheck {
    // Its rows go by their physical place, for want of a key of their own: a change by another
    // user moves the row, and a run that then meets it stops.
    bool byPhysicalPlace = false;
};

// While it lives, each table's shape (its columns, their types, its key) is read from the database
// once and gone by: a run reads every table several times, and on a server each reading of a shape
// costs two round trips. A table another user reshapes meanwhile is read anew by the next holder.
class TableShapesKept {
public:
    explicit TableShapesKept(const std::shared_ptr<detail::Engine>& engine) noexcept;
    ~TableShapesKept();
    TableShapesKept(const TableShapesKept&) = delete;
    TableShapesKept& operator=(const TableShapesKept&) = delete;

private:
    std::weak_ptr<detail::Engine> engine_;
};

class Database {
public:
    Database();
    ~Database();
    Database(Database&&) noexcept;
    Database& operator=(Database&&) noexcept;
    Database(const Database&) = delete;
    Database& operator=(const Database&) = delete;

    // Closes any database open before. `path` is an encrypted database file or a connection file
    // of a database server; the engine goes by which it is. Throws DbError with the engine's
    // message: a wrong password or a file that is neither fails here.
    void Open(const std::string& path, const std::string& password, const OpenOptions& options = {});
    void Close() noexcept;
    bool IsOpen() const noexcept;
    const std::string& Path() const noexcept;

    Recordset OpenRecordset(const Query& query);

    // Reads every row a query selects with one statement, front to back, handing each to `row`
    // as the query's columns in order. For reading a whole table at once; `row` runs while the
    // read is open (it holds off writers), so it should only take the values. Nothing is held
    // after the call. Refuses what a record set refuses: a view, a table without row keys.
    void Scan(const Query& query, const std::function<void(const std::vector<Value>&)>& row);
    // Scan for each of `queries`, `row` told which query (its index) a row is of. The engine may
    // read several at once, so the rows of different queries can come interleaved; each query's
    // come in its order, and all of them on the calling thread.
    void ScanEach(const std::vector<Query>& queries,
                  const std::function<void(std::size_t query, const std::vector<Value>&)>& row);

    // Reads the rows that may name one of `named.keys` (the engine narrows them; the caller
    // decides), handing each to `row` as `named.columns` in order. Inside a batch it reads under
    // the batch's lock.
    void ScanNamed(const NamedRows& named, const std::function<void(const std::vector<Value>&)>& row);
    // What NamedRows::changedSince takes: taken before a read, it lets later reads go only over
    // the rows other users may have changed since.
    std::string ChangeMark();

    // Whether the rows of `table` can be read and changed one by one, with `matched` matched by
    // the account rule, and, when a run is to make `change` to each of them, whether the change
    // can be made. Throws DbError naming the table (and the column) when they cannot: a view,
    // rows with no key to go by, a column of a type the rule does not read; for the change, a
    // column it sets that is generated (or, on a server, an identity column or one the role may
    // not change), rows the role may not remove or lock, key or matched columns it may not read.
    // A table or column the database lacks is left to the statements, which fail with the
    // engine's own message.
    TableCheck CheckTable(const std::string& table, const std::vector<std::string>& matched,
                          const std::optional<RowChange>& change = std::nullopt);

    // Outside a batch: how far the server's streaming standbys have replayed its changes, each
    // named as the server names it. A standby whose position the session has no right to see is
    // left out; nothing when the engine has no standbys, which then asks nothing. Throws DbError
    // with the engine's message.
    std::optional<StandbyReplay> Standbys();
    // The server the database's session reached (host or socket folder, port, database), for a
    // reader who must find it again; empty for a database file or when none is open.
    std::string Reached() const;

    // Nothing is kept when no database is open.
    [[nodiscard]] TableShapesKept KeepTableShapes() const noexcept;

    // The rows of the account in each of `tables` as `backup`, a numbered backup of this
    // database, holds them, matched by the account rule; `password` opens an encrypted file's
    // backup (read-only), and a server's dump is read with pg_restore, which needs no database of
    // its own. Throws DbError with the engine's or the tool's message.
    std::vector<StoredRows> ReadStoredRows(const std::string& backup, const std::string& password,
                                           const std::vector<std::string>& tables, const std::string& account);

    // A restore's batch: one transaction holding the database's write lock (on a server, the rows
    // it reads), its wait for the lock bounded as every other; saved by its Commit only.
    Batch BeginPutBack();
    // Inside `batch`, one of BeginPutBack's under way: puts the `count` stored rows from `first`
    // back as far as nothing changed since stands in their way (see PutBack), each row's outcome
    // in order. Throws DbError when the database refuses a change.
    std::vector<PutBack> PutBackRows(Batch& batch, const StoredRows& stored, std::size_t first, std::size_t count);

    // Creates a new encrypted database file (it must not exist yet) and opens it.
    void Create(const std::string& path, const std::string& password);

    // Runs statements without bound values; for building databases in tools and tests.
    void Execute(std::string_view sql);
    // Runs one statement with bound values; repeated statements reuse their compiled form.
    void Execute(const std::string& sql, const std::vector<Value>& params);

private:
    friend struct detail::DatabaseOver;
    explicit Database(std::shared_ptr<detail::Engine> engine) noexcept;

    std::shared_ptr<detail::Engine> conn_;
};


} // namespace db
