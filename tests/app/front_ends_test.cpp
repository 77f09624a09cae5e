// One run table through both front ends, the window and purgewell-run: the same audit file, tables, files and journal.
#include "app/frm_purgewell.h"
#include "app/run_command.h"
#include "app/terminal_items.h"
#include "db/backup.h"
#include "run/account_report.h"
#include "run/journal.h"
#include "tests/app/kept_records.h"
#include "tests/app/terminal_session.h"
#include "tests/app/scripted_dialogs.h"
#include "tests/support/backup_step_script.h"
#include "tests/support/file_tree.h"
#include "tests/support/run_fixture.h"

#include <QCheckBox>
#include <QComboBox>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <memory>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Runs one case through the window and through the command, each on its own sample database, and
// requires the same audit text, table rows, files and run summary from both. A test parameter
// pairs an engine with a Case. Each front end has a driver that ends in leftIn, which gathers a
// Result from the database's folder and the journal. The expected counts are read before either
// run, because a delete takes away the rows they count. The command's database lies in a folder
// below the window's, so its files are left out of the window's list.
struct Case {
    const char* name;
    std::string account;
    bool flagOnly;
    bool stopped;  // SIGTERM has come after the backup, before the first row
    run::RunOutcome outcome;
    int exitStatus;
};

// Delete gives the account in lower case, and the test expects the summary to carry it just as
// typed. The two NOBODY cases differ in mode alone, so finding nothing must read the same for a
// flagging and a deleting run.
const Case kCases[] = {
    {"FlagOnly", "ACME", true, false, run::RunOutcome::Completed, kRunCompleted},
    {"Delete", "acme", false, false, run::RunOutcome::Completed, kRunCompleted},
    {"AccountRowOnly", "ZETA", false, false, run::RunOutcome::Completed, kRunCompleted},
    // Every pass runs and the completion box shows, but the run does not read as an erasure.
    {"NoSuchAccount", "NOBODY", true, false, run::RunOutcome::NotFound, kRunNotFound},
    {"NoSuchAccountDelete", "NOBODY", false, false, run::RunOutcome::NotFound, kRunNotFound},
    {"Stopped", "ACME", false, true, run::RunOutcome::Stopped, kRunFailed},
};

class FrontEnds : public OnEachEngineWith<RunFixture, Case> {
protected:
    // What one front end left behind.
    struct Result {
        std::string audit;
        std::map<std::string, std::vector<std::string>> tables;
        std::set<std::string> files;
        run::RunSummary summary;
        std::vector<std::string> boxes;  // the window's, in order
    };

    // Takes everything under the database's parent folder as the front end's, so call it once that
    // front end is done.
    Result leftIn(const fs::path& database, const KeptJournal& journal) const
    {
        std::vector<std::string> names;
        for (const auto& t : sample::tableShapes())
            names.push_back(t.name);
        Result r{fileBytes(database.parent_path() / "Import.Aud"), tablesRows(database, names),
                 fileTree(database.parent_path()), {}, {}};
        // An EXPECT, since ASSERT returns without a value and cannot stand in a function that
        // returns a Result. The next line therefore has to guard front() against an empty list.
        EXPECT_EQ(journal.runs.size(), 1U);
        if (!journal.runs.empty())
            r.summary = journal.runs.front();
        return r;
    }

    // Drives the real form by its child widgets' names. No answers are queued, so each question
    // gets Yes.
    Result throughTheWindow(const fs::path& database)
    {
        ScriptedDialogs dialogs;
        KeptJournal journal;
        frmPurgewell frm(dialogs, password_, clock, testLocale());
        frm.purge().setJournal(journal);
        frm.start();
        // Queued before the click, because the file dialog asks for its choice while click() is
        // still running.
        dialogs.fileChoices.push_back(database.string());
        frm.findChild<QPushButton*>("cmdFindSourceDBFile")->click();
        frm.findChild<QComboBox*>("cmboAccountSource")->setEditText(QString::fromStdString(testCase().account));
        frm.findChild<QCheckBox*>("chkFlag")->setChecked(testCase().flagOnly);
        // Choosing the database has made the backup by now, so the stop meets the run at its first
        // row. It has to be asked for before the click below, which returns when the run is over.
        if (testCase().stopped)
            frm.purge().requestStop(SIGTERM);
        frm.findChild<QPushButton*>("cmdImport")->click();
        // Closed before anything is read, so whatever closing changes in the folder counts in the
        // result too.
        frm.close();
        Result r = leftIn(database, journal);
        r.boxes = dialogs.shownTexts();
        return r;
    }

