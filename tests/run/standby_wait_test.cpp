// A run on a primary whose streaming standby lags: it waits between batches while the standby is
// too far behind, shows the wait, and stops naming the standby once it has waited its longest, with
// nothing half done; caught up, out of the role's sight, within the bound or with the wait turned
// off, it runs as ever. Without standbys, on either engine, nothing waits.
#include "tests/support/file_tree.h"
#include "tests/support/pg_server.h"
#include "tests/support/run_fixture.h"
#include "tests/support/run_order.h"
#include "tests/support/sample_entries.h"

#include <algorithm>
#include <csignal>
#include <memory>
#include <optional>

using namespace testing_support;
using namespace std::chrono_literals;

namespace {

// What becomes of the wait, at its first step.
enum class DuringWait { Nothing, Resume, AskToStop };

struct LagCase {
    const char* name;
    bool paused;      // replay paused before the run, behind a change of another user; else caught up
    bool mayMonitor;  // the run's role may read the standbys' positions (pg_monitor)
    std::optional<std::chrono::seconds> bound;
    DuringWait duringWait;
    run::RunOutcome outcome;
    std::size_t steps;  // of the wait, a second each
};

void PrintTo(const LagCase& c, std::ostream* os) { *os << c.name; }

const LagCase kCases[] = {
    {"PausedStopsTheRunAfterItsLongestWait", true, true, 5s, DuringWait::Nothing, run::RunOutcome::Failed, 60},
    {"ResumedDuringTheWaitCompletes", true, true, 5s, DuringWait::Resume, run::RunOutcome::Completed, 1},
    {"AStopAskedForEndsTheWait", true, true, 5s, DuringWait::AskToStop, run::RunOutcome::Stopped, 1},
    {"CaughtUpDoesNotWait", false, true, 5s, DuringWait::Nothing, run::RunOutcome::Completed, 0},
    {"WithinTheBoundDoesNotWait", true, true, 10s, DuringWait::Nothing, run::RunOutcome::Completed, 0},
    {"OutOfTheRolesSightDoesNotWait", true, false, 5s, DuringWait::Nothing, run::RunOutcome::Completed, 0},
    {"TurnedOffDoesNotWait", true, true, std::nullopt, DuringWait::Nothing, run::RunOutcome::Completed, 0},
};

// The account's Letters rows beyond the sample's one, so that the pass takes two batches (the
// run's first batches take 256 rows).
constexpr int kMoreLetters = 300;
constexpr std::size_t kFirstBatch = 256;

std::string letterCode(int n)
{
    std::string digits = std::to_string(n);
    return "BAT-" + std::string(4 - digits.size(), '0') + digits;
}

// A primary and its streaming standby of this test's own, the sample and more Letters rows of ACME
// written into the primary and replayed by the standby.
class StandbyWait : public ::testing::TestWithParam<LagCase> {
protected:
    StandbyWait()
    {
        database = primary->createDatabase();
        primary->execAsAdmin("postgres",
                             "ALTER ROLE \"" + database.user + "\" PASSWORD '" + std::string(kTestPassword) + "'");
        if (GetParam().mayMonitor)
            primary->execAsAdmin("postgres", "GRANT pg_monitor TO \"" + database.user + "\"");
        database.password = kTestPassword;
        standby = PgServer::startStandby(*primary);
        connectionFile = tmp.path() / "complaints.pgservice";
        writeServiceFile(connectionFile.string(), database);
        sample::write(tmp.path(), kTestPassword, {.serverConnection = connectionFile});
        primary->execAsAdmin(database.dbname,
                             "INSERT INTO \"Letters\" SELECT 1000 + n, 'ACME', ' ', 'C0001/06', 'BAT-' ||"
                             " pg_catalog.lpad(n::text, 4, '0'), 'more', '2006-09-27' FROM pg_catalog.generate_series(1, "
                             + std::to_string(kMoreLetters) + ") AS n");
        standby->awaitReplayOf(*primary);
        purge.passwordSetting = &password;
        purge.openOptions.busyTimeoutMs = 300;
        // The batches must not depend on how long the servers take.
        purge.batchTimeBound = std::chrono::hours(1);
        purge.setWaitClock(waitClock);
    }

    ~StandbyWait() override
    {
        purge.rsSource.Close();
        purge.dbSource.Close();
        standby.reset();
        primary.reset();
    }

