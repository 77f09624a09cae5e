// The bare side on a server: one query per table narrowed as the engine narrows it, each row changed by its primary key.
#include "bench/bare_libpq.h"

#include "bench/pg_handles.h"
#include "db/postgres/case_pattern.h"
#include "db/query.h"
#include "db/unicode_upper.h"

#include <algorithm>
#include <map>
#include <numeric>
#include <optional>
#include <stdexcept>

namespace bench {

namespace {

// Every column of every table the statements can name unqualified, with its place in the primary key.
constexpr const char* kCatalogSql =
    "SELECT c.relname, a.attname, coalesce(a.attnum = ANY (i.indkey::pg_catalog.int2[]), false)"
    " FROM pg_catalog.pg_class c"
    " JOIN pg_catalog.pg_attribute a ON a.attrelid = c.oid AND a.attnum > 0 AND NOT a.attisdropped"
    " LEFT JOIN pg_catalog.pg_index i ON i.indrelid = c.oid AND i.indisprimary"
    " WHERE c.relkind = 'r' AND pg_catalog.pg_table_is_visible(c.oid)"
    " AND c.relnamespace <> 'pg_catalog'::pg_catalog.regnamespace"
    " ORDER BY c.relname, a.attnum";

// The program's names go by ASCII letters without regard to case, as the engines find them.
std::string asciiUpper(std::string text)
{
    // Plain arithmetic keeps the result independent of the locale, and the bytes of non-ASCII
    // letters in UTF-8 pass through unchanged.
    for (char& c : text) {
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return text;
}

struct ServerTable {
    std::string sql;  // as a statement names it
    std::map<std::string, std::string> columns;  // by the ASCII upper case of the name, as statements name them
    // Holds the last primary key column read from the catalog, so it identifies a row only when
    // keyColumns is 1; table() refuses the rest.
    std::string key;
    int keyColumns = 0;
};

// The calls build on each other: select() remembers the table and the keys of its rows,
// prepareChanges() makes the statement for that table, and change() runs it with one of those
// keys. A new select() replaces table and keys, so prepareChanges() must follow it before the next
// change().
class BareLibpq final : public BareEngine {
public:
    explicit BareLibpq(const ServerAddress& a)
        : c_(pgConnect({{"host", a.socketFolder},
                        {"port", a.port},
                        {"dbname", a.dbname},
                        {"user", a.user},
                        {"password", a.password},
                        {"sslmode", "disable"},
                        {"client_encoding", "UTF8"},
                        {"application_name", "purgewell_bench"}}))
    {
        const PgResult r = pgRun(c_.get(), kCatalogSql);
        // The catalog gives one row per column, so a table's entry is created by its first row and
        // filled by the rest. Names are folded to upper case for lookup only; statements get the
        // server's exact spelling, quoted.
        for (int i = 0; i < PQntuples(r.get()); ++i) {
            const std::string relation = pgText(r.get(), i, 0);
            ServerTable& t = tables_[asciiUpper(relation)];
            t.sql = db::quoteIdentifier(relation);
            const std::string column = pgText(r.get(), i, 1);
            t.columns[asciiUpper(column)] = db::quoteIdentifier(column);
            if (pgText(r.get(), i, 2) == "t") {
                t.key = db::quoteIdentifier(column);
                ++t.keyColumns;
            }
        }
    }

    std::vector<BareRow> select(const BareSelection& s, const std::string& account) override
    {
        const ServerTable& t = table(s.table);
        // The client sorts by the values it shows.
        if (!s.order.empty() && asciiUpper(s.order) != asciiUpper(s.shown))
            throw std::runtime_error("the rows of " + s.table + " are ordered here only by the column shown");
        const std::string accountColumn = column(t, "account");
        // The key is result column 0 and the account the last one. With a whole row of 8 columns,
        // the table's own columns are 1 to 8 and the account is 9, which is why its fifth column
        // is read at 5.
        std::string what = t.key;
        int shown = -1;
        if (s.wholeRow) {
            what += ", *";
            shown = 5;  // column 4 of the table, after the key
        } else if (!s.shown.empty()) {
            what += ", " + column(t, s.shown);
            shown = 1;
        }
        // The account last: the server narrows, the program's rule decides.
        const std::string sql = "SELECT " + what + ", " + accountColumn + " FROM " + t.sql + " WHERE "
                                + narrowing(accountColumn) + " ORDER BY " + t.key;
        const std::string upper = db::unicodeUpper(account);
        const std::optional<std::string> pattern = db::postgres::caseNarrowingPattern(upper);
        keys_.clear();
        std::vector<BareRow> rows;
        // Set, with the old keys already cleared, before the early return, so that
        // prepareChanges() works on this table even when no row can match. The pointer stays valid
        // because tables_ is not changed after construction.
        table_ = &t;
        if (!pattern)
            return rows;
        const PgResult r = pgRun(c_.get(), sql, {pattern->c_str()});
        const int last = PQnfields(r.get()) - 1;
        for (int i = 0; i < PQntuples(r.get()); ++i) {
            // The pattern may let through more than the account's rows, so each text is compared
            // again by the full rule; a Null account matches nothing.
            if (PQgetisnull(r.get(), i, last) || db::unicodeUpper(pgText(r.get(), i, last)) != upper)
                continue;
            keys_.push_back(pgText(r.get(), i, 0));
            const bool null = shown < 0 || PQgetisnull(r.get(), i, shown);
            rows.push_back({null ? std::string() : pgText(r.get(), i, shown), null});
        }
        // Rows and keys are moved by the same order, so that change(i) reaches the row returned at
        // i: values "b", "A" with keys 10, 11 become "A", "b" with keys 11, 10.
        if (!s.order.empty()) {
            const std::vector<std::size_t> at = orderOf(rows);
            rearrange(rows, at);
            rearrange(keys_, at);
        }
        return rows;
    }

    void prepareChanges(bool flagOnly) override
    {
        const std::string sql = flagOnly ? "UPDATE " + table_->sql + " SET " + column(*table_, "opstatus")
                                               + " = 'D' WHERE " + table_->key + " = $1"
                                         : "DELETE FROM " + table_->sql + " WHERE " + table_->key + " = $1";
        // A prepared statement lasts as long as the connection, so each statement text is prepared
        // once, as bare_1, bare_2 and so on, and found again here on later passes.
        const auto found = prepared_.find(sql);
        if (found != prepared_.end()) {
            change_ = found->second;
            return;
        }
        change_ = "bare_" + std::to_string(prepared_.size() + 1);
        const PgResult r(PQprepare(c_.get(), change_.c_str(), sql.c_str(), 1, nullptr));
        if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK)
            throwPgFailure(c_.get(), r.get());
        prepared_.emplace(sql, change_);
    }

    void change(std::size_t index) override
    {
        // An index beyond the last selection throws std::out_of_range. No transaction is opened
        // around the statement, so the server commits each row by itself.
        const char* key = keys_.at(index).c_str();
        const PgResult r(PQexecPrepared(c_.get(), change_.c_str(), 1, &key, nullptr, nullptr, 0));
        if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK)
            throwPgFailure(c_.get(), r.get());
    }

