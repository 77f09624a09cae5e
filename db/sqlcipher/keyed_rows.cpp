// The encrypted-file engine's keyed rows: the engine's own row key, each row read and changed by it.
#include "db/sqlcipher/connection.h"

#include "db/sqlcipher/sqlite_sql.h"

#include <algorithm>
#include <array>
#include <map>
#include <optional>
#include <utility>

namespace db::sqlcipher {

namespace {

// What the schema says `table` is: "table", "view", or nothing when it does not exist.
std::string schemaKind(sqlite3* h, const std::string& table)
{
    Statement s = prepare(h, "SELECT type FROM sqlite_master WHERE type IN ('table', 'view') AND name = ?1"
                             " COLLATE NOCASE");
    bindValue(h, s.get(), 1, table);
    const int rc = sqlite3_step(s.get());
    if (rc == SQLITE_ROW)
        return textOf(columnValue(s.get(), 0));
    if (rc != SQLITE_DONE)
        throwEngineError(h, rc);
    return {};
}

} // namespace

// The name that reaches the engine's own row key of `table`. A real column named rowid shadows
// the key, and going by it would treat every row that shares its value; the engine offers the
// key under three names, so the first one no column has is taken.
std::string rowKeyOf(sqlite3* h, const std::string& table)
{
    const std::string kind = schemaKind(h, table);
    if (kind.empty())
        return "rowid";  // the statements then fail with the engine's "no such table"
    if (kind == "view")
        throw DbError(table + " is a view, not a table, so its rows have no key to go by.");

    std::vector<std::string> real;
    Statement info = prepare(h, "PRAGMA table_info(" + quoteIdentifier(table) + ")");
    int rc;
    while ((rc = sqlite3_step(info.get())) == SQLITE_ROW)
        real.push_back(textOf(columnValue(info.get(), 1)));
    if (rc != SQLITE_DONE)
        throwEngineError(h, rc);

    static constexpr std::array<const char*, 3> kKeyNames = {"rowid", "_rowid_", "oid"};
    const char* key = nullptr;
    for (const char* name : kKeyNames) {
        bool shadowed = false;
        for (const std::string& c : real)
            shadowed = shadowed || detail::sameName(c, name);
        if (!shadowed) {
            key = name;
            break;
        }
    }
    if (!key)
        throw DbError("Table " + table + " has real columns named rowid, _rowid_ and oid, so its rows have no key"
                      " to go by.");

    // Only a table made without row keys lacks the name that no column has.
    sqlite3_stmt* raw = nullptr;
    const std::string probe = std::string("SELECT ") + key + " FROM " + quoteIdentifier(table);
    rc = sqlite3_prepare_v2(h, probe.c_str(), static_cast<int>(probe.size()), &raw, nullptr);
    const Statement owned(raw);
    if (rc != SQLITE_OK) {
        if (std::string_view(sqlite3_errmsg(h)).starts_with("no such column"))
            throw DbError("Table " + table + " was made without row keys (WITHOUT ROWID), so its rows have no key"
                          " to go by.");
        throwEngineError(h, rc);
    }
    return key;
}

namespace {

class RowidRows : public detail::KeyedRows {
public:
    static constexpr std::size_t kMostAtOnce = 256;  // keys a statement binds: the engine's parameters are few

    RowidRows(sqlite3* h, const Query& query)
        : h_(h), query_(query), bound_(query.boundValues())
    {
        key_ = rowKeyOf(h, query.table);
        keySql_ = keySql(query, key_);
        // Prepared first, so a missing table or column fails before anything is read.
        readRow_ = prepare(h, rowSql(query, key_));
        const int n = sqlite3_column_count(readRow_.get());
        for (int i = 0; i < n; ++i)
            columns_.emplace_back(sqlite3_column_name(readRow_.get(), i));

        Statement triggers = prepare(h, "SELECT count(*) FROM sqlite_master WHERE type = 'trigger' AND tbl_name = ?1"
                                        " COLLATE NOCASE");
        bindValue(h, triggers.get(), 1, query.table);
        if (const int rc = sqlite3_step(triggers.get()); rc != SQLITE_ROW)
            throwEngineError(h, rc);
        triggered_ = sqlite3_column_int64(triggers.get(), 0) != 0;

        Statement keys = prepare(h, keySql_);
        ResetGuard guard(keys.get());
        bindConditions(keys.get(), 1);
        int rc;
        while ((rc = sqlite3_step(keys.get())) == SQLITE_ROW)
            keys_.push_back(sqlite3_column_int64(keys.get(), 0));
        if (rc != SQLITE_DONE)
            throwEngineError(h, rc);
    }

