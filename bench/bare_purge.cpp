// The bare side: the same passes with nothing between the program and the engine.
#include "bench/bare_purge.h"

#include "db/query.h"
#include "db/sqlcipher/sqlite_sql.h"
#include "db/unicode_upper.h"
#include "run/account_purge.h"
#include "run/audit_file.h"
#include "run/note_name.h"

#include <sqlite3.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <vector>

namespace bench {

namespace fs = std::filesystem;

namespace {

struct Closer {
    void operator()(sqlite3* d) const noexcept { sqlite3_close_v2(d); }
};
struct Finalizer {
    void operator()(sqlite3_stmt* s) const noexcept { sqlite3_finalize(s); }
};
struct FileCloser {
    // Only the destructor's close gets here; the run's own close checks its result.
    void operator()(std::FILE* f) const noexcept
    {
        (void)std::fclose(f);  // NOLINT(cppcoreguidelines-owning-memory): this deleter is the owner
    }
};
using Handle = std::unique_ptr<sqlite3, Closer>;
using Stmt = std::unique_ptr<sqlite3_stmt, Finalizer>;

[[noreturn]] void engineFailure(sqlite3* d) { throw std::runtime_error(sqlite3_errmsg(d)); }

[[noreturn]] void systemFailure(const std::error_code& ec) { throw std::runtime_error(ec.message()); }

void upperFunction(sqlite3_context* ctx, int, sqlite3_value** argv)
{
    if (sqlite3_value_type(argv[0]) != SQLITE_TEXT) {
        sqlite3_result_value(ctx, argv[0]);
        return;
    }
    const auto* p = reinterpret_cast<const char*>(sqlite3_value_text(argv[0]));
    const auto n = static_cast<std::size_t>(sqlite3_value_bytes(argv[0]));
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

// Entries as the audit file lays them out: text, date-time, CR LF, an empty line; each flushed.
class AuditLines {
public:
    explicit AuditLines(const fs::path& path) : file_(std::fopen(path.c_str(), "wb"))
    {
        if (!file_)
            systemFailure(std::error_code(errno, std::generic_category()));
    }

    void entry(const std::string& text)
    {
        char stamp[64];
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        if (localtime_r(&now, &local) == nullptr || std::strftime(stamp, sizeof stamp, "%d/%m/%Y %H:%M:%S", &local) == 0)
            stamp[0] = '\0';
        const bool written = std::fputs(text.c_str(), file_.get()) >= 0 && std::fputs(stamp, file_.get()) >= 0
                             && std::fputs("\r\n\r\n", file_.get()) >= 0;
        if (!written || std::fflush(file_.get()) != 0 || std::ferror(file_.get()))
            systemFailure(std::error_code(errno, std::generic_category()));
    }

    void close()
    {
        if (std::fclose(file_.release()) != 0)
            systemFailure(std::error_code(errno, std::generic_category()));
    }

private:
    std::unique_ptr<std::FILE, FileCloser> file_;
};

struct Row {
    sqlite3_int64 key = 0;
    std::string shown;  // the value the entry names
    bool null = false;  // the engine gave Null for it
};

std::string matchClause()
{
    return std::string(" WHERE ") + db::sqlcipher::kUpperFunction + "(\"account\") = " + db::sqlcipher::kUpperFunction + "(?1)";
}

// The stored name under `folder`, or nothing when it may not be acted on.
std::optional<fs::path> fileInside(const fs::path& folder, const fs::path& realFolder, std::string stored)
{
    if (stored.empty() || stored[0] == '\\' || stored[0] == '/' || (stored.size() > 1 && stored[1] == ':'))
        return std::nullopt;
    for (char& c : stored) {
        if (c == '\\')
            c = '/';
    }
    const fs::path relative(stored);
    for (const fs::path& step : relative) {
        if (step == "..")
            return std::nullopt;
    }
    const fs::path full = folder / relative;
    std::error_code ec;
    if (!fs::is_regular_file(fs::symlink_status(full, ec)))
        return std::nullopt;
    const fs::path realParent = fs::canonical(full.parent_path(), ec);
    if (ec)
        return std::nullopt;
    if (std::mismatch(realFolder.begin(), realFolder.end(), realParent.begin(), realParent.end()).first
        != realFolder.end())
        return std::nullopt;
    return full;
}

} // namespace

struct BarePurge::Engine {
    Handle db;

    Stmt prepare(const std::string& sql)
    {
        sqlite3_stmt* raw = nullptr;
        if (sqlite3_prepare_v2(db.get(), sql.c_str(), static_cast<int>(sql.size()), &raw, nullptr) != SQLITE_OK)
            engineFailure(db.get());
        return Stmt(raw);
    }

    void exec(const char* sql)
    {
        if (sqlite3_exec(db.get(), sql, nullptr, nullptr, nullptr) != SQLITE_OK)
            engineFailure(db.get());
    }

