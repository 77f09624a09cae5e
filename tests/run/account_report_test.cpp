// The account report: its counts and files against what the database and the folders hold, and
// against what a following run treats.
#include "run/account_report.h"
#include "tests/support/file_tree.h"
#include "tests/support/run_fixture.h"
#include "tests/support/run_order.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

namespace run {
// Checks the account report against two independent witnesses: rows and files read directly, and
// what a purge run then does. ReportFixture seeds the database and folders, and tablesHeld
// recounts the rows without the report's own code. The first suite checks counts, file outcomes
// and error texts. The second takes the report and both snapshots, runs the purge, then matches
// audit entries, remaining rows, vanished files and message boxes against the report. That order
// matters, because the run changes the rows and files the report is read from.
void PrintTo(const ReportTable& t, std::ostream* os)
{
    *os << t.table << " " << t.live << " live, " << t.flagged << " flagged, " << t.treated << " treated";
}
} // namespace run

using namespace testing_support;
using run::StoredOutcome;
namespace fs = std::filesystem;

namespace {

// The sample with ACME's rows in every table, one of them already flagged, a second account row,
// and every kind of stored name the path rule refuses or meets twice.
class ReportFixture : public RunFixture {
protected:
    explicit ReportFixture(Engine engine) : RunFixture(engine, "data")
    {
        // This folder lies beside the data and holds a real file, so linked\secret.pdf leads to
        // something that exists: it has to come out as ThroughSymlink, not as Missing.
        const fs::path elsewhere = tmp.path() / "elsewhere";
        plantFile(elsewhere / "secret.pdf");
        plantFile(tmp.path() / "outside.pdf");
        fs::create_directory_symlink(elsewhere, dataFolder / "ScanDocs" / "linked");
        // The link's target is a regular file in the same folder, and still link.jpg is expected
        // as NotRegularFile: the entry itself is judged, not what it points to.
        fs::create_symlink("damage-2.jpg", dataFolder / "Photos" / "link.jpg");
        // A constructor cannot use ASSERT_EQ, which returns from the function, so a failed mkfifo
        // is recorded and the seeding goes on.
        EXPECT_EQ(::mkfifo((dataFolder / "Photos" / "pipe").c_str(), 0600), 0);
        // ACME, Acme and acme are one account. Row 905 names the folder ScanDocs/ACME, and 908 is
        // already flagged and leads back to a file an earlier row names. In complain, reference
        // C0001-06 gives the same note name as C0001/06. A row changed here shifts the file list,
        // the table counts and the totals expected below.
        executeDirect(dbFile(),
                      "INSERT INTO \"Docindx\" (docid, account, opstatus, compref, doctitle, docname) VALUES"
                      " (901, 'Acme', ' ', 'C0001/06', 'T5', '..\\outside.pdf'),"
                      " (902, 'Acme', ' ', 'C0001/06', 'T6', '\\\\share\\x.pdf'),"
                      " (903, 'Acme', ' ', 'C0001/06', 'T7', 'C:\\x.pdf'),"
                      " (904, 'ACME', ' ', 'C0001/06', 'T8', 'linked\\secret.pdf'),"
                      " (905, 'ACME', ' ', 'C0001/06', 'T9', 'ACME'),"
                      " (906, 'ACME', ' ', 'C0001/06', 'T10', ''),"
                      " (907, 'ACME', ' ', 'C0001/06', 'T11', NULL),"
                      " (908, 'ACME', 'D', 'C0002/06', 'T12', '.\\C0002 scan.tif');"
                      "INSERT INTO \"PhotoIndx\" (photoid, account, opstatus, compref, phototitle, photoname) VALUES"
                      " (901, 'acme', ' ', 'C0001/06', 'P4', 'pipe'), (902, 'acme', ' ', 'C0001/06', 'P5', 'link.jpg');"
                      "INSERT INTO complain (compid, account, opstatus, \"compRef\") VALUES (901, 'ACME', ' ', NULL),"
                      " (902, 'ACME', 'D', 'C0001-06');"
                      "INSERT INTO \"cFrom\" (id, account, opstatus, compref, purchfrom) VALUES"
                      " (901, 'ACME', ' ', 'C1', 'CFR-9');"
                      "INSERT INTO \"Letters\" (id, account, opstatus, compref, letterref) VALUES"
                      " (901, 'acme', 'D', 'C1', 'LET-9');"
                      "INSERT INTO ccaccnts (accid, account, opstatus, accname) VALUES (901, 'acme', ' ', 'Acme again');");
    }

