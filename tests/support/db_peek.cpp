// Direct engine access for test checks.
#include "tests/support/db_peek.h"

#include "db/db_error.h"
#include "tests/support/pg_peek.h"

#include <sqlite3.h>

#include <fstream>
#include <memory>
#include <stdexcept>

namespace testing_support {

namespace {

// Reads and alters a test's database directly, choosing the engine by the file's extension:
// .pgservice leads to a PgSession on a server, anything else is opened as an SQLite file. Table
// rows from either engine come out as lines with "|" between columns and "<null>" for a null, in a
// fixed order, so they can be compared as text. The functions open a connection for the one call,
// while ExclusiveLock holds its own from construction to destruction. The lock and the integrity
// check exist for the file engine only and throw for a connection file.
struct Closer {
    void operator()(sqlite3* d) const noexcept { sqlite3_close_v2(d); }
};
// Finalizes the statement however query leaves, by return or by throw.
struct Finalizer {
    void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using Handle = std::unique_ptr<sqlite3, Closer>;

// Without the create flag a missing file is an error, not a new empty database. The key has to be
// set before anything reads the file; a wrong one shows only at the first statement that does.
Handle openDirect(const std::filesystem::path& db, const std::string& password)
{
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        // A failed open can still hand back a handle that needs closing. h owns it, and the
        // message is copied into the exception before h closes it.
        Handle h(raw);
        throw std::runtime_error(std::string("open: ") + sqlite3_errmsg(raw));
    }
    Handle h(raw);
    sqlite3_key(raw, password.data(), static_cast<int>(password.size()));
    // Waits up to five seconds for another connection's lock instead of failing at once.
    sqlite3_busy_timeout(raw, 5000);
    return h;
}

// Runs a single statement: prepare compiles only the first in the string and the rest is ignored.
// SQL of several statements belongs in executeDirect.
std::vector<std::vector<std::string>> query(sqlite3* d, const std::string& sql)
{
    sqlite3_stmt* raw = nullptr;
    if (sqlite3_prepare_v2(d, sql.c_str(), -1, &raw, nullptr) != SQLITE_OK)
        throw std::runtime_error(sql + ": " + sqlite3_errmsg(d));
    std::unique_ptr<sqlite3_stmt, Finalizer> s(raw);
    std::vector<std::vector<std::string>> rows;
    int rc;
    while ((rc = sqlite3_step(raw)) == SQLITE_ROW) {
        std::vector<std::string> row;
        for (int i = 0; i < sqlite3_column_count(raw); ++i) {
            // The pointer is null for an SQL NULL and holds only until the next step, so the text
            // is copied into the row at once.
            const auto* t = sqlite3_column_text(raw, i);
            row.emplace_back(t ? reinterpret_cast<const char*>(t) : "<null>");
        }
        rows.push_back(std::move(row));
    }
    // The loop also ends on an error; without this test a busy or damaged database would look like
    // a shorter result.
    if (rc != SQLITE_DONE)
        throw std::runtime_error(sql + ": " + sqlite3_errmsg(d));
    return rows;
}

// Ordering by rowid makes two readings comparable line by line. A row of 1, Ann and NULL becomes
// "1|Ann|<null>".
std::vector<std::string> rowsOf(sqlite3* h, const std::string& table)
{
    std::vector<std::string> out;
    for (const auto& row : query(h, "SELECT * FROM \"" + table + "\" ORDER BY rowid")) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i)
            line += (i ? "|" : "") + row[i];
        out.push_back(line);
    }
    return out;
}

std::string textOf(const std::optional<std::string>& value) { return value ? *value : "<null>"; }

