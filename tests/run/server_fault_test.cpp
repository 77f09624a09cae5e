// A run on a database server that goes away, loses its connection or meets a row another user
// holds, and a choice of a server that cannot be reached: each ends in order with the server's or
// the library's message, no row is half-changed, nothing is left behind, and a second run completes.
#include "tests/support/file_tree.h"
#include "tests/support/message_boxes.h"
#include "tests/support/pg_peek.h"
#include "tests/support/pg_server.h"
#include "tests/support/run_fixture.h"
#include "tests/support/run_order.h"
#include "tests/support/sample_entries.h"

#include <algorithm>
#include <fstream>
#include <memory>
#include <optional>
#include <set>
#include <sstream>

using namespace testing_support;
using run::MessageBox;

namespace {

// The window's stand-in, with the faults' hook also where a pass only sets its progress text: the
// account pass refreshes nothing, and a pass's select follows its "Getting Source Recordset".
class FaultItems : public ScriptedItems {
public:
    void setProgressText(const std::string& text) override
    {
        ScriptedItems::setProgressText(text);
        if (onRefresh)
            onRefresh();
    }
};

// The rows with only those of ACME treated whose `column` holds one of `values`.
std::vector<std::string> treatedOnly(const std::vector<std::string>& rows, std::size_t column,
                                     const std::set<std::string>& values, bool flagOnly)
{
    std::vector<std::string> left;
    for (const std::string& row : rows) {
        const std::vector<std::string> treated =
            values.count(fieldsOf(row).at(column)) ? treatedRows({row}, "ACME", flagOnly) : std::vector{row};
        left.insert(left.end(), treated.begin(), treated.end());
    }
    return left;
}

// The sample in a database of a server of this suite's own, which its tests stop and start, chosen
// through its connection file as the window chooses it.
class ServerFixture : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = PgServer::startPrivate(); }
    static void TearDownTestSuite() { server_.reset(); }

    ServerFixture()
    {
        server().start();  // a test that failed before its restart leaves it stopped
        database = server().createDatabase();
        // The test password, so the peek helpers read it as they read every other database.
        server().execAsAdmin("postgres",
                             "ALTER ROLE \"" + database.user + "\" PASSWORD '" + std::string(kTestPassword) + "'");
        database.password = kTestPassword;
        connectionFile = tmp.path() / "complaints.pgservice";
        writeServiceFile(connectionFile.string(), database);
        sample::write(tmp.path(), kTestPassword, {.serverConnection = connectionFile});
        purge.passwordSetting = &password;
        // The lock bound: how long another user's lock is waited for before the run stops.
        purge.openOptions.busyTimeoutMs = 300;
        // A fault (a server stopped) takes time inside a batch: the batch must not end on it.
        purge.batchTimeBound = std::chrono::hours(1);
        purge.setWaitClock(runClock);
    }

    ~ServerFixture() override
    {
        purge.rsSource.Close();
        purge.dbSource.Close();
        try {
            server().start();
            server().execAsAdmin("postgres", "DROP DATABASE IF EXISTS \"" + database.dbname + "\" WITH (FORCE)");
        } catch (const std::exception& e) {
            ADD_FAILURE() << "could not drop the test database: " << e.what();
        }
    }

    ServerFixture(const ServerFixture&) = delete;
    ServerFixture& operator=(const ServerFixture&) = delete;

    static PgServer& server() { return *server_; }

    void choose()
    {
        items.fileChoices.push_back(connectionFile.string());
        purge.cmdFindSourceDBFile_Click();
    }

    std::map<std::string, std::vector<std::string>> snapshot() const
    {
        return tablesRows(connectionFile, tablesInRunOrder());
    }

    std::string audit() const { return fileBytes(tmp.path() / "Import.Aud"); }

    // Runs `fault` once, at the first refresh or progress text after the audit file holds `entries` entries.
    void faultAfterEntries(std::size_t entries, std::function<void()> fault)
    {
        items.onRefresh = [this, entries, fault = std::move(fault), done = false]() mutable {
            if (done || entriesOf(audit() + purge.nextFile.entriesHeld()).size() < entries)
                return;
            done = true;
            fault();
        };
    }

    // The socket folder's way in, as the client library names it.
    static std::string socketOf(const PgDatabase& db)
    {
        return "connection to server on socket \"" + db.socketFolder + "/.s.PGSQL." + std::to_string(db.port)
               + "\" failed: ";
    }

    inline static std::unique_ptr<PgServer> server_;
    PgDatabase database;
    TempFolder tmp;
    std::filesystem::path connectionFile;
    FaultItems items;
    FixedClock clock;
    WatchedSteadyClock runClock;
    FixedPassword password;
    run::AccountPurge purge{items, clock, testLocale()};
};

