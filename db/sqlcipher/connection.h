// Internal to the encrypted-file engine: the engine handle, statement helpers, the connection.
#pragma once

#include "db/db_error.h"
#include "db/engine.h"
#include "db/value.h"

#include <sqlite3.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace db {
struct OpenOptions;
}

namespace db::sqlcipher {

struct StatementFinalizer {
    void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using Statement = std::unique_ptr<sqlite3_stmt, StatementFinalizer>;

struct ConnectionCloser {
    // close_v2 lets statements still held by a record set be finalized afterwards.
    void operator()(sqlite3* db) const noexcept { sqlite3_close_v2(db); }
};
using Handle = std::unique_ptr<sqlite3, ConnectionCloser>;

class Connection : public detail::Engine {
public:
    Connection(Handle handle, std::string path) : handle_(std::move(handle)), path_(std::move(path)) {}

    sqlite3* handle() const noexcept { return handle_.get(); }
    const std::string& path() const noexcept override { return path_; }
    std::unique_ptr<detail::KeyedRows> select(const Query& query) override;
    void scan(const Query& query, const std::function<void(const std::vector<Value>&)>& row) override;
    void execute(std::string_view sql) override;
    void execute(const std::string& sql, const std::vector<Value>& params) override;
    void scanNamed(const NamedRows& named, const std::function<void(const std::vector<Value>&)>& row) override;
    std::string changeMark() override;
    void begin() override;
    void mark() override;
    void undoToMark() override;
    void commit() override;
    void rollback() noexcept override;
    // Every value is read by the account rule, and every row goes by its own row key.
    TableCheck checkTable(const std::string& table, const std::vector<std::string>& matched,
                          const std::optional<RowChange>& change) override;
    RestoreShape restoreShape(const std::string& table) override;
    // The backup is a copy of the file, opened read-only with `password`.
    std::vector<StoredRows> readStoredRows(const std::string& backup, const std::string& password,
                                           const std::vector<RestoreShape>& shapes,
                                           const std::string& account) override;
    // The batch holds the whole file's write lock, so a plain read is locked enough.
    void readLocked(const std::string& sql, const std::vector<Value>& params,
                    const std::function<void(const std::vector<Value>&)>& row) override;
    std::size_t change(const std::string& sql, const std::vector<Value>& params) override;

private:
    Handle handle_;
    std::string path_;
    std::string lastSql_;   // the statement execute compiled last
    Statement lastStatement_;
};

// Opens the file through our link guard, or the file layer the options name, with extended
// result codes and the options' busy wait.
Handle openHandle(const std::string& path, int flags, const OpenOptions& options);

// An open, keyed connection with our upper-case rule registered; `flags` as sqlite3_open_v2's.
std::shared_ptr<Connection> openConnection(const std::string& path, const std::string& password, int flags,
                                           const OpenOptions& options);

[[noreturn]] void throwEngineError(sqlite3* db);
[[noreturn]] void throwEngineError(sqlite3* db, int code);

Statement prepare(sqlite3* db, const std::string& sql);
void bindValue(sqlite3* db, sqlite3_stmt* s, int index, const Value& v);
Value columnValue(sqlite3_stmt* s, int index);
// Binds `params` from the first on, then hands `row` each row's values to the statement's end,
// resetting it however it ends. Throws DbError with the engine's message.
template <typename Param>
void eachRowOf(sqlite3* db, sqlite3_stmt* s, const std::vector<Param>& params,
               const std::function<void(const std::vector<Value>&)>& row);

// The name that reaches the engine's own row key of `table` (a real column may shadow "rowid").
// Throws DbError for a view, a table made without row keys, or one whose columns shadow all three
// names; for a table that does not exist it gives "rowid", and the statement then fails.
std::string rowKeyOf(sqlite3* h, const std::string& table);

// Sets the key and proves it at once, so a wrong password fails here and not mid-pass.
void applyKey(sqlite3* db, const std::string& password);

// Resets a statement whatever happens, so no read stays open.
class ResetGuard {
public:
    explicit ResetGuard(sqlite3_stmt* s) : s_(s) {}
    ~ResetGuard()
    {
        sqlite3_reset(s_);
        sqlite3_clear_bindings(s_);
    }
    ResetGuard(const ResetGuard&) = delete;
    ResetGuard& operator=(const ResetGuard&) = delete;

private:
    sqlite3_stmt* s_;
};

template <typename Param>
void eachRowOf(sqlite3* db, sqlite3_stmt* s, const std::vector<Param>& params,
               const std::function<void(const std::vector<Value>&)>& row)
{
    const ResetGuard guard(s);
    for (std::size_t i = 0; i < params.size(); ++i)
        bindValue(db, s, static_cast<int>(i + 1), params[i]);
    const int n = sqlite3_column_count(s);
    std::vector<Value> values(static_cast<std::size_t>(n));
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
        for (int i = 0; i < n; ++i)
            values[static_cast<std::size_t>(i)] = columnValue(s, i);
        row(values);
    }
    if (rc != SQLITE_DONE)
        throwEngineError(db, rc);
}

} // namespace db::sqlcipher
