// A list of accounts in one run of purgewell-run: one backup, one audit file, each account as its own run.
#include "app/run_command.h"
#include "app/terminal_items.h"
#include "tests/app/kept_records.h"
#include "tests/app/terminal_session.h"
#include "tests/support/file_tree.h"
#include "tests/support/run_fixture.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// In list order: found, not found, failing (another user's trigger refuses its rows), found.
const std::vector<std::string> kAccounts = {"ACME", "NOBODY", "Bristol", "ZETA"};

// keepGoing is handed to executeList as it stands and decides whether ZETA, listed after the
// failing Bristol, is run at all.
struct Case {
    const char* name;
    bool keepGoing;
};

const Case kCases[] = {{"StopsAtTheFailure", false}, {"KeepsGoing", true}};

// The parts of an audit file that hold several runs, each from its own first entry.
std::vector<std::string> runsIn(const std::string& audit)
{
    std::vector<std::string> parts;
    const std::string first = "Audit File Opened";
    std::size_t at = 0;
    while (at < audit.size()) {
        // A run begins where its first entry follows a blank line. The four bytes of "\r\n\r\n"
        // stay with the run before: found at 100, they end that part at 104, where the next
        // begins. The search from there cannot find the same start again, as the blank line lies
        // behind it. Empty text gives no parts.
        std::size_t next = audit.find("\r\n\r\n" + first, at);
        next = next == std::string::npos ? audit.size() : next + 4;
        parts.push_back(audit.substr(at, next - at));
        at = next;
    }
    return parts;
}

// A value that is no array reads as an empty one, so a key left out gives the same as an empty
// list.
std::vector<std::string> textsOf(const QJsonValue& array)
{
    std::vector<std::string> out;
    for (const QJsonValue& v : array.toArray())
        out.push_back(v.toString().toStdString());
    return out;
}

// Runs on each engine with each Case. journal_ takes the list's run only; the runs made for
// comparison bring their own.
class AccountListRun : public OnEachEngineWith<RunFixture, Case> {
protected:
    // Refuses every change of a Letters row of Bristol, as another user's rule might.
    void refuseBristol(const fs::path& database) const
    {
        // The SQLite trigger picks Bristol's rows by its WHEN clause. The PostgreSQL one fires for
        // every row and decides in its function, which has to return NEW for the other accounts: a
        // BEFORE trigger returning null would silently skip their updates.
        const std::string sql =
            onEngine<std::string>(
                "CREATE TRIGGER refuse_bristol BEFORE UPDATE ON \"Letters\" WHEN OLD.account = 'Bristol'"
                " BEGIN SELECT RAISE(ABORT, 'Bristol is kept'); END",
                "CREATE FUNCTION refuse_bristol() RETURNS trigger LANGUAGE plpgsql AS $$BEGIN IF OLD.account ="
                " 'Bristol' THEN RAISE EXCEPTION 'Bristol is kept'; END IF; RETURN NEW; END$$;"
                " CREATE TRIGGER refuse_bristol BEFORE UPDATE ON \"Letters\" FOR EACH ROW EXECUTE FUNCTION"
                " refuse_bristol()");
        executeDirect(database, sql);
    }

    struct Ended {
        int status = -1;
        std::string json;
        std::string err;
    };

    Ended runList(const fs::path& database, const fs::path& list)
    {
        // The session is given journal_, so that the test can count the journal's runs once the
        // list has ended.
        TerminalSession t(clock, password_, journal_);
        Ended e;
        e.status = executeList({database.string(), list.string(), false, true, true, false, testCase().keepGoing},
                               t.purge, t.terminal, t.in.get(), t.out.get());
        e.json = t.output();
        e.err = t.messages();
        return e;
    }

