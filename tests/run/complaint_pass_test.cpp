// The complaint pass: the account's complaints in reference order, in either mode.
#include "tests/support/run_fixture.h"

using namespace testing_support;

namespace {

class ComplaintPassFixture : public PassFixture {};

class ComplaintPass : public ComplaintPassFixture, public ::testing::WithParamInterface<bool> {};

TEST_P(ComplaintPass, TreatsTheAccountsComplaintsInReferenceOrderIgnoringCase)
{
    const bool flagOnly = GetParam();
    // Stored out of order, in mixed case; in plain byte order "ALPHA1" would come before "Alpha".
    for (const char* ref : {"beta", "Alpha", "alpha2", "ALPHA1"})
        purge.dbSource.Execute("INSERT INTO complain (account, opstatus, compRef) VALUES ('ORDER', ' ', ?)",
                               {std::string(ref)});
    purge.dbSource.Execute("INSERT INTO complain (account, opstatus, compRef) VALUES ('order', 'D', NULL)");
    const auto before = snapshot();
    items.flag = flagOnly;

    items.comboText = "Order";
    EXPECT_TRUE(purge.ComplaintRecord());
    items.comboText = "acme";
    EXPECT_TRUE(purge.ComplaintRecord());

    EXPECT_EQ(finish(), auditText({"ComplaintRecord Function entered", "CompRef: Transfered",
                                   "CompRef:Alpha Transfered", "CompRef:ALPHA1 Transfered",
                                   "CompRef:alpha2 Transfered", "CompRef:beta Transfered",
                                   "ComplaintRecord Function Complete and Exit", "ComplaintRecord Function entered",
                                   "CompRef:C0001/06 Transfered", "CompRef:C0002/06 Transfered",
                                   "CompRef:c0003 06 Transfered", "ComplaintRecord Function Complete and Exit"}));
    const auto after = snapshot();
    for (const auto& [table, rows] : before) {
        auto expected = rows;
        if (table == "complain")
            expected = treatedRows(treatedRows(rows, "ORDER", flagOnly), "ACME", flagOnly);
        EXPECT_EQ(after.at(table), expected) << table;
    }
    EXPECT_EQ(items.progressHistory.back(), "Deleting Complaint Record: c0003 06");
    EXPECT_EQ(items.refreshes, 8);
}

INSTANTIATE_TEST_SUITE_P(BothModes, ComplaintPass, ::testing::Values(true, false),
                         [](const auto& info) { return info.param ? "FlagOnly" : "Delete"; });

TEST_F(ComplaintPassFixture, WithNoComplaintsOrNoTableItEndsAtItsExits)
{
    items.comboText = "ZETA";
    EXPECT_TRUE(purge.ComplaintRecord());
    executeDirect(dbFile(), "DROP TABLE complain");
    EXPECT_FALSE(purge.ComplaintRecord());
    EXPECT_EQ(finish(), auditText({"ComplaintRecord Function entered", "ComplaintRecord Function Exit - No Records",
                                  "ComplaintRecord Function entered", "Error Occured: no such table: complain",
                                  "ComplaintRecord Function Complete and Exit"}));
}

} // namespace
