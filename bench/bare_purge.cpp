// The bare side's passes, written once over whichever engine's C API is behind them.
#include "bench/bare_purge.h"

#include "run/account_purge.h"
#include "run/audit_file.h"
#include "run/note_name.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <memory>
#include <optional>
#include <stdexcept>
#include <system_error>

namespace bench {

namespace fs = std::filesystem;

namespace {

// Carries out an account's purge as a fixed series of passes over a BareEngine, with an audit file
// written alongside. barePurge builds one Passes object, which opens the audit file, then calls
// its passes in order and reads the counts they gathered. A pass that alters rows calls select,
// then prepareChanges, then change with indexes into that last result, so no other select may come
// between them. The index and notes passes also delete the files that the rows name, except in a
// flag-only run. A failed audit write, file removal or engine call leaves as an exception and
// stops the run there.
[[noreturn]] void systemFailure(const std::error_code& ec) { throw std::runtime_error(ec.message()); }

struct FileCloser {
    // Only the destructor's close gets here; the run's own close checks its result.
    void operator()(std::FILE* f) const noexcept
    {
        (void)std::fclose(f);  // NOLINT(cppcoreguidelines-owning-memory): this deleter is the owner
    }
};

// Entries as the audit file lays them out: text, date-time, CR LF, an empty line; each flushed.
class AuditLines {
public:
    // Mode "wb" empties an audit file left by an earlier run and keeps the CR LF that entry writes
    // as it is.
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
        // The && chain stops at the first write that fails, and the flush below is then skipped,
        // so errno still belongs to that write when it is turned into an exception.
        const bool written = std::fputs(text.c_str(), file_.get()) >= 0 && std::fputs(stamp, file_.get()) >= 0
                             && std::fputs("\r\n\r\n", file_.get()) >= 0;
        if (!written || std::fflush(file_.get()) != 0 || std::ferror(file_.get()))
            systemFailure(std::error_code(errno, std::generic_category()));
    }

    void close()
    {
        // release() empties file_ before fclose runs, so the deleter does not close the stream a
        // second time, even when fclose fails. entry must not be called after this, as file_ is
        // then null.
        if (std::fclose(file_.release()) != 0)
            systemFailure(std::error_code(errno, std::generic_category()));
    }

private:
    std::unique_ptr<std::FILE, FileCloser> file_;
};

// The stored name under `folder`, or nothing when it may not be acted on.
std::optional<fs::path> fileInside(const fs::path& folder, const fs::path& realFolder, std::string stored)
{
    // Rooted names such as "\a.doc", "/a.doc" and "C:a.doc" end here. An absolute right-hand side
    // would replace the folder in folder / relative below.
    if (stored.empty() || stored[0] == '\\' || stored[0] == '/' || (stored.size() > 1 && stored[1] == ':'))
        return std::nullopt;
    for (char& c : stored) {
        if (c == '\\')
            c = '/';
    }
    const fs::path relative(stored);
    // Whole steps are compared, so "a/../b.doc" is refused while "a..b.doc" passes.
    for (const fs::path& step : relative) {
        if (step == "..")
            return std::nullopt;
    }
    const fs::path full = folder / relative;
    std::error_code ec;
    // symlink_status does not follow a link in the last step, so a link is refused here, as is a
    // name with no file behind it.
    if (!fs::is_regular_file(fs::symlink_status(full, ec)))
        return std::nullopt;
    const fs::path realParent = fs::canonical(full.parent_path(), ec);
    if (ec)
        return std::nullopt;
    // The earlier steps may still pass through linked folders, so the resolved parent must begin
    // with every component of realFolder. With /d/ScanDocs as the folder, a parent of
    // /d/ScanDocs/a passes and /d/ScanDocs2 does not.
    if (std::mismatch(realFolder.begin(), realFolder.end(), realParent.begin(), realParent.end()).first
        != realFolder.end())
        return std::nullopt;
    return full;
}

class Passes {
public:
    Passes(BareEngine& engine, const fs::path& folder, const std::string& account, bool flagOnly)
        : e_(engine), folder_(folder), account_(account), flagOnly_(flagOnly), audit_(folder / "Import.Aud")
    {
    }

    void opened() { audit_.entry("Audit File Opened"); }

    void indexPass(const char* table, const char* nameColumn, const char* dir, const std::string& label)
    {
        audit_.entry(label + " Function entered ");
        const auto rows = e_.select({.table = table, .shown = nameColumn}, account_);
        if (rows.empty()) {
            audit_.entry(label + " Function Exit -  No Records");
            return;
        }
        const fs::path folder = folder_ / dir;
        std::error_code ec;
        // If the folder is missing, ec stays set for the whole loop: the rows are still changed
        // and logged, but no file is looked for.
        const fs::path realFolder = fs::canonical(folder, ec);
        e_.prepareChanges(flagOnly_);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const BareRow& r = rows[i];
            if (!flagOnly_ && !ec) {
                if (const auto file = fileInside(folder, realFolder, r.shown)) {
                    std::error_code removeError;
                    // The file goes before its row, so when the removal fails and throws, the row
                    // that names it is still there.
                    fs::remove(*file, removeError);
                    if (removeError)
                        systemFailure(removeError);
                    ++counts.files;
                }
            }
            changeAndLog(i, label + ": " + r.shown + " Deleted");
        }
        audit_.entry(label + " Function Complete and Exit");
    }