    // The account's rows of each table as the database holds them, read past the layer.
    std::vector<run::ReportTable> tablesHeld(const std::string& account) const
    {
        std::vector<run::ReportTable> held;
        const auto rows = snapshot();
        for (const std::string& t : tablesInRunOrder()) {
            run::ReportTable r{t};
            for (const std::string& row : rows.at(t)) {
                if (rowOfAccount(row, account))
                    ++(fieldsOf(row).at(2) == "D" ? r.flagged : r.live);
            }
            // The account pass takes one row per run, so 2 rows in ccaccnts give treated 1, and 0
            // rows give 0. Elsewhere flagged rows are treated again: Docindx with 10 live and 1
            // flagged gives 11.
            r.treated = t == "ccaccnts" ? std::min<std::size_t>(r.live + r.flagged, 1) : r.live + r.flagged;
            held.push_back(r);
        }
        return held;
    }

    run::AccountReport report(const std::string& account)
    {
        return run::AccountReport::read(purge.dbSource, purge.impFilePath, account);
    }
};

// The last two members have defaults, so an entry can stop at the outcome. The Notes entries also
// state the reference their name was made from; the others expect none.
struct ExpectedFile {
    std::string folder;
    std::string name;
    StoredOutcome outcome;
    bool namedAbove = false;
    std::optional<std::string> reference = std::nullopt;
};

// What the report lists of the account's files for these, each present one with its size on disk.
void expectFiles(const run::AccountReport& report, const std::vector<ExpectedFile>& expected, const fs::path& folder)
{
    // The loop indexes both lists by the same i, so a difference in length must stop here.
    // ASSERT_EQ leaves this helper only; the calling test goes on.
    ASSERT_EQ(report.files.size(), expected.size());
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const run::ReportFile& got = report.files[i];
        const ExpectedFile& e = expected[i];
        SCOPED_TRACE(e.folder + e.name);
        EXPECT_EQ(got.folder, e.folder);
        EXPECT_EQ(got.name, e.name);
        EXPECT_EQ(got.outcome, e.outcome);
        EXPECT_EQ(got.namedAbove, e.namedAbove);
        EXPECT_EQ(got.reference, e.reference);
        // The pass is told from the folder, and its name can differ from the table's: files in
        // Photos/ belong to the pass PhotoIndex, while the table is PhotoIndx.
        EXPECT_EQ(got.pass, e.folder == "ScanDocs/" ? "Docindx" : e.folder == "Photos/" ? "PhotoIndex" : "Notes");
        // Stored names separate folders with backslashes, which POSIX takes as ordinary
        // characters: ACME\damage-1.jpg has to become ACME/damage-1.jpg before it is looked up.
        std::string path = e.name;
        std::replace(path.begin(), path.end(), '\\', '/');
        // fs::file_size throws when the path does not exist, so it is asked only for a present
        // file; the others must report size 0.
        EXPECT_EQ(got.size, got.present() ? fs::file_size(folder / e.folder / path) : 0u);
    }
}

class AccountReport : public OnEachEngine<ReportFixture> {};