const std::string kInDoubt = "The connection was lost while the server was saving the last changes, so whether they"
                             " were saved is not known; a second run settles it (";

// What goes wrong in the middle of a run.
enum class Fault {
    Stop,  // the server stopped at once, as a crash leaves it
    Cut,   // the run's session ended by the server's administrator
    Lock,  // the row the run is at held by another user past the lock bound
};

// Where in the run the fault comes.
struct FaultPoint {
    const char* name;
    std::string after;  // the fault comes at the first hook after this entry of the whole run
    std::size_t moreFlagOnly;  // entries of the whole run then still written before the error
    std::size_t moreDelete;
    std::string table;  // the table whose pass meets the fault
    std::size_t column;  // the column that names that table's rows in the entries
    std::set<std::string> treated;  // that table's rows treated before the fault, by that column
    std::string locked;  // the condition on the row the pass is at, for another user's lock
    std::vector<std::string> filesGone;  // in delete mode, by the failed run
    // The fault comes just before a pass's select, whose round trip finds the connection gone:
    // a cut one is made again and the run goes on; a stopped server fails the reconnect.
    bool beforeASelect = false;
};

const FaultPoint kPoints[] = {
    {"InsideDocindx", "Docindx: ACME\\C0001-letter.pdf Deleted", 0, 1, "Docindx", 5, {"ACME\\C0001-letter.pdf"},
     "docname = 'C0002 scan.tif'", {"ScanDocs/ACME/C0001-letter.pdf", "ScanDocs/C0002 scan.tif"}},
    {"AtAMasterFileSelect", "MasterFileRecord Function entered for Table cProdgrp", 0, 0, "cProdgrp", 4, {}, "",
     acmeIndexFiles(), true},
    {"InsideAMasterFileTable", "ccSource: CCS-0002 Deleted", 0, 1, "ccSource", 4, {"CCS-0001", "CCS-0002"},
     "source = 'CCS-0003'", acmeIndexFiles()},
    {"InsideTheComplaints", "CompRef:C0001/06 Transfered", 0, 1, "complain", 3, {"C0001/06"},
     "\"compRef\" = 'C0002/06'", acmeIndexFiles()},
    {"AtTheAccountPass", "ComplaintRecord Function Complete and Exit", 1, 1, "ccaccnts", 1, {}, "account = 'ACME'",
     acmeFiles(), true},
};

struct FaultCase {
    Fault fault;
    const FaultPoint* point;
    bool flagOnly;
};

std::string faultName(Fault f) { return f == Fault::Stop ? "Stop" : f == Fault::Cut ? "Cut" : "Lock"; }

std::ostream& operator<<(std::ostream& os, const FaultCase& c)
{
    return os << faultName(c.fault) << "_" << c.point->name << (c.flagOnly ? "_FlagOnly" : "_Delete");
}

std::vector<FaultCase> faultCases()
{
    std::vector<FaultCase> cases;
    for (const Fault f : {Fault::Stop, Fault::Cut, Fault::Lock}) {
        for (const FaultPoint& p : kPoints) {
            if (f == Fault::Lock && p.locked.empty())
                continue;  // a select waits for no row lock
            for (const bool flagOnly : {true, false})
                cases.push_back({f, &p, flagOnly});
        }
    }
    return cases;
}

