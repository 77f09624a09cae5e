// What each engine gives the layer: an open connection and the keyed rows of one selection.
// Internal to the database layer; nothing above it names an engine.
#pragma once

#include "db/query.h"
#include "db/standby_replay.h"
#include "db/stored_rows.h"
#include "db/value.h"

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <string>
#include <string_view>
#include <vector>

namespace db {
struct TableCheck;
}

namespace db::detail {

// The keys of the rows a query selected, taken once; every row is then read and changed by its
// key and only while it is still under the query's conditions. Nothing stays open between calls,
// so other users are never held up by a record set that waits. The record set calls these only
// while the connection is open; a destructor must not need it.
class KeyedRows {
public:
    virtual ~KeyedRows() = default;
    virtual std::size_t count() const noexcept = 0;
    virtual const std::vector<std::string>& columns() const noexcept = 0;
    // Rows `first` to `first + count - 1` as they are now, read together by their keys. The first
    // must be there and still match, else DbError; a later one that is not comes back empty, to be
    // read again by itself when it is reached.
    using Rows = std::vector<std::optional<std::vector<Value>>>;
    Rows read(std::size_t first, std::size_t count)
    {
        if (count != 1)
            return readTogether(first, count);
        Rows one;
        one.emplace_back(readOne(first));
        return one;
    }
    // Throws the error for row `index` that no longer matches: another user removed it or gave it
    // to another account.
    [[noreturn]] virtual void throwVanished(std::size_t index) const = 0;
    // Throws the error for row `index` that still matched under the batch's lock, and whose change
    // the database did not make (a trigger skipped it, a row security policy kept it): no other
    // user is to blame.
    [[noreturn]] virtual void throwRefused(std::size_t index) const = 0;
    // Saves the values set (the others are nullopt) into row `index` at once, on its own.
    virtual void update(std::size_t index, const std::vector<std::optional<Value>>& changes) = 0;
    // Removes row `index` at once, on its own.
    virtual void remove(std::size_t index) = 0;

    // Inside a batch (Engine::begin): rows `first` to `first + count - 1` as they are now, still
    // under the conditions, locked against other users until the batch ends. A row that no longer
    // matches comes back empty.
    virtual Rows readLocked(std::size_t first, std::size_t count, RowLock lock) = 0;
    // Inside a batch: whether row `index`, which the locked read did not give, still matches when
    // read without the lock, so that the database kept it from being locked for a change (a row
    // security policy does) and nobody moved it. Where the lock is the whole database's, a row
    // the locked read did not give is gone.
    virtual bool lockRefused(std::size_t index)
    {
        (void)index;
        return false;
    }
    // Inside a batch: makes `change` to each of rows `first` to `first + count - 1` by its key;
    // which of them the engine changed (a trigger may skip one). Throws DbError when the engine
    // refuses the change; the batch must then be rolled back.
    virtual std::vector<bool> changeLocked(std::size_t first, std::size_t count, const RowChange& change) = 0;
    // Whether changeReturning can make `change` to these rows.
    virtual bool changesWithRead(const RowChange& change) const
    {
        (void)change;
        return false;
    }
    // Inside a batch, in place of readLocked and then changeLocked: makes `change` to rows `first`
    // to `first + count - 1` by their keys and under the conditions, and gives them as the change
    // left them (a removed row as it was): the rows changed are the rows given, locked by the
    // change itself. Nothing, when not every one of them was changed and taken by the account
    // rule: what it did is then the caller's to roll back, and the batch goes by readLocked and
    // changeLocked instead.
    virtual std::optional<Rows> changeReturning(std::size_t first, std::size_t count, const RowChange& change)
    {
        (void)first;
        (void)count;
        (void)change;
        return std::nullopt;
    }
    // Inside a batch: row `index`'s key as text, its columns joined by "/".
    virtual std::string keyText(std::size_t index) const = 0;

private:
    // A row by itself, by its statement for one key: the pass reaches it, or it was missing from
    // a read together.
    virtual std::vector<Value> readOne(std::size_t index) = 0;
    virtual Rows readTogether(std::size_t first, std::size_t count) = 0;
};

// One open connection to one database.
class Engine {
public:
    virtual ~Engine() = default;
    virtual const std::string& path() const noexcept = 0;
    virtual std::unique_ptr<KeyedRows> select(const Query& query) = 0;
    virtual void scan(const Query& query, const std::function<void(const std::vector<Value>&)>& row) = 0;
    // The rows of each query as scan gives them, `row` told which query a row is of. An engine
    // may read several queries at once: their rows then interleave, each query's in its order.
    virtual void scanEach(const std::vector<Query>& queries,
                          const std::function<void(std::size_t, const std::vector<Value>&)>& row)
    {
        for (std::size_t i = 0; i < queries.size(); ++i)
            scan(queries[i], [&](const std::vector<Value>& values) { row(i, values); });
    }
    // Rows that may name one of `named.keys` (a superset the engine narrows; the caller decides).
    virtual void scanNamed(const NamedRows& named, const std::function<void(const std::vector<Value>&)>& row) = 0;
    // A mark for NamedRows::changedSince: a row another user changes after this call is among
    // those a later scanNamed gives as changed since it.
    virtual std::string changeMark() = 0;