    std::size_t count() const noexcept override { return keys_.size(); }
    const std::vector<std::string>& columns() const noexcept override { return columns_; }

    void update(std::size_t index, const std::vector<std::optional<Value>>& changes) override
    {
        std::string sets;
        int param = 1;
        for (std::size_t i = 0; i < changes.size(); ++i) {
            if (!changes[i])
                continue;
            if (!sets.empty())
                sets += ", ";
            sets += quoteIdentifier(columns_[i]) + " = ?" + std::to_string(param++);
        }
        const int keyParam = param++;
        std::string sql = "UPDATE " + quoteIdentifier(query_.table) + " SET " + sets + " WHERE " + key_ + " = ?"
                          + std::to_string(keyParam);
        if (!query_.where.empty())
            sql += " AND " + whereSql(query_, param);
        // Kept while the same columns are set: a pass saves every row the same way.
        if (!updateRow_ || updateSql_ != sql) {
            updateRow_ = prepare(h_, sql);
            updateSql_ = std::move(sql);
        }
        sqlite3_stmt* st = updateRow_.get();
        ResetGuard guard(st);
        param = 1;
        for (const auto& v : changes) {
            if (v)
                bindValue(h_, st, param++, *v);
        }
        sqlite3_bind_int64(st, keyParam, keys_[index]);
        bindConditions(st, keyParam + 1);
        runChange(st, index);
    }

    void remove(std::size_t index) override
    {
        if (!deleteRow_) {
            std::string sql = "DELETE FROM " + quoteIdentifier(query_.table) + " WHERE " + key_ + " = ?1";
            if (!query_.where.empty())
                sql += " AND " + whereSql(query_, 2);
            deleteRow_ = prepare(h_, sql);
        }
        ResetGuard guard(deleteRow_.get());
        sqlite3_bind_int64(deleteRow_.get(), 1, keys_[index]);
        bindConditions(deleteRow_.get(), 2);
        runChange(deleteRow_.get(), index);
    }

    // The batch holds the file's write lock, so the rows read are the rows changed.
    Rows readLocked(std::size_t first, std::size_t count, RowLock) override
    {
        Rows rows;
        rows.reserve(count);
        for (std::size_t at = first; at < first + count; at += kMostAtOnce) {
            Rows part = readByKeys(at, std::min(kMostAtOnce, first + count - at));
            for (auto& row : part)
                rows.push_back(std::move(row));
        }
        return rows;
    }

    // A statement a row, all before anything outside the database follows from them: in process
    // they cost little, and each says whether its row changed.
    std::vector<bool> changeLocked(std::size_t first, std::size_t count, const RowChange& change) override
    {
        std::string sql;
        if (change.remove) {
            sql = "DELETE FROM " + quoteIdentifier(query_.table) + " WHERE " + key_ + " = ?1";
        } else {
            std::string sets;
            int param = 2;
            for (const auto& [column, value] : change.set)
                sets += (sets.empty() ? "" : ", ") + quoteIdentifier(column) + " = ?" + std::to_string(param++);
            sql = "UPDATE " + quoteIdentifier(query_.table) + " SET " + sets + " WHERE " + key_ + " = ?1";
        }
        const int conditionsFrom = 2 + static_cast<int>(change.remove ? 0 : change.set.size());
        if (!query_.where.empty())
            sql += " AND " + whereSql(query_, conditionsFrom);
        if (!changeRow_ || changeSql_ != sql) {
            changeRow_ = prepare(h_, sql);
            changeSql_ = std::move(sql);
        }
        sqlite3_stmt* st = changeRow_.get();
        std::vector<bool> changed(count, false);
        for (std::size_t i = 0; i < count; ++i) {
            ResetGuard guard(st);
            sqlite3_bind_int64(st, 1, keys_[first + i]);
            int param = 2;
            if (!change.remove) {
                for (const auto& [column, value] : change.set)
                    bindValue(h_, st, param++, value);
            }
            bindConditions(st, conditionsFrom);
            const int rc = sqlite3_step(st);
            if (rc != SQLITE_DONE)
                throwEngineError(h_, rc);
            changed[i] = sqlite3_changes(h_) == 1;
        }
        return changed;
    }

