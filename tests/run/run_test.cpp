// The run controller: confirmations, the audit file, the passes in order, and every way a run ends.
#include "tests/support/file_size_limit.h"
#include "tests/support/file_tree.h"
#include "tests/support/message_boxes.h"
#include "tests/support/run_fixture.h"
#include "tests/support/sample_entries.h"

#include <functional>
#include <set>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

using namespace testing_support;
using run::Answer;
using run::Icon;
using run::MessageBox;

namespace {

// Tests on this fixture run once per engine through the instantiation at the end. The usual
// pattern is to open the database, set items.comboText and items.flag, take a snapshot, pass
// items.runRequest() to purgeAccount and then compare boxes, audit text and tables. The boxes are
// compared as one ordered list, so changing the wording or the order of a message breaks these
// tests.
class RunTest : public OnEachEngine<RunFixture> {};

// The database folder in data/ under the temporary folder, leaving room for decoys above it.
class RunInDataFolder : public RunFixture {
protected:
    // The database folder lies one level below tmp.path(), so paths listed from the temporary
    // folder carry the prefix "data/", which the expectations have to add.
    explicit RunInDataFolder(Engine engine) : RunFixture(engine, "data") {}
};

// Both modes over the whole sample: every table, every file, the account list.
class WholeRun : public OnEachEngineWith<RunInDataFolder, bool> {};

// The tables are compared whole against treatedRows, so a change to another account's row fails
// just as an untreated row of the account does. Both modes share this body and differ in the
// treated rows, the audit entries and whether files go.
TEST_P(WholeRun, TreatsTheAccountInEveryTableAndFolderAndLeavesEverythingElse)
{
    const bool flagOnly = testCase();
    // Decoys named as the account's files, beside the three folders and above the database folder.
    for (const char* decoy : {"C0002 scan.tif", "damage-2.jpg", "C0001-06.---", "missing.pdf"}) {
        plantFile(dataFolder / decoy);
        plantFile(tmp.path() / decoy);
    }
    openDatabase();
    // Typed in lower case while the expectations below use ACME, so the run has to match the
    // account without regard to case.
    items.comboText = "acme";
    items.flag = flagOnly;
    // Both pictures are taken after the decoys are planted and the database is opened, so whatever
    // those steps leave behind counts as the starting state and not as the run's doing. The
    // expected rows are worked out from this snapshot.
    const auto before = snapshot();
    const auto filesBefore = fileTree(tmp.path());
    purge.purgeAccount(items.runRequest());

    EXPECT_EQ(items.shown, (std::vector<MessageBox>{firstQuestion(), lastChance(),
                                                      critical("Account Deletion Completed")}));
    EXPECT_EQ(audit(), auditText(wholeRunEntries(flagOnly)));

    const auto after = snapshot();
    // A snapshot that came back short before and after the run would let the loop below pass with
    // fewer tables compared; the fixed count rules that out.
    ASSERT_EQ(after.size(), 20u);
    for (const auto& [table, rows] : before)
        EXPECT_EQ(after.at(table), treatedRows(rows, "ACME", flagOnly)) << table;
    // acmeFiles() gives paths relative to the database folder, while the tree starts one level
    // higher, hence the "data/" in front. In flag-only mode the list stays empty and the files
    // must be untouched.
    std::vector<std::string> gone;
    if (!flagOnly) {
        for (const std::string& f : acmeFiles())
            gone.push_back("data/" + f);
    }
    // The expected tree is the old one less the account's files, plus the audit file. Comparing
    // whole trees means that a removed decoy or a stray new file fails as well.
    auto filesExpected = withoutFiles(filesBefore, gone);
    filesExpected.insert("data/Import.Aud");
    EXPECT_EQ(fileTree(tmp.path()), filesExpected);

    // The same list is expected in both modes: a flagged account is no longer live, so it drops
    // out just as a deleted one does.
    std::vector<std::string> live = sample::liveAccounts();
    std::erase(live, "ACME");
    EXPECT_EQ(items.comboText, "");
    EXPECT_EQ(items.accountList, live);
    // Progress texts are compared to the character, including the blank at the end of "Starting on
    // Docindx ". The text of the account pass is the last one set, and completion does not replace
    // it.
    EXPECT_EQ(items.progressHistory.front(), "Opening Audit File");
    EXPECT_EQ(items.progressHistory[1], "Starting on Docindx ");
    EXPECT_EQ(items.progress, "Checking Account Setup");
    if (engine() == Engine::File) {
        EXPECT_EQ(integrityCheck(dbFile()), "ok");  // a server checks its own pages
    }
}

// Combine yields a tuple of engine and mode, read in the name function as elements 0 and 1. True
// gives the suffix _FlagOnly and false gives _Delete.
INSTANTIATE_TEST_SUITE_P(BothModes, WholeRun,
                         ::testing::Combine(::testing::ValuesIn(kEngines), ::testing::Values(true, false)),
                         [](const auto& info) {
                             return engineName(std::get<0>(info.param)) + (std::get<1>(info.param) ? "_FlagOnly" : "_Delete");
                         });

// What the controls hold apart from the run's request: from the start, or changed at every row.
struct RequestCase {
    const char* name;
    // The mode the run must keep to; otherControls sets the flag control to the opposite.
    bool flagOnly;
    bool clicked;  // the click takes the request from the controls; else it is given as it is
};

// GoogleTest prints a parameter through this operator; without it a failing case would be shown as
// raw bytes.
std::ostream& operator<<(std::ostream& os, const RequestCase& c) { return os << c.name; }

class RequestedRun : public OnEachEngineWith<RunFixture, RequestCase> {};

// A run must work from the account and mode in its request and not look at the controls again. In
// the clicked cases the refresh hook swaps in another account and the opposite mode while the run
// is going; in the others the controls hold the wrong values before it starts. A pass that read
// the controls would treat the wrong rows or use the wrong mode, and the table comparison would
// show it.
TEST_P(RequestedRun, EveryPassTreatsTheAccountAndModeTheRunWasStartedWith)
{
    const RequestCase& c = testCase();
    openDatabase();
    const auto before = snapshot();
    const std::string other = sample::liveAccounts().back();
    // If the other account were ACME too, a run that read the account from the controls by mistake
    // would go unnoticed.
    ASSERT_NE(other, "ACME");
    const auto otherControls = [&] {
        items.comboText = other;
        items.flag = !c.flagOnly;
    };
    if (c.clicked) {
        items.comboText = "acme";
        items.flag = c.flagOnly;
        items.onRefresh = otherControls;
        purge.purgeAccount(items.runRequest());
    } else {
        otherControls();
        purge.purgeAccount({"acme", c.flagOnly});
    }

    EXPECT_EQ(items.shown, (std::vector<MessageBox>{firstQuestion(), lastChance(),
                                                      critical("Account Deletion Completed")}));
    EXPECT_EQ(audit(), auditText(wholeRunEntries(c.flagOnly)));
    const auto after = snapshot();
    for (const auto& [table, rows] : before)
        EXPECT_EQ(after.at(table), treatedRows(rows, "ACME", c.flagOnly)) << table;
    // An ASSERT, because the lines after it dereference lastRun(). The account is expected as it
    // was given, "acme", although the rows are matched as ACME, so the record has to keep the
    // request's own spelling.
    ASSERT_TRUE(purge.lastRun());
    EXPECT_EQ(purge.lastRun()->account, "acme");
    EXPECT_EQ(purge.lastRun()->flagOnly, c.flagOnly);
    EXPECT_EQ(purge.lastRun()->outcome, run::RunOutcome::Completed);
}

const RequestCase kRequestCases[] = {
    {"ClickedFlagOnlyControlsChangedAtEachRow", true, true},
    {"ClickedDeleteControlsChangedAtEachRow", false, true},
    {"GivenFlagOnlyControlsHoldingAnother", true, false},
    {"GivenDeleteControlsHoldingAnother", false, false},
};

INSTANTIATE_TEST_SUITE_P(Requests, RequestedRun,
                         ::testing::Combine(::testing::ValuesIn(kEngines), ::testing::ValuesIn(kRequestCases)),
                         engineCaseTestName<RequestCase>);

// A No has to leave no trace: no audit file, no changed row, no progress text. The second case
// answers Yes first in order to reach lastChance(), which shows that the audit file is not created
// between the two questions.
TEST_P(RunTest, NoToEitherQuestionEndsTheRunSilently)
{
    openDatabase();
    items.comboText = "ACME";
    const auto before = snapshot();
    const std::pair<std::deque<Answer>, std::vector<MessageBox>> cases[] = {
        {{Answer::No}, {firstQuestion()}},
        {{Answer::Yes, Answer::No}, {firstQuestion(), lastChance()}},
    };
    for (const auto& [answers, shown] : cases) {
        items.answers = answers;
        // The boxes add up in items from one run to the next, so they are cleared for each case.
        // progressHistory needs no clearing, since it must stay empty through both.
        items.shown.clear();
        purge.purgeAccount(items.runRequest());
        EXPECT_EQ(items.shown, shown);
        EXPECT_FALSE(std::filesystem::exists(auditFile()));
        EXPECT_EQ(snapshot(), before);
        EXPECT_TRUE(items.progressHistory.empty());
    }
}

TEST_P(RunTest, AnAuditFileThatCannotBeOpenedCancelsBeforeAnyPass)
{
    openDatabase();
    items.comboText = "ACME";
    // A folder in the audit file's place makes opening it for writing fail with the system's "Is a
    // directory", which the second box quotes. This works for a root user too, whom file
    // permissions would not stop.
    std::filesystem::create_directory(auditFile());
    const auto before = snapshot();
    purge.purgeAccount(items.runRequest());
    EXPECT_EQ(items.shown, (std::vector<MessageBox>{firstQuestion(), lastChance(),
                                                      critical("unable to Open Audit Box. Import Cancelled"),
                                                      exclamation("The audit file " + auditFile().string()
                                                                  + " could not be opened: Is a directory")}));
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(items.progress, "Opening Audit File");
}

// A missing table fails one pass in the middle of the run. The work of the earlier passes stays
// done, with nothing rolled back, and the later passes must not start.
TEST_P(RunTest, AFailingTablePassStopsTheRunWithItsMessageAndEntry)
{
    // The name is quoted for its capital letter: a PostgreSQL server folds unquoted names to lower
    // case and would not find the table.
    executeDirect(dbFile(), "DROP TABLE \"cExtact\"");
    openDatabase();
    items.comboText = "ACME";
    items.flag = false;
    const auto before = snapshot();
    const auto filesBefore = fileTree(dataFolder);
    purge.purgeAccount(items.runRequest());

    EXPECT_EQ(items.shown.back(), critical("Error during MasterFileRecord cExtact. Import Cancelled"));
    // runEntries(false, 10) supplies what is written before cExtact's pass, and the four entries
    // added here belong to the failure. The pass writes its exit entry even after an error, so
    // entry and exit stay paired, and the line naming the failed table follows the exit.
    std::vector<std::string> entries = runEntries(false, 10);
    entries.insert(entries.end(), {"MasterFileRecord Function entered for Table cExtact",
                                   "Error Occured: " + noSuchTable("cExtact"),
                                   "MasterFileRecord Function Complete and Exit",
                                   "Error during MasterFileRecord cExtact"});
    EXPECT_EQ(audit(), auditText(entries));

    // The passes before cExtact have done their work; cIntact onwards, the complaints and the
    // account row are as they were.
    std::set<std::string> treated{"Docindx", "PhotoIndx"};
    // Taking the names from run::masterTables() up to cExtact ties the expected set to the order
    // in which the passes run.
    for (const auto& m : run::masterTables()) {
        if (m.name == std::string("cExtact"))
            break;
        treated.insert(m.name);
    }
    const auto after = snapshot();
    for (const auto& [table, rows] : before) {
        if (table == "cExtact")
            continue;
        EXPECT_EQ(after.at(table), treated.count(table) ? treatedRows(rows, "ACME", false) : rows) << table;
    }
    auto filesExpected = withoutFiles(filesBefore, acmeIndexFiles());
    filesExpected.insert("Import.Aud");
    EXPECT_EQ(fileTree(dataFolder), filesExpected) << "the notes files wait for their complaints, which stay";
    EXPECT_EQ(items.comboText, "ACME") << "the list is not reloaded after a failure";
    // The last text but one names the failing pass, and the last names the step it had reached.
    EXPECT_EQ(items.progressHistory.end()[-2], "Starting on External Actions ");
    EXPECT_EQ(items.progress, "Getting Source Recordset") << "the last text set before the failure stays";
}

// The account row is the last thing a run treats, so here the record and complaint passes succeed
// and the run fails at its very end. The mode is left as the fixture sets it, which the expected
// entries show to be flag-only.
TEST_P(RunTest, AFailingAccountRowEndsTheRunWithItsMessageNotWithCompletion)
{
    // A flag-only run marks the account row with an UPDATE, so that is the statement the trigger
    // refuses. The trigger's text then has to appear in the audit file as the reason.
    executeDirect(dbFile(), refusingTrigger("ccaccnts", "UPDATE", "accounts are kept"));
    openDatabase();
    items.comboText = "ACME";
    purge.purgeAccount(items.runRequest());

    EXPECT_EQ(items.shown, (std::vector<MessageBox>{firstQuestion(), lastChance(),
                                                      critical("Error during NewAccount - Import Cancelled")}));
    std::vector<std::string> entries = runEntries(true, acmeRows().size());
    entries.insert(entries.end(), {"ComplaintRecord Function entered", "CompRef:C0001/06 Transfered",
                                   "CompRef:C0002/06 Transfered", "CompRef:c0003 06 Transfered",
                                   "ComplaintRecord Function Complete and Exit", "NewAccount Function entered",
                                   "Error Occured: accounts are kept", "NewAccount Function Exit",
                                   "Error during NewAccount "});
    EXPECT_EQ(audit(), auditText(entries));
    // A blank opstatus marks a live row and 'D' a flagged one, so the blank shows that the refused
    // update left the row as it was.
    EXPECT_EQ(scalar(dbFile(), "SELECT opstatus FROM ccaccnts WHERE account = 'ACME'"), " ");
    EXPECT_EQ(items.comboText, "ACME") << "the list is not reloaded after a failure";
    EXPECT_EQ(items.progress, "Checking Account Setup");
}

TEST_P(RunTest, WithNoDatabaseChosenTheAuditFileLandsInTheCurrentFolderAndTheFirstPassFails)
{
    const auto cwd = std::filesystem::current_path();
    // With no database chosen the audit file goes to the working directory, so the test moves to
    // the temporary folder, where audit() looks for it. The working directory belongs to the whole
    // process, which is why it is put back straight after the run, before the expectations.
    std::filesystem::current_path(tmp.path());
    items.comboText = "ACME";
    purge.purgeAccount(items.runRequest());
    std::filesystem::current_path(cwd);

    EXPECT_EQ(items.shown.back(), critical("Error during DocIndx - Import Cancelled"));
    EXPECT_EQ(audit(), auditText({"Audit File Opened", "Docindx Function entered ",
                                  std::string("Error Occured: ") + db::kNoDatabaseOpen,
                                  "Docindx Function Complete and Exit", "Error during Docindx "}));
}

TEST_P(RunTest, AFullDiskUnderTheAuditFileEndsTheRunInOrderAndSaysSo)
{
    openDatabase();
    items.comboText = "ACME";
    items.flag = false;
    const auto before = snapshot();
    const auto filesBefore = fileTree(dataFolder);
    {
        // A limit of 0 lets the audit file be created but not hold a byte, so the failure comes at
        // a write and not at the open. The block ends the limit before the test goes on to read
        // the results.
        const FileSizeLimit full(0);
        purge.purgeAccount(items.runRequest());
    }
    // The pass fails because its entry could not be written, so the first pass, DocIndx, is named
    // in the error box although the database refused nothing. The box about the audit file itself
    // comes last, after the run's own ending.
    EXPECT_EQ(items.shown,
              (std::vector<MessageBox>{firstQuestion(), lastChance(),
                                       critical("Error during DocIndx - Import Cancelled"),
                                       exclamation("The audit file " + auditFile().string()
                                                   + " is incomplete: File too large")}));
    EXPECT_EQ(snapshot(), before) << "no row may be treated without its entry";
    EXPECT_EQ(withoutFiles(fileTree(dataFolder), {"Import.Aud"}), filesBefore) << "nor any file removed";
    // A failed write must not leave the file open, or it would still be held after the run had
    // ended.
    EXPECT_FALSE(purge.nextFile.isOpen());
}

TEST_P(RunTest, TheControllersOwnFailedWritesAreReportedOnceAfterTheEnd)
{
    openDatabase();
    items.comboText = "ZETA";  // no rows: two entries per record pass, three for the account row
    // The sum is 45: the opening entry is number 1, twenty record passes with two entries each
    // reach 41, the account row's three reach 44, and the completion entry is next. A new pass or
    // a new entry before completion moves this number.
    auditFaults.failEntryNumber(1 + 2 * 20 + 3 + 1);  // "Account Deletion Completed"
    purge.purgeAccount(items.runRequest());
    // An ASSERT, because the lines below index boxes 2 and 3. Exactly four boxes also means that
    // the failed write is reported once.
    ASSERT_EQ(items.shown.size(), 4u);
    EXPECT_EQ(items.shown[2], critical("Account Deletion Completed"));
    EXPECT_EQ(items.shown[3].icon, Icon::Exclamation);
    EXPECT_EQ(items.shown[3].text, "The audit file " + auditFile().string() + " is incomplete: No space left on device");
    std::vector<std::string> live = sample::liveAccounts();
    std::erase(live, "ZETA");
    EXPECT_EQ(items.accountList, live) << "the run still ends in order";
}

// The file engine's lock by another user; the server's row locks have tests of their own.
class FileRunTest : public RunFixture {};

TEST_F(FileRunTest, ALockHeldLongerThanTheBusyTimeoutStopsThePassAndLosesNothing)
{
    // A short wait keeps the test quick: the batch that meets the lock gives up after about 200
    // ms.
    openDatabase({.busyTimeoutMs = 200});
    items.comboText = "ACME";
    items.flag = false;
    std::unique_ptr<ExclusiveLock> lock;
    // Another user locks the file just before cProdgrp's rows: the batch waits for the lock no
    // longer than the busy wait, and takes none of them.
    runClock.beforeBatch = [&](const std::string& table, std::size_t) {
        // The check on lock makes the hook take the lock once, even if it is called again for this
        // table. The pointer is declared outside the hook so that the lock lasts until
        // purgeAccount has returned.
        if (table == "cProdgrp" && !lock)
            lock = std::make_unique<ExclusiveLock>(dbFile());
    };
    purge.purgeAccount(items.runRequest());
    // Released before the checks, which read the database file by its path and would otherwise
    // meet the lock themselves.
    lock.reset();

    EXPECT_EQ(items.shown.back(), critical("Error during MasterFileRecord cProdgrp. Import Cancelled"));
    const std::string text = audit();
    // The four entries are searched for as one block, so they must stand next to each other in
    // this order; what the earlier passes wrote is not compared here.
    EXPECT_NE(text.find(auditText({"MasterFileRecord Function entered for Table cProdgrp",
                                   "Error Occured: database is locked",
                                   "MasterFileRecord Function Complete and Exit",
                                   "Error during MasterFileRecord cProdgrp"})),
              std::string::npos)
        << text;
    EXPECT_EQ(integrityCheck(dbFile()), "ok");
    int left = 0;
    // rowOfAccount adds 1 for a row of the account and 0 for another, so left is the number of
    // ACME rows still in the table.
    for (const std::string& r : tableRows(dbFile(), "cProdgrp"))
        left += rowOfAccount(r, "ACME");
    EXPECT_EQ(left, 2) << "the rows of the batch that met the lock stay";
    // Letters is treated before cProdgrp, so its rows are already deleted. The later failure must
    // not bring them back.
    for (const std::string& r : tableRows(dbFile(), "Letters"))
        EXPECT_FALSE(rowOfAccount(r, "ACME"));
}

TEST_P(RunTest, TheAccountListShowsLiveAccountsAsPeopleReadThemAndSurvivesAFailure)
{
    openDatabase();
    // Three rows for three rules: NULL has to show as an empty item, a lower-case name has to sort
    // among the capitals, and a flagged account has to be left out. "aardvark" ahead of the
    // sample's names tells an order that ignores case from a byte order, where small letters come
    // after capitals.
    executeDirect(dbFile(), "INSERT INTO ccaccnts (accid, account, opstatus) VALUES (100, NULL, ' '),"
                            " (101, 'aardvark', ' '), (102, 'zulu', 'D')");
    purge.GetSourceAccounts();
    std::vector<std::string> expected{""};  // a Null account shows as an empty item, first
    expected.push_back("aardvark");
    for (const auto& a : sample::liveAccounts())
        expected.push_back(a);
    EXPECT_EQ(items.accountList, expected);
    EXPECT_EQ(items.comboText, "");
    EXPECT_TRUE(items.shown.empty());

    executeDirect(dbFile(), "DROP TABLE ccaccnts");
    // The list is already filled from the first call, so this shows that a failed read empties it
    // instead of leaving old accounts to choose from.
    purge.GetSourceAccounts();
    EXPECT_TRUE(items.accountList.empty());
    ASSERT_EQ(items.shown.size(), 1u);
    EXPECT_EQ(items.shown[0], exclamation("The account list could not be read: " + noSuchTable("ccaccnts")));
}

TEST_P(RunTest, ASecondRunReplacesTheFirstRunsAuditFile)
{
    openDatabase();
    items.comboText = "ZETA";
    purge.purgeAccount(items.runRequest());
    const std::string first = audit();
    // The completed first run cleared the combo text, so the account has to be set again.
    items.comboText = "ZETA";
    items.answers = {Answer::Yes, Answer::Yes};
    purge.purgeAccount(items.runRequest());
    // A second run that appended would leave the text twice as long. The texts can be equal
    // because a run over an account that is already flagged writes the same entries.
    EXPECT_EQ(audit(), first);
}

// The audit file is a regular file of this run's own: never a name planted beside the database,
// never one another run is writing.

TEST_P(RunTest, APlantedAuditFileNameEndsTheRunBeforeAnyPassAndLosesNothing)
{
    struct Case {
        const char* name;
        std::function<void()> plant;
        // The end of the second box, after "could not be opened: ".
        std::string reason;
    };
    // Each kind is caught by a different property. A hard link looks like any regular file except
    // for its link count, and opening a pipe for writing with no reader would ordinarily block, so
    // the run has to refuse it without waiting. The plant functions are called one at a time in
    // the loop, since they use the same path.
    const Case cases[] = {
        {"a link to the live database",
         [this] { std::filesystem::create_symlink(dbFile().filename(), auditFile()); },
         "it is a symbolic link"},
        {"a link to a file elsewhere",
         [this] {
             // The target exists, so opening through the link would work, and emptying the file
             // would show in the comparison of its bytes below.
             plantFile(tmp.path() / "elsewhere.txt");
             std::filesystem::create_symlink(tmp.path() / "elsewhere.txt", auditFile());
         },
         "it is a symbolic link"},
        {"another name of the live database",
         [this] { std::filesystem::create_hard_link(dbFile(), auditFile()); },
         "it has more than one hard link"},
        {"a pipe", [this] { ASSERT_EQ(::mkfifo(auditFile().c_str(), 0600), 0); },
         "it is not a regular file"},
    };
    openDatabase();
    items.comboText = "ACME";
    items.flag = false;
    // The raw bytes are compared as well as the rows, because writing through a link would damage
    // the database file itself.
    const std::string database = fileBytes(dbFile());
    const auto before = snapshot();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        c.plant();
        // Taken after planting, so the planted name is part of what must still be there once the
        // run has been refused.
        const auto filesBefore = fileTree(tmp.path());
        const std::string elsewhere = fileBytes(tmp.path() / "elsewhere.txt");
        items.shown.clear();
        purge.purgeAccount(items.runRequest());
        EXPECT_EQ(items.shown, (std::vector<MessageBox>{firstQuestion(), lastChance(),
                                                          critical("unable to Open Audit Box. Import Cancelled"),
                                                          exclamation("The audit file " + auditFile().string()
                                                                      + " could not be opened: " + c.reason)}));
        EXPECT_EQ(fileBytes(dbFile()), database);
        EXPECT_EQ(snapshot(), before);
        EXPECT_EQ(fileTree(tmp.path()), filesBefore);
        EXPECT_EQ(fileBytes(tmp.path() / "elsewhere.txt"), elsewhere);
        EXPECT_EQ(items.progress, "Opening Audit File") << "no pass ran";
        // This removes the planted name and not what it leads to: a symbolic link is not followed,
        // and the database keeps its own name when the hard link goes. The path is then free for
        // the next case.
        std::filesystem::remove(auditFile());
    }
    if (engine() == Engine::File) {
        EXPECT_EQ(integrityCheck(dbFile()), "ok");  // a server checks its own pages
    }
}