    // A batch: one transaction that holds the database's write lock from begin to its end, the
    // wait for the lock bounded as every other wait.
    virtual void begin() = 0;
    // A point inside the batch to undo its changes back to (one at a time).
    virtual void mark() = 0;
    virtual void undoToMark() = 0;
    virtual void commit() = 0;
    // Nothing of the batch stays; never throws (a transaction the engine ended itself is fine).
    virtual void rollback() noexcept = 0;
    virtual void execute(std::string_view sql) = 0;
    virtual void execute(const std::string& sql, const std::vector<Value>& params) = 0;
    // Nested: while kept, each table's shape is read once (see Database::KeepTableShapes). An
    // engine that reads a shape without a round trip keeps nothing.
    virtual void keepTableShapes(bool keep) noexcept { (void)keep; }
    // Outside a batch: how far the standbys the session may see have replayed. An engine without
    // standbys (a database file) asks nothing and gives nothing.
    virtual std::optional<StandbyReplay> standbys() { return std::nullopt; }
    // The server the session reached, as "host=... port=... dbname=..."; empty for a file.
    virtual std::string reached() const { return {}; }

    // See Database::CheckTable; a table or column the database lacks is left to the statements.
    virtual TableCheck checkTable(const std::string& table, const std::vector<std::string>& matched,
                                  const std::optional<RowChange>& change) = 0;

    // How a restore reads and writes `table`. Throws DbError when its rows cannot be told apart
    // from a backup (no key of their own that a backup keeps) or the table lacks a column the
    // account rule needs.
    virtual RestoreShape restoreShape(const std::string& table) = 0;
    // The rows of the account in each of `shapes` as `backup`, a numbered backup of this
    // database, holds them; `password` opens it where it is a database file of its own.
    virtual std::vector<StoredRows> readStoredRows(const std::string& backup, const std::string& password,
                                                   const std::vector<RestoreShape>& shapes,
                                                   const std::string& account) = 0;
    // A restore's batch, begun as begin() begins one, its reads giving each value's text as a
    // dump writes it, whatever the session's own settings say.
    virtual void beginAsDumped() { begin(); }
    // Inside a batch: the rows `sql` (a SELECT with ? placeholders) gives, locked against other
    // users' changes until the batch ends; values as StoredRows holds them.
    virtual void readLocked(const std::string& sql, const std::vector<Value>& params,
                            const std::function<void(const std::vector<Value>&)>& row) = 0;
    // Inside a batch: runs one INSERT or UPDATE; gives how many rows it changed.
    virtual std::size_t change(const std::string& sql, const std::vector<Value>& params) = 0;
    // Inside a batch, after `inserted` stored rows from `first` went in with the values of the
    // shape's sequence columns: moves each sequence on past them where it is behind, never back.
    virtual void keepSequencesAhead(const StoredRows& stored, std::size_t first,
                                    const std::vector<std::size_t>& inserted)
    {
        (void)stored, (void)first, (void)inserted;
    }
};

// The engine's own rule for names: ASCII letters without regard to case.
bool sameName(std::string_view a, std::string_view b) noexcept;

// The refusal of a column a run's change would set, which the database fills in itself (`kind`:
// "a generated column"), worded alike by every engine.
std::string columnFilledIn(std::string_view column, std::string_view table, std::string_view kind);

} // namespace db::detail
