// The keyset-driven record set: position, current row and edits, over any engine's keyed rows.
#include "db/record_set.h"

#include "db/db_error.h"
#include "db/engine.h"

#include <algorithm>
#include <optional>
#include <utility>

namespace db {

namespace detail {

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

} // namespace detail

namespace {

constexpr std::size_t kReadAhead = 64;

} // namespace

struct Recordset::State {
    std::weak_ptr<detail::Engine> engine;
    std::unique_ptr<detail::KeyedRows> rows;
    std::string table;
    bool readsAhead = true;
    // Rows read together with an earlier one, not reached yet (taken ones are empty).
    std::size_t aheadFirst = 0;
    detail::KeyedRows::Rows ahead;
    std::size_t position = 0;
    std::vector<Value> row;     // the current row as read by its key
    bool rowLoaded = false;
    bool rowDeleted = false;
    bool editing = false;
    std::vector<std::optional<Value>> pending;  // values set since Edit

    // The batch under way, if any.
    bool inBatch = false;
    std::size_t batchFirst = 0;   // its first row; also where the next batch starts
    std::size_t matched = 0;      // rows from the first that still matched when read
    std::size_t done = 0;         // rows from the first the batch treats
    bool stoppedShort = false;    // at the row after the done ones, which is not treated
    bool stopRefused = false;     // which the database kept as it was, rather than another user
    RowChange change;
    std::size_t changed = 0;
    detail::KeyedRows::Rows batchRows;

    State() = default;
    State(const State&) = delete;
    State& operator=(const State&) = delete;
    // A record set dropped in the middle of a batch leaves nothing of it behind.
    ~State()
    {
        if (inBatch)
            endBatch(false);
    }

    void endBatch(bool saved) noexcept
    {
        if (const auto e = engine.lock(); e && inBatch && !saved)
            e->rollback();
        inBatch = false;
        batchRows.clear();
        rowLoaded = false;
        position = batchFirst;
    }

    // Changes rows [0, count) of the batch and gives how many from the first were changed; on
    // return exactly those are.
    std::size_t changeLeading(detail::Engine& e, std::size_t count)
    {
        while (count > 0) {
            const std::vector<bool> did = rows->changeLocked(batchFirst, count, change);
            std::size_t leading = 0;
            while (leading < count && did[leading])
                ++leading;
            bool others = false;
            for (std::size_t i = leading; i < count; ++i)
                others = others || did[i];
            if (!others)
                return leading;
            // Rows after a skipped one changed too: back to before the change, and again without them.
            e.undoToMark();
            count = leading;
        }
        return 0;
    }

    void loadBatchRow()
    {
        rowLoaded = false;
        rowDeleted = false;
        editing = false;
        if (position >= batchFirst && position < batchFirst + matched) {
            row = *batchRows[position - batchFirst];
            rowLoaded = true;
        }
    }

    // Throws the error for the row a batch stopped at.
    void throwStop(std::size_t index, bool refused) const
    {
        if (refused)
            rows->throwRefused(index);
        rows->throwVanished(index);
    }

    // Held while the engine works, so a database closed meanwhile fails cleanly instead.
    std::shared_ptr<detail::Engine> open() const
    {
        auto e = engine.lock();
        if (!e)
            throw DbError(kNoDatabaseOpen);
        return e;
    }

    std::size_t count() const noexcept { return rows->count(); }

    bool hasCurrentRow() const { return position < count() && rowLoaded && !rowDeleted; }

    void requireCurrentRow() const
    {
        if (!hasCurrentRow())
            throw DbError(kNoCurrentRecord);
    }

    int columnIndex(std::string_view name) const
    {
        const auto& columns = rows->columns();
        for (std::size_t i = 0; i < columns.size(); ++i) {
            if (detail::sameName(columns[i], name))
                return static_cast<int>(i);
        }
        throw DbError("No column named " + std::string(name) + " in the record set of table " + table + ".");
    }