// A server table's rows by its primary key, as the file engine's by row id; without a key, by all
// columns in turn. The table is named exactly, as the sample creates it.
std::vector<std::string> serverRowsOf(PgSession& s, const std::string& table)
{
    // The identifier is later put inside a literal because regclass parses its text as a name, and
    // would fold an unquoted mixed-case one to lower case.
    const std::string name = s.identifier(table);
    std::string order;
    // array_position sorts the columns by their place in the key, not in the table: a key on (b,
    // a) orders by b, then a.
    for (const PgRow& key : s.rows("SELECT a.attname FROM pg_index i JOIN pg_attribute a ON a.attrelid = i.indrelid"
                                   " AND a.attnum = ANY (i.indkey) WHERE i.indisprimary AND i.indrelid = "
                                   + s.literal(name) + "::regclass ORDER BY array_position(i.indkey::int2[], a.attnum)"))
        order += (order.empty() ? "" : ", ") + s.identifier(textOf(key.at(0)));
    // Without a key, the order is by column position: three columns give "1, 2, 3". The count
    // leaves out system and dropped columns because SELECT * does not return them, and a position
    // beyond its columns would be refused.
    if (order.empty()) {
        const auto columns = s.rows("SELECT count(*) FROM pg_attribute WHERE attnum > 0 AND NOT attisdropped AND attrelid = "
                                    + s.literal(name) + "::regclass");
        const int n = std::stoi(textOf(columns.at(0).at(0)));
        for (int i = 1; i <= n; ++i)
            order += (i > 1 ? ", " : "") + std::to_string(i);
    }
    std::vector<std::string> out;
    for (const PgRow& row : s.rows("SELECT * FROM " + name + (order.empty() ? "" : " ORDER BY " + order))) {
        std::string line;
        for (std::size_t i = 0; i < row.size(); ++i)
            line += (i ? "|" : "") + textOf(row[i]);
        out.push_back(line);
    }
    return out;
}

} // namespace

