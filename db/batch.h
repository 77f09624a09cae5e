// One batch of a record set's rows: a transaction of its own, its steps in their one order.
#pragma once

#include "db/query.h"

#include <cstddef>

namespace db {

namespace detail {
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
    friend struct detail::RecordsetState;
    enum class Step { Locked, Changed, Kept, Committed, Ended };

    Batch(detail::RecordsetState& state, std::size_t rows, RowLock lock) noexcept;
    detail::RecordsetState& require(bool allowed, const char* misuse) const;
    void end(Step step) noexcept;

    detail::RecordsetState* state_;  // null once the batch has ended or its record set was closed
    Step step_ = Step::Locked;
    std::size_t rows_ = 0;
    RowLock lock_;
    std::size_t saved_ = 0;
};

} // namespace db
