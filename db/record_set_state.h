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

    // The batch under way, if any: it holds its rows and ends its own transaction.
    Batch* batch = nullptr;
    std::size_t batchFirst = 0;   // where the next batch starts

    RecordsetState() = default;
    RecordsetState(const RecordsetState&) = delete;
    RecordsetState& operator=(const RecordsetState&) = delete;
    // A record set dropped in the middle of a batch leaves nothing of it behind, and its batch
    // then has nothing left to act on.
    ~RecordsetState();

    void loadBatchRow()
    {
        rowLoaded = false;
        rowDeleted = false;
        editing = false;
        if (const std::vector<Value>* read = batch ? batch->row(position) : nullptr) {
            row = *read;
            rowLoaded = true;
        }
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
