// The state of a record set, shared by the record set and the batch that steps through its rows.
// Internal to the database layer.
#pragma once

#include "db/batch.h"
#include "db/db_error.h"
#include "db/engine.h"
#include "db/record_set.h"

#include <algorithm>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace db::detail {

inline constexpr std::size_t kReadAhead = 64;

struct RecordsetState {
    std::weak_ptr<Engine> engine;
    std::unique_ptr<KeyedRows> rows;
    std::string table;
    bool readsAhead = true;
    // Rows read together with an earlier one, not reached yet (taken ones are empty).
    std::size_t aheadFirst = 0;
    KeyedRows::Rows ahead;
    std::size_t position = 0;
    std::vector<Value> row;     // the current row as read by its key
    bool rowLoaded = false;
    bool rowDeleted = false;
    bool editing = false;
    std::vector<std::optional<Value>> pending;  // values set since Edit

    // The batch under way, if any, and the object that steps through it.
    bool inBatch = false;
    Batch* batch = nullptr;
    std::size_t batchFirst = 0;   // its first row; also where the next batch starts
    std::size_t matched = 0;      // rows from the first that still matched when read
    std::size_t done = 0;         // rows from the first the batch treats
    bool stoppedShort = false;    // at the row after the done ones, which is not treated
    bool stopRefused = false;     // which the database kept as it was, rather than another user
    RowChange change;
    std::size_t changed = 0;
    // Changed in one step with its read (KeyedRows::changeReturning): no mark lies between its lock
    // and its change.
    bool changedWithRead = false;
    KeyedRows::Rows batchRows;

    RecordsetState() = default;
    RecordsetState(const RecordsetState&) = delete;
    RecordsetState& operator=(const RecordsetState&) = delete;
    // A record set dropped in the middle of a batch leaves nothing of it behind, and its batch
    // then has nothing left to act on.
    ~RecordsetState();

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
    std::size_t changeLeading(Engine& e, std::size_t count)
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

    // Rows [0, count) of the batch read as the change left them: what it set, and the rest as read.
    void showChanged(std::size_t count)
    {
        if (change.remove)
            return;
        const auto& columns = rows->columns();
        for (const auto& [column, value] : change.set) {
            for (std::size_t c = 0; c < columns.size(); ++c) {
                if (!sameName(columns[c], column))
                    continue;
                for (std::size_t i = 0; i < count && i < batchRows.size(); ++i) {
                    if (batchRows[i])
                        (*batchRows[i])[c] = value;
                }
            }
        }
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
    std::shared_ptr<Engine> open() const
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
            if (sameName(columns[i], name))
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

} // namespace db::detail