    AccountTally tally(const std::string& tableName, const std::string& account) override
    {
        // Leaves table_ and keys_ alone, so a tally between select() and change() does not disturb
        // the selection.
        const ServerTable& t = table(tableName);
        const std::string accountColumn = column(t, "account");
        const std::string upper = db::unicodeUpper(account);
        const std::optional<std::string> pattern = db::postgres::caseNarrowingPattern(upper);
        AccountTally tally;
        if (!pattern)
            return tally;
        const PgResult r = pgRun(c_.get(),
                                 "SELECT " + accountColumn + ", " + column(t, "opstatus") + " FROM " + t.sql + " WHERE "
                                     + narrowing(accountColumn),
                                 {pattern->c_str()});
        for (int i = 0; i < PQntuples(r.get()); ++i) {
            if (PQgetisnull(r.get(), i, 0) || db::unicodeUpper(pgText(r.get(), i, 0)) != upper)
                continue;
            ++tally.rows;
            // A Null or a lower-case "d" counts as a row but not as flagged.
            if (!PQgetisnull(r.get(), i, 1) && pgText(r.get(), i, 1) == "D")
                ++tally.flagged;
        }
        return tally;
    }

    std::vector<std::string> liveAccounts() override
    {
        const ServerTable& t = table("ccaccnts");
        const std::string accountColumn = column(t, "account");
        // Only a single space counts as live, so a Null opstatus is left out. The key order
        // decides between equal names, because the sort in orderOf() is stable.
        const PgResult r = pgRun(c_.get(), "SELECT " + accountColumn + " FROM " + t.sql + " WHERE "
                                               + column(t, "opstatus") + " COLLATE \"C\" = ' ' ORDER BY " + t.key);
        std::vector<BareRow> live;
        for (int i = 0; i < PQntuples(r.get()); ++i) {
            const bool null = PQgetisnull(r.get(), i, 0);
            live.push_back({null ? std::string() : pgText(r.get(), i, 0), null});
        }
        std::vector<std::string> names;
        names.reserve(live.size());
        for (const std::size_t i : orderOf(live))
            names.push_back(std::move(live[i].shown));
        return names;
    }

private:
    const ServerTable& table(const std::string& name) const
    {
        const auto found = tables_.find(asciiUpper(name));
        if (found == tables_.end())
            throw std::runtime_error("the server database has no table " + name);
        // The statements compare one column with $1, so a table with no primary key, or one of
        // several columns, is refused before any SQL is built for it.
        if (found->second.keyColumns != 1)
            throw std::runtime_error("table " + name + " has no primary key of one column");
        return found->second;
    }

