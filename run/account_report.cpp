// Reading the account report, and what a completed run has left.
#include "run/account_report.h"

#include "db/db_error.h"
#include "db/system_error.h"
#include "run/file_remover.h"
#include "run/master_tables.h"
#include "run/pass_sources.h"
#include "run/pass_table.h"

#include <sys/stat.h>

#include <algorithm>
#include <exception>
#include <map>
#include <memory>
#include <cerrno>
#include <set>
#include <system_error>
#include <tuple>

namespace run {

namespace {

// The account's rows of one table as a scan reads them: their statuses counted, and the
// values of `extraColumn` (a file name, a reference) kept for after the read.
struct TableRead {
    ReportTable counts;
    // One value per row in scan order, Null included; empty when no extra column was asked for.
    std::vector<db::Value> extra;
};

// What each table's read keeps beside its counts: the values of a column (a file name, a
// reference), or nothing.
struct TableWanted {
    std::string table;
    const char* extraColumn = nullptr;
};

// The account's rows of each table, read together: the engine may read several tables at once.
std::vector<TableRead> readTables(db::Database& database, const std::vector<TableWanted>& wanted,
                                  const std::string& account)
{
    std::vector<TableRead> reads(wanted.size());
    std::vector<db::Query> queries;
    // A table that cannot be read fails the report as it would read one after another: a fault
    // of a table read earlier comes first.
    std::exception_ptr later;
    for (std::size_t i = 0; i < wanted.size() && !later; ++i) {
        std::vector<std::string> columns{"opstatus"};
        if (wanted[i].extraColumn)
            columns.emplace_back(wanted[i].extraColumn);
        reads[i].counts.table = wanted[i].table;
        try {
            reads[i].counts.noKey = database.CheckTable(wanted[i].table, {kAccountColumn}).byPhysicalPlace;
            queries.push_back(db::Query::accountRows(wanted[i].table, account, columns));
        } catch (const db::DbError&) {
            later = std::current_exception();
        }
    }
    database.ScanEach(queries, [&](std::size_t i, const std::vector<db::Value>& row) {
        TableRead& read = reads[i];
        if (db::textOf(row[0]) == "D")
            ++read.counts.flagged;
        else
            ++read.counts.live;
        if (wanted[i].extraColumn)
            read.extra.push_back(row[1]);
    });
    if (later)
        std::rethrow_exception(later);
    for (TableRead& read : reads)
        read.counts.treated = read.counts.live + read.counts.flagged;
    return reads;
}

// A directory entry as the run removes it: the folder holding it and its name there. Two stored
// names reaching one entry ("a\b", "a/./b") name one file, which the first of the rows removes.
using EntryKey = std::tuple<std::uint64_t, std::uint64_t, std::string>;

class FileLook {
public:
    explicit FileLook(std::vector<ReportFile>& files) : files_(files) {}

