// The report, runs in both modes and the check after them through a connection pooler, beside another client that writes.
#include "run/account_report.h"
#include "tests/support/pg_peek.h"
#include "tests/support/run_fixture.h"

using namespace testing_support;

namespace {

constexpr const char* kCompleted = "Account Deletion Completed";

using Pooling = PgServer::Pooling;

class PooledRun : public RunFixture, public ::testing::WithParamInterface<Pooling> {
protected:
    PooledRun()
        : RunFixture(Engine::Server),
          pooled_(PgServer::shared().pooled(serverOf(dbFile()), GetParam())),
          pooledFile_(writeServiceFile((dataFolder / "pooled.pgservice").string(), pooled_))
    {
    }

    // Opens the database through the pooler, as a choice of its connection file leaves it.
    void openPooled(const db::OpenOptions& options = {})
    {
        purge.dbSource.Close();
        items.dbFile = pooledFile_;
        purge.impFilePath = dataFolder.string() + "/";
        purge.dbSource.Open(pooledFile_, kTestPassword, options);
        purge.gDBOpen = true;
        purge.fileRemover.holdIn(dataFolder, pooledFile_ + ".001");
    }

    // Another application through the same pooler, on every server session of its pool at once
    // (two clients in transactions at the same time hold both): each writes, and sees the
    // server's own settings, not ones a session of ours left.
    void otherClientWritesOnEveryPooledSession()
    {
        // In session pooling an open database holds a server session of its own until closed.
        if (GetParam() == Pooling::Session)
            purge.dbSource.Close();
        PgSession first(pooled_);
        PgSession second(pooled_);
        first.exec("BEGIN");
        second.exec("BEGIN");
        for (PgSession* s : {&first, &second}) {
            const std::vector<PgRow> settings =
                s->rows("SELECT pg_catalog.pg_backend_pid()::text, pg_catalog.current_setting('lock_timeout'),"
                        " pg_catalog.current_setting('default_transaction_read_only'),"
                        " pg_catalog.current_setting('transaction_read_only')");
            EXPECT_EQ(settings.at(0), (PgRow{settings.at(0)[0], "0", "off", "off"}));
            const std::string table = "other_app_" + std::to_string(++written_);
            EXPECT_EQ(s->exec("CREATE TABLE " + table + " (n integer)"), "CREATE TABLE");
            EXPECT_EQ(s->exec("INSERT INTO " + table + " VALUES (1)"), "INSERT 0 1");
        }
        EXPECT_EQ(first.exec("COMMIT"), "COMMIT");
        EXPECT_EQ(second.exec("COMMIT"), "COMMIT");
    }

    PgDatabase pooled_;
    std::string pooledFile_;
    int written_ = 0;
};

TEST_P(PooledRun, LeavesNothingOnThePooledSessionsAndEveryStepCompletes)
{
    otherClientWritesOnEveryPooledSession();

    openPooled({.readOnly = true});
    const run::AccountReport before = run::AccountReport::read(purge.dbSource, dataFolder.string() + "/", "ACME");
    EXPECT_GT(before.tables.size(), 0u);
    otherClientWritesOnEveryPooledSession();

    for (const bool flagOnly : {true, false}) {
        SCOPED_TRACE(flagOnly ? "flag only" : "delete");
        openPooled();
        items.comboText = "ACME";
        items.flag = flagOnly;
        items.shown.clear();
        purge.purgeAccount(items.runRequest());
        EXPECT_EQ(items.shownTexts().back(), kCompleted);
        otherClientWritesOnEveryPooledSession();
    }

    openPooled({.readOnly = true});
    const run::AccountReport after = run::AccountReport::read(purge.dbSource, dataFolder.string() + "/", "ACME");
    for (const run::ReportTable& t : after.tables)
        EXPECT_EQ(t.live + t.flagged, 0u) << t.table;
    purge.dbSource.Close();
    otherClientWritesOnEveryPooledSession();
}

INSTANTIATE_TEST_SUITE_P(Poolers, PooledRun, ::testing::Values(Pooling::Transaction, Pooling::Session),
                         [](const auto& info) { return info.param == Pooling::Transaction ? "Transaction" : "Session"; });

} // namespace