    // Only reads the complaint rows; complaintPass changes them later. A flag-only run leaves
    // right after the read, with the same exit entry as an empty result.
    void notesPass()
    {
        audit_.entry("Notes Function entered ");
        const auto refs = e_.select({.table = "complain", .shown = "compref"}, account_);
        if (flagOnly_ || refs.empty()) {
            audit_.entry("Notes Function Exit -  No Records");
            return;
        }
        const fs::path folder = folder_ / "Notes";
        for (const BareRow& r : refs) {
            // Get_Name rewrites its argument in place, so it gets a copy and the audit entry below
            // keeps the reference as stored.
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
            audit_.entry(" Notes: " + r.shown + " Deleted");
        }
        audit_.entry("Notes Function Complete and Exit");
    }

    void masterPasses()
    {
        for (const run::MasterTable& m : run::masterTables()) {
            const std::string table = m.name;
            audit_.entry("MasterFileRecord Function entered for Table " + table);
            const auto rows = e_.select({.table = table, .wholeRow = true}, account_);
            if (rows.empty()) {
                const std::string first = "MasterFileRecord Function Exit - Table " + table;
                audit_.entry(first + run::padToNextZone(first) + "+ - No Records");
                continue;
            }
            e_.prepareChanges(flagOnly_);
            for (std::size_t i = 0; i < rows.size(); ++i)
                changeAndLog(i, table + ": " + rows[i].shown + " Deleted");
            audit_.entry("MasterFileRecord Function Complete and Exit");
        }
    }

    void complaintPass()
    {
        audit_.entry("ComplaintRecord Function entered");
        const auto complaints
            = e_.select({.table = "complain", .shown = "compRef", .order = "compRef"}, account_);
        if (complaints.empty()) {
            audit_.entry("ComplaintRecord Function Exit - No Records");
            return;
        }
        e_.prepareChanges(flagOnly_);
        for (std::size_t i = 0; i < complaints.size(); ++i)
            changeAndLog(i, "CompRef:" + complaints[i].shown + " Transfered");
        audit_.entry("ComplaintRecord Function Complete and Exit");
    }

    void accountPass()
    {
        audit_.entry("NewAccount Function entered");
        // Index 0 exists only when the select found a row, so an empty result must not reach
        // change(0).
        if (!e_.select({.table = "ccaccnts"}, account_).empty()) {
            e_.prepareChanges(flagOnly_);
            e_.change(0);
            ++counts.rows;
        }
        audit_.entry("Account Deleted");
        audit_.entry("NewAccount Function Exit");
    }

    void completed()
    {
        audit_.entry("Account Deletion Completed");
        audit_.close();
    }

    BareCounts counts;

private:
    // A flag is logged once it is saved; a removal is logged before it is made.
    void changeAndLog(std::size_t index, const std::string& entry)
    {
        // If change throws, a delete run has already logged the row and a flag-only run has not.
        // The row is counted only after change has returned.
        if (!flagOnly_)
            audit_.entry(entry);
        e_.change(index);
        if (flagOnly_)
            audit_.entry(entry);
        ++counts.rows;
    }

    BareEngine& e_;
    fs::path folder_;
    std::string account_;
    bool flagOnly_;
    AuditLines audit_;
};

} // namespace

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

AccountTally bareTally(BareEngine& engine, const std::string& account, BareScope scope)
{
    AccountTally t;
    for (const std::string& table : scopeTables(scope)) {
        const AccountTally one = engine.tally(table, account);
        t.rows += one.rows;
        t.flagged += one.flagged;
    }
    return t;
}

BareCounts barePurge(BareEngine& engine, const fs::path& folder, const std::string& account, bool flagOnly,
                     BareScope scope)
{
    // An audit file that cannot be created throws here, before any row or file is touched.
    Passes passes(engine, folder, account, flagOnly);
    passes.opened();
    if (scope == BareScope::WholeRun) {
        passes.indexPass("Docindx", "docname", "ScanDocs", "Docindx");
        passes.indexPass("PhotoIndx", "photoname", "Photos", "PhotoIndex");
        // Must run before complaintPass: a delete run removes the complain rows there, and with
        // them the references that lead to the notes files.
        passes.notesPass();
    }
    passes.masterPasses();
    if (scope == BareScope::WholeRun) {
        passes.complaintPass();
        passes.accountPass();
    }
    passes.completed();

    // Every completed run reads the account's rows once more, to be sure nothing of it is left,
    // and then the account list again.
    (void)bareTally(engine, account, scope);
    (void)engine.liveAccounts();
    return passes.counts;
}

} // namespace bench