class MidRunFault : public ServerFixture, public ::testing::WithParamInterface<FaultCase> {
protected:
    // The run's own session ended from the administrator's; returns once it is gone, so the run's
    // next statement finds it gone.
    void cutTheRunsSession()
    {
        PgSession admin(server().admin());
        EXPECT_EQ(admin.rows("SELECT pg_terminate_backend(pid, 60000) FROM pg_stat_activity"
                             " WHERE application_name = 'purgewell' AND datname = " + admin.literal(database.dbname)),
                  (std::vector<PgRow>{{"t"}}));
    }

    std::unique_ptr<PgHeldTransaction> lock;
};

TEST_P(MidRunFault, EndsInOrderChangesNoRowByHalfAndASecondRunCompletesTheJob)
{
    const FaultCase& c = GetParam();
    const FaultPoint& p = *c.point;
    choose();
    ASSERT_TRUE(purge.gDBOpen);
    ASSERT_TRUE(std::filesystem::is_regular_file(connectionFile.string() + ".001")) << "the backup comes first";
    items.pickAccount(0);
    ASSERT_EQ(items.comboText, "ACME");
    items.flag = c.flagOnly;
    const auto before = snapshot();
    const auto filesBefore = fileTree(tmp.path());

    const std::vector<std::string> whole = wholeRunEntries(c.flagOnly);
    const auto at = std::find(whole.begin(), whole.end(), p.after);
    ASSERT_NE(at, whole.end()) << p.after;
    const std::size_t entries = static_cast<std::size_t>(at - whole.begin()) + 1;
    const std::string closing = p.table == "ccaccnts"          ? "NewAccount Function Exit"
                                : p.table == "complain"        ? "ComplaintRecord Function Complete and Exit"
                                : p.table == "Docindx"         ? "Docindx Function Complete and Exit"
                                                               : "MasterFileRecord Function Complete and Exit";
    // A pass's rows are treated in batches (the sample's fit in one); the account pass treats its
    // one row on its own, as does a fault that meets a select.
    const bool insideABatch = !p.treated.empty();
    std::string message;
    std::size_t written = entries + (c.flagOnly ? p.moreFlagOnly : p.moreDelete);
    std::set<std::string> treated = p.treated;
    std::vector<std::string> filesGone = p.filesGone;
    switch (c.fault) {
    case Fault::Stop:
        faultAfterEntries(entries, [] { server().stopImmediate(); });
        message = insideABatch      ? kInDoubt
                  : p.beforeASelect ? socketOf(database) + "No such file or directory Is the server running locally and"
                                                           " accepting connections on that socket?"
                                    : "server closed the connection unexpectedly This probably means the server"
                                      " terminated abnormally before or while processing the request.";
        break;
    case Fault::Cut:
        faultAfterEntries(entries, [this] { cutTheRunsSession(); });
        // The server's farewell reaches the library before the statement's answer would.
        message = insideABatch ? kInDoubt
                               : "FATAL:  terminating connection due to administrator command server closed the"
                                 " connection unexpectedly This probably means the server terminated abnormally"
                                 " before or while processing the request.";
        break;
    case Fault::Lock: {
        auto takeLock = [this, &p] {
            lock = std::make_unique<PgHeldTransaction>(
                database, "SELECT * FROM \"" + p.table + "\" WHERE " + p.locked + " FOR UPDATE");
        };
        if (insideABatch) {
            // Before the batch that would hold the row: it waits for it at most the lock wait.
            // The notes pass reads the complaints too, holding them FOR SHARE: the lock is for the pass
            // that treats the table.
            runClock.beforeBatch = [this, &p, takeLock](const std::string& table, std::size_t) {
                const std::vector<std::string> sofar = entriesOf(audit());
                if (!lock && table == p.table && std::find(sofar.begin(), sofar.end(), passOpening(p.table)) != sofar.end())
                    takeLock();
            };
            written = static_cast<std::size_t>(
                          std::find(whole.begin(), whole.end(), p.after) - whole.begin());
            while (written > 0 && whole[written - 1] != passOpening(p.table))
                --written;
            treated.clear();
            if (p.table == "Docindx")
                filesGone.clear();
        } else {
            faultAfterEntries(entries, takeLock);
        }
        message = "canceling statement due to lock timeout";
        break;
    }
    }
    if (insideABatch && c.fault != Fault::Lock) {
        // The batch's entries are all written before its commit, which the fault makes fail: its
        // rows stay as they were, and a second run takes them again.
        written = static_cast<std::size_t>(std::find(whole.begin() + static_cast<std::ptrdiff_t>(entries), whole.end(),
                                                     closing) - whole.begin());
        treated.clear();
    }
    purge.purgeAccount(items.runRequest());

    if (c.fault == Fault::Cut && p.beforeASelect) {
        EXPECT_EQ(items.shown, (std::vector<MessageBox>{firstQuestion(), lastChance(),
                                                          critical("Account Deletion Completed")}));
        EXPECT_EQ(entriesOf(audit()), whole);
        return;
    }
    const run::PassRow& failed = passRowOf(p.table);
    EXPECT_EQ(items.shown, (std::vector<MessageBox>{firstQuestion(), lastChance(), critical(failed.failureMessage)}));
    std::vector<std::string> expected(whole.begin(), whole.begin() + static_cast<std::ptrdiff_t>(written));
    expected.insert(expected.end(), {"Error Occured: " + message, closing, failed.failureEntry});
    std::vector<std::string> got = entriesOf(audit());
    // Whether the server saved a batch whose commit met the fault is not known: said so, with the library's words.
    if (message == kInDoubt && got.size() == expected.size() && got[written].starts_with("Error Occured: " + message))
        got[written] = "Error Occured: " + message;
    EXPECT_EQ(got, expected);

    switch (c.fault) {
    case Fault::Stop:
        ASSERT_FALSE(server().running());
        server().start();
        break;
    case Fault::Cut:
        break;
    case Fault::Lock:
        ASSERT_TRUE(lock);
        runClock.beforeBatch = nullptr;
        lock.reset();
        break;
    }

    // The tables before the failing pass's are treated, its own up to the row that met the fault,
    // those after it are as they were.
    const auto afterFault = snapshot();
    bool reached = false;
    for (const std::string& table : tablesInRunOrder()) {
        SCOPED_TRACE(table);
        const std::vector<std::string>& rows = before.at(table);
        if (table == p.table) {
            reached = true;
            EXPECT_EQ(afterFault.at(table), treatedOnly(rows, p.column, treated, c.flagOnly));
            // The summary counts the rows whose change was saved, none of a batch the fault undid.
            ASSERT_TRUE(purge.lastRun());
            for (const run::TableCount& t : purge.lastRun()->tables) {
                if (t.table == table) {
                    EXPECT_EQ(t.rows, treated.size());
                }
            }
        } else {
            EXPECT_EQ(afterFault.at(table), reached ? rows : treatedRows(rows, "ACME", c.flagOnly));
        }
    }
    auto filesAfterFault = withoutFiles(filesBefore, c.flagOnly ? std::vector<std::string>{} : filesGone);
    filesAfterFault.insert("Import.Aud");
    EXPECT_EQ(fileTree(tmp.path()), filesAfterFault);
    EXPECT_EQ(items.comboText, "ACME") << "the list is not reloaded after a failure";

    // The same choice, the same account: the engine connects again and the run does the rest.
    items.shown.clear();
    purge.purgeAccount(items.runRequest());
    std::vector<MessageBox> shown{firstQuestion(), lastChance()};
    // A batch whose commit was in doubt held its files: the run first puts back those of rows still there.
    if (message == kInDoubt && !c.flagOnly && !filesGone.empty() && p.table == "Docindx") {
        std::string putBack = "A batch of an earlier run was not saved: the files it had moved aside for rows that"
                              " are still there were put back where they were:";
        for (const std::string& f : filesGone)
            putBack += "\n" + f;
        shown.push_back({putBack, run::Buttons::Ok, run::Answer::Ok, run::Icon::Exclamation});
    }
    shown.push_back(critical("Account Deletion Completed"));
    EXPECT_EQ(items.shown, shown);
    std::vector<std::string> second = entriesOf(audit());
    // A batch whose entries were written and whose commit met the fault: the next run says so first.
    const bool leftInDoubt = insideABatch && c.fault != Fault::Lock;
    ASSERT_GE(second.size(), 2u);
    EXPECT_EQ(second[1].starts_with(run::kEndedBeforeCommitEntry), leftInDoubt) << second[1];
    if (leftInDoubt)
        second.erase(second.begin() + 1);
    if (c.flagOnly) {
        EXPECT_EQ(second, whole) << "flagged rows are taken again, so the second run writes a whole run's entries";
    } else {
        ASSERT_FALSE(second.empty());
        EXPECT_EQ(second.back(), "Account Deletion Completed");
        EXPECT_EQ(std::count_if(second.begin(), second.end(),
                                [](const std::string& e) { return e.starts_with("Error Occured: "); }),
                  0);
    }
    const auto afterSecond = snapshot();
    for (const auto& [table, rows] : before)
        EXPECT_EQ(afterSecond.at(table), treatedRows(rows, "ACME", c.flagOnly)) << table;
    auto filesExpected = withoutFiles(filesBefore, c.flagOnly ? std::vector<std::string>{} : acmeFiles());
    filesExpected.insert({"Import.Aud", "Import.Aud.001"});
    EXPECT_EQ(fileTree(tmp.path()), filesExpected);
    std::vector<std::string> live = sample::liveAccounts();
    std::erase(live, "ACME");
    EXPECT_EQ(items.accountList, live);
}

