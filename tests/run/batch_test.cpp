// Batches under the database's lock: a refused change costs no file, a row that changed hands
// before its batch is not treated, and a file another account still names stays.
#include "tests/support/file_tree.h"
#include "tests/support/run_fixture.h"
#include "run/account_report.h"

#include <memory>
#include <set>

using namespace testing_support;

namespace {

// The sample account's document rows and files, as the index pass names them.
const std::vector<std::string> kDocumentEntries{"Docindx: ACME\\C0001-letter.pdf Deleted",
                                                "Docindx: C0002 scan.tif Deleted", "Docindx: missing.pdf Deleted"};

// Another user, on a connection of their own.
class OtherUser {
public:
    OtherUser(const std::filesystem::path& db, const std::string& begin, const std::string& hold)
    {
        database_.Open(db.string(), kTestPassword);
        database_.Execute(begin);
        if (!hold.empty())
            database_.Execute(hold);
    }

private:
    db::Database database_;
};

// The database's refusal of the change of the account's first document row.
constexpr const char* kFileKept = "The database refused the change of the row with key 1 of table Docindx, which is"
                                  " still the account's: a trigger of the table keeps it as it is.";
constexpr const char* kServerKept = "The database refused the change of the row with key 1 of table Docindx, which is"
                                    " still the account's: a trigger, a rule or a row security policy of the table"
                                    " keeps it as it is.";
// Row security on the table for its owner too, whose rows are there to be read and nothing else.
constexpr const char* kReadableOnly = "ALTER TABLE \"Docindx\" ENABLE ROW LEVEL SECURITY;"
                                      " ALTER TABLE \"Docindx\" FORCE ROW LEVEL SECURITY;"
                                      " CREATE POLICY readable ON \"Docindx\" FOR SELECT USING (true)";

struct Refusal {
    const char* name;
    bool flagOnly;
    bool serverOnly;
    // Sets the refusal up on the fixture's engine; the rest of the case is the same everywhere.
    std::function<void(class BatchRefusal&)> arrange;
    std::string fileMessage;
    std::string serverMessage;
};

std::ostream& operator<<(std::ostream& os, const Refusal& r) { return os << r.name; }

class BatchRefusal : public OnEachEngineWith<PassFixture, Refusal> {
public:
    using OnEachEngineWith::dbFile;
    using OnEachEngineWith::engine;
    using OnEachEngineWith::onEngine;
    using OnEachEngineWith::refusingTrigger;
    using OnEachEngineWith::skippingTrigger;
    run::AccountPurge& routines() { return purge; }
    SteppedWaitClock& batchClock() { return runClock; }
    void reopen(const db::OpenOptions& options) { openDatabase(options); }
    std::unique_ptr<OtherUser> other;
};


const Refusal kRefusals[] = {
    {"TriggerRaisesDelete", false, false,
     [](BatchRefusal& t) { executeDirect(t.dbFile(), t.refusingTrigger("Docindx", "DELETE", "kept by policy")); },
     "kept by policy", "kept by policy"},
    {"TriggerRaisesFlag", true, false,
     [](BatchRefusal& t) { executeDirect(t.dbFile(), t.refusingTrigger("Docindx", "UPDATE", "kept by policy")); },
     "kept by policy", "kept by policy"},
    // A trigger that quietly skips the row: the change did nothing, so nothing follows from it,
    // and the row, locked and still the account's, was kept by the database, not another user.
    {"TriggerSkipsDelete", false, false,
     [](BatchRefusal& t) { executeDirect(t.dbFile(), t.skippingTrigger("Docindx", "DELETE", "1 = 1")); },
     kFileKept, kServerKept},
    {"TriggerSkipsFlag", true, false,
     [](BatchRefusal& t) { executeDirect(t.dbFile(), t.skippingTrigger("Docindx", "UPDATE", "1 = 1")); },
     kFileKept, kServerKept},
    // Row security with no policy for the change: the rows can be read, but not locked for an
    // update, or not removed.
    {"PolicyKeepsFlag", true, true, [](BatchRefusal& t) { executeDirect(t.dbFile(), kReadableOnly); }, "",
     kServerKept},
    {"PolicyKeepsDelete", false, true,
     [](BatchRefusal& t) {
         executeDirect(t.dbFile(), std::string(kReadableOnly)
                                       + "; CREATE POLICY changeable ON \"Docindx\" FOR UPDATE USING (true)");
     },
     "", kServerKept},
    // A rule that does nothing in the change's place: the server says why the change cannot be made.
    {"RuleKeepsFlag", true, true,
     [](BatchRefusal& t) {
         executeDirect(t.dbFile(), "CREATE RULE kept AS ON UPDATE TO \"Docindx\" DO INSTEAD NOTHING");
     },
     "", "cannot perform UPDATE RETURNING on relation \"Docindx\""},
    {"RoleWithoutDelete", false, true,
     [](BatchRefusal& t) { executeDirect(t.dbFile(), "REVOKE DELETE ON \"Docindx\" FROM CURRENT_USER"); }, "",
     "permission denied for table Docindx"},
    {"ReadOnlySessionDelete", false, false,
     [](BatchRefusal& t) {
         if (t.engine() == Engine::File)
             t.reopen({.readOnly = true});
         else
             t.routines().dbSource.Execute("SET default_transaction_read_only = on");
     },
     "attempt to write a readonly database", "cannot execute SELECT FOR UPDATE in a read-only transaction"},
    // Another user holds the rows, or the file's write lock, past the lock wait.
    {"HeldPastTheWaitDelete", false, false,
     [](BatchRefusal& t) {
         t.reopen({.busyTimeoutMs = 200});
         t.batchClock().beforeBatch = [&t](const std::string&, std::size_t) {
             if (!t.other)
                 t.other = std::make_unique<OtherUser>(
                     t.dbFile(), t.onEngine<std::string>("BEGIN IMMEDIATE", "BEGIN"),
                     t.onEngine<std::string>("", "SELECT * FROM \"Docindx\" WHERE docname = 'missing.pdf' FOR UPDATE"));
         };
     },
     "database is locked", "canceling statement due to lock timeout"},
    {"HeldPastTheWaitFlag", true, false,
     [](BatchRefusal& t) {
         t.reopen({.busyTimeoutMs = 200});
         t.batchClock().beforeBatch = [&t](const std::string&, std::size_t) {
             if (!t.other)
                 t.other = std::make_unique<OtherUser>(
                     t.dbFile(), t.onEngine<std::string>("BEGIN IMMEDIATE", "BEGIN"),
                     t.onEngine<std::string>("", "SELECT * FROM \"Docindx\" WHERE docname = 'missing.pdf' FOR UPDATE"));
         };
     },
     "database is locked", "canceling statement due to lock timeout"},
};

TEST_P(BatchRefusal, ARefusedChangeKeepsTheRowAndItsFileAndWritesNoEntryForIt)
{
    const Refusal& r = testCase();
    if (r.serverOnly && engine() == Engine::File)
        GTEST_SKIP() << "the file has no roles";
    items.comboText = "ACME";
    items.flag = r.flagOnly;
    const auto files = fileTree(dataFolder);
    const auto rows = tableRows(dbFile(), "Docindx");
    r.arrange(*this);

    EXPECT_FALSE(alone(purge, items).Docindx());
    other.reset();

    const std::vector<std::string> entries = entriesOf(finish());
    ASSERT_EQ(entries.size(), 3u) << testing::PrintToString(entries);
    EXPECT_EQ(entries[0], "Docindx Function entered ");
    const std::string message = onEngine(r.fileMessage, r.serverMessage);
    EXPECT_TRUE(entries[1].starts_with("Error Occured: ") && entries[1].find(message) != std::string::npos)
        << entries[1];
    EXPECT_EQ(entries[2], "Docindx Function Complete and Exit");
    EXPECT_EQ(fileTree(dataFolder), files) << "no file goes for a row whose change was refused";
    EXPECT_EQ(tableRows(dbFile(), "Docindx"), rows);
    EXPECT_TRUE(purge.filesLeft.empty());
}

INSTANTIATE_TEST_SUITE_P(Refusals, BatchRefusal,
                         ::testing::Combine(::testing::ValuesIn(kEngines), ::testing::ValuesIn(kRefusals)),
                         engineCaseTestName<Refusal>);

// The database keeps one of the account's rows, not the first: the rows before it are treated
// and saved, and the pass stops at it, saying the database refused its change.
struct KeptRow {
    const char* name;
    bool flagOnly;
    bool serverOnly;
    std::function<std::string(class BatchKeepsARow&)> sql;
};

std::ostream& operator<<(std::ostream& os, const KeptRow& k) { return os << k.name; }

class BatchKeepsARow : public OnEachEngineWith<PassFixture, KeptRow> {
public:
    using OnEachEngineWith::skippingTrigger;
};

const KeptRow kKeptRows[] = {
    {"TriggerSkipsFlag", true, false,
     [](BatchKeepsARow& t) { return t.skippingTrigger("Docindx", "UPDATE", "old.docid = 2"); }},
    {"TriggerSkipsDelete", false, false,
     [](BatchKeepsARow& t) { return t.skippingTrigger("Docindx", "DELETE", "old.docid = 2"); }},
    {"PolicyKeepsFlag", true, true,
     [](BatchKeepsARow&) {
         return std::string(kReadableOnly) + "; CREATE POLICY changeable ON \"Docindx\" FOR UPDATE USING (docid <> 2)";
     }},
    {"PolicyKeepsDelete", false, true,
     [](BatchKeepsARow&) {
         return std::string(kReadableOnly) + "; CREATE POLICY changeable ON \"Docindx\" FOR UPDATE USING (true);"
                                             " CREATE POLICY removable ON \"Docindx\" FOR DELETE USING (docid <> 2)";
     }},
};

class BatchFixture : public OnEachEngine<PassFixture> {};

// A batch ends by the time its rows took on the run's clock, not on the machine's: the same rows
// make the same batches however fast they go.
struct PacedCase {
    const char* name;
    std::chrono::nanoseconds bound;
    std::chrono::nanoseconds eachReading;
    std::vector<std::size_t> firstRows;  // of the pass's batches
};

std::ostream& operator<<(std::ostream& os, const PacedCase& c) { return os << c.name; }

class BatchPacedByTheRunsClock : public OnEachEngineWith<PassFixture, PacedCase> {};

TEST_P(BatchPacedByTheRunsClock, TheBatchesEndWhereTheClockSaysTheBoundIsPassed)
{
    const PacedCase& c = testCase();
    items.comboText = "ACME";
    purge.batchTimeBound = c.bound;
    runClock.eachReading = c.eachReading;
    std::vector<std::size_t> firstRows;
    runClock.beforeBatch = [&](const std::string&, std::size_t firstRow) { firstRows.push_back(firstRow); };

    EXPECT_TRUE(alone(purge, items).Docindx());

    EXPECT_EQ(firstRows, c.firstRows);
    std::vector<std::string> entries{"Docindx Function entered "};
    entries.insert(entries.end(), kDocumentEntries.begin(), kDocumentEntries.end());
    entries.emplace_back("Docindx Function Complete and Exit");
    EXPECT_EQ(entriesOf(finish()), entries);
}

using namespace std::chrono_literals;
const PacedCase kPacedCases[] = {
    // Rows that take no time on the run's clock all go in one batch, even with no time allowed.
    {"NoTimeTakenOneBatch", 0ns, 0ns, {0}},
    // Each row past an hour's bound on the run's clock, though the machine takes microseconds.
    {"EveryRowPastTheBoundABatchARow", 1h, 2h, {0, 1, 2}},
};

INSTANTIATE_TEST_SUITE_P(Paced, BatchPacedByTheRunsClock,
                         ::testing::Combine(::testing::ValuesIn(kEngines), ::testing::ValuesIn(kPacedCases)),
                         engineCaseTestName<PacedCase>);

// The keys are taken, then another user gives the first complaint to another account before the
// notes pass's batch: its notes file is that account's now, and stays.
TEST_P(BatchFixture, AComplaintGivenAwayBeforeItsBatchKeepsItsNotesFile)
{
    items.comboText = "ACME";
    items.flag = false;
    const auto files = fileTree(dataFolder);
    runClock.beforeBatch = [this](const std::string&, std::size_t) {
        executeDirect(dbFile(), "UPDATE complain SET account = 'ZETA' WHERE \"compRef\" = 'C0002/06'");
    };

    EXPECT_FALSE(alone(purge, items).Notes());

    const std::vector<std::string> entries = entriesOf(finish());
    ASSERT_EQ(entries.size(), 3u) << testing::PrintToString(entries);
    EXPECT_TRUE(entries[1].ends_with(" of table complain was removed or changed by another user.")) << entries[1];
    EXPECT_EQ(fileTree(dataFolder), files);
    bool given = false;
    for (const std::string& row : tableRows(dbFile(), "complain"))
        given = given || (row.find("|ZETA|") != std::string::npos && row.find("C0002/06") != std::string::npos);
    EXPECT_TRUE(given);
}

// Another account's live rows name two of the account's files, spelled their own way; a flagged
// row of another account names a third, which goes as any other.
TEST_P(BatchFixture, AFileALiveRowOfAnotherAccountNamesStaysAndIsNamedAfterTheRun)
{
    executeDirect(dbFile(), "INSERT INTO \"Docindx\" (docid, account, opstatus, doctitle, docname) VALUES"
                            " (900, 'ZETA', ' ', 'Shared', 'ACME/./C0001-letter.pdf'),"
                            " (901, 'OLDCO', 'D', 'Old', 'C0002 scan.tif')");
    // "C0001-06" gives the notes name of ACME's "C0001/06".
    executeDirect(dbFile(), "INSERT INTO complain (compid, account, opstatus, \"compRef\") VALUES (900, 'zeta', ' ', 'C0001-06')");
    items.comboText = "ACME";
    items.flag = false;
    const auto files = fileTree(dataFolder);

    // The report says beforehand which files a run leaves for the other account.
    std::vector<std::pair<std::string, std::string>> shared;
    for (const run::ReportFile& f : run::AccountReport::read(purge.dbSource, purge.impFilePath, "ACME").files) {
        if (f.otherAccount)
            shared.emplace_back(f.folder + f.name, *f.otherAccount);
        EXPECT_FALSE(f.otherAccount && f.present()) << f.name;
    }
    EXPECT_EQ(shared, (std::vector<std::pair<std::string, std::string>>{{"ScanDocs/ACME\\C0001-letter.pdf", "ZETA"},
                                                                        {"Notes/C0001-06.---", "zeta"}}));

    EXPECT_TRUE(alone(purge, items).Docindx());
    EXPECT_TRUE(alone(purge, items).Notes());

    std::vector<std::string> expected{"Docindx Function entered "};
    expected.insert(expected.end(), kDocumentEntries.begin(), kDocumentEntries.end());
    expected.insert(expected.end(), {"Docindx Function Complete and Exit", "Notes Function entered ",
                                     " Notes: C0002/06 Deleted", " Notes: C0001/06 Deleted", " Notes: c0003 06 Deleted",
                                     "Notes Function Complete and Exit"});
    EXPECT_EQ(entriesOf(finish()), expected) << "the entries are as ever";
    std::set<std::string> left = files;
    left.erase("ScanDocs/C0002 scan.tif");
    left.erase("Notes/C0002-06.---");
    EXPECT_EQ(fileTree(dataFolder), left);
    EXPECT_EQ(purge.filesLeft,
              (std::vector<run::LeftFile>{{"ScanDocs/", "ACME\\C0001-letter.pdf", "account ZETA still names it"},
                                          {"Notes/", "C0001-06.---", "account zeta still names it"}}));
    for (const std::string& row : tableRows(dbFile(), "Docindx"))
        EXPECT_FALSE(rowOfAccount(row, "ACME")) << "the account's own rows went: " << row;
}

// Another account comes to name one of the account's files after the pass has read what other
// accounts name: before the pass's first batch, or between two of its batches (one row each).
struct GainedName {
    const char* name;
    bool notes;            // the notes pass, else the document pass
    std::size_t firstRow;  // the batch before which the other user's change is made
    const char* sql;
    run::LeftFile kept;
};

std::ostream& operator<<(std::ostream& os, const GainedName& g) { return os << g.name; }

class BatchSeesANameGained : public OnEachEngineWith<PassFixture, GainedName> {};

const GainedName kGainedNames[] = {
    {"RowInsertedBeforeTheFirstBatch", false, 0,
     "INSERT INTO \"Docindx\" (docid, account, opstatus, doctitle, docname) VALUES (900, 'ZETA', ' ', 'New', 'C0002 scan.tif')",
     {"ScanDocs/", "C0002 scan.tif", "account ZETA still names it"}},
    {"RowInsertedBetweenBatches", false, 1,
     "INSERT INTO \"Docindx\" (docid, account, opstatus, doctitle, docname) VALUES (900, 'ZETA', ' ', 'New', 'C0002 scan.tif')",
     {"ScanDocs/", "C0002 scan.tif", "account ZETA still names it"}},
    // A flagged row of another account, which protects nothing when the pass reads, is made live.
    {"FlaggedRowMadeLiveBetweenBatches", false, 1,
     "UPDATE \"Docindx\" SET opstatus = ' ' WHERE docid = 901", {"ScanDocs/", "C0002 scan.tif", "account OLDCO still names it"}},
    // Another account's row is given the name, spelled its own way.
    {"RowRenamedBetweenBatches", false, 1,
     "UPDATE \"Docindx\" SET docname = '.\\C0002 scan.tif' WHERE docid = 902",
     {"ScanDocs/", "C0002 scan.tif", "account OTHER still names it"}},
    // One of the account's rows takes the name of a file another account has named all along.
    {"AccountsRowGivenAnotherAccountsFileBetweenBatches", false, 1,
     "UPDATE \"Docindx\" SET docname = 'other.pdf' WHERE docname = 'C0002 scan.tif'",
     {"ScanDocs/", "other.pdf", "account OTHER still names it"}},
    {"ComplaintInsertedBetweenBatches", true, 1,
     "INSERT INTO complain (compid, account, opstatus, \"compRef\") VALUES (900, 'zeta', ' ', 'C0001-06')",
     {"Notes/", "C0001-06.---", "account zeta still names it"}},
};

TEST_P(BatchSeesANameGained, TheFileStaysAndIsNamedAfterTheRun)
{
    const GainedName& g = testCase();
    executeDirect(dbFile(), "INSERT INTO \"Docindx\" (docid, account, opstatus, doctitle, docname) VALUES"
                            " (901, 'OLDCO', 'D', 'Old', 'C0002 scan.tif'), (902, 'OTHER', ' ', 'Other', 'other.pdf')");
    plantFile(dataFolder / "ScanDocs" / "other.pdf");
    items.comboText = "ACME";
    items.flag = false;
    // A batch a row.
    purge.batchTimeBound = std::chrono::nanoseconds(0);
    runClock.eachReading = std::chrono::nanoseconds(1);
    runClock.beforeBatch = [&](const std::string&, std::size_t firstRow) {
        if (firstRow == g.firstRow)
            executeDirect(dbFile(), g.sql);
    };
    auto files = fileTree(dataFolder);

    EXPECT_TRUE(g.notes ? alone(purge, items).Notes() : alone(purge, items).Docindx());

    finish();
    // The first row's file goes in the first batch, before the change.
    files.erase(g.notes ? "Notes/C0002-06.---" : "ScanDocs/ACME/C0001-letter.pdf");
    EXPECT_EQ(fileTree(dataFolder), files);
    EXPECT_EQ(purge.filesLeft, std::vector<run::LeftFile>{g.kept});
}

TEST_P(BatchKeepsARow, TheRowsBeforeItAreTreatedAndThePassStopsNamingTheRefusal)
{
    const KeptRow& k = testCase();
    if (k.serverOnly && engine() == Engine::File)
        GTEST_SKIP() << "the file has no row security";
    items.comboText = "ACME";
    items.flag = k.flagOnly;
    const auto files = fileTree(dataFolder);
    const auto rows = tableRows(dbFile(), "Docindx");
    executeDirect(dbFile(), k.sql(*this));

    EXPECT_FALSE(alone(purge, items).Docindx());

    const std::string why = onEngine<std::string>("a trigger of the table", "a trigger, a rule or a row security"
                                                                            " policy of the table");
    EXPECT_EQ(entriesOf(finish()),
              (std::vector<std::string>{"Docindx Function entered ", kDocumentEntries[0],
                                        "Error Occured: The database refused the change of the row with key 2 of table"
                                        " Docindx, which is still the account's: " + why + " keeps it as it is.",
                                        "Docindx Function Complete and Exit"}));
    std::vector<std::string> left = rows;
    if (k.flagOnly)
        left[0].replace(left[0].find("| |"), 3, "|D|");
    else
        left.erase(left.begin());
    EXPECT_EQ(tableRows(dbFile(), "Docindx"), left);
    std::set<std::string> filesLeft = files;
    if (!k.flagOnly)
        filesLeft.erase("ScanDocs/ACME/C0001-letter.pdf");
    EXPECT_EQ(fileTree(dataFolder), filesLeft) << "only the first row's file goes, and only when rows are removed";
}

INSTANTIATE_TEST_SUITE_P(KeptRows, BatchKeepsARow,
                         ::testing::Combine(::testing::ValuesIn(kEngines), ::testing::ValuesIn(kKeptRows)),
                         engineCaseTestName<KeptRow>);

INSTANTIATE_TEST_SUITE_P(GainedNames, BatchSeesANameGained,
                         ::testing::Combine(::testing::ValuesIn(kEngines), ::testing::ValuesIn(kGainedNames)),
                         engineCaseTestName<GainedName>);

INSTANTIATE_TEST_SUITE_P(Engines, BatchFixture, ::testing::ValuesIn(kEngines), engineTestName);

} // namespace
