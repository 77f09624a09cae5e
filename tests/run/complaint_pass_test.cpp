// The complaint pass: the account's complaints in reference order, in either mode.
#include "tests/support/run_fixture.h"

#include <cstdint>

using namespace testing_support;

namespace {

// Runs ComplaintRecord on each engine and checks its return value, the audit text and, where
// complaints exist, the table rows. The first test covers two accounts in both modes by comparing
// snapshots taken before and after; the second covers an account with no complaints, then a
// dropped table.
class ComplaintPassFixture : public OnEachEngine<PassFixture> {};

class ComplaintPass : public OnEachEngineWith<PassFixture, bool> {};

TEST_P(ComplaintPass, TreatsTheAccountsComplaintsInReferenceOrderIgnoringCase)
{
    const bool flagOnly = testCase();
    // Stored out of order, in mixed case; in plain byte order "ALPHA1" would come before "Alpha".
    std::int64_t key = 100;
    // Ignoring case, these must come out as Alpha, ALPHA1, alpha2, beta, which is neither the
    // insertion order nor the key order 101 to 104.
    for (const char* ref : {"beta", "Alpha", "alpha2", "ALPHA1"})
        purge.dbSource.Execute("INSERT INTO complain (compid, account, opstatus, \"compRef\") VALUES (?, 'ORDER', ' ', ?)",
                               {++key, std::string(ref)});
    // This row differs in account case, is already marked D and has a Null reference. The pass
    // must still take it, first of all, with nothing after "CompRef:".
    purge.dbSource.Execute("INSERT INTO complain (compid, account, opstatus, \"compRef\") VALUES (?, 'order', 'D', NULL)",
                           {++key});
    // Taken after the inserts, so the five added rows are part of what the final comparison
    // expects.
    const auto before = snapshot();
    items.flag = flagOnly;

    items.comboText = "Order";
    EXPECT_TRUE(alone(purge, items).ComplaintRecord());
    items.comboText = "acme";
    EXPECT_TRUE(alone(purge, items).ComplaintRecord());

    EXPECT_EQ(finish(), auditText({"ComplaintRecord Function entered", "CompRef: Transfered",
                                   "CompRef:Alpha Transfered", "CompRef:ALPHA1 Transfered",
                                   "CompRef:alpha2 Transfered", "CompRef:beta Transfered",
                                   "ComplaintRecord Function Complete and Exit", "ComplaintRecord Function entered",
                                   "CompRef:C0001/06 Transfered", "CompRef:C0002/06 Transfered",
                                   "CompRef:c0003 06 Transfered", "ComplaintRecord Function Complete and Exit"}));
    const auto after = snapshot();
    for (const auto& [table, rows] : before) {
        auto expected = rows;
        // Only complain may change, and there only the rows of the two accounts; every other table
        // must match its earlier rows exactly.
        if (table == "complain")
            expected = treatedRows(treatedRows(rows, "ORDER", flagOnly), "ACME", flagOnly);
        EXPECT_EQ(after.at(table), expected) << table;
    }
    // The progress text says Deleting in both modes, even when rows are only flagged.
    EXPECT_EQ(items.progressHistory.back(), "Deleting Complaint Record: c0003 06");
    // One refresh per complaint: five for ORDER and three for ACME.
    EXPECT_EQ(items.refreshes, 8);
}

INSTANTIATE_TEST_SUITE_P(BothModes, ComplaintPass,
                         ::testing::Combine(::testing::ValuesIn(kEngines), ::testing::Values(true, false)),
                         [](const auto& info) {
                             return engineName(std::get<0>(info.param)) + (std::get<1>(info.param) ? "_FlagOnly" : "_Delete");
                         });

TEST_P(ComplaintPassFixture, WithNoComplaintsOrNoTableItEndsAtItsExits)
{
    items.comboText = "ZETA";
    EXPECT_TRUE(alone(purge, items).ComplaintRecord());
    executeDirect(dbFile(), "DROP TABLE complain");
    // A missing table makes the pass return false, yet the closing entry still follows the error
    // in the audit; finding no records counts as success.
    EXPECT_FALSE(alone(purge, items).ComplaintRecord());
    EXPECT_EQ(finish(), auditText({"ComplaintRecord Function entered", "ComplaintRecord Function Exit - No Records",
                                  "ComplaintRecord Function entered", "Error Occured: " + noSuchTable("complain"),
                                  "ComplaintRecord Function Complete and Exit"}));
}

INSTANTIATE_TEST_SUITE_P(Engines, ComplaintPassFixture, ::testing::ValuesIn(kEngines), engineTestName);

} // namespace