TEST_P(RunTest, ASecondRunWhileTheFirstHoldsTheAuditFileIsRefusedAndTheFirstFileStaysWhole)
{
    openDatabase();
    items.comboText = "ACME";
    ScriptedItems otherItems;
    // A complete second controller with its own controls and its own connection. Sharing
    // impFilePath gives it the same audit file path. gDBOpen is set by hand because the test opens
    // dbSource directly.
    run::AccountPurge other{otherItems, clock, testLocale()};
    other.impFilePath = purge.impFilePath;
    other.dbSource.Open(dbFile().string(), kTestPassword);
    other.gDBOpen = true;
    otherItems.comboText = "ZETA";
    const auto before = snapshot();

    // A second window on the same folder is clicked while the first run is in its passes.
    bool started = false;
    // The second run takes place inside a refresh of the first, so the first cannot have ended.
    // started is set before the call, so later refreshes return at once and one second run is
    // made.
    items.onRefresh = [&] {
        if (started)
            return;
        started = true;
        other.purgeAccount(otherItems.runRequest());
    };
    purge.purgeAccount(items.runRequest());
    ASSERT_TRUE(started);

    EXPECT_EQ(otherItems.shown, (std::vector<MessageBox>{firstQuestion(), lastChance(),
                                                           critical("unable to Open Audit Box. Import Cancelled"),
                                                           exclamation("The audit file " + auditFile().string()
                                                                       + " could not be opened: another run is using it")}));
    EXPECT_FALSE(other.nextFile.isOpen());
    EXPECT_EQ(items.shown, (std::vector<MessageBox>{firstQuestion(), lastChance(), critical("Account Deletion Completed")}));
    EXPECT_EQ(audit(), auditText(wholeRunEntries(true))) << "the first run's file is as a lone run writes it";
    const auto after = snapshot();
    for (const auto& [table, rows] : before)
        EXPECT_EQ(after.at(table), treatedRows(rows, "ACME", true)) << table << ": the second run treated nothing";

    // Once the first run has ended, the file is free again.
    otherItems.shown.clear();
    other.purgeAccount(otherItems.runRequest());
    EXPECT_EQ(otherItems.shown, (std::vector<MessageBox>{firstQuestion(), lastChance(),
                                                           critical("Account Deletion Completed")}));
}