// Only the name decides and the file is not opened. ASCII capitals are lowered, so "X.PGSERVICE"
// counts too.
bool isConnectionFile(const std::filesystem::path& db)
{
    std::string ext = db.extension().string();
    for (char& c : ext)
        c = static_cast<char>(c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
    return ext == ".pgservice";
}

// Reads key=value lines and skips those without "=", such as a section heading. Unknown keys are
// ignored, and a missing one leaves the PgDatabase field as it was constructed. The password comes
// from the argument, not from the file.
PgDatabase serverOf(const std::filesystem::path& connectionFile, const std::string& password)
{
    std::ifstream in(connectionFile);
    if (!in)
        throw std::runtime_error("cannot read " + connectionFile.string());
    PgDatabase db;
    db.password = password;
    for (std::string line; std::getline(in, line);) {
        // The first "=" splits the line, so a value may itself contain one.
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        auto trimmed = [](std::string t) {
            // For blank text the first search finds nothing and this erases everything; the second
            // then yields npos + 1, which is 0, and erases from the start of an empty string. "\r"
            // is trimmed for files with CRLF line ends.
            t.erase(0, t.find_first_not_of(" \t"));
            t.erase(t.find_last_not_of(" \t\r") + 1);
            return t;
        };
        const std::string key = trimmed(line.substr(0, eq));
        const std::string value = trimmed(line.substr(eq + 1));
        if (key == "host")
            db.socketFolder = value;
        else if (key == "port")
            db.port = std::stoi(value);
        else if (key == "dbname")
            db.dbname = value;
        else if (key == "user")
            db.user = value;
    }
    return db;
}

std::vector<std::string> tableRows(const std::filesystem::path& db, const std::string& table,
                                   const std::string& password)
{
    if (isConnectionFile(db)) {
        PgSession s(serverOf(db, password));
        return serverRowsOf(s, table);
    }
    Handle h = openDirect(db, password);
    return rowsOf(h.get(), table);
}

// Undoes the joining of a row: "1||x" gives "1", "" and "x", and an empty row gives one empty
// field. It suits only rows whose values contain no "|", since the joining does not escape it.
std::vector<std::string> fieldsOf(const std::string& row)
{
    std::vector<std::string> fields;
    std::size_t from = 0;
    for (std::size_t at; (at = row.find('|', from)) != std::string::npos; from = at + 1)
        fields.push_back(row.substr(from, at - from));
    fields.push_back(row.substr(from));
    return fields;
}

// A table that does not exist gets no entry, while an empty one gets an entry without rows, so
// comparing two maps tells them apart. One connection serves all the tables.
std::map<std::string, std::vector<std::string>> tablesRows(const std::filesystem::path& db,
                                                           const std::vector<std::string>& tables,
                                                           const std::string& password)
{
    std::map<std::string, std::vector<std::string>> all;
    if (isConnectionFile(db)) {
        PgSession s(serverOf(db, password));
        for (const std::string& t : tables) {
            if (s.scalar("SELECT to_regclass(" + s.literal(s.identifier(t)) + ") IS NOT NULL") == "t")
                all[t] = serverRowsOf(s, t);
        }
        return all;
    }
    Handle h = openDirect(db, password);
    for (const std::string& t : tables) {
        if (!query(h.get(), "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = '" + t + "'").empty())
            all[t] = rowsOf(h.get(), t);
    }
    return all;
}

// Gives the first column of the first row. No row gives an empty string, a null gives "<null>".
std::string scalar(const std::filesystem::path& db, const std::string& sql, const std::string& password)
{
    if (isConnectionFile(db)) {
        PgSession s(serverOf(db, password));
        const auto rows = s.rows(sql);
        return rows.empty() || rows[0].empty() ? std::string() : textOf(rows[0][0]);
    }
    Handle h = openDirect(db, password);
    const auto rows = query(h.get(), sql);
    return rows.empty() || rows[0].empty() ? std::string() : rows[0][0];
}

// A sound file gives just "ok"; several findings are joined by newlines, so callers compare the
// whole text with "ok".
std::string integrityCheck(const std::filesystem::path& db, const std::string& password)
{
    if (isConnectionFile(db))
        throw std::logic_error("an integrity check is the file engine's: " + db.string());
    Handle h = openDirect(db, password);
    std::string all;
    for (const auto& row : query(h.get(), "PRAGMA integrity_check"))
        all += (all.empty() ? "" : "\n") + row.at(0);
    return all;
}

void executeDirect(const std::filesystem::path& db, const std::string& sql, const std::string& password)
{
    if (isConnectionFile(db)) {
        PgSession s(serverOf(db, password));
        s.exec(sql);
        return;
    }
    Handle h = openDirect(db, password);
    // sqlite3_exec runs the statements in turn and stops at the first that fails. Earlier ones
    // stay unless the SQL opened a transaction, which closing the connection rolls back.
    if (sqlite3_exec(h.get(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        throw std::runtime_error(sql + ": " + sqlite3_errmsg(h.get()));
}

ExclusiveLock::ExclusiveLock(const std::filesystem::path& db, const std::string& password)
{
    if (isConnectionFile(db))
        throw std::logic_error("an exclusive lock is the file engine's: " + db.string());
    Handle h = openDirect(db, password);
    // EXCLUSIVE takes the lock now, not at the first write, so it is held once the constructor
    // returns.
    if (sqlite3_exec(h.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK)
        throw std::runtime_error(std::string("lock: ") + sqlite3_errmsg(h.get()));
    // Released last: until here h closes the connection if something throws, as the destructor
    // does not run for a constructor that failed.
    handle_ = h.release();
}

ExclusiveLock::~ExclusiveLock()
{
    auto* d = static_cast<sqlite3*>(handle_);
    // Ends the transaction, and with it the lock, before the connection closes.
    sqlite3_exec(d, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close_v2(d);
}

// Turns only a DbError into its message; other exceptions pass on to the caller, so an unexpected
// kind is not mistaken for the expected text.
std::string errorOf(const std::function<void()>& f)
{
    try {
        f();
    } catch (const db::DbError& e) {
        return e.what();
    }
    return "no error";
}

} // namespace testing_support
