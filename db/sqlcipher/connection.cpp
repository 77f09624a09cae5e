// Opening an encrypted database file, and the engine helpers its parts share.
#include "db/sqlcipher/connection.h"

#include "db/database.h"
#include "db/sqlcipher/link_guard_vfs.h"
#include "db/sqlcipher/sqlcipher.h"
#include "db/sqlcipher/sqlite_sql.h"
#include "db/name_key.h"
#include "db/unicode_upper.h"
#include "db/value.h"

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string_view>
#include <unordered_set>

namespace db::sqlcipher {

// Opens an encrypted database through SQLite's C interface and runs statements on it. open() and
// create() both go through openConnection(), which opens the handle, applies the key, sets the
// durability and registers the upper-case function, in that order, because nothing can be read
// before the key. prepare(), bindValue() and columnValue() carry statements and values for
// execute() and scan(). Engine failures end in throwEngineError(), which adds the link guard's
// reason to the engine's message when the code fits.
void throwEngineError(sqlite3* db, int code)
{
    const char* msg = db ? sqlite3_errmsg(db) : sqlite3_errstr(code);
    std::string text = msg ? msg : sqlite3_errstr(code);
    // The engine only says it could not open a file; the link guard knows which and why.
    const std::string refusal = detail::takeLinkRefusal();
    // An extended code keeps its primary code in the low byte: 526 (SQLITE_CANTOPEN_ISDIR) & 0xff
    // is 14, SQLITE_CANTOPEN.
    if (!refusal.empty() && ((code & 0xff) == SQLITE_CANTOPEN || (code & 0xff) == SQLITE_IOERR))
        text += " (" + refusal + ")";
    throw DbError(text, code);
}

void throwEngineError(sqlite3* db) { throwEngineError(db, db ? sqlite3_extended_errcode(db) : SQLITE_ERROR); }

Statement prepare(sqlite3* db, const std::string& sql)
{
    sqlite3_stmt* raw = nullptr;
    const int rc = sqlite3_prepare_v2(db, sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr);
    Statement s(raw);
    if (rc != SQLITE_OK)
        throwEngineError(db, rc);
    return s;
}

// Parameter indexes count from 1, while the column indexes of columnValue() count from 0.
void bindValue(sqlite3* db, sqlite3_stmt* s, int index, const Value& v)
{
    int rc = SQLITE_OK;
    if (std::holds_alternative<Null>(v))
        rc = sqlite3_bind_null(s, index);
    else if (const auto* i = std::get_if<std::int64_t>(&v))
        rc = sqlite3_bind_int64(s, index, *i);
    else if (const auto* d = std::get_if<double>(&v))
        rc = sqlite3_bind_double(s, index, *d);
    else {
        const std::string& t = std::get<std::string>(v);
        // SQLITE_TRANSIENT makes the engine copy the bytes, so the value may go away before the
        // statement is stepped.
        rc = sqlite3_bind_text(s, index, t.data(), static_cast<int>(t.size()), SQLITE_TRANSIENT);
    }
    if (rc != SQLITE_OK)
        throwEngineError(db, rc);
}

Value columnValue(sqlite3_stmt* s, int index)
{
    switch (sqlite3_column_type(s, index)) {
    case SQLITE_INTEGER:
        return sqlite3_column_int64(s, index);
    case SQLITE_FLOAT:
        return sqlite3_column_double(s, index);
    case SQLITE_NULL:
        return Null{};
    default: {
        // Text, and blobs holding text, come back as their bytes.
        const auto* p = sqlite3_column_text(s, index);
        // The length is asked for after the text, because fetching the text may convert the value
        // and change its size.
        const int n = sqlite3_column_bytes(s, index);
        return std::string(reinterpret_cast<const char*>(p), static_cast<std::size_t>(n));
    }
    }
}

void applyKey(sqlite3* db, const std::string& password)
{
    // An empty key would mean "not encrypted"; the check below then fails on an encrypted file.
    int rc = password.empty() ? SQLITE_OK : sqlite3_key(db, password.data(), static_cast<int>(password.size()));
    if (rc != SQLITE_OK)
        throwEngineError(db, rc);
    // sqlite3_key does not test the password; the first read of the file does. Reading the schema
    // here makes a wrong one fail at opening rather than in some later statement.
    rc = sqlite3_exec(db, "SELECT count(*) FROM sqlite_master", nullptr, nullptr, nullptr);
    if (rc != SQLITE_OK)
        throwEngineError(db, rc);
}

Handle openHandle(const std::string& path, int flags, const OpenOptions& options)
{
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2(path.c_str(), &raw, flags, options.vfs.empty() ? linkGuardVfs() : options.vfs.c_str());
    // The engine usually gives back a handle even when opening fails. Taking ownership before the
    // check lets the message be read from it and still releases it.
    Handle handle(raw);
    if (rc != SQLITE_OK)
        throwEngineError(raw, rc);
    sqlite3_extended_result_codes(raw, 1);
    sqlite3_busy_timeout(raw, options.busyTimeoutMs);
    return handle;
}

namespace {

void upperFunction(sqlite3_context* ctx, int, sqlite3_value** argv)
{
    // A blob holding an account's text is that account: the layer reads blobs as their bytes, so
    // the list shows it and a choice of it must match it. Numbers and Null stay as they are.
    const int type = sqlite3_value_type(argv[0]);
    if (type != SQLITE_TEXT && type != SQLITE_BLOB) {
        sqlite3_result_value(ctx, argv[0]);
        return;
    }
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    const int n = sqlite3_value_bytes(argv[0]);
    // A null pointer with a length means that memory ran out; with length 0 it is an empty value,
    // upper-cased below as empty text.
    if (!p && n > 0) {
        sqlite3_result_error_nomem(ctx);
        return;
    }
    // An exception must not travel through the engine's C frames, so a failed allocation is turned
    // into an engine error.
    try {
        const std::string up = unicodeUpper(p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view());
        sqlite3_result_text(ctx, up.data(), static_cast<int>(up.size()), SQLITE_TRANSIENT);
    } catch (const std::bad_alloc&) {
        sqlite3_result_error_nomem(ctx);
    }
}

void nameKeyFunction(sqlite3_context* ctx, int, sqlite3_value** argv)
{
    const int type = sqlite3_value_type(argv[1]);
    if (type == SQLITE_NULL) {
        sqlite3_result_null(ctx);
        return;
    }
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[1]));
    const int n = sqlite3_value_bytes(argv[1]);
    if (!p && n > 0) {
        sqlite3_result_error_nomem(ctx);
        return;
    }
    try {
        const auto key = nameKeyOf(static_cast<NameKey>(sqlite3_value_int(argv[0])),
                                   p ? std::string_view(p, static_cast<std::size_t>(n)) : std::string_view());
        if (!key)
            sqlite3_result_null(ctx);
        else
            sqlite3_result_text(ctx, key->data(), static_cast<int>(key->size()), SQLITE_TRANSIENT);
    } catch (const std::bad_alloc&) {
        sqlite3_result_error_nomem(ctx);
    }
}

