// A run on a replicated server whose primary goes away mid-run: with the standby promoted the run
// goes on against it, without it the run stops with the library's message; either way nothing is
// reported that was not done, nothing is lost, and a second run through the same file completes.
#include "tests/support/file_tree.h"
#include "tests/support/message_boxes.h"
#include "tests/support/pg_peek.h"
#include "tests/support/pg_server.h"
#include "tests/support/run_fixture.h"
#include "tests/support/run_order.h"
#include "tests/support/sample_entries.h"

#include <algorithm>
#include <memory>
#include <sstream>

using namespace testing_support;

namespace {

// What becomes of the primary when it goes away.
enum class Failover {
    Promoted,     // the standby is promoted: the file's second host now takes changes
    NotPromoted,  // the standby stays one: no host of the file takes changes
    NoServerLeft, // the standby is stopped too
};

struct FailoverCase {
    Failover failover;
    const char* table;  // the primary goes away before this table's first batch
    bool flagOnly;
};

std::ostream& operator<<(std::ostream& os, const FailoverCase& c)
{
    const char* what = c.failover == Failover::Promoted      ? "Promoted"
                       : c.failover == Failover::NotPromoted ? "NotPromoted"
                                                             : "NoServerLeft";
    return os << what << "_Before_" << c.table << (c.flagOnly ? "_FlagOnly" : "_Delete");
}

std::vector<FailoverCase> failoverCases()
{
    std::vector<FailoverCase> cases;
    for (const Failover f : {Failover::Promoted, Failover::NotPromoted, Failover::NoServerLeft}) {
        for (const char* table : {"ccSource", "complain"}) {
            for (const bool flagOnly : {true, false})
                cases.push_back({f, table, flagOnly});
        }
    }
    return cases;
}

// A primary and its streaming standby of this test's own, the sample written into the primary
// and replayed by the standby, and a connection file naming both that wants the one taking changes.
class FailoverRun : public ::testing::TestWithParam<FailoverCase> {
protected:
    FailoverRun()
    {
        database = primary->createDatabase();
        primary->execAsAdmin("postgres",
                             "ALTER ROLE \"" + database.user + "\" PASSWORD '" + std::string(kTestPassword) + "'");
        database.password = kTestPassword;
        standby = PgServer::startStandby(*primary);
        PgDatabase onStandby = database;
        onStandby.socketFolder = standby->admin().socketFolder;
        onStandby.port = standby->admin().port;
        connectionFile = tmp.path() / "complaints.pgservice";
        writeServiceFile(connectionFile.string(), {database, onStandby}, "target_session_attrs=read-write\n");
        sample::write(tmp.path(), kTestPassword, {.serverConnection = connectionFile});
        standby->awaitReplayOf(*primary);
        purge.passwordSetting = &password;
        purge.openOptions.busyTimeoutMs = 300;
        // The failover takes time inside a pass: the batches must not change with it.
        purge.batchTimeBound = std::chrono::hours(1);
        purge.setWaitClock(runClock);
    }

    ~FailoverRun() override
    {
        purge.rsSource.Close();
        purge.dbSource.Close();
        // The servers go with their wrappers: the standby first, as it streams from the primary.
        standby.reset();
        primary.reset();
    }

    FailoverRun(const FailoverRun&) = delete;
    FailoverRun& operator=(const FailoverRun&) = delete;

    std::map<std::string, std::vector<std::string>> snapshot() const
    {
        return tablesRows(connectionFile, tablesInRunOrder());
    }

    std::string audit() const { return fileBytes(tmp.path() / "Import.Aud"); }

    void failOver(Failover f)
    {
        // What the primary committed is on the standby before it goes: a failover that loses
        // commits loses them on the server, whatever its clients do.
        standby->awaitReplayOf(*primary);
        primary->stopImmediate();
        if (f == Failover::Promoted)
            standby->promote();
        else if (f == Failover::NoServerLeft)
            standby->stopImmediate();
    }

