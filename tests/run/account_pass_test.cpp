// The account pass: the account's own row, and every way it can end.
#include "tests/support/run_fixture.h"

#include <fstream>
#include <iterator>

using namespace testing_support;

namespace {

// Runs the account pass by itself on each engine and checks three things: its return value, the
// audit text it writes and the rows it leaves. The typed account and the flag in items are its
// input, with the flag choosing between marking the row D and deleting it. Snapshots taken before
// and after show that nothing else changed. The failure tests open a fresh database and audit file
// for each case, so one case's damage cannot reach the next.
class AccountPass : public OnEachEngine<PassFixture> {};

// The entries of a pass that succeeds, in the order written. The audit failure test below counts
// its failing entry by this order.
const std::vector<std::string> kDone{"NewAccount Function entered", "Account Deleted", "NewAccount Function Exit"};

TEST_P(AccountPass, TreatsTheAccountRowInEitherModeSoTheListNoLongerShowsIt)
{
    const auto before = snapshot();
    // Copied before the passes; the two treated accounts are taken out of it at the end to give
    // the expected list.
    std::vector<std::string> live = sample::liveAccounts();
    items.progress = "Checking Account Setup";
    std::vector<std::string> expected;
    // One pass marks and the other deletes. The typed "müller" must find the stored "Müller", so
    // matching ignores case beyond ASCII letters too.
    for (const auto& [account, flagOnly] : {std::pair{"müller", true}, std::pair{"ACME2", false}}) {
        items.comboText = account;
        items.flag = flagOnly;
        EXPECT_TRUE(alone(purge, items).NewAccount()) << account;
        expected.insert(expected.end(), kDone.begin(), kDone.end());
    }
    EXPECT_EQ(finish(), auditText(expected));
    const auto after = snapshot();
    for (const auto& [table, rows] : before) {
        auto rowsLeft = rows;
        // Only ccaccnts may differ; rows of the same accounts in other tables are not this pass's
        // work.
        if (table == "ccaccnts")
            rowsLeft = treatedRows(treatedRows(rows, "Müller", true), "ACME2", false);
        EXPECT_EQ(after.at(table), rowsLeft) << table;
    }
    EXPECT_EQ(items.progress, "Checking Account Setup") << "the pass sets no progress text";
    EXPECT_TRUE(items.progressHistory.empty());
    // Reads the list again from the database. The marked account must be missing from it just like
    // the deleted one.
    purge.GetSourceAccounts();
    std::erase(live, "Müller");
    std::erase(live, "ACME2");
    EXPECT_EQ(items.accountList, live);
}

TEST_P(AccountPass, AnAccountWithNoRowIsNotAFailureAndOfSeveralRowsOnlyTheFirstIsTreated)
{
    // Two rows whose accounts differ only in case, so the typed "Twin" matches both.
    purge.dbSource.Execute("INSERT INTO ccaccnts (accid, account, opstatus) VALUES (100, 'twin', ' '), (101, 'TWIN', ' ')");
    const auto before = snapshot();
    items.flag = false;
    items.comboText = "nobody";
    EXPECT_TRUE(alone(purge, items).NewAccount());
    items.comboText = "Twin";
    EXPECT_TRUE(alone(purge, items).NewAccount());
    // The pass that finds no row writes the same three entries as the one that deletes a row, so
    // the audit text is simply kDone twice.
    std::vector<std::string> expected = kDone;
    expected.insert(expected.end(), kDone.begin(), kDone.end());
    EXPECT_EQ(finish(), auditText(expected));
    auto rows = before.at("ccaccnts");
    // Removes the row with key 100. This relies on the two inserted rows being the last in the
    // snapshot; 101 has to survive.
    rows.erase(rows.end() - 2);
    EXPECT_EQ(snapshot().at("ccaccnts"), rows);
}

// A failure up to the row's change is reported, never passed over as "Account Deleted".
TEST_P(AccountPass, AFailureBeforeTheRowIsTreatedEndsItFalseWithTheEnginesMessage)
{
    struct Case {
        std::string damage;
        bool flagOnly;
        std::string message;
        bool serverOnly = false;
    };
    // Kept quietly, the row is still the account's: the database refused its change.
    const std::string kept = "The database refused the change of the row with key 1 of table ccaccnts, which is still"
                             " the account's: "
                             + onEngine<std::string>("a trigger of the table", "a trigger, a rule or a row security"
                                                                               " policy of the table")
                             + " keeps it as it is.";
    // With a policy for SELECT alone, the row can be read, but an UPDATE or DELETE matches no rows
    // and raises no error. FORCE applies this to the table's owner as well.
    const std::string readableOnly = "ALTER TABLE ccaccnts ENABLE ROW LEVEL SECURITY; ALTER TABLE ccaccnts FORCE ROW"
                                     " LEVEL SECURITY; CREATE POLICY readable ON ccaccnts FOR SELECT USING (true)";
    // Some of these raise an error, whose text must reach the audit. Others let the statement
    // succeed without touching the row, which the pass can only notice by checking the effect.
    const Case cases[] = {
        {refusingTrigger("ccaccnts", "UPDATE", "accounts are kept"), true, "accounts are kept"},
        {refusingTrigger("ccaccnts", "DELETE", "accounts are kept"), false, "accounts are kept"},
        {skippingTrigger("ccaccnts", "UPDATE", "old.accid = 1"), true, kept},
        {skippingTrigger("ccaccnts", "DELETE", "old.accid = 1"), false, kept},
        {readableOnly, true, kept, true},
        {readableOnly, false, kept, true},
        {"CREATE RULE kept AS ON UPDATE TO ccaccnts DO INSTEAD NOTHING", true, kept, true},
        {"DROP TABLE ccaccnts", true, noSuchTable("ccaccnts")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.damage);
        // Row level security and rewrite rules are PostgreSQL features, so these cases have no
        // counterpart on the file engine.
        if (c.serverOnly && engine() == Engine::File)
            continue;
        TempFolder fresh;
        const auto file = writeSample(fresh.path(), {.withFiles = false});
        executeDirect(file, c.damage);
        // Taken after the damage, so the comparison at the end measures only what the pass did.
        const auto before = tablesRows(file, {"ccaccnts"});
        purge.dbSource.Open(file.string(), kTestPassword);
        ASSERT_TRUE(purge.nextFile.open(fresh.path() / "Import.Aud"));
        items.comboText = "ACME";
        items.flag = c.flagOnly;
        EXPECT_FALSE(alone(purge, items).NewAccount());
        // Closed before reading, so that entries still buffered reach the file.
        purge.nextFile.close();
        std::ifstream in(fresh.path() / "Import.Aud", std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        // The error takes the place of "Account Deleted", and the exit entry is still written
        // after it.
        EXPECT_EQ(text, auditText({"NewAccount Function entered", std::string("Error Occured: ") + c.message,
                                   "NewAccount Function Exit"}));
        EXPECT_EQ(tablesRows(file, {"ccaccnts"}), before);
    }
}

// Which audit entry fails decides: before the row is treated the row stays and the pass fails;
// after it, the failure is only kept by the audit file.
TEST_P(AccountPass, AnAuditFailureBeforeTheRowStopsItAndOneAfterIsOnlyKept)
{
    struct Case {
        int failingEntry;
        bool result;
        const char* status;  // of ACME's row afterwards
    };
    // Entry 1 comes before the row is touched, so ACME keeps its blank status and the pass returns
    // false. Entries 2 and 3 come after the change, so the row is already D and the result stays
    // true.
    const Case cases[] = {{1, false, " "}, {2, true, "D"}, {3, true, "D"}};
    for (const Case& c : cases) {
        TempFolder fresh;
        const auto file = openFreshWithAuditFault(fresh, c.failingEntry);
        items.comboText = "ACME";
        items.flag = true;
        EXPECT_EQ(alone(purge, items).NewAccount(), c.result) << c.failingEntry;
        purge.nextFile.close();
        EXPECT_EQ(scalar(file, "SELECT opstatus FROM ccaccnts WHERE account = 'ACME'"), c.status) << c.failingEntry;
        // Whatever the pass returned, the audit file still reports its first failure after it is
        // closed.
        EXPECT_EQ(purge.nextFile.firstFailure().value_or(""), "No space left on device");
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, AccountPass, ::testing::ValuesIn(kEngines), engineTestName);

} // namespace