void matchFunction(sqlite3_context* ctx, int argc, sqlite3_value** argv)
{
    const int type = sqlite3_value_type(argv[0]);
    if (type != SQLITE_INTEGER && type != SQLITE_FLOAT) {
        upperFunction(ctx, argc, argv);
        return;
    }
    try {
        const Value v = type == SQLITE_INTEGER ? Value{static_cast<std::int64_t>(sqlite3_value_int64(argv[0]))}
                                               : Value{sqlite3_value_double(argv[0])};
        const std::string text = unicodeUpper(textOf(v));
        sqlite3_result_text(ctx, text.data(), static_cast<int>(text.size()), SQLITE_TRANSIENT);
    } catch (const std::bad_alloc&) {
        sqlite3_result_error_nomem(ctx);
    }
}

} // namespace

std::shared_ptr<Connection> openConnection(const std::string& path, const std::string& password, int flags,
                                           const OpenOptions& options)
{
    Handle handle = openHandle(path, flags, options);
    sqlite3* raw = handle.get();
    applyKey(raw, password);
    // Every saved row must survive a power cut; the journal mode is the complaint system's own.
    if (sqlite3_exec(raw, "PRAGMA synchronous = FULL", nullptr, nullptr, nullptr) != SQLITE_OK)
        throwEngineError(raw);
    // The rules the database declares hold for our changes as they do on a server.
    if (sqlite3_exec(raw, "PRAGMA foreign_keys = ON", nullptr, nullptr, nullptr) != SQLITE_OK)
        throwEngineError(raw);
    if (sqlite3_create_function(raw, kUpperFunction, 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                &upperFunction, nullptr, nullptr)
            != SQLITE_OK
        || sqlite3_create_function(raw, kMatchFunction, 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                   &matchFunction, nullptr, nullptr)
               != SQLITE_OK)
        throwEngineError(raw);
    if (sqlite3_create_function(raw, kNameKeyFunction, 2, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                &nameKeyFunction, nullptr, nullptr)
        != SQLITE_OK)
        throwEngineError(raw);
    return std::make_shared<Connection>(std::move(handle), path);
}