    // Calls the command's code inside the test process. Exit status, JSON and messages have no
    // counterpart in the window, so they come back beside the Result, whose boxes stay empty.
    Result throughTheCommand(const fs::path& database, int& status, std::string& json, std::string& err)
    {
        KeptJournal journal;
        TerminalSession t(clock, password_, journal);
        BackupStepScript backupSteps;
        t.purge.openOptions.backupFaults = &backupSteps;
        {
            // Has to be in force before the script below raises SIGTERM, whose default action
            // would end the whole test process. The block confines it to this one run.
            const StopOnSignals stop(t.purge);
            // Once the backup has its number: a stop before that cancels the backup instead.
            if (testCase().stopped) {
                backupSteps.onStep = [](db::BackupStep step) {
                    // raise() returns after the handler has run, so the stop is already noted when
                    // this step goes on.
                    if (step == db::BackupStep::Link)
                        (void)std::raise(SIGTERM);
                    return 0;
                };
            }
            // The command is told whether to delete where the window is told whether only to flag,
            // hence the negation: the FlagOnly case passes false here.
            status = executeRun({database.string(), testCase().account, !testCase().flagOnly, true, true}, t.purge,
                                t.terminal, t.out.get());
        }
        json = t.output();
        err = t.messages();
        return leftIn(database, journal);
    }

    FixedPassword password_;
};

