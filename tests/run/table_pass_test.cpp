// The table pass: per-row entries, the no-records exit, the error exit and its result rule.
#include "tests/support/run_fixture.h"

#include <fstream>
#include <iterator>

using namespace testing_support;

namespace {

// Each test runs one table pass at a time through MasterFileRecord and checks it from several
// sides: the result, the audit text and the rows left in the database. The account comes from
// comboText, and flag decides between marking rows with D and deleting them. The second argument
// is the zero-based column whose value names a row in its audit entry, so 4 is the fifth column.
// Passes run in the same test add to one audit file, so the expected text lists their entries in
// call order. Snapshots have to be taken before the pass, as they are the baseline for the rows.
class TablePass : public OnEachEngine<PassFixture> {};

TEST_P(TablePass, FlagOnlyFlagsEveryRowOfTheAccountInAnyCaseAndNothingElse)
{
    const auto before = snapshot();
    items.comboText = "acme";  // stored as ACME, Acme and acme
    EXPECT_TRUE(alone(purge, items).MasterFileRecord("cProduct", 4));
    EXPECT_EQ(finish(), auditText({"MasterFileRecord Function entered for Table cProduct",
                                   "cProduct: CPR-0001 Deleted",
                                   "cProduct:  Deleted",  // Null in column 4 adds nothing
                                   "cProduct: CPR-0003 Deleted",
                                   "MasterFileRecord Function Complete and Exit"}));
    const auto after = snapshot();
    ASSERT_EQ(after.at("cProduct").size(), before.at("cProduct").size());
    // Rows are compared by position, so the pass must neither add, drop nor reorder any. Each
    // expected row is built from its old text, which makes a change in any other column fail too.
    for (std::size_t i = 0; i < before.at("cProduct").size(); ++i) {
        std::string expected = before.at("cProduct")[i];
        if (rowOfAccount(expected, "ACME")) {
            // The status is taken to be the row's first column holding a single blank, so "| |"
            // becomes "|D|" and the length stays the same. An ACME row without such a column would
            // make replace throw, as find would return npos.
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
    // One refresh goes with each of the three rows; the opening "Getting Source Recordset" text
    // brings none.
    EXPECT_EQ(items.refreshes, 3);
}

// The first pass only flags, the second deletes the same account under another spelling. A delete
// that skipped rows already marked D would leave them behind, and the ü/Ü pair shows that case is
// ignored beyond ASCII letters.
TEST_P(TablePass, DeleteModeRemovesTheRowsAndRowsFlaggedBeforeToo)
{
    items.comboText = "Müller";  // stored as MÜLLER and müller
    EXPECT_TRUE(alone(purge, items).MasterFileRecord("Letters", 4));
    items.flag = false;
    items.comboText = "MÜLLER";
    EXPECT_TRUE(alone(purge, items).MasterFileRecord("Letters", 4));
    const std::string text = finish();
    EXPECT_NE(text.find(auditText({"MasterFileRecord Function entered for Table Letters", "Letters: LET-0004 Deleted",
                                   "MasterFileRecord Function Complete and Exit"})),
              std::string::npos);
    for (const std::string& row : tableRows(dbFile(), "Letters"))
        EXPECT_FALSE(rowOfAccount(row, "müller")) << row;
    // The count guards the other accounts: the loop above would also be satisfied by an emptied
    // table.
    EXPECT_EQ(tableRows(dbFile(), "Letters").size(), 5u);
}

// Finding nothing is a success, so both calls return true. The table name is padded to a fixed
// width: the seven letters of Letters get two blanks fewer than the five of cFrom, which puts the
// "+" in the same column.
TEST_P(TablePass, NoRowsWritesTheZonedNoRecordsEntryAndNoClosingEntry)
{
    items.comboText = "ACME";
    EXPECT_TRUE(alone(purge, items).MasterFileRecord("cFrom", 4));
    items.comboText = "nobody";
    EXPECT_TRUE(alone(purge, items).MasterFileRecord("Letters", 4));
    EXPECT_EQ(finish(), auditText({"MasterFileRecord Function entered for Table cFrom",
                                   "MasterFileRecord Function Exit - Table cFrom            + - No Records",
                                   "MasterFileRecord Function entered for Table Letters",
                                   "MasterFileRecord Function Exit - Table Letters          + - No Records"}));
}

TEST_P(TablePass, EngineFailuresTakeTheErrorExitWithTheEnginesMessage)
{
    // The table has an account column but no opstatus, and its one row belongs to ACME, so the
    // pass has a row to treat and cannot leave by the no-records exit.
    executeDirect(dbFile(), "CREATE TABLE nostatus (id INTEGER PRIMARY KEY, account TEXT, a INTEGER, b INTEGER, code TEXT)");
    executeDirect(dbFile(), "INSERT INTO nostatus VALUES (1, 'ACME', 1, 2, 'NS-1')");
    purge.dbSource.Open(dbFile().string(), kTestPassword);
    items.comboText = "ACME";
    EXPECT_FALSE(alone(purge, items).MasterFileRecord("NoSuchTable", 4));
    // This pass follows a failed one on the same connection. Its own message in the audit shows
    // that the first failure left both the connection and the audit file usable.
    EXPECT_FALSE(alone(purge, items).MasterFileRecord("nostatus", 4));
    EXPECT_EQ(finish(), auditText({"MasterFileRecord Function entered for Table NoSuchTable",
                                   "Error Occured: " + onEngine<std::string>("no such table: NoSuchTable", "relation \"NoSuchTable\" does not exist"),
                                   "MasterFileRecord Function Complete and Exit",
                                   "MasterFileRecord Function entered for Table nostatus",
                                   "Error Occured: " + onEngine<std::string>("no such column: opstatus",
                                                                             "column \"opstatus\" of relation \"nostatus\" does not exist"),
                                   "MasterFileRecord Function Complete and Exit"}));
    EXPECT_EQ(tableRows(dbFile(), "nostatus"), (std::vector<std::string>{"1|ACME|1|2|NS-1"}));
}

// The opening entry is written before the database is needed, so even this failure leaves a full
// trace: opening, error and closing entry.
TEST_P(TablePass, WithNoDatabaseOpenThePassFails)
{
    purge.dbSource.Close();
    items.comboText = "ACME";
    EXPECT_FALSE(alone(purge, items).MasterFileRecord("Letters", 4));
    EXPECT_EQ(finish(), auditText({"MasterFileRecord Function entered for Table Letters",
                                   std::string("Error Occured: ") + db::kNoDatabaseOpen,
                                   "MasterFileRecord Function Complete and Exit"}));
}

// Which audit entry fails decides the result: true only once every row is done.
TEST_P(TablePass, AnAuditFailureStopsThePassAndOnlyAfterTheRowsIsItStillTrue)
{
    struct Case {
        int failingEntry;  // counted from the pass's opening entry
        bool result;
        int rowsFlagged;
    };
    // cProdgrp holds two rows of ACME, in one batch: a row whose entry fails is not saved.
    const Case cases[] = {{1, false, 0}, {2, false, 0}, {3, false, 1}, {4, true, 2}};
    for (const Case& c : cases) {
        // A new folder and database for each case keep the flags set by one case out of the next
        // one's count.
        TempFolder fresh;
        const auto file = openFreshWithAuditFault(fresh, c.failingEntry);
        items.comboText = "ACME";
        EXPECT_EQ(alone(purge, items).MasterFileRecord("cProdgrp", 4), c.result) << c.failingEntry;
        purge.nextFile.close();
        int flagged = 0;
        for (const std::string& row : tableRows(file, "cProdgrp"))
            flagged += rowOfAccount(row, "ACME") && row.find("|D|") != std::string::npos;
        EXPECT_EQ(flagged, c.rowsFlagged) << c.failingEntry;
        // The failure is still reported after the file is closed, and it is the reason the device
        // gave.
        EXPECT_EQ(purge.nextFile.firstFailure().value_or(""), "No space left on device");
    }
}

INSTANTIATE_TEST_SUITE_P(Engines, TablePass, ::testing::ValuesIn(kEngines), engineTestName);

// Row ids, tables made without them and views are the file engine's own; the server engine's keys
// have tests of their own.
class FileTablePass : public PassFixture {};

} // namespace

// A table's rows go by the engine's own row key, whatever the table's columns are called.
TEST_F(FileTablePass, RowsGoByTheEnginesRowKeyAndATableWithoutOneFailsSayingWhy)
{
    struct Case {
        const char* table;
        const char* create;
        std::vector<std::string> shadows;  // real columns named as the row key, each given 7 (Null on S-4)
        std::string failure;               // empty: the pass treats the rows
    };
    // SQLite knows the row key as rowid, _rowid_ and oid, in any case, and a real column of that
    // name hides it. shadow1 leaves two names free, shadow2 only oid, shadow3 none. In the tables
    // that can be treated, code is the fifth column, as the argument 4 requires.
    const Case cases[] = {
        {"shadow1", "CREATE TABLE shadow1 (rowid INTEGER, account TEXT, opstatus TEXT, ref TEXT, code TEXT)",
         {"rowid"}, ""},
        {"shadow2", "CREATE TABLE shadow2 (ROWID TEXT, _RowId_ TEXT, account TEXT, opstatus TEXT, code TEXT)",
         {"ROWID", "_RowId_"}, ""},
        {"shadow3", "CREATE TABLE shadow3 (rowid, _rowid_, oid, account TEXT, code TEXT, opstatus TEXT)",
         {"rowid", "_rowid_", "oid"},
         "Table shadow3 has real columns named rowid, _rowid_ and oid, so its rows have no key to go by."},
        {"nokey", "CREATE TABLE nokey (code TEXT PRIMARY KEY, account TEXT, opstatus TEXT, ref TEXT, code2 TEXT)"
                  " WITHOUT ROWID",
         {}, "Table nokey was made without row keys (WITHOUT ROWID), so its rows have no key to go by."},
        {"aview", "CREATE TABLE viewed (account TEXT, opstatus TEXT, ref TEXT, x TEXT, code TEXT);"
                  "CREATE VIEW aview AS SELECT * FROM viewed",
         {}, "aview is a view, not a table, so its rows have no key to go by."},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        TempFolder fresh;
        // Entries are counted from 1, so 0 makes none of them fail.
        const auto file = openFreshWithAuditFault(fresh, 0);
        // The view's rows have to be inserted into and read from its base table; the pass itself
        // is still given aview.
        const std::string table = std::string(c.table) == "aview" ? "viewed" : c.table;
        executeDirect(file, c.create);
        std::string sql;
        const std::pair<const char*, const char*> rows[] = {
            {"S-1", "ACME"}, {"S-2", "acme"}, {"S-3", "OTHER"}, {"S-4", "Acme"}};
        for (const auto& [code, account] : rows) {
            std::string cols = "account, opstatus, code";
            std::string values = std::string("'") + account + "', ' ', '" + code + "'";
            // The shadow values expose a pass that takes a real column for the key: the shared 7
            // would make treating S-1 hit S-3 of OTHER as well, and the Null on S-4 would match
            // nothing and leave that row untreated.
            for (const std::string& s : c.shadows) {
                cols += ", " + s;
                values += std::string(code) == "S-4" ? ", NULL" : ", 7";
            }
            sql += "INSERT INTO " + table + " (" + cols + ") VALUES (" + values + ");";
        }
        executeDirect(file, sql);
        purge.dbSource.Open(file.string(), kTestPassword);
        auto rowsLeft = [&] {
            return scalar(file, "SELECT group_concat(code || ':' || account || ':' || opstatus, ',') FROM (SELECT * FROM "
                                    + table + " ORDER BY code)");
        };
        const std::string before = rowsLeft();
        items.comboText = "ACME";

        std::vector<std::string> entries;
        // Flagging runs first and deleting second on the same rows, so the delete meets rows
        // already marked D. Both modes write the same entries, which pile up here for one
        // comparison at the end.
        for (const bool flagOnly : {true, false}) {
            items.flag = flagOnly;
            const bool treated = c.failure.empty();
            EXPECT_EQ(alone(purge, items).MasterFileRecord(c.table, 4), treated);
            entries.push_back(std::string("MasterFileRecord Function entered for Table ") + c.table);
            if (treated) {
                for (const char* code : {"S-1", "S-2", "S-4"})
                    entries.push_back(std::string(c.table) + ": " + code + " Deleted");
            } else {
                entries.push_back("Error Occured: " + c.failure);
            }
            entries.push_back("MasterFileRecord Function Complete and Exit");
            // A table without a usable key must come through both modes unchanged. Otherwise
            // flagging keeps all four rows and marks three, and deleting leaves only S-3.
            if (!treated)
                EXPECT_EQ(rowsLeft(), before);
            else if (flagOnly)
                EXPECT_EQ(rowsLeft(), "S-1:ACME:D,S-2:acme:D,S-3:OTHER: ,S-4:Acme:D");
            else
                EXPECT_EQ(rowsLeft(), "S-3:OTHER: ");
        }
        // The audit file is closed before it is read, and read in binary so that its line ends are
        // compared as written.
        purge.nextFile.close();
        std::ifstream in(fresh.path() / "Import.Aud", std::ios::binary);
        const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        EXPECT_EQ(text, auditText(entries));
    }
}