// After a completed run the account report is read once more: what another user added or gave the
// account behind the run gets one box after the completion box, and nothing in the audit file.

// Another user changes the database once cProdgrp's first row is being treated.
// Another user's change once the run is past the tables it touches: before cProdgrp's rows.
void changeMidRun(WatchedWaitClock& clock, const std::filesystem::path& db, const char* sql, bool& changed)
{
    // The hook is called after this function has returned, so db and sql are copied into it.
    // changed is held by reference, and sql is just a pointer, so the caller's variable and the
    // SQL text must both last as long as the run.
    clock.beforeBatch = [db, sql, &changed](const std::string& table, std::size_t) {
        if (changed || table != "cProdgrp")
            return;
        // Set before the SQL is executed, so further batches of cProdgrp do not repeat the change.
        changed = true;
        executeDirect(db, sql);
    };
}

struct LeftCase {
    const char* name;
    bool flagOnly;
    const char* added;  // by another connection, once cProdgrp's first row is being treated
    std::string box;
    std::vector<std::string> stillListed = {};  // live account rows left, as the list shows them
};

std::ostream& operator<<(std::ostream& os, const LeftCase& c) { return os << c.name; }

class LeftAfterRun : public OnEachEngineWith<RunFixture, LeftCase> {};

TEST_P(LeftAfterRun, OneBoxAfterTheCompletionBoxNamesTheTablesAndFilesLeft)
{
    const LeftCase& c = testCase();
    // The file is there from the start, but no row names it until kLateRows adds one. It counts as
    // left behind just in the delete case with that row, since a flag-only run keeps files.
    plantFile(dataFolder / "ScanDocs" / "late.pdf");
    openDatabase();
    items.comboText = "ACME";
    items.flag = c.flagOnly;
    bool added = false;
    changeMidRun(runClock, dbFile(), c.added, added);
    purge.purgeAccount(items.runRequest());

    // Without this, a hook that did not fire would look like a missing box.
    ASSERT_TRUE(added);
    EXPECT_EQ(items.shown, (std::vector<MessageBox>{firstQuestion(), lastChance(), critical("Account Deletion Completed"),
                                                      exclamation(c.box)}));
    EXPECT_EQ(audit(), auditText(wholeRunEntries(c.flagOnly))) << "nothing of the check goes to the audit file";
    std::vector<std::string> live = sample::liveAccounts();
    std::erase(live, "ACME");
    // The names go in at the front, which fits the list's order only while they sort before the
    // remaining sample accounts, as "acme" does.
    live.insert(live.begin(), c.stillListed.begin(), c.stillListed.end());
    EXPECT_EQ(items.accountList, live) << "the list is reloaded after the box";
}

