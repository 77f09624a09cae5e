// Direct engine access for test checks.
#include "tests/support/db_peek.h"

#include <sqlite3.h>

#include <memory>
#include <stdexcept>

namespace testing_support {

namespace {

struct Closer {
    void operator()(sqlite3* d) const noexcept { sqlite3_close_v2(d); }
};
struct Finalizer {
    void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
using Handle = std::unique_ptr<sqlite3, Closer>;

Handle openDirect(const std::filesystem::path& db, const std::string& password)
{
    sqlite3* raw = nullptr;
    if (sqlite3_open_v2(db.c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
        Handle h(raw);
        throw std::runtime_error(std::string("open: ") + sqlite3_errmsg(raw));
    }
    Handle h(raw);
    sqlite3_key(raw, password.data(), static_cast<int>(password.size()));
    sqlite3_busy_timeout(raw, 5000);
    return h;
}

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
            const auto* t = sqlite3_column_text(raw, i);
            row.emplace_back(t ? reinterpret_cast<const char*>(t) : "<null>");
        }
        rows.push_back(std::move(row));
    }
    if (rc != SQLITE_DONE)
        throw std::runtime_error(sql + ": " + sqlite3_errmsg(d));
    return rows;
}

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

} // namespace

std::vector<std::string> tableRows(const std::filesystem::path& db, const std::string& table,
                                   const std::string& password)
{
    Handle h = openDirect(db, password);
    return rowsOf(h.get(), table);
}

std::map<std::string, std::vector<std::string>> tablesRows(const std::filesystem::path& db,
                                                           const std::vector<std::string>& tables,
                                                           const std::string& password)
{
    Handle h = openDirect(db, password);
    std::map<std::string, std::vector<std::string>> all;
    for (const std::string& t : tables) {
        if (!query(h.get(), "SELECT 1 FROM sqlite_master WHERE type = 'table' AND name = '" + t + "'").empty())
            all[t] = rowsOf(h.get(), t);
    }
    return all;
}

std::string scalar(const std::filesystem::path& db, const std::string& sql, const std::string& password)
{
    Handle h = openDirect(db, password);
    const auto rows = query(h.get(), sql);
    return rows.empty() || rows[0].empty() ? std::string() : rows[0][0];
}

std::string integrityCheck(const std::filesystem::path& db, const std::string& password)
{
    Handle h = openDirect(db, password);
    std::string all;
    for (const auto& row : query(h.get(), "PRAGMA integrity_check"))
        all += (all.empty() ? "" : "\n") + row.at(0);
    return all;
}

void executeDirect(const std::filesystem::path& db, const std::string& sql, const std::string& password)
{
    Handle h = openDirect(db, password);
    if (sqlite3_exec(h.get(), sql.c_str(), nullptr, nullptr, nullptr) != SQLITE_OK)
        throw std::runtime_error(sql + ": " + sqlite3_errmsg(h.get()));
}

ExclusiveLock::ExclusiveLock(const std::filesystem::path& db, const std::string& password)
{
    Handle h = openDirect(db, password);
    if (sqlite3_exec(h.get(), "BEGIN EXCLUSIVE", nullptr, nullptr, nullptr) != SQLITE_OK)
        throw std::runtime_error(std::string("lock: ") + sqlite3_errmsg(h.get()));
    handle_ = h.release();
}

ExclusiveLock::~ExclusiveLock()
{
    auto* d = static_cast<sqlite3*>(handle_);
    sqlite3_exec(d, "ROLLBACK", nullptr, nullptr, nullptr);
    sqlite3_close_v2(d);
}

} // namespace testing_support
