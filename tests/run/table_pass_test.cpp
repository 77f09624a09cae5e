// The table pass: per-row entries, the no-records exit, the error exit and its result rule.
#include "tests/support/run_fixture.h"

using namespace testing_support;

namespace {

class TablePass : public PassFixture {};

TEST_F(TablePass, FlagOnlyFlagsEveryRowOfTheAccountInAnyCaseAndNothingElse)
{
    const auto before = snapshot();
    items.comboText = "acme";  // stored as ACME, Acme and acme
    EXPECT_TRUE(purge.MasterFileRecord("cProduct", 4));
    EXPECT_EQ(finish(), auditText({"MasterFileRecord Function entered for Table cProduct",
                                   "cProduct: CPR-0001 Deleted",
                                   "cProduct:  Deleted",  // Null in column 4 adds nothing
                                   "cProduct: CPR-0003 Deleted",
                                   "MasterFileRecord Function Complete and Exit"}));
    const auto after = snapshot();
    ASSERT_EQ(after.at("cProduct").size(), before.at("cProduct").size());
    for (std::size_t i = 0; i < before.at("cProduct").size(); ++i) {
        std::string expected = before.at("cProduct")[i];
        if (rowOfAccount(expected, "ACME")) {
            const auto at = expected.find("| |");
            expected.replace(at, 3, "|D|");
        }
        EXPECT_EQ(after.at("cProduct")[i], expected);
    }
    for (const auto& [table, rows] : before) {
        if (table != "cProduct") {
            EXPECT_EQ(after.at(table), rows) << table;
        }
    }
    EXPECT_EQ(items.progressHistory,
              (std::vector<std::string>{"Getting Source Recordset", "Deleting MasterFile cProduct Record: CPR-0001",
                                        "Deleting MasterFile cProduct Record: ",
                                        "Deleting MasterFile cProduct Record: CPR-0003"}));
    EXPECT_EQ(items.refreshes, 3);
}

TEST_F(TablePass, DeleteModeRemovesTheRowsAndRowsFlaggedBeforeToo)
{
    items.comboText = "Müller";  // stored as MÜLLER and müller
    EXPECT_TRUE(purge.MasterFileRecord("Letters", 4));
    items.flag = false;
    items.comboText = "MÜLLER";
    EXPECT_TRUE(purge.MasterFileRecord("Letters", 4));
    const std::string text = finish();
    EXPECT_NE(text.find(auditText({"MasterFileRecord Function entered for Table Letters", "Letters: LET-0004 Deleted",
                                   "MasterFileRecord Function Complete and Exit"})),
              std::string::npos);
    for (const std::string& row : tableRows(dbFile(), "Letters"))
        EXPECT_FALSE(rowOfAccount(row, "müller")) << row;
    EXPECT_EQ(tableRows(dbFile(), "Letters").size(), 5u);
}

TEST_F(TablePass, NoRowsWritesTheZonedNoRecordsEntryAndNoClosingEntry)
{
    items.comboText = "ACME";
    EXPECT_TRUE(purge.MasterFileRecord("cFrom", 4));
    items.comboText = "nobody";
    EXPECT_TRUE(purge.MasterFileRecord("Letters", 4));
    EXPECT_EQ(finish(), auditText({"MasterFileRecord Function entered for Table cFrom",
                                   "MasterFileRecord Function Exit - Table cFrom            + - No Records",
                                   "MasterFileRecord Function entered for Table Letters",
                                   "MasterFileRecord Function Exit - Table Letters          + - No Records"}));
}

TEST_F(TablePass, EngineFailuresTakeTheErrorExitWithTheEnginesMessage)
{
    executeDirect(dbFile(), "CREATE TABLE nostatus (id INTEGER PRIMARY KEY, account TEXT, a, b, code)");
    executeDirect(dbFile(), "INSERT INTO nostatus VALUES (1, 'ACME', 1, 2, 'NS-1')");
    purge.dbSource.Open(dbFile().string(), kTestPassword);
    items.comboText = "ACME";
    EXPECT_FALSE(purge.MasterFileRecord("NoSuchTable", 4));
    EXPECT_FALSE(purge.MasterFileRecord("nostatus", 4));
    EXPECT_EQ(finish(), auditText({"MasterFileRecord Function entered for Table NoSuchTable",
                                   "Error Occured: no such table: NoSuchTable",
                                   "MasterFileRecord Function Complete and Exit",
                                   "MasterFileRecord Function entered for Table nostatus",
                                   "Error Occured: No column named opstatus in the record set of table nostatus.",
                                   "MasterFileRecord Function Complete and Exit"}));
    EXPECT_EQ(tableRows(dbFile(), "nostatus"), (std::vector<std::string>{"1|ACME|1|2|NS-1"}));
}

TEST_F(TablePass, WithNoDatabaseOpenThePassFails)
{
    purge.dbSource.Close();
    items.comboText = "ACME";
    EXPECT_FALSE(purge.MasterFileRecord("Letters", 4));
    EXPECT_EQ(finish(), auditText({"MasterFileRecord Function entered for Table Letters",
                                   std::string("Error Occured: ") + db::kNoDatabaseOpen,
                                   "MasterFileRecord Function Complete and Exit"}));
}

// Which audit entry fails decides the result: true only once every row is done.
TEST_F(TablePass, AnAuditFailureStopsThePassAndOnlyAfterTheRowsIsItStillTrue)
{
    struct Case {
        int failingEntry;  // counted from the pass's opening entry
        bool result;
        int rowsFlagged;
    };
    // cProdgrp holds two rows of ACME.
    const Case cases[] = {{1, false, 0}, {2, false, 1}, {3, false, 2}, {4, true, 2}};
    for (const Case& c : cases) {
        TempFolder fresh;
        const auto file = openFreshWithAuditFault(fresh, c.failingEntry);
        items.comboText = "ACME";
        EXPECT_EQ(purge.MasterFileRecord("cProdgrp", 4), c.result) << c.failingEntry;
        purge.nextFile.close();
        int flagged = 0;
        for (const std::string& row : tableRows(file, "cProdgrp"))
            flagged += rowOfAccount(row, "ACME") && row.find("|D|") != std::string::npos;
        EXPECT_EQ(flagged, c.rowsFlagged) << c.failingEntry;
        EXPECT_EQ(purge.nextFile.firstFailure().value_or(""), "No space left on device");
    }
}

} // namespace