    std::unique_ptr<PgServer> primary = PgServer::startPrivate();
    std::unique_ptr<PgServer> standby;
    PgDatabase database;
    TempFolder tmp;
    std::filesystem::path connectionFile;
    ScriptedItems items;
    FixedClock clock;
    WatchedSteadyClock runClock;
    FixedPassword password;
    run::AccountPurge purge{items, clock, testLocale()};
};

TEST_P(FailoverRun, ReportsOnlyWhatIsDoneLosesNothingAndASecondRunCompletes)
{
    const FailoverCase& c = GetParam();
    items.fileChoices.push_back(connectionFile.string());
    purge.cmdFindSourceDBFile_Click();
    ASSERT_TRUE(purge.gDBOpen);
    items.pickAccount(0);
    ASSERT_EQ(items.comboText, "ACME");
    items.flag = c.flagOnly;
    const auto before = snapshot();
    const auto filesBefore = fileTree(tmp.path());
    const std::vector<std::string> whole = wholeRunEntries(c.flagOnly);

    const std::string opening = passOpening(c.table);
    bool done = false;
    // The notes pass reads the complaints too: the failover comes in the pass that treats the table.
    runClock.beforeBatch = [&](const std::string& table, std::size_t firstRow) {
        if (done || table != c.table || firstRow != 0 || entriesOf(audit()).back() != opening)
            return;
        done = true;
        failOver(c.failover);
    };
    purge.purgeAccount(items.runRequest());
    ASSERT_TRUE(done) << "the run never reached " << c.table;
    runClock.beforeBatch = nullptr;

    const std::vector<std::string> got = entriesOf(audit());
    const auto openingAt = std::find(whole.begin(), whole.end(), opening);
    ASSERT_NE(openingAt, whole.end());
    const auto reached = static_cast<std::ptrdiff_t>(openingAt - whole.begin()) + 1;
    if (c.failover == Failover::Promoted) {
        // The batch's begin finds the connection gone and the library the server now taking changes.
        EXPECT_EQ(items.shown, (std::vector<run::MessageBox>{firstQuestion(), lastChance(),
                                                             critical("Account Deletion Completed")}));
        EXPECT_EQ(got, whole);
        standby->start();
    } else {
        const run::PassRow& failed = passRowOf(c.table);
        ASSERT_EQ(items.shown.size(), 3U);
        EXPECT_EQ(items.shown.back().text, failed.failureMessage);
        // The pass's select went before the failover; its first batch is where the run stops.
        std::vector<std::string> expected(whole.begin(), whole.begin() + reached);
        ASSERT_EQ(got.size(), expected.size() + 3) << auditText(got);
        EXPECT_EQ(std::vector<std::string>(got.begin(), got.begin() + reached), expected);
        const std::string error = got[static_cast<std::size_t>(reached)];
        const std::string failure = c.failover == Failover::NotPromoted ? "session is read-only"
                                                                        : "No such file or directory";
        EXPECT_TRUE(error.starts_with("Error Occured: connection to server on socket \"" + database.socketFolder))
            << error;
        EXPECT_NE(error.find(failure), std::string::npos) << error;
        EXPECT_EQ(got.back(), failed.failureEntry);
        // The files go with the index passes, both before the pass that stops; the notes files
        // wait for their complaints, which stay, and come back.
        auto filesAfter = withoutFiles(filesBefore, c.flagOnly ? std::vector<std::string>{} : acmeIndexFiles());
        filesAfter.insert("Import.Aud");
        EXPECT_EQ(fileTree(tmp.path()), filesAfter);
        // The failover done after all: the same file, the same window.
        if (c.failover == Failover::NoServerLeft)
            standby->start();
        standby->promote();
    }
    // What the entries say was done is on the server now taking changes, and nothing else.
    const auto afterRun = snapshot();
    bool past = false;
    for (const std::string& table : tablesInRunOrder()) {
        SCOPED_TRACE(table);
        if (table == c.table && c.failover != Failover::Promoted)
            past = true;
        EXPECT_EQ(afterRun.at(table), past ? before.at(table) : treatedRows(before.at(table), "ACME", c.flagOnly));
    }

    items.shown.clear();
    purge.purgeAccount(items.runRequest());
    // A first run that completed reloaded the list, which empties the account: nothing is found.
    EXPECT_EQ(items.shownTexts().at(2), "Account Deletion Completed");
    const auto afterSecond = snapshot();
    for (const auto& [table, rows] : before)
        EXPECT_EQ(afterSecond.at(table), treatedRows(rows, "ACME", c.flagOnly)) << table;
    auto filesExpected = withoutFiles(filesBefore, c.flagOnly ? std::vector<std::string>{} : acmeFiles());
    filesExpected.insert({"Import.Aud", "Import.Aud.001"});
    EXPECT_EQ(fileTree(tmp.path()), filesExpected);
}

INSTANTIATE_TEST_SUITE_P(Failovers, FailoverRun, ::testing::ValuesIn(failoverCases()), [](const auto& info) {
    std::ostringstream name;
    name << info.param;
    return name.str();
});

} // namespace