    static std::string column(const ServerTable& t, const std::string& name)
    {
        const auto found = t.columns.find(asciiUpper(name));
        if (found == t.columns.end())
            throw std::runtime_error("table " + t.sql + " has no column " + name);
        return found->second;
    }

    // The engine's own narrowing: the server's ASCII upper case matched against a pattern that
    // lets through every text the rule maps to the account.
    static std::string narrowing(const std::string& accountColumn)
    {
        // A statement that uses this must pass the narrowing pattern as its first parameter.
        return "pg_catalog.upper(" + accountColumn + " COLLATE \"C\") LIKE $1 ESCAPE '"
               + db::postgres::kPatternEscape + "'";
    }

    // The file engine's order: the rule's upper case, then the bytes, Null first; ties as they come.
    static std::vector<std::size_t> orderOf(const std::vector<BareRow>& rows)
    {
        std::vector<std::string> upper;
        upper.reserve(rows.size());
        for (const BareRow& r : rows)
            upper.push_back(r.null ? std::string() : db::unicodeUpper(r.shown));
        // Each entry is the old index of the row that belongs at that place: "b", "A", Null gives
        // 2, 1, 0. For "a" and "A" the upper case ties, and the bytes put "A" first.
        std::vector<std::size_t> at(rows.size());
        std::iota(at.begin(), at.end(), std::size_t{0});
        std::stable_sort(at.begin(), at.end(), [&](std::size_t a, std::size_t b) {
            // Null needs its own test, since its upper case is stored as an empty text and would
            // otherwise tie with a real empty value.
            if (rows[a].null != rows[b].null)
                return rows[a].null;
            if (upper[a] != upper[b])
                return upper[a] < upper[b];
            return rows[a].shown < rows[b].shown;
        });
        return at;
    }

    template <typename T>
    static void rearrange(std::vector<T>& items, const std::vector<std::size_t>& at)
    {
        // The items are moved out, so the order must name each index exactly once; a repeated one
        // would yield an emptied item.
        std::vector<T> sorted;
        sorted.reserve(items.size());
        for (const std::size_t i : at)
            sorted.push_back(std::move(items[i]));
        items = std::move(sorted);
    }

    PgHandle c_;
    std::map<std::string, ServerTable> tables_;
    // Points into tables_; null until the first select(), which must therefore come before
    // prepareChanges().
    const ServerTable* table_ = nullptr;
    std::vector<std::string> keys_;
    std::map<std::string, std::string> prepared_;  // statement text to the name it is prepared under
    std::string change_;
};

} // namespace

// Connecting and reading the catalog both happen here, so neither adds to the time of the later
// calls.
std::unique_ptr<BareEngine> openBareLibpq(const ServerAddress& address) { return std::make_unique<BareLibpq>(address); }

} // namespace bench
