// A keyset-driven record set: keys are taken at open, each row is read and written by its key.
#pragma once

#include "db/batch.h"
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
struct RecordsetState;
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
    // Starts a batch at the row after the last saved batch's (the first row at first): reads up
    // to `maxRows` rows by their keys, still under the query's conditions, and locks them. The
    // current row is the first; MoveNext walks the batch's rows without reading again, MoveFirst
    // goes back to the first. When the first no longer matches, or the lock cannot be had within
    // the lock wait, nothing of the batch stays and it throws DbError. One batch at a time, and
    // only while rows are left: anything else is the caller's error (std::logic_error).
    Batch LockBatch(std::size_t maxRows, RowLock lock);
    // Starts a batch as LockBatch(maxRows, RowLock::ForChange) and makes `change` as Batch::Change
    // does, with the same outcome and the same errors, but where the engine can, in one statement
    // whose change is its locked read. The batch comes back changed: Rows() is the rows changed,
    // and each reads as the change left it (a removed row as it was). Keep and Commit follow.
    Batch ChangeBatch(std::size_t maxRows, const RowChange& change);
    // Inside a batch: the current row's key as the engine's messages show it.
    std::string KeyText() const;
    // The rows from where the next batch starts to the last: those of no saved batch.
    std::size_t RowsLeft() const noexcept;

private:
    // Only a Database opens one, so no caller above the layer handles the engine's types.
    friend class Database;
    // The rows an engine selected for `query` over `engine`.
    Recordset(const std::shared_ptr<detail::Engine>& engine, std::unique_ptr<detail::KeyedRows> rows,
              const Query& query);

    void requireBatchStart(std::size_t maxRows) const;

    using State = detail::RecordsetState;
    std::unique_ptr<State> s_;
};

inline constexpr const char* kNoCurrentRecord = "No current record.";

} // namespace db