    void add(StoredFolder& folder, ReportFile file)
    {
        std::optional<EntryKey> key;
        const StoredFile found = folder.walk(file.name, [&key](const FoundFile& f) {
            struct stat st {};
            if (::fstat(f.folder, &st) != 0)
                throw FileError(db::systemMessage(errno));
            key = EntryKey{st.st_dev, st.st_ino, f.name};
            return StoredOutcome::Removable;  // only looked at
        });
        file.outcome = found.outcome;
        file.size = found.size;
        if (key && !seen_.insert(*key).second) {
            file.namedAbove = true;
            file.size = 0;
        }
        files_.push_back(std::move(file));
    }

private:
    std::vector<ReportFile>& files_;
    std::set<EntryKey> seen_;
};

// Marks the files of `files` from `from` on that a live row of another account names too.
void markNamedByAnother(db::Database& database, const RowFiles& rowFiles, std::vector<ReportFile>& files,
                        std::size_t from, const std::string& account)
{
    std::vector<std::string> names;
    for (std::size_t i = from; i < files.size(); ++i) {
        if (files[i].outcome == StoredOutcome::Removable && !files[i].namedAbove)
            names.push_back(files[i].name);
    }
    if (names.empty())
        return;
    const std::map<FileIdentity, std::string> others = OthersNames(database, rowFiles, names, account).asRead(names);
    if (others.empty())
        return;
    for (std::size_t i = from; i < files.size(); ++i) {
        if (files[i].outcome != StoredOutcome::Removable || files[i].namedAbove)
            continue;
        rowFiles.folder->walk(files[i].name, [&](const FoundFile& f) {
            if (const auto found = others.find({f.device, f.inode}); found != others.end()) {
                files[i].otherAccount = found->second;
                files[i].size = 0;
            }
            return StoredOutcome::Removable;  // only looked at
        });
    }
}

// The files one file pass's rows name, in row order, as its file rule makes them of the values read.
void lookAtFiles(db::Database& database, const FileRule& rule, const std::vector<db::Value>& values,
                 const std::string& databaseFolder, const std::string& account, FileLook& look,
                 std::vector<ReportFile>& files)
{
    const RowFiles rowFiles = rule.under(databaseFolder);
    const std::size_t from = files.size();
    for (const db::Value& value : values) {
        if (const std::optional<std::string> name = rule.nameOf(value)) {
            look.add(*rowFiles.folder, {rule.pass, rule.folder, *name,
                                        rule.nameMadeFromValue ? std::optional(db::textOf(value)) : std::nullopt});
        }
    }
    markNamedByAnother(database, rowFiles, files, from, account);
}

// The report, its files only when `withFiles`: without them each table is read for its statuses alone.
AccountReport readReport(db::Database& database, const std::string& databaseFolder, const std::string& account,
                         bool withFiles)
{
    // Every table's shape is asked for twice below (its check, its scan): read once.
    const db::TableShapesKept shapes = database.KeepTableShapes();
    AccountReport report;
    report.account = account;
    FileLook look(report.files);

    // Each table once, in the order the passes first read it: the notes pass reads the complaints
    // long before their own pass treats them. A file pass's table keeps the column naming its files.
    std::vector<TableWanted> wanted;
    std::map<std::string, std::size_t> readOf;
    for (const PassRow& row : passTable()) {
        const auto [at, first] = readOf.try_emplace(row.readTable(), wanted.size());
        if (first)
            wanted.push_back({row.readTable()});
        if (withFiles && row.files)
            wanted[at->second].extraColumn = row.files->fileColumn;
    }
    std::vector<TableRead> reads = readTables(database, wanted, account);

    for (const PassRow& row : passTable()) {
        const TableRead& read = reads[readOf.at(row.readTable())];
        if (withFiles && row.files)
            lookAtFiles(database, *row.files, read.extra, databaseFolder, account, look, report.files);
        if (row.table.empty())
            continue;
        ReportTable counts = read.counts;
        if (row.firstRowOnly)
            counts.treated = std::min<std::size_t>(counts.treated, 1);
        report.tables.push_back(std::move(counts));
    }
    return report;
}

} // namespace

AccountReport AccountReport::read(db::Database& database, const std::string& databaseFolder, const std::string& account)
{
    return readReport(database, databaseFolder, account, true);
}

ReportTotals AccountReport::totals() const
{
    ReportTotals t;
    for (const ReportTable& table : tables) {
        t.live += table.live;
        t.flagged += table.flagged;
    }
    for (const ReportFile& f : files) {
        if (f.namedAbove) {
            ++t.namedAbove;
        } else if (f.otherAccount) {
            ++t.namedByAnother;
        } else if (f.present()) {
            ++t.present;
            t.presentBytes += f.size;
        } else if (f.refused()) {
            ++t.refused;
        } else {
            ++t.missing;
        }
    }
    return t;
}

// Gives empty text for Removable and Missing, which are not refusals. Without a default label,
// compilers can warn when a new outcome is not handled.
std::string refusalText(StoredOutcome outcome)
{
    switch (outcome) {
    case StoredOutcome::Climbing:
        return "climbing";
    case StoredOutcome::Absolute:
        return "absolute";
    case StoredOutcome::ThroughSymlink:
        return "outside through a symlink";
    case StoredOutcome::NotRegularFile:
        return "not a regular file";
    case StoredOutcome::NotAName:
        return "not a name";
    case StoredOutcome::Removable:
    case StoredOutcome::Missing:
        break;
    }
    return {};
}

CheckFound checkAfterRun(db::Database& database, const std::string& databaseFolder, const std::string& account,
                         bool flagOnly, std::vector<LeftFile> kept)
{
    // A flag-only run leaves every file alone, so only the rows' statuses are read. After a
    // delete run every row still there is left over, and only its files are looked at.
    return leftoversIn(readReport(database, databaseFolder, account, !flagOnly), flagOnly, std::move(kept));
}

CheckFound leftoversIn(const AccountReport& report, bool flagOnly, std::vector<LeftFile> kept)
{
    CheckFound left;
    left.kept = std::move(kept);
    for (const ReportTable& t : report.tables) {
        const std::size_t n = flagOnly ? t.live : t.live + t.flagged;
        if (n > 0)
            left.rows.push_back({t.table, n});
    }
    // A flag-only run leaves every file alone.
    if (!flagOnly)
        left.files = report.totals().present;
    return left;
}

namespace {

std::string counted(std::size_t n, const char* thing)
{
    return std::to_string(n) + " " + thing + (n == 1 ? "" : "s");
}

} // namespace

std::string checkMessage(const CheckFound& found, bool flagOnly)
{
    const auto& [rows, files, kept] = found;
    std::size_t rowCount = 0;
    std::size_t accountRows = 0;
    std::string tables;
    for (const auto& [table, n] : rows) {
        rowCount += n;
        if (table == kAccountTable)
            accountRows = n;
        tables += (tables.empty() ? "" : ", ") + table + ": " + std::to_string(n);
    }
    std::string keptText;
    if (!kept.empty()) {
        keptText = counted(kept.size(), "file") + " of the rows it removed " + (kept.size() == 1 ? "was" : "were")
                   + " not removed:";
        for (std::size_t i = 0; i < kept.size(); ++i)
            keptText += (i ? "; " : " ") + kept[i].folder + kept[i].name + " (" + kept[i].reason + ")";
        keptText += ".";
    }
    if (rows.empty() && files == 0)
        return "After the run, " + keptText;
    std::string what;
    if (rowCount > 0)
        what = counted(rowCount, "row") + " of the account (" + tables + ")";
    if (files > 0)
        what += (what.empty() ? "" : " and ") + counted(files, "file") + " it should have removed";
    const std::size_t all = rowCount + files;
    std::string text = "After the run, " + what + (all == 1 ? " is" : " are")
                       + (flagOnly ? " still live." : " still there.");
    const std::size_t elsewhere = all - accountRows;
    if (elsewhere > 0 && accountRows == 0)
        text += all == 1 ? " A second run will take it." : " A second run will take them.";
    else if (elsewhere > 0)
        text += std::string(" A second run will take ") + (elsewhere == 1 ? "the one" : "those") + " outside "
                + kAccountTable + ".";
    // The account pass takes the first of the account's rows only, flagged or not.
    if (accountRows > 0)
        text += std::string(" A run takes only the first of the account's rows in ") + kAccountTable
                + (flagOnly ? ", flagged or not, so a flag-only run never reaches the others."
                            : ", so each further run takes one more.");
    if (!keptText.empty())
        text += " " + keptText;
    return text;
}

} // namespace run