    // One scan: the keys and shown values of the account's rows.
    std::vector<Row> scan(const std::string& sql, const std::string& account, int shownColumn)
    {
        Stmt s = prepare(sql);
        if (sqlite3_bind_text(s.get(), 1, account.data(), static_cast<int>(account.size()), SQLITE_STATIC)
            != SQLITE_OK)
            engineFailure(db.get());
        std::vector<Row> rows;
        int rc;
        while ((rc = sqlite3_step(s.get())) == SQLITE_ROW)
            rows.push_back({sqlite3_column_int64(s.get(), 0),
                            shownColumn < 0 ? std::string() : textColumn(s.get(), shownColumn),
                            shownColumn < 0 || sqlite3_column_type(s.get(), shownColumn) == SQLITE_NULL});
        if (rc != SQLITE_DONE)
            engineFailure(db.get());
        return rows;
    }

    // The row's change, committed on its own.
    void change(sqlite3_stmt* s, sqlite3_int64 key)
    {
        sqlite3_bind_int64(s, 1, key);
        const int rc = sqlite3_step(s);
        sqlite3_reset(s);
        if (rc != SQLITE_DONE)
            engineFailure(db.get());
    }

    Stmt changeStatement(const std::string& table, bool flagOnly)
    {
        const std::string t = db::quoteIdentifier(table);
        return prepare(flagOnly ? "UPDATE " + t + " SET \"opstatus\" = 'D' WHERE rowid = ?1"
                                : "DELETE FROM " + t + " WHERE rowid = ?1");
    }
};

BarePurge::BarePurge(const fs::path& folder, const std::string& password)
    : engine_(std::make_unique<Engine>()), folder_(folder)
{
    sqlite3* raw = nullptr;
    const int rc = sqlite3_open_v2((folder / "comp.mdb").c_str(), &raw, SQLITE_OPEN_READWRITE, nullptr);
    engine_->db.reset(raw);
    if (rc != SQLITE_OK)
        engineFailure(raw);
    sqlite3_busy_timeout(raw, 5000);
    if (sqlite3_key(raw, password.data(), static_cast<int>(password.size())) != SQLITE_OK)
        engineFailure(raw);
    engine_->exec("SELECT count(*) FROM sqlite_master");
    engine_->exec("PRAGMA synchronous = FULL");
    if (sqlite3_create_function(raw, db::sqlcipher::kUpperFunction, 1, SQLITE_UTF8 | SQLITE_DETERMINISTIC, nullptr,
                                &upperFunction, nullptr, nullptr)
        != SQLITE_OK)
        engineFailure(raw);
}

BarePurge::~BarePurge() = default;

std::vector<std::string> scopeTables(BareScope scope)
{
    std::vector<std::string> tables;
    if (scope == BareScope::WholeRun)
        tables = {"Docindx", "PhotoIndx"};
    for (const run::MasterTable& m : run::masterTables())
        tables.emplace_back(m.name);
    if (scope == BareScope::WholeRun)
        tables.insert(tables.end(), {"complain", "ccaccnts"});
    return tables;
}

AccountTally BarePurge::tally(const std::string& account, BareScope scope)
{
    AccountTally t;
    for (const std::string& table : scopeTables(scope)) {
        Stmt s = engine_->prepare("SELECT count(*), coalesce(sum(\"opstatus\" = 'D'), 0) FROM "
                                  + db::quoteIdentifier(table) + matchClause());
        sqlite3_bind_text(s.get(), 1, account.data(), static_cast<int>(account.size()), SQLITE_STATIC);
        if (sqlite3_step(s.get()) != SQLITE_ROW)
            engineFailure(engine_->db.get());
        t.rows += sqlite3_column_int64(s.get(), 0);
        t.flagged += sqlite3_column_int64(s.get(), 1);
    }
    return t;
}

BareCounts BarePurge::run(const std::string& account, bool flagOnly, BareScope scope)
{
    Engine& e = *engine_;
    BareCounts counts;
    AuditLines audit(folder_ / "Import.Aud");
    audit.entry("Audit File Opened");

    auto indexPass = [&](const char* table, const char* nameColumn, const char* dir, const std::string& label) {
        audit.entry(label + " Function entered ");
        const auto rows = e.scan("SELECT rowid, " + db::quoteIdentifier(nameColumn) + " FROM "
                                     + db::quoteIdentifier(table) + matchClause(),
                                 account, 1);
        if (rows.empty()) {
            audit.entry(label + " Function Exit -  No Records");
            return;
        }
        const fs::path folder = folder_ / dir;
        std::error_code ec;
        const fs::path realFolder = fs::canonical(folder, ec);
        Stmt change = e.changeStatement(table, flagOnly);
        for (const Row& r : rows) {
            if (flagOnly) {
                e.change(change.get(), r.key);
                audit.entry(label + ": " + r.shown + " Deleted");
            } else {
                if (!ec) {
                    if (const auto file = fileInside(folder, realFolder, r.shown)) {
                        std::error_code removeError;
                        fs::remove(*file, removeError);
                        if (removeError)
                            systemFailure(removeError);
                        ++counts.files;
                    }
                }
                audit.entry(label + ": " + r.shown + " Deleted");
                e.change(change.get(), r.key);
            }
            ++counts.rows;
        }
        audit.entry(label + " Function Complete and Exit");
    };

    if (scope == BareScope::WholeRun) {
        indexPass("Docindx", "docname", "ScanDocs", "Docindx");
        indexPass("PhotoIndx", "photoname", "Photos", "PhotoIndex");

        audit.entry("Notes Function entered ");
        const auto refs = e.scan("SELECT rowid, \"compref\" FROM \"complain\"" + matchClause(), account, 1);
        if (flagOnly || refs.empty()) {
            audit.entry("Notes Function Exit -  No Records");
        } else {
            const fs::path folder = folder_ / "Notes";
            for (const Row& r : refs) {
                std::string name = r.shown;
                run::Get_Name(name);
                std::error_code ec;
                // A Null reference names no notes file; "--------.---" may be another complaint's.
                if (!r.null && fs::is_regular_file(fs::symlink_status(folder / name, ec))) {
                    fs::remove(folder / name, ec);
                    if (ec)
                        systemFailure(ec);
                    ++counts.files;
                }
                audit.entry(" Notes: " + r.shown + " Deleted");
            }
            audit.entry("Notes Function Complete and Exit");
        }
    }

    for (const run::MasterTable& m : run::masterTables()) {
        const std::string table = m.name;
        audit.entry("MasterFileRecord Function entered for Table " + table);
        // Column 4 of the table is column 5 here, after the key.
        const auto rows = e.scan("SELECT rowid, * FROM " + db::quoteIdentifier(table) + matchClause(), account, 5);
        if (rows.empty()) {
            const std::string first = "MasterFileRecord Function Exit - Table " + table;
            audit.entry(first + run::padToNextZone(first) + "+ - No Records");
            continue;
        }
        Stmt change = e.changeStatement(table, flagOnly);
        for (const Row& r : rows) {
            if (flagOnly) {
                e.change(change.get(), r.key);
                audit.entry(table + ": " + r.shown + " Deleted");
            } else {
                audit.entry(table + ": " + r.shown + " Deleted");
                e.change(change.get(), r.key);
            }
            ++counts.rows;
        }
        audit.entry("MasterFileRecord Function Complete and Exit");
    }

    if (scope == BareScope::WholeRun) {
        audit.entry("ComplaintRecord Function entered");
        const std::string order = std::string(" ORDER BY ") + db::sqlcipher::kUpperFunction + "(\"compRef\"), \"compRef\", rowid";
        const auto complaints = e.scan("SELECT rowid, \"compRef\" FROM \"complain\"" + matchClause() + order, account, 1);
        if (complaints.empty()) {
            audit.entry("ComplaintRecord Function Exit - No Records");
        } else {
            Stmt change = e.changeStatement("complain", flagOnly);
            for (const Row& r : complaints) {
                if (flagOnly) {
                    e.change(change.get(), r.key);
                    audit.entry("CompRef:" + r.shown + " Transfered");
                } else {
                    audit.entry("CompRef:" + r.shown + " Transfered");
                    e.change(change.get(), r.key);
                }
                ++counts.rows;
            }
            audit.entry("ComplaintRecord Function Complete and Exit");
        }

        audit.entry("NewAccount Function entered");
        const auto accounts = e.scan("SELECT rowid FROM \"ccaccnts\"" + matchClause(), account, -1);
        if (!accounts.empty()) {
            Stmt change = e.changeStatement("ccaccnts", flagOnly);
            e.change(change.get(), accounts.front().key);
            ++counts.rows;
        }
        audit.entry("Account Deleted");
        audit.entry("NewAccount Function Exit");
    }

    audit.entry("Account Deletion Completed");
    audit.close();

    // Every completed run reads the account's rows once more, to be sure nothing of it is left.
    (void)tally(account, scope);

    // The account list is read again after every completed run.
    Stmt list = e.prepare(std::string("SELECT \"account\" FROM \"ccaccnts\" WHERE \"opstatus\" = ' ' ORDER BY ")
                          + db::sqlcipher::kUpperFunction + "(\"account\"), \"account\", rowid");
    std::vector<std::string> live;
    int rc;
    while ((rc = sqlite3_step(list.get())) == SQLITE_ROW)
        live.push_back(textColumn(list.get(), 0));
    if (rc != SQLITE_DONE)
        engineFailure(e.db.get());
    return counts;
}

} // namespace bench