    // A statement for many rows in place of one a row; then their read, under the file's write
    // lock that the batch holds, gives them as changed. The conditions are the account rule
    // itself, so every row changed is the account's. A removed row cannot be read afterwards: that
    // change goes by the read first.
    // Where a trigger may write a row otherwise than the change says, the rows changed again
    // after a batch is cut short could not be held against those first changed.
    bool changesWithRead(const RowChange& change) const override
    {
        if (change.remove || triggered_)
            return false;
        // The read after the change would go by what it set.
        for (const auto& set : change.set) {
            for (const Condition& c : query_.where) {
                if (detail::sameName(c.column, set.first))
                    return false;
            }
        }
        return true;
    }

    std::optional<Rows> changeReturning(std::size_t first, std::size_t count, const RowChange& change) override
    {
        if (count == 0)
            return std::nullopt;
        std::string sets;
        int param = 1;
        for (const auto& [column, value] : change.set)
            sets += (sets.empty() ? "" : ", ") + quoteIdentifier(column) + " = ?" + std::to_string(param++);
        const std::string head = "UPDATE " + quoteIdentifier(query_.table) + " SET " + sets;
        if (head != changeRowsHead_) {
            changeRows_.clear();
            changeRowsHead_ = head;
        }
        const int keysFrom = param;
        std::size_t changed = 0;
        for (std::size_t at = first; at < first + count; at += kMostAtOnce) {
            const std::size_t n = std::min(kMostAtOnce, first + count - at);
            Statement& cached = changeRows_[n];
            if (!cached)
                cached = prepare(h_, changeRowsSql(query_, key_, head, n, keysFrom));
            sqlite3_stmt* st = cached.get();
            ResetGuard guard(st);
            int p = 1;
            for (const auto& [column, value] : change.set)
                bindValue(h_, st, p++, value);
            for (std::size_t i = 0; i < n; ++i)
                sqlite3_bind_int64(st, p++, keys_[at + i]);
            bindConditions(st, p);
            const int rc = sqlite3_step(st);
            if (rc != SQLITE_DONE)
                throwEngineError(h_, rc);
            changed += static_cast<std::size_t>(sqlite3_changes(h_));
        }
        // A trigger skipped one, or the row went: which is for the change a row at a time to say.
        if (changed != count)
            return std::nullopt;
        Rows rows = readLocked(first, count, RowLock::ForChange);
        for (const auto& row : rows) {
            if (!row)
                return std::nullopt;
        }
        return rows;
    }

    [[noreturn]] void throwVanished(std::size_t index) const override
    {
        throw DbError("The row with key " + std::to_string(keys_[index]) + " of table " + query_.table
                      + " was removed or changed by another user.");
    }

    std::string keyText(std::size_t index) const override { return std::to_string(keys_[index]); }

    [[noreturn]] void throwRefused(std::size_t index) const override
    {
        throw DbError("The database refused the change of the row with key " + std::to_string(keys_[index])
                      + " of table " + query_.table + ", which is still the account's: a trigger of the table keeps"
                        " it as it is.");
    }

private:
    std::vector<Value> readOne(std::size_t index) override
    {
        ResetGuard guard(readRow_.get());
        sqlite3_bind_int64(readRow_.get(), 1, keys_[index]);
        bindConditions(readRow_.get(), 2);
        const int rc = sqlite3_step(readRow_.get());
        if (rc == SQLITE_DONE)
            throwVanished(index);
        if (rc != SQLITE_ROW)
            throwEngineError(h_, rc);
        return rowOf(readRow_.get(), 0);
    }