    // The audit file of one account's run of its own, as the list runs it.
    std::string runAlone(const fs::path& database, const std::string& account)
    {
        // A journal of its own keeps these runs out of journal_, whose size is compared with the
        // accounts the list reached. The status is dropped because Bristol's run is meant to fail;
        // the audit file is what counts, and it is read before the next run on this database.
        KeptJournal journal;
        TerminalSession t(clock, password_, journal);
        (void)executeRun({database.string(), account, false, true, false}, t.purge, t.terminal, t.out.get());
        return fileBytes(database.parent_path() / "Import.Aud");
    }

    FixedPassword password_;
    KeptJournal journal_;
};

TEST_P(AccountListRun, RunsEachAccountAsItsOwnRunInOneAuditFileAndSaysHowEachEnded)
{
    // The second sample has a folder of its own, because Import.Aud is written beside the
    // database. Both get the trigger, so Bristol fails in both.
    const bool keepGoing = testCase().keepGoing;
    const fs::path alone = writeSample(tmp.path() / "alone");
    refuseBristol(dbFile());
    refuseBristol(alone);
    const fs::path list = tmp.path() / "accounts.txt";
    // Four accounts among a comment, a blank line, a CR LF end, an indented comment and a last
    // line with no line end.
    std::ofstream(list) << "# today's requests\nACME\n\nNOBODY\r\n   # asked twice, a comment\nBristol\nZETA";
    // Taken before the run, so that the backup can be told from what was there already.
    const std::set<std::string> filesBefore = fileTree(dataFolder);

    const Ended e = runList(dbFile(), list);

    // Each account alone, in the same order on a copy, stopping where the list stops.
    const std::size_t reached = keepGoing ? 4 : 3;
    // Without keepGoing only ACME, NOBODY and Bristol are run on the copy. ZETA's rows then stay
    // in both databases, and the comparison of the tables below shows that the list left them
    // alone too.
    std::vector<std::string> aloneAudits;
    for (std::size_t i = 0; i < reached; ++i)
        aloneAudits.push_back(runAlone(alone, kAccounts[i]));
    EXPECT_EQ(runsIn(audit()), aloneAudits);
    std::vector<std::string> names;
    for (const auto& t : sample::tableShapes())
        names.push_back(t.name);
    EXPECT_EQ(tablesRows(dbFile(), names), tablesRows(alone, names)) << "the same rows as the runs alone";

    // One failed account decides the status, even when ZETA completes after it.
    EXPECT_EQ(e.status, kRunFailed) << e.err;
    // One backup for the whole list.
    std::size_t backups = 0;
    // Counts new files named after the database file plus a dot. Import.Aud does not match, nor do
    // SQLite's own "-journal" and "-wal" files.
    for (const std::string& f : fileTree(dataFolder))
        backups += filesBefore.count(f) == 0 && f.starts_with(dbFile().filename().string() + ".") ? 1 : 0;
    EXPECT_EQ(backups, 1U);
    EXPECT_EQ(journal_.runs.size(), reached) << "a journal line per account run";

    const QJsonObject s = QJsonDocument::fromJson(QByteArray::fromStdString(e.json)).object();
    EXPECT_EQ(s["outcome"].toString(), "ran");
    EXPECT_EQ(s["accountsFrom"].toString().toStdString(), list.string());
    const QJsonArray accounts = s["accounts"].toArray();
    // An assertion that ends the test, since the loop indexes kAccounts and outcomes by this
    // array's size. An account not reached is listed too, so there are four in either case.
    ASSERT_EQ(accounts.size(), 4);
    const std::vector<std::string> outcomes = {"completed", "notFound", "failed", keepGoing ? "completed" : "notReached"};
    for (qsizetype i = 0; i < accounts.size(); ++i) {
        const QJsonObject a = accounts[i].toObject();
        EXPECT_EQ(a["account"].toString().toStdString(), kAccounts[static_cast<std::size_t>(i)]);
        EXPECT_EQ(a["outcome"].toString().toStdString(), outcomes[static_cast<std::size_t>(i)]);
        EXPECT_EQ(a["backup"].toString(), s["backup"].toString());
    }
    // The pass is the one over Letters, the table that carries the trigger.
    EXPECT_EQ(accounts[2].toObject()["failedPass"].toString(), "MasterFileRecord Letters");
    EXPECT_EQ(textsOf(s["done"]), (keepGoing ? std::vector<std::string>{"ACME", "ZETA"} : std::vector<std::string>{"ACME"}));
    EXPECT_EQ(textsOf(s["notFound"]), std::vector<std::string>{"NOBODY"});
    EXPECT_EQ(textsOf(s["failed"]), std::vector<std::string>{"Bristol"});
    EXPECT_EQ(textsOf(s["notReached"]), (keepGoing ? std::vector<std::string>{} : std::vector<std::string>{"ZETA"}));

    // A line per account reached, then the totals, which are also the summary's message.
    const std::string totals = std::string("4 accounts: ") + (keepGoing ? "2" : "1")
                               + " done, 1 not found, 0 with something left, 1 failed, " + (keepGoing ? "0" : "1")
                               + " not reached; backup " + s["backup"].toString().toStdString();
    // The whole of the messages, in list order. An account not found still completes, with the
    // nothing-found text added. ZETA has no line when it is not reached and shows in the totals
    // only: 1 done, 1 not found, 1 failed and 1 not reached make the 4; with keepGoing it is 2, 1,
    // 1 and 0.
    std::string expectedErr = "purgewell-run: ACME: Account Deletion Completed\n"
                              "purgewell-run: NOBODY: Account Deletion Completed. "
                              + std::string(run::kNothingFoundText)
                              + "\n"
                                "purgewell-run: Bristol: Error during MasterFileRecord Letters. Import Cancelled\n";
    if (keepGoing)
        expectedErr += "purgewell-run: ZETA: Account Deletion Completed\n";
    EXPECT_EQ(e.err, expectedErr + "purgewell-run: " + totals + "\n");
    EXPECT_EQ(s["message"].toString().toStdString(), totals);
}

