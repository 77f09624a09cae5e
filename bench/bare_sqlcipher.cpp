// The bare side on an encrypted file: one statement per table, each row changed by its rowid.
#include "bench/bare_sqlcipher.h"

#include "db/query.h"
#include "db/sqlcipher/sqlite_sql.h"
#include "db/unicode_upper.h"

#include <sqlite3.h>

#include <stdexcept>
#include <vector>

namespace bench {

namespace {

// Implements BareEngine on the SQLCipher C API. openBareSqlcipher builds a BareSqlcipher, whose
// constructor opens and keys the file and registers the upper-casing function that the account
// queries need. select returns the shown texts and keeps the rowids and the table name for itself;
// prepareChanges builds one statement for that table, and change runs it for the rowid at an
// index, so the calls must come in that order. tally and liveAccounts use statements of their own
// and leave that state alone. No transaction is opened, so each change commits by itself.
struct Closer {
    void operator()(sqlite3* d) const noexcept { sqlite3_close_v2(d); }
};
struct Finalizer {
    void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using Handle = std::unique_ptr<sqlite3, Closer>;
using Stmt = std::unique_ptr<sqlite3_stmt, Finalizer>;

[[noreturn]] void engineFailure(sqlite3* d) { throw std::runtime_error(sqlite3_errmsg(d)); }

void upperFunction(sqlite3_context* ctx, int, sqlite3_value** argv)
{
    // Values that are not text, NULL among them, go back unchanged, so a NULL account still
    // matches nothing.
    if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
        sqlite3_result_value(ctx, argv[0]);
        return;
    }
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    const auto n = static_cast<std::size_t>(sqlite3_value_bytes(argv[0]));
    // The caller is SQLite's C code, which cannot carry a C++ exception, so running out of memory
    // is handed over as an SQL error.
    try {
        const std::string up = db::unicodeUpper(std::string_view(p, n));
        sqlite3_result_text(ctx, up.data(), static_cast<int>(up.size()), SQLITE_TRANSIENT);
    } catch (const std::bad_alloc&) {
        sqlite3_result_error_nomem(ctx);
    }
}

std::string textColumn(sqlite3_stmt* s, int i)
{
    const auto* t = sqlite3_column_text(s, i);
    return t ? std::string(reinterpret_cast<const char*>(t), static_cast<std::size_t>(sqlite3_column_bytes(s, i)))
             : std::string();
}

std::string upperOf(const std::string& column)
{
    return std::string(db::sqlcipher::kUpperFunction) + "(" + db::quoteIdentifier(column) + ")";
}

// Both sides go through the same function, so a difference in case does not matter. The ?1 must be
// filled by bindAccount before the first step.
std::string matchClause() { return " WHERE " + upperOf("account") + " = " + db::sqlcipher::kUpperFunction + "(?1)"; }

class BareSqlcipher final : public BareEngine {
public:
    BareSqlcipher(const std::filesystem::path& database, const std::string& password)
    {
        sqlite3* raw = nullptr;
        const int rc = sqlite3_open_v2(database.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
        // Owned before the result is tested, since a failed open can still return a handle that
        // has to be closed and that holds the error text.
        db_.reset(raw);
        if (rc != SQLITE_OK)
            engineFailure(raw);
        sqlite3_busy_timeout(raw, 5000);
        if (sqlite3_key(raw, password.data(), static_cast<int>(password.size())) != SQLITE_OK)
            engineFailure(raw);
        // sqlite3_key does not test the password; this first read of the file is where a wrong one
        // fails.
        exec("SELECT count(*) FROM sqlite_master");
        exec("PRAGMA synchronous = FULL");
        if (sqlite3_create_function(raw, db::sqlcipher::kUpperFunction, 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC,
                                    nullptr, &upperFunction, nullptr, nullptr)
            != SQLITE_OK)
            engineFailure(raw);
    }

    std::vector<BareRow> select(const BareSelection& s, const std::string& account) override
    {
        std::string what = "rowid";
        int shown = -1;
        if (s.wholeRow) {
            what += ", *";
            shown = 5;  // column 4 of the table, after the key
        } else if (!s.shown.empty()) {
            what += ", " + db::quoteIdentifier(s.shown);
            shown = 1;
        }
        std::string sql = "SELECT " + what + " FROM " + db::quoteIdentifier(s.table) + matchClause();
        // Values that differ only in case are ordered by their exact text and then by rowid, so no
        // two rows tie and the order is repeatable.
        if (!s.order.empty())
            sql += " ORDER BY " + upperOf(s.order) + ", " + db::quoteIdentifier(s.order) + ", rowid";
        const Stmt st = prepare(sql);
        bindAccount(st.get(), account);
        table_ = s.table;
        keys_.clear();
        std::vector<BareRow> rows;
        int rc;
        while ((rc = sqlite3_step(st.get())) == SQLITE_ROW) {
            keys_.push_back(sqlite3_column_int64(st.get(), 0));
            rows.push_back({shown < 0 ? std::string() : textColumn(st.get(), shown),
                            shown < 0 || sqlite3_column_type(st.get(), shown) == SQLITE_NULL});
        }
        if (rc != SQLITE_DONE)
            engineFailure(db_.get());
        return rows;
    }

    void prepareChanges(bool flagOnly) override
    {
        const std::string t = db::quoteIdentifier(table_);
        change_ = prepare(flagOnly ? "UPDATE " + t + " SET \"opstatus\" = 'D' WHERE rowid = ?1"
                                   : "DELETE FROM " + t + " WHERE rowid = ?1");
    }

    void change(std::size_t index) override
    {
        sqlite3_stmt* s = change_.get();
        // at() throws for an index outside the last select's rows.
        sqlite3_bind_int64(s, 1, keys_.at(index));
        const int rc = sqlite3_step(s);
        // The reset readies the statement for the next index; rc keeps the step's own result for
        // the test after it.
        sqlite3_reset(s);
        if (rc != SQLITE_DONE)
            engineFailure(db_.get());
    }

    AccountTally tally(const std::string& table, const std::string& account) override
    {
        // The comparison yields 1 or 0, so the sum counts the flagged rows: 'D', ' ' and 'D' give
        // 3 and 2. A sum over no rows is NULL, which coalesce turns into 0.
        const Stmt s = prepare("SELECT count(*), coalesce(sum(\"opstatus\" = 'D'), 0) FROM "
                               + db::quoteIdentifier(table) + matchClause());
        bindAccount(s.get(), account);
        if (sqlite3_step(s.get()) != SQLITE_ROW)
            engineFailure(db_.get());
        return {sqlite3_column_int64(s.get(), 0), sqlite3_column_int64(s.get(), 1)};
    }

    std::vector<std::string> liveAccounts() override
    {
        const Stmt list = prepare("SELECT \"account\" FROM \"ccaccnts\" WHERE \"opstatus\" = ' ' ORDER BY "
                                  + upperOf("account") + ", \"account\", rowid");
        std::vector<std::string> live;
        int rc;
        while ((rc = sqlite3_step(list.get())) == SQLITE_ROW)
            live.push_back(textColumn(list.get(), 0));
        if (rc != SQLITE_DONE)
            engineFailure(db_.get());
        return live;
    }

private:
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

    void bindAccount(sqlite3_stmt* s, const std::string& account)
    {
        // SQLITE_STATIC makes no copy, so the account text must stay in place until the statement
        // is done; the callers hold it by reference for that long.
        if (sqlite3_bind_text(s, 1, account.data(), static_cast<int>(account.size()), SQLITE_STATIC) != SQLITE_OK)
            engineFailure(db_.get());
    }

    // Declared before change_, so it is destroyed after it and the statement is finalized while
    // the connection is still open.
    Handle db_;
    std::string table_;
    std::vector<sqlite3_int64> keys_;
    Stmt change_;
};

} // namespace

std::unique_ptr<BareEngine> openBareSqlcipher(const std::filesystem::path& database, const std::string& password)
{
    return std::make_unique<BareSqlcipher>(database, password);
}

} // namespace bench
