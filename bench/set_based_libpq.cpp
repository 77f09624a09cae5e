// The set-based reference on a server: each table's account rows changed by one statement.
#include "bench/set_based_libpq.h"

#include "bench/pg_handles.h"

#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace bench {

namespace {

// Runs the set-based statements of a purge over one libpq connection, held for the engine's
// lifetime. Reads, changes and counts join quoted names with the shared match clause and send the
// account as parameter $1, which callers must hand over already in upper case, since only the
// column side is folded in SQL. Changes belong to the transaction begin opened on that connection
// and last only once commit has run.
std::string quoted(const std::string& name) { return "\"" + name + "\""; }

// A count as the server writes it.
long countOf(const char* text)
{
    char* end = nullptr;
    const long n = std::strtol(text, &end, 10);
    // Text without digits leaves end at its start and trailing characters leave it short of the
    // terminator, so "" and "12x" both throw while "12" gives 12.
    if (end == text || *end != '\0')
        throw std::runtime_error(std::string("the server gave a count of \"") + text + "\"");
    return n;
}

// The server's upper case of the bytes' ASCII letters: for an account like the bench's, whose
// letters no other character's upper case gives, the rows the program's rule matches.
constexpr const char* kMatch = " WHERE pg_catalog.upper(\"account\" COLLATE \"C\") = $1";

class SetBasedLibpq final : public SetBasedEngine {
public:
    explicit SetBasedLibpq(const ServerAddress& a)
        : c_(pgConnect({{"host", a.socketFolder},
                        {"port", a.port},
                        {"dbname", a.dbname},
                        {"user", a.user},
                        {"password", a.password},
                        {"sslmode", "disable"},
                        {"client_encoding", "UTF8"},
                        {"application_name", "purgewell_bench"}}))
    {
    }

    std::vector<SetRow> read(const std::string& table, const std::string& column, const std::string& upper) override
    {
        // The table's first column is its key.
        const bool fifth = column.empty();
        const PgResult r = pgRun(c_.get(),
                                 "SELECT *" + (fifth ? std::string() : ", " + quoted(column)) + " FROM " + quoted(table)
                                     + kMatch + " ORDER BY 1",
                                 {upper.c_str()});
        // The named column is selected after the star, so it is the last field: a table of six
        // columns gives seven fields and index 6. Without a name, the fifth column is index 4.
        const int at = fifth ? 4 : PQnfields(r.get()) - 1;
        std::vector<SetRow> rows;
        rows.reserve(static_cast<std::size_t>(PQntuples(r.get())));
        for (int i = 0; i < PQntuples(r.get()); ++i) {
            const bool null = PQgetisnull(r.get(), i, at) != 0;
            rows.push_back({null ? std::string() : pgText(r.get(), i, at), null});
        }
        return rows;
    }

    void begin() override { (void)pgRun(c_.get(), "BEGIN"); }
    void commit() override { (void)pgRun(c_.get(), "COMMIT"); }

    long changeAll(const std::string& table, bool flagOnly, const std::string& upper) override
    {
        return change(table, flagOnly, kMatch, upper);
    }

    long changeFirst(const std::string& table, bool flagOnly, const std::string& upper) override
    {
        // The inner select puts ctid, the row's physical address, ahead of the table's own
        // columns, so ORDER BY 2 sorts by the key. With no matching row the subquery is Null and
        // nothing changes.
        return change(table, flagOnly,
                      " WHERE ctid = (SELECT ctid FROM (SELECT ctid, * FROM " + quoted(table) + kMatch
                          + " ORDER BY 2 LIMIT 1) AS r)",
                      upper);
    }

    AccountTally tally(const std::string& table, const std::string& upper) override
    {
        const PgResult r = pgRun(c_.get(),
                                 "SELECT count(*), count(*) FILTER (WHERE \"opstatus\" = 'D') FROM " + quoted(table)
                                     + kMatch,
                                 {upper.c_str()});
        // An aggregate without GROUP BY gives one row even when nothing matches, so row 0 can be
        // read and both counts are then 0.
        return {countOf(PQgetvalue(r.get(), 0, 0)), countOf(PQgetvalue(r.get(), 0, 1))};
    }

private:
    // The clause passed in where must use $1, because one parameter is sent with either statement.
    // A flagging run counts every matched row, those already at "D" included.
    long change(const std::string& table, bool flagOnly, const std::string& where, const std::string& upper)
    {
        const PgResult r = pgRun(c_.get(),
                                 (flagOnly ? "UPDATE " + quoted(table) + " SET \"opstatus\" = 'D'"
                                           : "DELETE FROM " + quoted(table))
                                     + where,
                                 {upper.c_str()});
        return countOf(PQcmdTuples(r.get()));
    }

    PgHandle c_;
};

} // namespace

std::unique_ptr<SetBasedEngine> openSetBasedLibpq(const ServerAddress& address)
{
    return std::make_unique<SetBasedLibpq>(address);
}

} // namespace bench