TEST_P(AccountReport, CountsEveryTablesRowsAndLooksAtEveryFileAsTheDatabaseAndFoldersHoldThem)
{
    struct Case {
        const char* account;
        std::vector<ExpectedFile> files;
    };
    // Order counts, since expectFiles compares by position: ScanDocs, then Photos, then Notes,
    // with the seeded rows after the sample's. Flagged rows keep their files in the list: row 908
    // is there, and so is OLDCO's missing note, though OLDCO has no live row.
    const Case cases[] = {
        {"acme",
         {{"ScanDocs/", "ACME\\C0001-letter.pdf", StoredOutcome::Removable},
          {"ScanDocs/", "C0002 scan.tif", StoredOutcome::Removable},
          {"ScanDocs/", "missing.pdf", StoredOutcome::Missing},
          {"ScanDocs/", "..\\outside.pdf", StoredOutcome::Climbing},
          {"ScanDocs/", "\\\\share\\x.pdf", StoredOutcome::Absolute},
          {"ScanDocs/", "C:\\x.pdf", StoredOutcome::Absolute},
          {"ScanDocs/", "linked\\secret.pdf", StoredOutcome::ThroughSymlink},
          {"ScanDocs/", "ACME", StoredOutcome::NotRegularFile},
          {"ScanDocs/", "", StoredOutcome::NotAName},
          {"ScanDocs/", "", StoredOutcome::NotAName},  // a Null name
          {"ScanDocs/", ".\\C0002 scan.tif", StoredOutcome::Removable, true},
          {"Photos/", "ACME\\damage-1.jpg", StoredOutcome::Removable},
          {"Photos/", "damage-2.jpg", StoredOutcome::Removable},
          {"Photos/", "pipe", StoredOutcome::NotRegularFile},
          {"Photos/", "link.jpg", StoredOutcome::NotRegularFile},
          {"Notes/", "C0002-06.---", StoredOutcome::Removable, false, "C0002/06"},
          {"Notes/", "C0001-06.---", StoredOutcome::Removable, false, "C0001/06"},
          {"Notes/", "c0003-06.---", StoredOutcome::Missing, false, "c0003 06"},
          // The Null reference names no file; this one names the same file as C0001/06.
          {"Notes/", "C0001-06.---", StoredOutcome::Removable, true, "C0001-06"}}},
        {"ZETA", {}},
        {"OLDCO", {{"Notes/", "C0000-05.---", StoredOutcome::Missing, false, "C0000/05"}}},
        {"NOBODY", {}},
    };
    openDatabase();
    const auto rowsBefore = snapshot();
    const auto filesBefore = fileTree(tmp.path());
    for (const Case& c : cases) {
        SCOPED_TRACE(c.account);
        const run::AccountReport r = report(c.account);
        EXPECT_EQ(r.account, c.account);
        EXPECT_EQ(r.tables, tablesHeld(c.account));
        expectFiles(r, c.files, dataFolder);
    }
    EXPECT_EQ(snapshot(), rowsBefore) << "the report changes nothing";
    EXPECT_EQ(fileTree(tmp.path()), filesBefore);

    // What the held rows say in figures, so the independent count is itself seen to be right.
    const auto acme = report("acme");
    const auto table = [&](const std::string& name) {
        return *std::find_if(acme.tables.begin(), acme.tables.end(), [&](const auto& t) { return t.table == name; });
    };
    EXPECT_EQ(table("Docindx"), (run::ReportTable{"Docindx", 10, 1, 11}));
    EXPECT_EQ(table("Letters"), (run::ReportTable{"Letters", 1, 1, 2}));
    EXPECT_EQ(table("cFrom"), (run::ReportTable{"cFrom", 1, 0, 1}));
    EXPECT_EQ(table("ccaccnts"), (run::ReportTable{"ccaccnts", 2, 0, 1}));
    for (const auto& t : report("OLDCO").tables)
        EXPECT_EQ(t.live, 0u) << t.table;
    // The four totals share out the 19 files listed for acme without overlap: 6 + 2 + 9 + 2. A
    // repeated name counts under namedAbove and not under present, which is why 8 entries are
    // Removable but 6 are present.
    const run::ReportTotals totals = acme.totals();
    EXPECT_EQ(totals.present, 6u);
    EXPECT_EQ(totals.missing, 2u);
    EXPECT_EQ(totals.refused, 9u);
    EXPECT_EQ(totals.namedAbove, 2u);
}

TEST_P(AccountReport, ReadsADatabaseOpenedForReadingOnlyAndFailsWithTheEnginesTextWhereARunWould)
{
    purge.dbSource.Open(dbFile().string(), kTestPassword, {.readOnly = true});
    const std::string folder = dataFolder.string() + "/";
    EXPECT_EQ(run::AccountReport::read(purge.dbSource, folder, "acme").tables, tablesHeld("acme"));

    // Each change is met before the ones made earlier: the report reads in the run's order.
    const std::pair<const char*, std::string> cases[] = {
        {"ALTER TABLE ccaccnts RENAME TO accounts; CREATE VIEW ccaccnts AS SELECT * FROM accounts",
         "ccaccnts is a view, not a table, so its rows have no key to go by."},
        {"DROP TABLE \"cFrom\"", noSuchTable("cFrom")},
        {"ALTER TABLE \"Docindx\" RENAME TO scans;"
         " CREATE TABLE \"Docindx\" (docid INTEGER PRIMARY KEY, account TEXT, opstatus TEXT)",
         onEngine<std::string>("no such column: Docindx.docname", "column \"docname\" does not exist")},
    };
    // The changes are not undone, so they pile up: in the third case ccaccnts is still a view and
    // cFrom still gone, yet the error has to be about docname, because Docindx is read before
    // both. In another order an earlier change would hide a later one.
    for (const auto& [change, message] : cases) {
        SCOPED_TRACE(change);
        executeDirect(dbFile(), change);
        try {
            run::AccountReport::read(purge.dbSource, folder, "acme");
            ADD_FAILURE() << "a report was made";
        } catch (const db::DbError& e) {
            EXPECT_EQ(e.what(), message);
        }
    }
}