INSTANTIATE_TEST_SUITE_P(Faults, MidRunFault, ::testing::ValuesIn(faultCases()), [](const auto& info) {
    std::ostringstream name;
    name << info.param;
    return name.str();
});

// A server database that cannot be reached fails the choice before anything is made beside it.
enum class ChoiceFault { WrongPassword, StoppedServer, NoServerInTheSocketFolder };

class UnreachableChoice : public ServerFixture, public ::testing::WithParamInterface<ChoiceFault> {
protected:
    // Makes the fault; gives the library's message.
    std::string makeFault()
    {
        const std::string noServer =
            "No such file or directory Is the server running locally and accepting connections on that socket?";
        switch (GetParam()) {
        case ChoiceFault::WrongPassword:
            password.password = "wrong";
            return socketOf(database) + "FATAL:  password authentication failed for user \"" + database.user + "\"";
        case ChoiceFault::StoppedServer:
            server().stopImmediate();
            return socketOf(database) + noServer;
        case ChoiceFault::NoServerInTheSocketFolder: {
            PgDatabase elsewhere = database;
            elsewhere.socketFolder = nowhere.path().string();
            writeServiceFile(connectionFile.string(), elsewhere);
            return socketOf(elsewhere) + noServer;
        }
        }
        return {};
    }

