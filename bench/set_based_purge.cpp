// The set-based reference's run, written once over whichever engine's C API is behind it.
#include "bench/set_based_purge.h"

#include "db/unicode_upper.h"
#include "run/account_purge.h"
#include "run/audit_file.h"
#include "run/note_name.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <ctime>
#include <numeric>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>

namespace bench {

namespace fs = std::filesystem;

namespace {

// Purges one account through whichever SetBasedEngine it is given, then brings the folder into
// line with the rows. The names of files and entries are read first, because a delete takes their
// rows away; the tables are then changed in one transaction. Only after the commit are files
// unlinked, their folders synced and the audit text, gathered in memory, written out. A failed
// unlink, sync or write throws and skips the steps after it, while the committed rows stay
// changed.
[[noreturn]] void systemFailure(const std::string& what, int error)
{
    throw std::runtime_error(what + ": " + std::system_category().message(error));
}

// The stored name under `folder`, or nothing when the stored-name rule would not act on it.
std::optional<fs::path> fileInside(const fs::path& folder, const fs::path& realFolder, std::string stored)
{
    // Rooted and drive names such as "\a.tif" or "C:\a.tif" are refused before the join, since
    // joining an absolute path would replace the folder altogether.
    if (stored.empty() || stored[0] == '\\' || stored[0] == '/' || (stored.size() > 1 && stored[1] == ':'))
        return std::nullopt;
    // This has to come before the walk over the steps: "x\..\a.tif" is a single step until its
    // backslashes become separators, and its ".." would go unseen.
    std::replace(stored.begin(), stored.end(), '\\', '/');
    const fs::path relative(stored);
    for (const fs::path& step : relative) {
        if (step == "..")
            return std::nullopt;
    }
    const fs::path full = folder / relative;
    std::error_code ec;
    // The status is taken without following links, so a symbolic link as the last step gives
    // nothing, just as a missing file or a folder does.
    if (!fs::is_regular_file(fs::symlink_status(full, ec)))
        return std::nullopt;
    const fs::path realParent = fs::canonical(full.parent_path(), ec);
    if (ec)
        return std::nullopt;
    // Paths are compared step by step, not as text: with a real folder of /d/Photos, a parent of
    // /d/Photos/x passes and /d/Photos2 does not. The parent has been resolved, so a linked
    // subfolder that leads elsewhere is refused too.
    if (std::mismatch(realFolder.begin(), realFolder.end(), realParent.begin(), realParent.end()).first
        != realFolder.end())
        return std::nullopt;
    return full;
}

void syncPath(const fs::path& path, int flags)
{
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        systemFailure("opening " + path.string(), errno);
    const int synced = ::fsync(fd);
    // Kept before close, which may set errno itself.
    const int error = errno;
    (void)::close(fd);
    if (synced != 0)
        systemFailure("syncing " + path.string(), error);
}

// The audit file's lines, gathered: text, date-time, CR LF, an empty line.
class AuditText {
public:
    // The time is taken once, at construction, so all entries of one audit carry the same stamp.
    AuditText()
    {
        char stamp[64];
        const std::time_t now = std::time(nullptr);
        std::tm local{};
        // strftime leaves the buffer's contents undefined when it returns 0, so a failure gives an
        // empty stamp instead.
        if (localtime_r(&now, &local) == nullptr || std::strftime(stamp, sizeof stamp, "%d/%m/%Y %H:%M:%S", &local) == 0)
            stamp[0] = '\0';
        stamp_ = stamp;
    }

    void entry(const std::string& text) { text_ += text + stamp_ + "\r\n\r\n"; }

