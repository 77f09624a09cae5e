// One batch of a record set's rows: a transaction of its own, its steps in their one order, and
// the rows it read and changed.
#pragma once

#include "db/query.h"
#include "db/value.h"

#include <cstddef>
#include <memory>
#include <optional>
#include <vector>

namespace db {

namespace detail {
class Engine;
struct RecordsetState;
}

// Made by Recordset::LockBatch with its rows read and locked, or by Recordset::ChangeBatch with
// them changed as well (its first step is then behind it). Its steps come in this order: Change
// (at most once, and only for rows locked for a change), Keep (to save fewer rows; again only to
// save fewer still), Commit (once). A batch dropped without its commit leaves nothing of it behind
// and no lock. A step out of that order, or any step after the commit, is the caller's error, not
// the database's: it throws std::logic_error, which is not a DbError, so a pass never reports it
// as the engine's message, and it changes nothing.
class Batch {
public:
    ~Batch();
    Batch(Batch&& other) noexcept;
    Batch& operator=(Batch&&) = delete;
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;

    // How many rows from the first still matched when read under the lock (ChangeBatch: were changed).
    std::size_t Rows() const noexcept;
    // Makes `change` to the batch's rows; gives how many of them, from the first, it changed: a row
    // the engine skipped and those after it are left as they were. The rows changed then read as
    // the change left them: the columns it set hold what it set. When it skipped the first, the
    // batch ends with nothing of it kept and it throws DbError saying the database refused the
    // change. A refusal (DbError) leaves the batch to be rolled back.
    std::size_t Change(const RowChange& change);
    // Keeps the first `count` rows treated only; the others are as they were.
    void Keep(std::size_t count);
    // Saves the batch. When the batch stopped short at a row that no longer matched, or whose
    // change the engine skipped, then throws DbError for that row, as a read of it would, or
    // saying the database refused its change; the batch is saved all the same (Committed).
    // When the commit itself fails, nothing of the batch stays.
    void Commit();
    // Nothing of the batch stays; the next batch starts where this one did. Does nothing once the
    // batch has ended (committed, or ended by a failure).
    void Rollback() noexcept;

    bool Committed() const noexcept { return step_ == Step::Committed; }
    // The rows the commit saved; where the next batch starts is that many rows further.
    std::size_t Saved() const noexcept { return saved_; }

private:
    friend class Recordset;
    friend class Database;
    friend struct detail::RecordsetState;
    enum class Step { Locked, Changed, Kept, Committed, Ended };
    using ReadRows = std::vector<std::optional<std::vector<Value>>>;

    // Begun: the record set's transaction is open, and the batch ends it however it ends.
    Batch(detail::RecordsetState& state, RowLock lock) noexcept;
    // A batch over no record set's rows (a restore's): the transaction of `own`, begun, which it
    // owns; it has no rows to change, so only Commit and Rollback apply.
    explicit Batch(std::unique_ptr<detail::RecordsetState> own) noexcept;
    detail::RecordsetState& require(bool allowed, const char* misuse) const;
    // Ends the batch, its transaction rolled back unless `step` is Committed.
    void end(Step step) noexcept;

    // Reads and locks up to `count` rows from the first, inside the transaction.
    void lock(detail::Engine& engine, std::size_t count);
    // Takes rows that changeReturning gave: the batch is changed.
    void changedWithRead(ReadRows rows);
    // Changes rows [0, count) and gives how many from the first were changed; on return exactly
    // those are.
    std::size_t changeLeading(detail::Engine& e, std::size_t count);
    // Rows [0, count) read as the change left them: what it set, and the rest as read.
    void showChanged(std::size_t count);
    // Row `index` of the record set as the batch read it, or nothing when it is no row of the
    // batch's that matched.
    const std::vector<Value>* row(std::size_t index) const noexcept;
    // Throws the error for the row the batch stopped at.
    void throwStop(std::size_t index) const;

    detail::RecordsetState* state_;  // null once the batch has ended or its record set was closed
    Step step_ = Step::Locked;
    std::size_t rows_ = 0;
    RowLock lock_;
    std::size_t saved_ = 0;
    std::size_t first_ = 0;        // its first row of the record set
    ReadRows read_;                // its rows as read under the lock, or as changed
    std::size_t matched_ = 0;      // rows from the first that still matched when read
    std::size_t done_ = 0;         // rows from the first the batch treats
    bool stoppedShort_ = false;    // at the row after the done ones, which is not treated
    bool stopRefused_ = false;     // which the database kept as it was, rather than another user
    RowChange change_;
    std::size_t changed_ = 0;
    // Changed in one step with its read (KeyedRows::changeReturning): no mark lies between its
    // lock and its change.
    bool changedWithRead_ = false;
    // A restore's batch owns the state it runs in.
    std::unique_ptr<detail::RecordsetState> own_;
};

} // namespace db