INSTANTIATE_TEST_SUITE_P(Lists, AccountListRun, ::testing::Combine(::testing::ValuesIn(kEngines), ::testing::ValuesIn(kCases)),
                         engineCaseTestName<Case>);

// What a list's text gives, and each way it is refused before anything is done.
TEST(AccountListText, TakesOneAccountALineAndRefusesWhatARunWouldNot)
{
    // An empty refusal means the text is accepted. One ending in "..." gives only the start of the
    // expected message. A refused text gives no accounts, not even those on the lines before the
    // bad one.
    struct Case {
        const char* name;
        std::string text;
        std::vector<std::string> accounts;
        std::string refusal;
    };
    // "\xc4" and "CME" are separate literals because the C would otherwise be read as another hex
    // digit. The NUL case passes its length, 11 bytes, as the string would else end at the NUL.
    // Line numbers count from 1, and a repeat is reported at the later line, with the earlier one
    // named.
    const Case cases[] = {
        {"comments, blanks and CR LF ends", "# a\r\nACME\r\n\r\n \t\n  # b\nm\xc3\xbcller\nZETA", {"ACME", "m\xc3\xbcller", "ZETA"}, ""},
        {"an account with a hash inside", "A#1\n", {"A#1"}, ""},
        {"not UTF-8", "ACME\n\xc4" "CME\n", {}, "line 2 is not UTF-8"},
        {"a NUL", std::string("ACME\nZE\0TA\n", 11), {}, "line 2 holds a NUL byte"},
        {"named twice by the matching rule", "ACME\nBristol\nacme\n", {}, "line 3 names the account of line 1 again: acme"},
        {"a blank at the end", "ACME \n", {}, "line 1: ..."},
        {"none", "# nothing today\n\n", {}, "it names no account"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const AccountList got = accountListOf(c.text);
        EXPECT_EQ(got.accounts, c.accounts);
        if (c.refusal.ends_with("..."))
            EXPECT_TRUE(got.refusal.starts_with(c.refusal.substr(0, c.refusal.size() - 3))) << got.refusal;
        else
            EXPECT_EQ(got.refusal, c.refusal);
    }
}

} // namespace