    void loadRow()
    {
        rowLoaded = false;
        rowDeleted = false;
        editing = false;
        row.clear();
        if (position >= count())
            return;
        const auto held = open();
        if (position >= aheadFirst && position < aheadFirst + ahead.size() && ahead[position - aheadFirst]) {
            row = *std::exchange(ahead[position - aheadFirst], std::nullopt);
        } else {
            // A pass walks its rows front to back, so the rows after this one are read with it:
            // one read of the engine a batch, not one a row beside each change. Each change still
            // goes by key and conditions, so a row changed meanwhile is refused, not treated; a
            // row that names a file is read only when reached (Query::rowsNameFiles).
            const bool next = position == aheadFirst + ahead.size();
            const std::size_t n = readsAhead && next ? std::min(kReadAhead, count() - position) : 1;
            ahead = rows->read(position, n);
            aheadFirst = position;
            row = *std::exchange(ahead[0], std::nullopt);
        }
        rowLoaded = true;
    }
};

Recordset::Recordset() = default;
Recordset::~Recordset() = default;
Recordset::Recordset(Recordset&&) noexcept = default;
Recordset& Recordset::operator=(Recordset&&) noexcept = default;

Recordset::Recordset(const std::shared_ptr<detail::Engine>& engine, std::unique_ptr<detail::KeyedRows> rows,
                     const Query& query)
    : s_(std::make_unique<State>())
{
    s_->engine = engine;
    s_->rows = std::move(rows);
    s_->table = query.table;
    s_->readsAhead = !query.rowsNameFiles;
    s_->position = s_->count();  // no current row until MoveFirst
}

std::size_t Recordset::RecordCount() const noexcept { return s_ ? s_->count() : 0; }

bool Recordset::Eof() const noexcept { return !s_ || s_->position >= s_->count(); }

bool Recordset::IsOpen() const noexcept { return s_ != nullptr; }

void Recordset::MoveFirst()
{
    if (!s_ || s_->count() == 0)
        throw DbError(kNoCurrentRecord);
    (void)s_->open();
    if (s_->inBatch) {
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
    ++s_->position;
    if (s_->inBatch)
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
    if (any)
        s_->rows->update(s_->position, s_->pending);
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
    s_->rowDeleted = true;
    s_->editing = false;
}

void Recordset::Close() noexcept
{
    if (s_ && s_->inBatch)
        s_->endBatch(false);
    s_.reset();
}

std::size_t Recordset::LockRows(std::size_t maxRows, RowLock lock)
{
    if (!s_ || s_->inBatch || s_->batchFirst >= s_->count() || maxRows == 0)
        throw DbError(kNoCurrentRecord);
    State& st = *s_;
    const auto held = st.open();
    const std::size_t first = st.batchFirst;
    const std::size_t n = std::min(maxRows, st.count() - first);
    held->begin();
    st.inBatch = true;
    st.change = {};
    st.changed = 0;
    try {
        st.batchRows = st.rows->readLocked(first, n, lock);
        st.matched = 0;
        while (st.matched < n && st.batchRows[st.matched])
            ++st.matched;
        st.stopRefused = st.matched < n && st.rows->lockRefused(first + st.matched);
        if (st.matched == 0)
            st.throwStop(first, st.stopRefused);
        held->mark();
    } catch (...) {
        st.endBatch(false);
        throw;
    }
    st.done = st.matched;
    st.stoppedShort = st.matched < n;
    st.position = first;
    st.loadBatchRow();
    return st.matched;
}

std::size_t Recordset::ChangeRows(std::size_t count, const RowChange& change)
{
    if (!s_ || !s_->inBatch || count == 0 || count > s_->matched)
        throw DbError(kNoCurrentRecord);
    State& st = *s_;
    const auto held = st.open();
    st.change = change;
    const std::size_t changed = st.changeLeading(*held, count);
    // The rows are locked and matched when read: a change that did not take was the database's
    // refusal, not another user's doing.
    if (changed == 0) {
        const std::size_t first = st.batchFirst;
        st.endBatch(false);
        st.rows->throwRefused(first);
    }
    st.changed = changed;
    if (changed < count) {
        st.stoppedShort = true;
        st.stopRefused = true;
    }
    st.done = changed;
    return changed;
}

void Recordset::KeepRows(std::size_t count)
{
    if (!s_ || !s_->inBatch || count > s_->done)
        throw DbError(kNoCurrentRecord);
    State& st = *s_;
    const auto held = st.open();
    if (st.changed > count) {
        held->undoToMark();
        st.changed = 0;
        // Under the batch's lock nothing changed the rows meanwhile, so they change as they did.
        if (count > 0 && st.changeLeading(*held, count) != count)
            throw DbError("The database changed rows differently when they were changed again.");
        st.changed = count;
    }
    st.done = count;
    st.stoppedShort = false;  // the pass stops on its own failure, not the row's
}

void Recordset::CommitRows()
{
    if (!s_ || !s_->inBatch)
        throw DbError(kNoCurrentRecord);
    State& st = *s_;
    const auto held = st.open();
    try {
        held->commit();
    } catch (...) {
        st.endBatch(false);
        throw;
    }
    const bool stoppedShort = st.stoppedShort;
    st.batchFirst += st.done;
    st.endBatch(true);
    if (stoppedShort)
        st.throwStop(st.batchFirst, st.stopRefused);
}

void Recordset::RollbackRows() noexcept
{
    if (s_ && s_->inBatch)
        s_->endBatch(false);
}

std::string Recordset::KeyText() const
{
    if (!s_ || !s_->inBatch || !s_->hasCurrentRow())
        throw DbError(kNoCurrentRecord);
    return s_->rows->keyText(s_->position);
}

std::size_t Recordset::RowsLeft() const noexcept { return s_ ? s_->count() - s_->batchFirst : 0; }

} // namespace db