    TempFolder nowhere;
};

TEST_P(UnreachableChoice, FailsWithTheLibrarysMessageLeavesNoDatabaseOpenAndNothingNewInTheFolder)
{
    // A first choice that works: its backup is there and its database open when the fault comes.
    choose();
    ASSERT_TRUE(purge.gDBOpen);
    ASSERT_TRUE(items.shown.empty());
    const std::string text = makeFault();
    const auto filesBefore = fileTree(tmp.path());
    ASSERT_TRUE(filesBefore.count("complaints.pgservice.001"));

    choose();
    EXPECT_EQ(items.shown, (std::vector<MessageBox>{critical("The database " + connectionFile.string()
                                                             + " could not be backed up, so it was not opened: "
                                                             + text)}));
    EXPECT_FALSE(purge.gDBOpen);
    EXPECT_EQ(fileTree(tmp.path()), filesBefore) << "no numbered name, no temporary file";
    EXPECT_EQ(items.dbFile, connectionFile.string()) << "the failed choice is kept";
}

INSTANTIATE_TEST_SUITE_P(Choices, UnreachableChoice,
                         ::testing::Values(ChoiceFault::WrongPassword, ChoiceFault::StoppedServer,
                                           ChoiceFault::NoServerInTheSocketFolder),
                         [](const auto& info) {
                             switch (info.param) {
                             case ChoiceFault::WrongPassword:
                                 return std::string("AWrongPassword");
                             case ChoiceFault::StoppedServer:
                                 return std::string("AStoppedServer");
                             case ChoiceFault::NoServerInTheSocketFolder:
                                 return std::string("NoServerInTheSocketFolder");
                             }
                             return std::string();
                         });