// The row is live and spelled in lower case, so it counts in both modes, provided the check
// ignores case as the passes do.
const char* const kLateLetter =
    "INSERT INTO \"Letters\" (id, account, opstatus, letterref) VALUES (900, 'acme', ' ', 'LET-9');";
// Four late rows. The Letters row is already flagged, so flag-only counts the three Docindx rows
// and delete counts 3 + 1 = 4. Of the document names, late.pdf is planted in ScanDocs,
// ..\Import.Aud leads out of that folder and is refused, and gone.pdf does not exist, which leaves
// 1 file.
const char* const kLateRows =
    "INSERT INTO \"Letters\" (id, account, opstatus, letterref) VALUES (900, 'ACME', 'D', 'LET-8');"
    "INSERT INTO \"Docindx\" (docid, account, opstatus, doctitle, docname) VALUES (900, 'Acme', ' ', 'Late', 'late.pdf'),"
    " (901, 'Acme', ' ', 'Later', '..\\Import.Aud'), (902, 'Acme', ' ', 'Gone', 'gone.pdf');";

INSTANTIATE_TEST_SUITE_P(
    Rows, LeftAfterRun,
    ::testing::Combine(::testing::ValuesIn(kEngines), ::testing::Values(
        LeftCase{"OneLiveRowFlagOnly", true, kLateLetter,
                 "After the run, 1 row of the account (Letters: 1) is still live. A second run will take it."},
        LeftCase{"OneRowDelete", false, kLateLetter,
                 "After the run, 1 row of the account (Letters: 1) is still there. A second run will take it."},
        // Flag-only: a flagged row is done and files stay; delete: every row counts, and of the
        // files only the present one (a refused or missing name is nothing left).
        LeftCase{"RowsAndFilesFlagOnly", true, kLateRows,
                 "After the run, 3 rows of the account (Docindx: 3) are still live. A second run will take them."},
        LeftCase{"RowsAndFilesDelete", false, kLateRows,
                 "After the run, 4 rows of the account (Docindx: 3, Letters: 1) and 1 file it should have removed"
                 " are still there. A second run will take them."},
        // The account pass takes the first of the account's rows: a second one is left, and a
        // flag-only run, finding the first again, would never take it.
        LeftCase{"AnAccountRowFlagOnly", true,
                 "INSERT INTO ccaccnts (accid, account, opstatus) VALUES (900, 'acme', ' ');"
                 "INSERT INTO \"Letters\" (id, account, opstatus) VALUES (900, 'acme', ' ');",
                 "After the run, 2 rows of the account (Letters: 1, ccaccnts: 1) are still live. A second run will take"
                 " the one outside ccaccnts. A run takes only the first of the account's rows in ccaccnts, flagged or"
                 " not, so a flag-only run never reaches the others.",
                 {"acme"}},
        LeftCase{"AnAccountRowDelete", false, "INSERT INTO ccaccnts (accid, account, opstatus) VALUES (900, 'ACME', 'D')",
                 "After the run, 1 row of the account (ccaccnts: 1) is still there. A run takes only the first of the"
                 " account's rows in ccaccnts, so each further run takes one more."})),
    engineCaseTestName<LeftCase>);