std::shared_ptr<detail::Engine> open(const std::string& path, const std::string& password, const OpenOptions& options)
{
    // No CREATE flag: a missing file must fail, not become an empty database.
    return openConnection(path, password, options.readOnly ? SQLITE_OPEN_READONLY : SQLITE_OPEN_READWRITE, options);
}

std::shared_ptr<detail::Engine> create(const std::string& path, const std::string& password)
{
    std::error_code ec;
    // With an error code passed, a path that cannot be examined counts as not existing, and the
    // decision falls to the open call.
    if (std::filesystem::exists(path, ec))
        throw DbError("The file " + path + " already exists.");
    return openConnection(path, password, SQLITE_OPEN_READWRITE | SQLITE_OPEN_CREATE, OpenOptions{});
}

// Keeps the last statement prepared, so repeating one SQL text with other values skips the
// parsing. params[0] goes to parameter 1, and rows the statement returns are discarded.
void Connection::execute(const std::string& sql, const std::vector<Value>& params)
{
    sqlite3* h = handle_.get();
    if (!lastStatement_ || lastSql_ != sql) {
        // If prepare() throws, the old statement and its text are both untouched and still match
        // each other.
        lastStatement_ = prepare(h, sql);
        lastSql_ = sql;
    }
    sqlite3_stmt* s = lastStatement_.get();
    ResetGuard guard(s);
    for (std::size_t i = 0; i < params.size(); ++i)
        bindValue(h, s, static_cast<int>(i + 1), params[i]);
    int rc;
    while ((rc = sqlite3_step(s)) == SQLITE_ROW) {
    }
    if (rc != SQLITE_DONE)
        throwEngineError(h, rc);
}