// A run, after the report: the report's promise is what the run treats.
struct Agreement {
    const char* account;
    bool flagOnly;
};

std::ostream& operator<<(std::ostream& os, const Agreement& a)
{
    return os << a.account << (a.flagOnly ? " flag-only" : " delete");
}

class ReportAndRun : public OnEachEngineWith<ReportFixture, Agreement> {};

// The per-row entries the run wrote for a table's rows.
std::size_t rowEntries(const std::vector<std::string>& entries, const std::string& table)
{
    // Not every entry begins with the table's name: rows of PhotoIndx are written under
    // "PhotoIndex: " and those of complain under "CompRef:", matched without a blank after the
    // colon.
    const std::string prefix = table == "Docindx" ? "Docindx: "
                               : table == "PhotoIndx" ? "PhotoIndex: "
                               : table == "complain"  ? "CompRef:"
                                                      : table + ": ";
    return static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), [&](const std::string& e) {
        return e.rfind(prefix, 0) == 0;
    }));
}

TEST_P(ReportAndRun, EveryRowAndFileTheReportListsIsWhatTheRunTreats)
{
    const Agreement& a = testCase();
    openDatabase();
    // The this-> is needed: the local report is already in scope in its own initializer and hides
    // the method.
    const run::AccountReport report = this->report(a.account);
    const auto rowsBefore = snapshot();
    const auto filesBefore = fileTree(tmp.path());
    items.comboText = a.account;
    items.flag = a.flagOnly;
    purge.purgeAccount(items.runRequest());

    // shown[2] is read next, so fewer than three boxes must end the test. A fourth box, if there
    // is one, is checked at the end.
    ASSERT_GE(items.shown.size(), 3u);
    EXPECT_EQ(items.shown[2].text, "Account Deletion Completed");
    // The report and the run go by one table of passes: the same tables, in the same order.
    std::vector<std::string> reported, treated;
    for (const run::ReportTable& t : report.tables)
        reported.push_back(t.table);
    for (const run::TableCount& t : purge.lastRun()->tables)
        treated.push_back(t.table);
    EXPECT_EQ(reported, treated);
    EXPECT_EQ(reported, run::accountTables());
    const auto entries = entriesOf(audit());
    const auto rowsAfter = snapshot();
    for (const run::ReportTable& t : report.tables) {
        SCOPED_TRACE(t.table);
        std::vector<std::string> before, after;
        std::copy_if(rowsBefore.at(t.table).begin(), rowsBefore.at(t.table).end(), std::back_inserter(before),
                     [&](const std::string& r) { return rowOfAccount(r, a.account); });
        std::copy_if(rowsAfter.at(t.table).begin(), rowsAfter.at(t.table).end(), std::back_inserter(after),
                     [&](const std::string& r) { return rowOfAccount(r, a.account); });
        ASSERT_EQ(before.size(), t.live + t.flagged);
        if (t.table != "ccaccnts") {
            // Rows flagged before the run get an entry too, in both kinds of run: acme's Docindx
            // needs 11 entries, not 10.
            EXPECT_EQ(rowEntries(entries, t.table), t.treated);
            EXPECT_EQ(after.size(), a.flagOnly ? before.size() : 0u);
            for (const std::string& r : after)
                EXPECT_EQ(fieldsOf(r).at(2), "D") << r;
            continue;
        }
        // The account pass writes no entry per row: its first row is the one treated.
        if (a.flagOnly) {
            // The sizes must agree first, because before[i] is read for each i of after. For acme
            // treated is 1: row 0 must read "D" and row 1 must keep the status it had.
            ASSERT_EQ(after.size(), before.size());
            for (std::size_t i = 0; i < after.size(); ++i)
                EXPECT_EQ(fieldsOf(after[i]).at(2), i < t.treated ? "D" : fieldsOf(before[i]).at(2)) << after[i];
        } else {
            EXPECT_EQ(after.size(), before.size() - t.treated);
        }
    }

    const auto filesAfter = fileTree(tmp.path());
    std::set<std::string> removed;
    for (const std::string& f : filesBefore) {
        if (!filesAfter.count(f))
            removed.insert(f);
    }
    std::set<std::string> listed;
    for (const run::ReportFile& f : report.files) {
        // The tree's paths start at tmp.path(), hence "data/" in front. The comparison is of text:
        // .\C0002 scan.tif would become data/ScanDocs/./C0002 scan.tif, which matches no path of
        // the tree, so it relies on present() being false for a name met above.
        std::string path = "data/" + f.folder + f.name;
        std::replace(path.begin(), path.end(), '\\', '/');
        if (f.present() && !a.flagOnly)
            listed.insert(path);
    }
    EXPECT_EQ(removed, listed);
    // The set of removed files looks only at what was there before; this count also catches files
    // that were added.
    EXPECT_EQ(filesAfter.size(), filesBefore.size() - removed.size() + 1) << "nothing but the audit file added";

    // Only the account rows beyond the first are left, and the run says so; a delete run also
    // names each file the report said the name rule refuses, whose row it removed.
    std::string refused;
    std::size_t refusedCount = 0;
    for (const run::ReportFile& f : report.files) {
        // Rows with an empty or Null name are refused too, but the box does not speak of them:
        // acme's 9 refused files give 7 here.
        if (!f.refused() || f.name.empty())
            continue;
        refused += (refusedCount++ ? "; " : " ") + f.folder + f.name + " (refused: " + run::refusalText(f.outcome) + ")";
    }
    if (refusedCount > 0)
        refused = " " + std::to_string(refusedCount) + " file" + (refusedCount == 1 ? "" : "s")
                  + " of the rows it removed " + (refusedCount == 1 ? "was" : "were") + " not removed:" + refused + ".";
    if (std::string(a.account) == "acme") {
        ASSERT_EQ(items.shown.size(), 4u);
        EXPECT_EQ(items.shown[3].icon, run::Icon::Exclamation);
        // The + binds tighter than ?:, so refused is appended to the delete text alone; a
        // flag-only run removes no files and names none.
        EXPECT_EQ(items.shown[3].text,
                  a.flagOnly ? "After the run, 1 row of the account (ccaccnts: 1) is still live. A run takes only the"
                               " first of the account's rows in ccaccnts, flagged or not, so a flag-only run never"
                               " reaches the others."
                             : "After the run, 1 row of the account (ccaccnts: 1) is still there. A run takes only the"
                               " first of the account's rows in ccaccnts, so each further run takes one more."
                                   + refused);
    } else if (std::string(a.account) == "NOBODY") {
        // Nothing left, for there was nothing: the box after the completion says so.
        ASSERT_EQ(items.shown.size(), 4u);
        EXPECT_EQ(items.shown[3].text, run::kNothingFoundText);
    } else {
        // OLDCO comes here as well: its rows were flagged beforehand, yet they count as found, so
        // kNothingFoundText is not shown for it.
        EXPECT_EQ(items.shown.size(), 3u) << "nothing is left";
    }
}

INSTANTIATE_TEST_SUITE_P(Accounts, ReportAndRun,
                         ::testing::Combine(::testing::ValuesIn(kEngines),
                                            ::testing::Values(Agreement{"acme", true}, Agreement{"acme", false},
                                                              Agreement{"ZETA", true}, Agreement{"ZETA", false},
                                                              Agreement{"OLDCO", true}, Agreement{"OLDCO", false},
                                                              Agreement{"müller", true}, Agreement{"müller", false},
                                                              Agreement{"NOBODY", true}, Agreement{"NOBODY", false})),
                         [](const auto& info) {
                             const Agreement& a = std::get<1>(info.param);
                             // GoogleTest wants ASCII letters, digits and underscores in test
                             // names, so "müller" gets a plain spelling, as in a name ending in
                             // _MuellerDelete.
                             const std::string name = std::string(a.account) == "müller" ? "Mueller" : a.account;
                             return engineName(std::get<0>(info.param)) + "_" + name + (a.flagOnly ? "FlagOnly" : "Delete");
                         });

INSTANTIATE_TEST_SUITE_P(Engines, AccountReport, ::testing::ValuesIn(kEngines), engineTestName);

} // namespace
