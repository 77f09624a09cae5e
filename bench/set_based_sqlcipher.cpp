// The set-based reference on an encrypted file: each table's account rows changed by one statement.
#include "bench/set_based_sqlcipher.h"

#include "db/unicode_upper.h"

#include <sqlite3.h>

#include <stdexcept>
#include <vector>

namespace bench {

namespace {

// Runs the set-based statements of a purge on an encrypted SQLite file through one connection. The
// constructor opens the file, gives the key, tests it with a read and registers bench_upper, which
// the match clause of every account statement calls. Each operation then prepares a statement,
// binds the account as ?1, already in upper case, and steps it; the statement is finalized on
// leaving, even by an exception. Changes made between begin and commit form one transaction.
struct Closer {
    void operator()(sqlite3* d) const noexcept { sqlite3_close_v2(d); }
};
struct Finalizer {
    void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using Handle = std::unique_ptr<sqlite3, Closer>;
using Stmt = std::unique_ptr<sqlite3_stmt, Finalizer>;

// The message is that of the connection's latest failed call, so this must be called before any
// other call on the handle. The exception keeps its own copy of the text.
[[noreturn]] void engineFailure(sqlite3* d) { throw std::runtime_error(sqlite3_errmsg(d)); }

// The program's upper-case rule, under a name of the bench's own.
void benchUpper(sqlite3_context* ctx, int, sqlite3_value** argv)
{
    // A Null account is handed back as Null, and a comparison with Null matches no row.
    if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
        sqlite3_result_value(ctx, argv[0]);
        return;
    }
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    // The length is asked for after the text, because fetching the text may convert the value and
    // change its size in bytes.
    const auto n = static_cast<std::size_t>(sqlite3_value_bytes(argv[0]));
    // A C++ exception must not unwind through SQLite's C frames, so running out of memory is
    // turned into an SQL error.
    try {
        const std::string up = db::unicodeUpper(std::string_view(p, n));
        // The local string is gone when this function returns, so SQLite is told to take its own
        // copy.
        sqlite3_result_text(ctx, up.data(), static_cast<int>(up.size()), SQLITE_TRANSIENT);
    } catch (const std::bad_alloc&) {
        sqlite3_result_error_nomem(ctx);
    }
}

// The run's names are plain words: quoted, they are the tables and columns as created.
std::string quoted(const std::string& name) { return "\"" + name + "\""; }

constexpr const char* kMatch = " WHERE bench_upper(\"account\") = ?1";

class SetBasedSqlcipher final : public SetBasedEngine {
public:
    SetBasedSqlcipher(const std::filesystem::path& database, const std::string& password)
    {
        sqlite3* raw = nullptr;
        const int rc = sqlite3_open_v2(database.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
        // SQLite usually gives a handle even when opening fails, so it is owned before the result
        // is checked: the error can still be read from it and it is closed afterwards.
        db_.reset(raw);
        if (rc != SQLITE_OK)
            engineFailure(raw);
        sqlite3_busy_timeout(raw, 5000);
        if (sqlite3_key(raw, password.data(), static_cast<int>(password.size())) != SQLITE_OK)
            engineFailure(raw);
        // Setting the key does not test it; a wrong password first shows when a page is read,
        // which this statement forces.
        exec("SELECT count(*) FROM sqlite_master");
        exec("PRAGMA synchronous = FULL");
        if (sqlite3_create_function(raw, "bench_upper", 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr, &benchUpper,
                                    nullptr, nullptr)
            != SQLITE_OK)
            engineFailure(raw);
    }

    std::vector<SetRow> read(const std::string& table, const std::string& column, const std::string& upper) override
    {
        const bool fifth = column.empty();
        const Stmt st = prepare("SELECT " + (fifth ? std::string("*") : quoted(column)) + " FROM " + quoted(table)
                                + kMatch + " ORDER BY rowid");
        bind(st.get(), upper);
        const int at = fifth ? 4 : 0;
        std::vector<SetRow> rows;
        int rc;
        while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
            const auto* t = sqlite3_column_text(st.get(), at);
            // A Null column has no text pointer, so shown stays empty and only the flag tells it
            // from a stored empty string.
            rows.push_back({t ? std::string(reinterpret_cast<const char*>(t),
                                            static_cast<std::size_t>(sqlite3_column_bytes(st.get(), at)))
                              : std::string(),
                            sqlite3_column_type(st.get(), at) == SQLITE_NULL});
        }
        // The loop also ends on an error such as a busy database, so anything but SQLITE_DONE
        // throws and no partial list is returned.
        if (rc != SQLITE_DONE)
            engineFailure(db_.get());
        return rows;
    }

    void begin() override { exec("BEGIN"); }
    void commit() override { exec("COMMIT"); }

    long changeAll(const std::string& table, bool flagOnly, const std::string& upper) override
    {
        return change(table, flagOnly, kMatch, upper);
    }

    long changeFirst(const std::string& table, bool flagOnly, const std::string& upper) override
    {
        // The subquery picks the lowest matching rowid. When there is none it is Null, no row
        // equals it and the count is 0.
        return change(table, flagOnly,
                      " WHERE rowid = (SELECT rowid FROM " + quoted(table) + kMatch + " ORDER BY rowid LIMIT 1)", upper);
    }

    AccountTally tally(const std::string& table, const std::string& upper) override
    {
        // The comparison gives 1 or 0, so the sum counts flagged rows: statuses 'D', ' ' and Null
        // give 3 rows and 1 flagged. Over no rows the sum is Null, which coalesce makes 0.
        const Stmt s = prepare("SELECT count(*), coalesce(sum(\"opstatus\" = 'D'), 0) FROM " + quoted(table) + kMatch);
        bind(s.get(), upper);
        if (sqlite3_step(s.get()) != SQLITE_ROW)
            engineFailure(db_.get());
        return {sqlite3_column_int64(s.get(), 0), sqlite3_column_int64(s.get(), 1)};
    }

private:
    long change(const std::string& table, bool flagOnly, const std::string& where, const std::string& upper)
    {
        const Stmt s = prepare((flagOnly ? "UPDATE " + quoted(table) + " SET \"opstatus\" = 'D'"
                                         : "DELETE FROM " + quoted(table))
                               + where);
        bind(s.get(), upper);
        if (sqlite3_step(s.get()) != SQLITE_DONE)
            engineFailure(db_.get());
        // This counts the rows of the statement just completed, so it is read before another
        // change runs on the connection.
        return sqlite3_changes(db_.get());
    }

    Stmt prepare(const std::string& sql)
    {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db_.get(), sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK)
            engineFailure(db_.get());
        return Stmt(raw);
    }

    void exec(const char* sql)
    {
        if (sqlite3_exec(db_.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            engineFailure(db_.get());
    }

    void bind(sqlite3_stmt* s, const std::string& upper)
    {
        // SQLITE_STATIC makes no copy, so the string must outlive the stepping of the statement;
        // the callers bind their own parameter, which does.
        if (sqlite3_bind_text(s, 1, upper.data(), static_cast<int>(upper.size()), SQLITE_STATIC) != SQLITE_OK)
            engineFailure(db_.get());
    }

    Handle db_;
};

} // namespace

std::unique_ptr<SetBasedEngine> openSetBasedSqlcipher(const std::filesystem::path& database,
                                                      const std::string& password)
{
    return std::make_unique<SetBasedSqlcipher>(database, password);
}

} // namespace bench