    // One statement, one read of the file's lock, for them all.
    Rows readTogether(std::size_t index, std::size_t n) override
    {
        Rows rows = readByKeys(index, n);
        if (!rows[0])
            throwVanished(index);
        return rows;
    }

    Rows readByKeys(std::size_t index, std::size_t n)
    {
        // Kept per count: a pass reads full batches until its last.
        Statement& cached = readRows_[n];
        if (!cached)
            cached = prepare(h_, rowsSql(query_, key_, n));
        sqlite3_stmt* s = cached.get();
        ResetGuard guard(s);
        for (std::size_t i = 0; i < n; ++i)
            sqlite3_bind_int64(s, static_cast<int>(i + 1), keys_[index + i]);
        bindConditions(s, static_cast<int>(n) + 1);
        Rows rows(n);
        int rc;
        while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
            const std::int64_t key = sqlite3_column_int64(s, 0);
            for (std::size_t i = 0; i < n; ++i) {
                if (keys_[index + i] == key && !rows[i]) {
                    rows[i] = rowOf(s, 1);
                    break;
                }
            }
        }
        if (rc != SQLITE_DONE)
            throwEngineError(h_, rc);
        return rows;
    }

    static std::vector<Value> rowOf(sqlite3_stmt* s, int first)
    {
        const int n = sqlite3_column_count(s);
        std::vector<Value> row;
        row.reserve(static_cast<std::size_t>(n - first));
        for (int i = first; i < n; ++i)
            row.push_back(columnValue(s, i));
        return row;
    }

    // Binds the selection's conditions from parameter `first` on.
    void bindConditions(sqlite3_stmt* s, int first) const
    {
        int p = first;
        for (const std::string& v : bound_) {
            // Static: the value outlives every use, and each use clears its bindings afterwards.
            const int rc = sqlite3_bind_text(s, p++, v.data(), static_cast<int>(v.size()), SQLITE_STATIC);
            if (rc != SQLITE_OK)
                throwEngineError(h_, rc);
        }
    }

    void runChange(sqlite3_stmt* s, std::size_t index)
    {
        const int rc = sqlite3_step(s);
        if (rc != SQLITE_DONE)
            throwEngineError(h_, rc);
        if (sqlite3_changes(h_) == 1)
            return;
        // The change went by key and conditions: a row still there under them was kept by a
        // trigger, not taken by another user.
        if (stillMatches(index))
            throwRefused(index);
        throwVanished(index);
    }

    bool stillMatches(std::size_t index)
    {
        ResetGuard guard(readRow_.get());
        sqlite3_bind_int64(readRow_.get(), 1, keys_[index]);
        bindConditions(readRow_.get(), 2);
        const int rc = sqlite3_step(readRow_.get());
        if (rc != SQLITE_ROW && rc != SQLITE_DONE)
            throwEngineError(h_, rc);
        return rc == SQLITE_ROW;
    }

    sqlite3* h_;
    Query query_;
    std::string key_;  // the name that reaches the table's row key
    std::string keySql_;
    // The conditions' values as bound, each upper-cased once where the condition ignores case.
    // Declared before the statements, which bind them without a copy.
    std::vector<std::string> bound_;
    std::vector<std::int64_t> keys_;
    std::vector<std::string> columns_;
    Statement readRow_;
    std::map<std::size_t, Statement> readRows_;
    std::string changeSql_;
    Statement changeRow_;
    Statement deleteRow_;
    std::string updateSql_;
    Statement updateRow_;
    bool triggered_ = true;  // the table has triggers
    std::string changeRowsHead_;
    std::map<std::size_t, Statement> changeRows_;  // by the count of keys, for changeRowsHead_
};

} // namespace

std::unique_ptr<detail::KeyedRows> Connection::select(const Query& query)
{
    return std::make_unique<RowidRows>(handle_.get(), query);
}

} // namespace db::sqlcipher
