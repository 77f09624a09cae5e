// A keyset-driven record set: keys are taken at open, each row is read and written by its key.
#pragma once

#include "db/query.h"
#include "db/value.h"

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace db {

class Database;

namespace detail {
class Engine;
class KeyedRows;
}

// No read stays open between calls: in rollback-journal mode an open read would block every
// writer, the complaint system and our own updates included.
class Recordset {
public:
    Recordset();
    ~Recordset();
    Recordset(Recordset&&) noexcept;
    Recordset& operator=(Recordset&&) noexcept;
    Recordset(const Recordset&) = delete;
    Recordset& operator=(const Recordset&) = delete;

    std::size_t RecordCount() const noexcept;
    void MoveFirst();
    void MoveNext();
    // True once past the last row (named so because EOF is a macro of <cstdio>).
    bool Eof() const noexcept;

    Value Field(std::string_view name) const;
    Value Field(int index) const;
    const std::vector<std::string>& ColumnNames() const noexcept;

    void Edit();
    void SetField(std::string_view name, Value value);
    void Update();  // saves the edited row at once
    void Delete();  // removes the current row at once; MoveNext reaches the row after it
    void Close() noexcept;
    bool IsOpen() const noexcept;

    // Batches: the rows a few at a time, each batch one transaction of the database that holds its
    // write lock from before its rows are read until it ends, so that nothing another user does
    // comes between a row as read and its change. Outside a batch the calls above save each row
    // on its own.
    //
    // Starts a batch at the row after the last batch's (the first row at first): reads up to
    // `maxRows` rows by their keys, still under the query's conditions, and locks them. The
    // current row is the first; MoveNext walks the batch's rows without reading again. Gives how
    // many rows from the first still match; MoveFirst goes back to the first. When the first does
    // not, or the lock cannot be had within the lock wait, ends the batch and throws DbError.
    std::size_t LockRows(std::size_t maxRows, RowLock lock);
    // Makes `change` to the first `count` rows of the batch; gives how many of them, from the
    // first, it changed: a row the engine skipped and those after it are left as they were. When
    // it skipped the first, ends the batch and throws DbError saying the database refused the
    // change. A refusal (DbError) leaves the batch to be rolled back.
    std::size_t ChangeRows(std::size_t count, const RowChange& change);
    // Keeps the change of the first `count` changed rows only; the others are as they were.
    void KeepRows(std::size_t count);
    // Saves the batch. When the batch stopped short at a row that no longer matched, or whose
    // change the engine skipped, then throws DbError for that row: as a read of it would, or
    // saying the database refused its change.
    void CommitRows();
    // Nothing of the batch stays; the next batch starts where this one did.
    void RollbackRows() noexcept;
    // Inside a batch: the current row's key as the engine's messages show it.
    std::string KeyText() const;
    // The rows from where the next batch starts to the last.
    std::size_t RowsLeft() const noexcept;

private:
    // Only a Database opens one, so no caller above the layer handles the engine's types.
    friend class Database;
    // The rows an engine selected for `query` over `engine`.
    Recordset(const std::shared_ptr<detail::Engine>& engine, std::unique_ptr<detail::KeyedRows> rows,
              const Query& query);

    struct State;
    std::unique_ptr<State> s_;
};

inline constexpr const char* kNoCurrentRecord = "No current record.";

} // namespace db