void Connection::execute(std::string_view sql)
{
    // sqlite3_exec needs a terminating zero, which a string_view does not promise. Unlike the
    // overload above, it accepts several statements in one text and takes no values.
    const std::string text(sql);
    if (sqlite3_exec(handle_.get(), text.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        throwEngineError(handle_.get());
}

void Connection::scan(const Query& query, const std::function<void(const std::vector<Value>&)>& row)
{
    sqlite3* h = handle_.get();
    const std::string key = rowKeyOf(h, query.table);
    const Statement s = prepare(h, scanSql(query, key));
    eachRowOf(h, s.get(), query.boundValues(), row);
}

} // namespace db::sqlcipher

namespace db::sqlcipher {

// Another connection's commit changes it, this connection's own do not; inside a batch it is the
// file's as the write lock found it, and nobody else commits until the batch ends.
std::string Connection::changeMark()
{
    sqlite3* h = handle_.get();
    const Statement s = prepare(h, "PRAGMA data_version");
    const ResetGuard guard(s.get());
    const int rc = sqlite3_step(s.get());
    if (rc != SQLITE_ROW)
        throwEngineError(h, rc);
    return std::to_string(sqlite3_column_int64(s.get(), 0));
}

void Connection::scanNamed(const NamedRows& named, const std::function<void(const std::vector<Value>&)>& row)
{
    sqlite3* h = handle_.get();
    // Nobody else has committed since the mark: no row can have changed.
    if (named.changedSince && changeMark() == *named.changedSince)
        return;
    constexpr std::size_t kMostAtOnce = 256;  // the engine's parameters are few
    std::vector<Value> values(named.columns.size());
    if (named.keys.size() > kMostAtOnce) {
        // One read of the table with each row's key, kept by a set of the keys: a statement for
        // every few hundred keys would read the whole table each time.
        const std::unordered_set<std::string_view> wanted(named.keys.begin(), named.keys.end());
        const Statement s = prepare(h, namedSql(named, 0));
        const ResetGuard guard(s.get());
        const int keyColumn = static_cast<int>(values.size());
        int rc;
        while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
            const auto* key = reinterpret_cast<const char*>(sqlite3_column_text(s.get(), keyColumn));
            if (key && !wanted.contains(std::string_view(key, static_cast<std::size_t>(sqlite3_column_bytes(s.get(), keyColumn)))))
                continue;
            for (std::size_t i = 0; i < values.size(); ++i)
                values[i] = columnValue(s.get(), static_cast<int>(i));
            row(values);
        }
        if (rc != SQLITE_DONE)
            throwEngineError(h, rc);
        return;
    }
    for (std::size_t at = 0; at < named.keys.size(); at += kMostAtOnce) {
        const std::size_t n = std::min(kMostAtOnce, named.keys.size() - at);
        const Statement s = prepare(h, namedSql(named, n));
        const ResetGuard guard(s.get());
        for (std::size_t i = 0; i < n; ++i)
            bindValue(h, s.get(), static_cast<int>(i + 1), named.keys[at + i]);
        int rc;
        while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
            for (std::size_t i = 0; i < values.size(); ++i)
                values[i] = columnValue(s.get(), static_cast<int>(i));
            row(values);
        }
        if (rc != SQLITE_DONE)
            throwEngineError(h, rc);
    }
}

// IMMEDIATE: the write lock from the start, so the rows read are the rows changed; the wait for
// it is the busy wait, bounded as every other.
void Connection::begin() { execute("BEGIN IMMEDIATE"); }

void Connection::mark() { execute("SAVEPOINT purgewell_batch"); }

void Connection::undoToMark() { execute("ROLLBACK TO purgewell_batch"); }

void Connection::commit() { execute("COMMIT"); }

void Connection::rollback() noexcept
{
    // A trigger's RAISE(ROLLBACK) or a failed COMMIT may have ended it already.
    if (!sqlite3_get_autocommit(handle_.get()))
        (void)sqlite3_exec(handle_.get(), "ROLLBACK", nullptr, nullptr, nullptr);
}

TableCheck Connection::checkTable(const std::string& table, const std::vector<std::string>& /*matched*/,
                                  const std::optional<RowChange>& change)
{
    sqlite3* h = handle_.get();
    (void)rowKeyOf(h, table);
    if (!change || change->set.empty())
        return {};
    // A generated column takes no value of its own: the engine refuses the change of every row,
    // which found at a table's own pass would come after the earlier tables' changes.
    Statement info = prepare(h, "PRAGMA table_xinfo(" + quoteIdentifier(table) + ")");
    int rc;
    while ((rc = sqlite3_step(info.get())) == SQLITE_ROW) {
        const std::string column = textOf(columnValue(info.get(), 1));
        // 2 and 3: generated, virtual or stored.
        const std::int64_t hidden = sqlite3_column_int64(info.get(), 6);
        for (const auto& [set, value] : change->set) {
            if ((hidden == 2 || hidden == 3) && detail::sameName(column, set))
                throw DbError(detail::columnFilledIn(column, table, "a generated column"));
        }
    }
    if (rc != SQLITE_DONE)
        throwEngineError(h, rc);
    return {};
}

std::vector<StoredRows> Connection::readStoredRows(const std::string& backup, const std::string& password,
                                                   const std::vector<RestoreShape>& shapes, const std::string& account)
{
    return sqlcipher::readStoredRows(backup, password, shapes, account);
}

} // namespace db::sqlcipher