// The completion entry is the last one of a whole run and entries are numbered from 1, so the size
// of the expected list is its number.
TEST_P(RunTest, TheBoxOfWhatIsLeftComesAfterTheAuditFilesOwnBox)
{
    openDatabase();
    items.comboText = "ACME";
    bool changed = false;
    changeMidRun(runClock, dbFile(), kLateLetter, changed);
    // The completion entry fails: the run's own box about its audit file comes first, then the check's.
    auditFaults.failEntryNumber(static_cast<int>(wholeRunEntries(true).size()));
    purge.purgeAccount(items.runRequest());
    ASSERT_TRUE(changed);
    EXPECT_EQ(items.shown,
              (std::vector<MessageBox>{
                  firstQuestion(), lastChance(), critical("Account Deletion Completed"),
                  exclamation("The audit file " + auditFile().string() + " is incomplete: No space left on device"),
                  exclamation("After the run, 1 row of the account (Letters: 1) is still live. A second run will take "
                              "it.")}));
}

// A check that fails must not turn a completed run into a failed one: the completion box still
// comes first, the audit file is whole and the account list is reloaded.
TEST_P(RunTest, ACheckThatCannotReadSaysWhyAndTheRunStillEndsInOrder)
{
    openDatabase();
    items.comboText = "ACME";
    bool changed = false;
    // The table disappears after its own pass is over, so the passes all succeed and the check is
    // the first to miss it.
    changeMidRun(runClock, dbFile(), "ALTER TABLE \"Letters\" RENAME TO letters_kept", changed);
    purge.purgeAccount(items.runRequest());
    ASSERT_TRUE(changed);
    // The run goes by the tables as it found them at its start; the server names the one it
    // found with its schema.
    const std::string gone = onEngine(noSuchTable("Letters"), std::string("relation \"public.Letters\" does not exist"));
    EXPECT_EQ(items.shown, (std::vector<MessageBox>{firstQuestion(), lastChance(), critical("Account Deletion Completed"),
                                                      exclamation("After the run, the account could not be checked "
                                                                  "for anything left: " + gone)}));
    EXPECT_EQ(audit(), auditText(wholeRunEntries(true)));
    std::vector<std::string> live = sample::liveAccounts();
    std::erase(live, "ACME");
    EXPECT_EQ(items.accountList, live);
}

// The pass's error exit takes the run's own failures; a programming error in a step is not one of
// them, and written up as an audit entry it would look like a database's refusal.
TEST_P(RunTest, AFailureThatIsNotTheRunsOwnReachesTheFrontEndUnwritten)
{
    openDatabase();
    items.comboText = "ACME";
    // The hook waits until the audit file shows that a pass has begun, because a throw at an
    // earlier refresh would not go through the pass's error exit. This relies on entries being
    // readable in the file while the run is still going.
    items.onRefresh = [&] {
        if (audit().find("Function entered") != std::string::npos)
            throw std::logic_error("a step's own bug");
    };
    EXPECT_THROW(purge.purgeAccount(items.runRequest()), std::logic_error);
    const std::string text = audit();
    EXPECT_NE(text.find("Function entered"), std::string::npos) << "it failed inside a pass";
    EXPECT_EQ(text.find("Error Occured"), std::string::npos) << text;
}

// Adding an engine to kEngines runs the RunTest tests on it too. FileRunTest uses TEST_F and so
// stands outside this list.
INSTANTIATE_TEST_SUITE_P(Engines, RunTest, ::testing::ValuesIn(kEngines), engineTestName);

} // namespace