// A session the server ended while the window was idle is made again by the next run, which then
// completes as if nothing had happened: the connection is checked by a round trip, not by the
// client library's status, which still says it is good.
enum class IdleCut { Restart, IdleSessionTimeout };

class IdleSessionCut : public ServerFixture, public ::testing::WithParamInterface<IdleCut> {
protected:
    // Returns once the run's session is gone from the server.
    void awaitTheSessionsEnd()
    {
        PgSession admin(server().admin());
        const std::string gone = "NOT EXISTS (SELECT 1 FROM pg_catalog.pg_stat_activity WHERE application_name ="
                                 " 'purgewell' AND datname = " + admin.literal(database.dbname) + ")";
        // Waited for on the server, by its own timeout; bounded so a session that stays fails the test.
        admin.exec("DO $$ BEGIN FOR i IN 1..1200 LOOP PERFORM pg_catalog.pg_stat_clear_snapshot(); EXIT WHEN " + gone
                   + "; PERFORM pg_catalog.pg_sleep(0.05); END LOOP; END $$");
        EXPECT_EQ(admin.scalar("SELECT " + gone), "t") << "the session outlived its idle timeout";
    }
};

TEST_P(IdleSessionCut, TheNextRunMakesTheConnectionAgainAndCompletes)
{
    if (GetParam() == IdleCut::IdleSessionTimeout) {
        // Long beside the gaps between a run's statements, short beside the pause before the run.
        std::ofstream(connectionFile, std::ios::app) << "options=-c idle_session_timeout=2000\n";
    }
    choose();
    ASSERT_TRUE(purge.gDBOpen);
    if (GetParam() == IdleCut::Restart) {
        items.comboText = "bristol";
        purge.purgeAccount(items.runRequest());
        ASSERT_EQ(items.shownTexts().back(), "Account Deletion Completed");
        server().stopImmediate();
        server().start();
    } else {
        awaitTheSessionsEnd();
    }
    items.shown.clear();
    items.comboText = "ACME";
    items.flag = true;
    purge.purgeAccount(items.runRequest());
    EXPECT_EQ(items.shownTexts(), (std::vector<std::string>{firstQuestion().text, lastChance().text,
                                                            "Account Deletion Completed"}));
    EXPECT_EQ(entriesOf(audit()), wholeRunEntries(true));
}

INSTANTIATE_TEST_SUITE_P(Cuts, IdleSessionCut, ::testing::Values(IdleCut::Restart, IdleCut::IdleSessionTimeout),
                         [](const auto& info) {
                             return std::string(info.param == IdleCut::Restart ? "ServerRestartedBetweenRuns"
                                                                               : "IdleSessionTimeoutBeforeTheRun");
                         });

// A session that cannot write is refused when the database is chosen: no backup, nothing open.
TEST_F(ServerFixture, AReadOnlySessionIsRefusedAtTheChoiceBeforeAnyBackup)
{
    std::ofstream(connectionFile, std::ios::app) << "options=-c default_transaction_read_only=on\n";
    const auto filesBefore = fileTree(tmp.path());
    choose();
    EXPECT_EQ(items.shownTexts(),
              (std::vector<std::string>{"The database " + connectionFile.string()
                                        + " could not be backed up, so it was not opened: The database server "
                                        + database.socketFolder + " (port " + std::to_string(database.port)
                                        + ", database " + database.dbname
                                        + ") is read-only (its sessions' transactions are read-only): nothing could"
                                          " be changed there."}));
    EXPECT_FALSE(purge.gDBOpen);
    EXPECT_EQ(fileTree(tmp.path()), filesBefore) << "no backup taken";
}

} // namespace