TEST_P(FrontEnds, LeaveTheSameAuditFileTablesFilesAndJournalLine)
{
    const Case& c = testCase();
    const fs::path windowDb = dbFile();
    const fs::path commandDb = writeSample(tmp.path() / "command");
    // Both databases are written from the same sample, so this one snapshot also serves to show
    // that a stopped command changed nothing.
    const std::map<std::string, std::vector<std::string>> before = snapshot();

    // What the run should treat, read before it by the report's own reader.
    std::vector<run::TableCount> expected;
    std::size_t present = 0;
    {
        // The block closes this reader before either front end opens its database.
        db::Database source;
        source.Open(commandDb.string(), kTestPassword, {.readOnly = true});
        const run::AccountReport report =
            run::AccountReport::read(source, commandDb.parent_path().string() + "/", c.account);
        // A stopped run is still expected to list each table of the report, in the same order,
        // with a count of 0.
        for (const run::ReportTable& t : report.tables)
            expected.push_back({t.table, c.stopped ? 0 : t.treated});
        // Files go only with deleted rows, so a flagging or stopped run must report 0 removed.
        present = c.flagOnly || c.stopped ? 0 : report.totals().present;
    }

    const Result window = throughTheWindow(windowDb);
    int status = -1;
    std::string json;
    std::string err;
    const Result command = throughTheCommand(commandDb, status, json, err);

    EXPECT_EQ(command.audit, window.audit);
    EXPECT_EQ(command.tables, window.tables);
    std::set<std::string> windowFiles;
    for (const std::string& f : window.files) {
        if (!f.starts_with("command/"))
            windowFiles.insert(f);
    }
    EXPECT_EQ(command.files, windowFiles);
    // Each summary is also held against the case itself: comparing the two with each other would
    // pass if both were wrong in the same way.
    for (const Result* r : {&window, &command}) {
        EXPECT_EQ(r->summary.outcome, c.outcome);
        EXPECT_EQ(r->summary.tables, expected);
        EXPECT_EQ(r->summary.filesRemoved, present);
        // Only the file names are compared, as the folders differ. The suffix .001 shows that the
        // run used the first backup made beside its database.
        EXPECT_EQ(fs::path(r->summary.backup).filename(), fs::path(dbFile().string() + ".001").filename());
        EXPECT_EQ(r->summary.account, c.account);
        EXPECT_EQ(r->summary.flagOnly, c.flagOnly);
    }
    EXPECT_EQ(command.summary.database, commandDb.string());
    // The journal names the connection file by its whole path and the server it reached.
    const std::string line = run::journalLine(command.summary, "u");
    EXPECT_NE(line.find(" database=\"" + commandDb.string() + "\""), std::string::npos) << line;
    // The two variables must be set for the server engine, since a null pointer cannot be added to
    // a string. The file engine does not read them.
    if (engine() == Engine::Server) {
        const std::string server = std::string(" server=\"host=") + std::getenv("PURGEWELL_TEST_PGHOST")
                                   + " port=" + std::getenv("PURGEWELL_TEST_PGPORT") + " dbname=";
        EXPECT_NE(line.find(server), std::string::npos) << line;
    } else {
        EXPECT_EQ(line.find(" server="), std::string::npos) << line;
    }
    EXPECT_EQ(status, c.exitStatus) << err;
    EXPECT_NE(json.find("\"format\": 1"), std::string::npos) << json;

    if (c.stopped) {
        // Stopped at the first row as a failure stops: the entry, the pass's close, the run's entry.
        const std::vector<std::string> entries = entriesOf(command.audit);
        // Guards the index below: with four entries, size() - 3 is 1, the entry that tells of the
        // stop.
        ASSERT_GE(entries.size(), 4U);
        EXPECT_EQ(entries[entries.size() - 3], "Error Occured: Stopped at the request of SIGTERM");
        EXPECT_EQ(entries.back(), "Error during Docindx ");
        EXPECT_EQ(command.tables, before) << "no row was touched";
        EXPECT_EQ(command.summary.failedPass, "Docindx");
        // The message spells the pass DocIndx, while the audit entry and the summary have Docindx.
        // Both spellings are part of what is expected.
        EXPECT_EQ(err, "purgewell-run: Error during DocIndx - Import Cancelled\n");
    } else {
        // Must hold a value before it is looked into: an absent list means no check was made, an
        // empty one that the check found nothing.
        ASSERT_TRUE(command.summary.leftovers);
        EXPECT_TRUE(command.summary.leftovers->empty());
        const bool notFound = c.outcome == run::RunOutcome::NotFound;
        // Two messages of one ending share a line, joined by a full stop and a space, so NotFound
        // adds its text before the single line break.
        EXPECT_EQ(err, std::string("purgewell-run: Account Deletion Completed")
                           + (notFound ? std::string(". ") + run::kNothingFoundText : "") + "\n");
        // The completion box as ever, then the one saying nothing was found.
        ASSERT_GE(window.boxes.size(), 2U);
        // With NotFound the completion box is last but one, otherwise last. The size check above
        // keeps both positions inside the list.
        const auto last = window.boxes.end() - (notFound ? 2 : 1);
        EXPECT_EQ(*last, "Account Deletion Completed");
        if (notFound) {
            EXPECT_EQ(window.boxes.back(), run::kNothingFoundText);
        }
        // Comparing the two truths fails both when notFound is missing and when it appears in a
        // completed run.
        EXPECT_EQ(json.find("\"outcome\": \"notFound\"") != std::string::npos, notFound) << json;
        for (const Result* r : {&window, &command})
            EXPECT_TRUE(run::journalLine(r->summary, "u").starts_with(
                std::string("run outcome=") + (notFound ? "notFound" : "completed") + " check=nothingLeft "))
                << run::journalLine(r->summary, "u");
    }
}

// Each of the six cases runs on each engine.
INSTANTIATE_TEST_SUITE_P(Runs, FrontEnds, ::testing::Combine(::testing::ValuesIn(kEngines), ::testing::ValuesIn(kCases)),
                         engineCaseTestName<Case>);

} // namespace