    StandbyWait(const StandbyWait&) = delete;
    StandbyWait& operator=(const StandbyWait&) = delete;

    std::map<std::string, std::vector<std::string>> snapshot() const
    {
        return tablesRows(connectionFile, tablesInRunOrder());
    }

    std::vector<std::string> entries() const { return entriesOf(fileBytes(tmp.path() / "Import.Aud")); }

    void resumeReplay()
    {
        standby->execAsAdmin("postgres", "SELECT pg_catalog.pg_wal_replay_resume()");
        standby->awaitReplayOf(*primary);
    }

    // A whole run's entries: the sample's, the Letters pass with its `letters` more rows.
    static std::vector<std::string> runEntries(int letters)
    {
        std::vector<std::string> e = wholeRunEntries(true);
        auto at = std::find(e.begin(), e.end(), "Letters: LET-0001 Deleted") + 1;
        for (int n = 1; n <= letters; ++n)
            at = e.insert(at, "Letters: " + letterCode(n) + " Deleted") + 1;
        return e;
    }

    std::unique_ptr<PgServer> primary = PgServer::startPrivate();
    std::unique_ptr<PgServer> standby;
    PgDatabase database;
    TempFolder tmp;
    std::filesystem::path connectionFile;
    ScriptedItems items;
    FixedClock clock;
    SteppedWaitClock waitClock;
    FixedPassword password;
    run::AccountPurge purge{items, clock, testLocale()};
};

TEST_P(StandbyWait, WaitsWhileTheStandbyIsTooFarBehindAndStopsNamingItAtTheLongest)
{
    const LagCase& c = GetParam();
    items.fileChoices.push_back(connectionFile.string());
    purge.cmdFindSourceDBFile_Click();
    ASSERT_TRUE(purge.gDBOpen);
    purge.standbyLagBound = c.bound;
    items.comboText = "ACME";
    items.flag = true;
    if (c.paused) {
        standby->execAsAdmin("postgres", "SELECT pg_catalog.pg_wal_replay_pause()");
        // The standby is behind from the run's first reading of it on.
        primary->execAsAdmin(database.dbname, "CREATE TABLE another_users (n integer)");
    }
    const auto before = snapshot();

    // The run reads the standbys at its first batch, then not again until its clock has gone on
    // a second: here six, before the second batch of Letters.
    bool reached = false;
    waitClock.beforeBatch = [&](const std::string& table, std::size_t firstRow) {
        if (table != "Letters" || firstRow != kFirstBatch)
            return;
        reached = true;
        if (!c.paused)
            standby->awaitReplayOf(*primary);
        waitClock.advance(6s);
    };
    waitClock.onSleep = [&] {
        if (c.duringWait == DuringWait::Resume && waitClock.slept.size() == 1)
            resumeReplay();
        if (c.duringWait == DuringWait::AskToStop)
            purge.requestStop(SIGINT);
    };
    purge.purgeAccount(items.runRequest());
    ASSERT_TRUE(reached);
    waitClock.beforeBatch = nullptr;
    waitClock.onSleep = nullptr;

    EXPECT_EQ(waitClock.slept, std::vector<run::WaitClock::Duration>(c.steps, 1s));
    // Each step of the wait in the progress text, the standby named as the server names it.
    std::vector<std::string> waits;
    for (const std::string& text : items.progressHistory) {
        if (text.starts_with("Waiting"))
            waits.push_back(text);
    }
    std::vector<std::string> expectedWaits;
    for (std::size_t s = 0; s < c.steps; ++s)
        expectedWaits.push_back("Waiting for the standby \"walreceiver\" (local socket): " + std::to_string(6 + s)
                                + ".0 s behind, more than 5 s; waited " + std::to_string(s) + " s of at most 60 s");
    EXPECT_EQ(waits, expectedWaits);

    const std::optional<run::RunSummary>& summary = purge.lastRun();
    ASSERT_TRUE(summary);
    EXPECT_EQ(summary->outcome, c.outcome);
    const auto after = snapshot();
    if (c.outcome == run::RunOutcome::Completed) {
        EXPECT_EQ(entries(), runEntries(kMoreLetters));
        EXPECT_EQ(items.shownTexts().back(), "Account Deletion Completed");
        for (const auto& [table, rows] : before)
            EXPECT_EQ(after.at(table), treatedRows(rows, "ACME", true)) << table;
        return;
    }

    // Stopped between the two batches of Letters: the first is saved with its entries, the
    // second neither begun nor written.
    const run::PassRow& letters = passRowOf("Letters");
    const std::string failure = c.outcome == run::RunOutcome::Failed
                                    ? "The standby \"walreceiver\" (local socket) was still 66.0 s behind after the run"
                                      " had waited 60 s for it to come within 5 s (PURGEWELL_STANDBY_LAG); the run"
                                      " stopped before its next batch."
                                    : "Stopped at the request of SIGINT";
    std::vector<std::string> expected = runEntries(static_cast<int>(kFirstBatch) - 1);
    expected.erase(std::find(expected.begin(), expected.end(), "Letters: " + letterCode(kFirstBatch - 1) + " Deleted")
                       + 1,
                   expected.end());
    expected.push_back("Error Occured: " + failure);
    expected.push_back("MasterFileRecord Function Complete and Exit");
    expected.push_back(letters.failureEntry);
    EXPECT_EQ(entries(), expected);
    EXPECT_EQ(items.shownTexts().back(), letters.failureMessage);
    EXPECT_EQ(summary->failedPass, "MasterFileRecord Letters");
    // The rows of the saved batch count as done, in the summary as in the audit file.
    const auto lettersCount = std::find_if(summary->tables.begin(), summary->tables.end(),
                                           [](const run::TableCount& t) { return t.table == "Letters"; });
    ASSERT_NE(lettersCount, summary->tables.end());
    EXPECT_EQ(lettersCount->rows, kFirstBatch);
    bool past = false;
    for (const std::string& table : tablesInRunOrder()) {
        SCOPED_TRACE(table);
        if (table == "Letters") {
            past = true;
            // The first batch, in key order: the sample's row, then the first of the rows added.
            std::vector<std::string> expectedRows;
            std::size_t inFirst = 0;
            for (const std::string& row : before.at(table)) {
                bool first = row.find("|LET-0001|") != std::string::npos;
                for (int n = 1; !first && n < static_cast<int>(kFirstBatch); ++n)
                    first = row.find("|" + letterCode(n) + "|") != std::string::npos;
                inFirst += first ? 1 : 0;
                expectedRows.push_back(first ? treatedRows({row}, "ACME", true).front() : row);
            }
            ASSERT_EQ(inFirst, kFirstBatch);
            EXPECT_EQ(after.at(table), expectedRows);
            continue;
        }
        EXPECT_EQ(after.at(table), past ? before.at(table) : treatedRows(before.at(table), "ACME", true));
    }

    if (c.outcome == run::RunOutcome::Failed) {
        // Caught up again, the same window finishes the account.
        resumeReplay();
        purge.purgeAccount(items.runRequest());
        EXPECT_EQ(items.shownTexts().back(), "Account Deletion Completed");
        for (const auto& [table, rows] : before)
            EXPECT_EQ(snapshot().at(table), treatedRows(rows, "ACME", true)) << table;
    }
}

INSTANTIATE_TEST_SUITE_P(Standbys, StandbyWait, ::testing::ValuesIn(kCases),
                         [](const ::testing::TestParamInfo<LagCase>& info) { return std::string(info.param.name); });

// No standby at all: a file, or the test server alone. However long the batches seem to take,
// the run never waits.
class NoStandby : public OnEachEngine<RunFixture> {};

TEST_P(NoStandby, TheRunNeverWaits)
{
    openDatabase();
    SteppedWaitClock waitClock;
    purge.setWaitClock(waitClock);
    waitClock.beforeBatch = [&](const std::string&, std::size_t) { waitClock.advance(1h); };
    items.comboText = "ACME";
    const auto before = snapshot();
    purge.purgeAccount(items.runRequest());
    EXPECT_EQ(items.shownTexts().back(), "Account Deletion Completed");
    EXPECT_TRUE(waitClock.slept.empty());
    EXPECT_EQ(entriesOf(audit()), wholeRunEntries(true));
    for (const auto& [table, rows] : snapshot())
        EXPECT_EQ(rows, treatedRows(before.at(table), "ACME", true)) << table;
}

INSTANTIATE_TEST_SUITE_P(Engines, NoStandby, ::testing::ValuesIn(kEngines), engineTestName);

} // namespace