    // In one write, synced at the end.
    void writeTo(const fs::path& path) const
    {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        if (fd < 0)
            systemFailure("opening " + path.string(), errno);
        const ssize_t written = ::write(fd, text_.data(), text_.size());
        const int error = errno;
        const bool whole = written == static_cast<ssize_t>(text_.size());
        const bool synced = whole && ::fsync(fd) == 0;
        const int syncError = errno;
        (void)::close(fd);
        // A short write sets no errno, so it is reported as a full disk; only a result of -1 has
        // an error of its own.
        if (!whole)
            systemFailure("writing " + path.string(), written < 0 ? error : ENOSPC);
        if (!synced)
            systemFailure("syncing " + path.string(), syncError);
    }

private:
    std::string stamp_;
    std::string text_;
};

// One index table's rows, the files they name and the entries they give.
struct IndexRows {
    const char* table;
    const char* column;
    const char* folder;
    // The name used in the audit entries, which can differ from the table's: the rows of PhotoIndx
    // are reported under PhotoIndex.
    const char* label;
    std::vector<SetRow> rows;
};

} // namespace

std::vector<std::string> runTables()
{
    std::vector<std::string> tables = {"Docindx", "PhotoIndx"};
    for (const run::MasterTable& m : run::masterTables())
        tables.emplace_back(m.name);
    tables.insert(tables.end(), {"complain", "ccaccnts"});
    return tables;
}

AccountTally tallyOf(SetBasedEngine& engine, const std::string& account)
{
    const std::string upper = db::unicodeUpper(account);
    AccountTally t;
    for (const std::string& table : runTables()) {
        const AccountTally one = engine.tally(table, upper);
        t.rows += one.rows;
        t.flagged += one.flagged;
    }
    return t;
}

SetBasedCounts setBasedPurge(SetBasedEngine& e, const fs::path& folder, const std::string& account, bool flagOnly)
{
    const std::string upper = db::unicodeUpper(account);
    SetBasedCounts counts;

    // Read first: what the files and the entries take from the rows the statements will change.
    IndexRows index[] = {{"Docindx", "docname", "ScanDocs", "Docindx", {}},
                         {"PhotoIndx", "photoname", "Photos", "PhotoIndex", {}}};
    for (IndexRows& i : index)
        i.rows = e.read(i.table, i.column, upper);
    std::vector<SetRow> complaints = e.read("complain", "compRef", upper);
    std::vector<std::vector<SetRow>> masters;
    for (const run::MasterTable& m : run::masterTables())
        masters.push_back(e.read(m.name, "", upper));

    e.begin();
    for (const std::string& table : runTables()) {
        // An account with three ccaccnts rows adds 1 to the count here, and its other two rows
        // there stay as they were.
        counts.rows += table == "ccaccnts" ? e.changeFirst(table, flagOnly, upper) : e.changeAll(table, flagOnly, upper);
    }
    e.commit();

    // The files, and the folders that held them synced.
    std::set<fs::path> touched;
    // Folders are gathered in a set, so one that loses many files is synced once.
    auto unlink = [&](const fs::path& file) {
        if (::unlink(file.c_str()) != 0)
            systemFailure("removing " + file.string(), errno);
        touched.insert(file.parent_path());
        ++counts.files;
    };
    if (!flagOnly) {
        for (const IndexRows& i : index) {
            std::error_code ec;
            const fs::path dir = folder / i.folder;
            const fs::path realDir = fs::canonical(dir, ec);
            // An index folder that cannot be resolved, for instance because it does not exist, is
            // passed over without an error, and its names still get their audit entries.
            if (ec)
                continue;
            for (const SetRow& r : i.rows) {
                // The check is made just before each removal, so a name stored in two rows is
                // already gone at the second, gives nothing and is counted once.
                if (const auto file = fileInside(dir, realDir, r.shown))
                    unlink(*file);
            }
        }
        for (const SetRow& r : complaints) {
            std::string name = r.shown;
            // Get_Name is handed a copy, so the audit entries below still show the reference as
            // stored.
            run::Get_Name(name);
            const fs::path file = folder / "Notes" / name;
            std::error_code ec;
            // A Null reference names no notes file.
            if (!r.null && fs::is_regular_file(fs::symlink_status(file, ec)))
                unlink(file);
        }
    }
    // Syncing a folder makes the removal of its entries durable. A flagging run has touched none,
    // so nothing is synced here.
    for (const fs::path& dir : touched)
        syncPath(dir, O_RDONLY | O_DIRECTORY);

    // The entries the run writes, in its order.
    AuditText audit;
    audit.entry("Audit File Opened");
    for (const IndexRows& i : index) {
        const std::string label = i.label;
        audit.entry(label + " Function entered ");
        if (i.rows.empty()) {
            audit.entry(label + " Function Exit -  No Records");
            continue;
        }
        for (const SetRow& r : i.rows)
            audit.entry(label + ": " + r.shown + " Deleted");
        audit.entry(label + " Function Complete and Exit");
    }
    audit.entry("Notes Function entered ");
    // A flagging run removes no notes files and reports no records here even when complaints were
    // read, whereas the index tables above list their rows in both modes.
    if (flagOnly || complaints.empty()) {
        audit.entry("Notes Function Exit -  No Records");
    } else {
        for (const SetRow& r : complaints)
            audit.entry(" Notes: " + r.shown + " Deleted");
        audit.entry("Notes Function Complete and Exit");
    }
    std::size_t at = 0;
    for (const run::MasterTable& m : run::masterTables()) {
        const std::string table = m.name;
        // The rows were gathered over the same masterTables order, so the running index pairs each
        // table with its own rows.
        const std::vector<SetRow>& rows = masters[at++];
        audit.entry("MasterFileRecord Function entered for Table " + table);
        if (rows.empty()) {
            const std::string first = "MasterFileRecord Function Exit - Table " + table;
            audit.entry(first + run::padToNextZone(first) + "+ - No Records");
            continue;
        }
        for (const SetRow& r : rows)
            audit.entry(table + ": " + r.shown + " Deleted");
        audit.entry("MasterFileRecord Function Complete and Exit");
    }
    // The complaint pass goes by the rule's upper case of the reference, then its bytes, Null first.
    std::vector<std::size_t> order(complaints.size());
    // Positions are sorted instead of the rows, which lets the upper-cased references be worked
    // out once and looked up by the same index.
    std::iota(order.begin(), order.end(), std::size_t{0});
    std::vector<std::string> upperRefs;
    upperRefs.reserve(complaints.size());
    for (const SetRow& r : complaints)
        upperRefs.push_back(r.null ? std::string() : db::unicodeUpper(r.shown));
    // References b2, a1, Null and A1 come out as Null, A1, a1, b2: a1 and A1 share an upper case,
    // so their bytes decide. Rows with equal references keep their key order.
    std::stable_sort(order.begin(), order.end(), [&](std::size_t a, std::size_t b) {
        if (complaints[a].null != complaints[b].null)
            return complaints[a].null;
        if (upperRefs[a] != upperRefs[b])
            return upperRefs[a] < upperRefs[b];
        return complaints[a].shown < complaints[b].shown;
    });
    audit.entry("ComplaintRecord Function entered");
    if (complaints.empty()) {
        audit.entry("ComplaintRecord Function Exit - No Records");
    } else {
        for (const std::size_t i : order)
            audit.entry("CompRef:" + complaints[i].shown + " Transfered");
        audit.entry("ComplaintRecord Function Complete and Exit");
    }
    audit.entry("NewAccount Function entered");
    audit.entry("Account Deleted");
    audit.entry("NewAccount Function Exit");
    audit.entry("Account Deletion Completed");
    audit.writeTo(folder / "Import.Aud");
    return counts;
}

} // namespace bench
