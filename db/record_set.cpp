// The keyset-driven record set: position, current row and edits, over any engine's keyed rows.
#include "db/record_set.h"

#include "db/db_error.h"
#include "db/engine.h"
#include "db/record_set_state.h"

#include <algorithm>
#include <optional>
#include <stdexcept>
#include <utility>

namespace db {

namespace detail {

// Only A to Z are folded, so "ACCOUNT" matches "account" while any byte outside ASCII must be
// identical. The length test comes first, so the loop can index both names by one counter.
bool sameName(std::string_view a, std::string_view b) noexcept
{
    if (a.size() != b.size())
        return false;
    auto lower = [](char ch) { return (ch >= 'A' && ch <= 'Z') ? char(ch - 'A' + 'a') : ch; };
    for (std::size_t k = 0; k < a.size(); ++k) {
        if (lower(a[k]) != lower(b[k]))
            return false;
    }
    return true;
}

RecordsetState::~RecordsetState()
{
    // This runs before the members are destroyed, so the rows and the engine pointer still exist
    // while the batch ends.
    if (batch)
        batch->end(Batch::Step::Ended);
}

} // namespace detail

Recordset::Recordset() = default;
Recordset::~Recordset() = default;
// The state stays at the same address and only its owner changes, so a batch under way keeps
// pointing at a live state. The record set moved from reads as closed.
Recordset::Recordset(Recordset&&) noexcept = default;
Recordset& Recordset::operator=(Recordset&&) noexcept = default;

Recordset::Recordset(const std::shared_ptr<detail::Engine>& engine, std::unique_ptr<detail::KeyedRows> rows,
                     const Query& query)
    : s_(std::make_unique<State>())
{
    s_->engine = engine;
    s_->rows = std::move(rows);
    s_->table = query.table;
    // With reading ahead, loadRow fetches 100 rows as 64 and then 36; without it, each row is a
    // read of its own.
    s_->readsAhead = !query.rowsNameFiles;
    s_->position = s_->count();  // no current row until MoveFirst
}

std::size_t Recordset::RecordCount() const noexcept { return s_ ? s_->count() : 0; }

// This is true right after opening too, until MoveFirst. It measures the whole record set, not the
// batch: past a batch of 10 out of 50 rows it is still false.
bool Recordset::Eof() const noexcept { return !s_ || s_->position >= s_->count(); }

bool Recordset::IsOpen() const noexcept { return s_ != nullptr; }

void Recordset::MoveFirst()
{
    // An empty record set throws here instead of reporting its end, so callers check RecordCount
    // first.
    if (!s_ || s_->count() == 0)
        throw DbError(kNoCurrentRecord);
    (void)s_->open();
    if (s_->batch) {
        s_->position = s_->batchFirst;
        s_->loadBatchRow();
        return;
    }
    s_->position = 0;
    s_->loadRow();
}

void Recordset::MoveNext()
{
    if (!s_ || s_->position >= s_->count())
        throw DbError(kNoCurrentRecord);
    (void)s_->open();
    // The position moves before the read, so when the read throws, no row is current and the next
    // call goes on to the following row. Stepping off the last row is allowed and makes Eof true.
    ++s_->position;
    if (s_->batch)
        s_->loadBatchRow();
    else
        s_->loadRow();
}

Value Recordset::Field(std::string_view name) const
{
    if (!s_)
        throw DbError(kNoCurrentRecord);
    s_->requireCurrentRow();
    return Field(s_->columnIndex(name));
}

Value Recordset::Field(int index) const
{
    if (!s_)
        throw DbError(kNoCurrentRecord);
    s_->requireCurrentRow();
    if (index < 0 || static_cast<std::size_t>(index) >= s_->row.size())
        throw DbError("No column " + std::to_string(index) + " in the record set of table " + s_->table + ".");
    const auto i = static_cast<std::size_t>(index);
    // During an edit a column already set reads as its new value, the others as they were read.
    if (s_->editing && s_->pending[i])
        return *s_->pending[i];
    return s_->row[i];
}

const std::vector<std::string>& Recordset::ColumnNames() const noexcept
{
    static const std::vector<std::string> none;
    return s_ ? s_->rows->columns() : none;
}

void Recordset::Edit()
{
    if (!s_)
        throw DbError(kNoCurrentRecord);
    s_->requireCurrentRow();
    (void)s_->open();
    s_->editing = true;
    // One slot per column, in the order of the row. An empty slot means not set, which differs
    // from a slot holding Null; a second Edit drops what the first had set.
    s_->pending.assign(s_->rows->columns().size(), std::nullopt);
}

void Recordset::SetField(std::string_view name, Value value)
{
    if (!s_)
        throw DbError(kNoCurrentRecord);
    s_->requireCurrentRow();
    const auto i = static_cast<std::size_t>(s_->columnIndex(name));
    if (!s_->editing)
        throw DbError("Update or CancelUpdate without AddNew or Edit.");
    s_->pending[i] = std::move(value);
}

void Recordset::Update()
{
    if (!s_)
        throw DbError(kNoCurrentRecord);
    s_->requireCurrentRow();
    if (!s_->editing)
        throw DbError("Update or CancelUpdate without AddNew or Edit.");
    const auto held = s_->open();
    bool any = false;
    for (const auto& v : s_->pending)
        any = any || v.has_value();
    // With nothing set, the engine is not called and the edit simply ends.
    if (any)
        s_->rows->update(s_->position, s_->pending);
    // Reached only once the engine has taken the change: if it throws, the edit stays open with
    // its values. Copying them into the row lets Field show what was saved without another read.
    for (std::size_t i = 0; i < s_->pending.size(); ++i) {
        if (s_->pending[i])
            s_->row[i] = std::move(*s_->pending[i]);
    }
    s_->editing = false;
}

void Recordset::Delete()
{
    if (!s_)
        throw DbError(kNoCurrentRecord);
    s_->requireCurrentRow();
    const auto held = s_->open();
    s_->rows->remove(s_->position);
    // The position stays put, so MoveNext reaches the following row; until then, calls that need a
    // current row throw.
    s_->rowDeleted = true;
    s_->editing = false;
}

void Recordset::Close() noexcept { s_.reset(); }

void Recordset::requireBatchStart(std::size_t maxRows) const
{
    if (!s_ || s_->batch || s_->batchFirst >= s_->count() || maxRows == 0)
        throw std::logic_error("Batch misused: a record set locks one batch at a time, of at least one row, while"
                               " rows are left.");
}

Batch Recordset::LockBatch(std::size_t maxRows, RowLock lock)
{
    requireBatchStart(maxRows);
    State& st = *s_;
    const auto held = st.open();
    // Begun before the batch exists, so a failed begin leaves no batch to end a transaction that
    // never started.
    held->begin();
    // From here on the batch ends the transaction, however it ends.
    Batch batch(st, lock);
    // The last batch may be shorter: with 130 rows, 100 of them in saved batches and a maximum of
    // 50, it locks 30.
    batch.lock(*held, std::min(maxRows, st.count() - st.batchFirst));
    return batch;
}

Batch Recordset::ChangeBatch(std::size_t maxRows, const RowChange& change)
{
    requireBatchStart(maxRows);
    State& st = *s_;
    const auto held = st.open();
    const std::size_t n = std::min(maxRows, st.count() - st.batchFirst);
    const bool withRead = st.rows->changesWithRead(change);
    held->begin();
    Batch batch(st, RowLock::ForChange);
    if (withRead) {
        batch.change_ = change;
        if (std::optional<Batch::ReadRows> changed = st.rows->changeReturning(st.batchFirst, n, change)) {
            batch.changedWithRead(std::move(*changed));
            return batch;
        }
        // A row not changed, or one the rule refuses: nothing of this try stays, and the batch
        // goes by its locked read, which finds out which row and why, as it always has.
        held->rollback();
        // The same batch carries on in a new transaction. Another user may have committed between
        // the two, so the rows are read again under the new lock.
        held->begin();
    }
    batch.lock(*held, n);
    batch.rows_ = batch.Change(change);
    return batch;
}

std::string Recordset::KeyText() const
{
    if (!s_ || !s_->batch || !s_->hasCurrentRow())
        throw DbError(kNoCurrentRecord);
    return s_->rows->keyText(s_->position);
}

// Counted from the start of the next batch, not from the current row, so MoveNext does not lower
// it.
std::size_t Recordset::RowsLeft() const noexcept { return s_ ? s_->count() - s_->batchFirst : 0; }

} // namespace db
