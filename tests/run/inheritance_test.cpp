// Whole runs on a server whose tables have inheritance children that share keys with their parents.
#include "tests/support/pg_peek.h"
#include "tests/support/run_fixture.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>

using namespace testing_support;

namespace {

// Runs whole purges for ACME on a server whose tables have inheritance children or partitions, and
// checks that ACME's rows are flagged or deleted while ZETA's rows under the same keys stay as
// they were. A run test builds its tables with direct SQL, records ZETA's rows table by table,
// opens the database, sets account and mode, purges, then reads the same tables again. The
// recording must come before the purge, since the later comparison rests on it. A separate fixture
// covers a child whose keys can repeat, where opening is refused.
constexpr const char* kCompleted = "Account Deletion Completed";

// Letters gets a child and a grandchild, Docindx a child; each holds a ZETA row whose key an ACME
// row elsewhere in the tree has, and an ACME row whose key a ZETA row elsewhere has.
constexpr const char* kTree =
    "CREATE TABLE letters_old (PRIMARY KEY (id)) INHERITS (\"Letters\");"
    "CREATE TABLE letters_older (PRIMARY KEY (id)) INHERITS (letters_old);"
    "INSERT INTO \"Letters\" (id, account, opstatus, compref) VALUES (7001, 'ZETA', ' ', 'Z1');"
    "INSERT INTO letters_old (id, account, opstatus, compref)"
    " SELECT id, 'ZETA', ' ', 'Z2' FROM ONLY \"Letters\" WHERE upper(account) = 'ACME';"
    "INSERT INTO letters_old (id, account, opstatus, compref) VALUES (7001, 'Acme', ' ', 'A1');"
    "INSERT INTO letters_older (id, account, opstatus, compref)"
    " SELECT id, 'ZETA', ' ', 'Z3' FROM ONLY \"Letters\" WHERE upper(account) = 'ACME';"
    "INSERT INTO letters_older (id, account, opstatus, compref) VALUES (7001, 'ACME', ' ', 'A2');"
    "CREATE TABLE docindx_old (PRIMARY KEY (docid)) INHERITS (\"Docindx\");"
    "INSERT INTO docindx_old (docid, account, opstatus, compref, doctitle, docname)"
    " SELECT docid, 'ZETA', ' ', 'Z4', 'Kept', 'zeta-' || docid || '.pdf' FROM ONLY \"Docindx\""
    " WHERE upper(account) = 'ACME';"
    "INSERT INTO \"Docindx\" (docid, account, opstatus, compref, doctitle, docname)"
    " VALUES (7002, 'ZETA', ' ', 'Z5', 'Kept', 'zeta-7002.pdf');"
    "INSERT INTO docindx_old (docid, account, opstatus, compref, doctitle, docname)"
    " VALUES (7002, 'ACME', ' ', 'A3', 'Old scan', 'acme-old.pdf');";

// The parameter is the run mode: true expects the account's rows to be flagged D, false expects
// them gone. The test bodies branch on it only where the outcome differs.
class InheritanceRun : public RunFixture, public ::testing::WithParamInterface<bool> {
protected:
    InheritanceRun() : RunFixture(Engine::Server) {}
    static bool flagOnly() { return GetParam(); }

    // Each table's own rows (not its children's) as "id account opstatus", in order.
    std::vector<std::string> rowsOf(const std::string& table, const std::string& key)
    {
        // A null key, account or status makes the whole concatenation null; such a row is listed
        // as the text NULL, which neither filter below matches.
        std::vector<std::string> out;
        // ONLY keeps the children's rows out, so a row is reported under the table that stores it.
        // The C collation sorts accounts by byte value, whatever the database's locale.
        for (const PgRow& r : pgRows(serverOf(dbFile()), "SELECT " + key + "::text || ' ' || account || ' ' || opstatus"
                                                         " FROM ONLY " + table + " ORDER BY " + key
                                                         + ", account COLLATE \"C\""))
            out.push_back(r[0].value_or("NULL"));
        return out;
    }
    std::vector<std::string> zetaRows(const std::string& table, const std::string& key)
    {
        std::vector<std::string> rows = rowsOf(table, key);
        // The surrounding spaces keep an account such as ZETAX from matching; the one after the
        // account is there even when the status is blank.
        rows.erase(std::remove_if(rows.begin(), rows.end(),
                                  [](const std::string& r) { return r.find(" ZETA ") == std::string::npos; }),
                   rows.end());
        return rows;
    }
    // The account's rows: their statuses.
    std::vector<std::string> accountStatuses(const std::string& table, const std::string& key)
    {
        std::vector<std::string> out;
        for (const std::string& r : rowsOf(table, key)) {
            std::string up = r;
            // The account is stored in more than one spelling, so case is folded before the
            // search: "7001 Acme D" becomes "7001 ACME D" and yields "D".
            std::transform(up.begin(), up.end(), up.begin(), [](unsigned char c) { return std::toupper(c); });
            if (up.find(" ACME ") != std::string::npos)
                out.push_back(up.substr(up.size() - 1));
        }
        return out;
    }
};

// The account's rows in every table of the tree are treated; another account's rows that share
// their keys are left exactly as they were, their files too.
TEST_P(InheritanceRun, TreatsTheAccountsRowsInEveryChildAndNoOtherRowThatSharesTheirKey)
{
    // PostgreSQL enforces a primary key per table, not across the tree, so id 7001 can be ZETA's
    // in Letters and ACME's in both descendants. The copies read FROM ONLY Letters: otherwise the
    // one into letters_older would also take 7001 from letters_old, and the later insert of 7001
    // would break the primary key.
    executeDirect(dbFile(), kTree);
    std::vector<std::string> zetaFiles;
    // Without ONLY this reads docindx_old as well, so the files of parent and child rows are both
    // covered.
    for (const PgRow& r : pgRows(serverOf(dbFile()), "SELECT docname FROM \"Docindx\" WHERE account = 'ZETA'"))
        zetaFiles.push_back(r[0].value_or(""));
    ASSERT_GT(zetaFiles.size(), 2u);
    for (const std::string& name : zetaFiles)
        std::ofstream(dataFolder / "ScanDocs" / name) << "scan\n";
    std::ofstream(dataFolder / "ScanDocs" / "acme-old.pdf") << "scan\n";
    const std::vector<std::pair<std::string, std::string>> tables = {
        {"\"Letters\"", "id"}, {"letters_old", "id"}, {"letters_older", "id"}, {"\"Docindx\"", "docid"},
        {"docindx_old", "docid"}};
    std::map<std::string, std::vector<std::string>> zeta;
    for (const auto& [table, key] : tables) {
        zeta[table] = zetaRows(table, key);
        // Each table must start with an ACME row, or the status checks after the run would have
        // nothing to examine there.
        ASSERT_FALSE(accountStatuses(table, key).empty()) << table;
    }
    ASSERT_EQ(zeta["letters_old"].size(), zeta["letters_older"].size());
    ASSERT_FALSE(zeta["letters_old"].empty());
    openDatabase();
    items.comboText = "ACME";
    items.flag = flagOnly();

    purge.purgeAccount(items.runRequest());

    EXPECT_EQ(items.shownTexts().back(), kCompleted);
    for (const auto& [table, key] : tables) {
        SCOPED_TRACE(table);
        // The strings include the status, so a ZETA row that was merely flagged fails here too.
        EXPECT_EQ(zetaRows(table, key), zeta[table]);
        const std::vector<std::string> statuses = accountStatuses(table, key);
        if (flagOnly())
            EXPECT_TRUE(std::all_of(statuses.begin(), statuses.end(), [](const std::string& s) { return s == "D"; }));
        else
            EXPECT_TRUE(statuses.empty());
    }
    for (const std::string& name : zetaFiles)
        EXPECT_TRUE(std::filesystem::exists(dataFolder / "ScanDocs" / name)) << name;
    EXPECT_EQ(std::filesystem::exists(dataFolder / "ScanDocs" / "acme-old.pdf"), flagOnly());
    const std::string text = audit();
    EXPECT_NE(text.find("acme-old.pdf"), std::string::npos) << "the child's row has its entry";
    EXPECT_EQ(text.find("zeta-"), std::string::npos) << "no entry for another account's row";
}

// A partitioned table's key holds across its partitions: the table is treated as one.
TEST_P(InheritanceRun, TreatsAPartitionedTableWithAKeyAsOne)
{
    // A plain LIKE copies the columns in order but no indexes, so the primary key is stated again
    // and SELECT * lines up. A range's upper bound is exclusive: id 999 goes to letters_low, 1000
    // to letters_high, and so do 5001 and 5002. The old table goes first to free its name for the
    // rename.
    executeDirect(dbFile(), "CREATE TABLE letters_parted (LIKE \"Letters\", PRIMARY KEY (id)) PARTITION BY RANGE (id);"
                      "CREATE TABLE letters_low PARTITION OF letters_parted FOR VALUES FROM (MINVALUE) TO (1000);"
                      "CREATE TABLE letters_high PARTITION OF letters_parted FOR VALUES FROM (1000) TO (MAXVALUE);"
                      "INSERT INTO letters_parted SELECT * FROM \"Letters\";"
                      "INSERT INTO letters_parted (id, account, opstatus, compref) VALUES (5001, 'acme', ' ', 'A9'),"
                      " (5002, 'ZETA', ' ', 'Z9');"
                      "DROP TABLE \"Letters\"; ALTER TABLE letters_parted RENAME TO \"Letters\"");
    // The partitions are read by name because FROM ONLY on the partitioned parent returns nothing:
    // it stores no rows itself.
    const std::vector<std::string> zeta[] = {zetaRows("letters_low", "id"), zetaRows("letters_high", "id")};
    ASSERT_FALSE(zeta[1].empty());
    openDatabase();
    items.comboText = "ACME";
    items.flag = flagOnly();

    purge.purgeAccount(items.runRequest());

    EXPECT_EQ(items.shownTexts().back(), kCompleted);
    EXPECT_EQ(zetaRows("letters_low", "id"), zeta[0]);
    EXPECT_EQ(zetaRows("letters_high", "id"), zeta[1]);
    for (const char* partition : {"letters_low", "letters_high"}) {
        const std::vector<std::string> statuses = accountStatuses(partition, "id");
        if (flagOnly())
            EXPECT_TRUE(std::all_of(statuses.begin(), statuses.end(), [](const std::string& s) { return s == "D"; }));
        else
            EXPECT_TRUE(statuses.empty());
    }
    // Row 5001 is expected to be ACME's single row in the upper partition: still present when
    // flagged, gone when deleted.
    EXPECT_EQ(accountStatuses("letters_high", "id").size(), flagOnly() ? 1u : 0u);
}

INSTANTIATE_TEST_SUITE_P(Modes, InheritanceRun, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "FlagOnly" : "Delete"; });

class InheritanceRefusal : public RunFixture {
protected:
    InheritanceRefusal() : RunFixture(Engine::Server) {}
    FixedPassword password_;
};

// A child whose key can repeat within it (no unique index of its own over the parent's key) is
// named, and the database refused before anything changes.
TEST_F(InheritanceRefusal, AChildThatCanRepeatAKeyRefusesTheTableBeforeAnyChange)
{
    // INHERITS passes on columns but not the primary key, so letters_loose accepts id 1 twice.
    // letters_old has a key of its own, so the message names only the grandchild.
    executeDirect(dbFile(), "CREATE TABLE letters_old (PRIMARY KEY (id)) INHERITS (\"Letters\");"
                      "CREATE TABLE letters_loose () INHERITS (letters_old);"
                      "INSERT INTO letters_loose (id, account, opstatus) VALUES (1, 'ZETA', ' '), (1, 'ACME', ' ')");
    const std::map<std::string, std::vector<std::string>> before = snapshot();
    purge.passwordSetting = &password_;
    items.fileChoices.push_back(dbFile().string());
    purge.cmdFindSourceDBFile_Click();
    EXPECT_FALSE(purge.gDBOpen);
    // By this wording the refusal comes after the backup, so only the opening is given up.
    EXPECT_EQ(items.shownTexts().back(), "The database " + dbFile().string() + " was backed up but cannot be used:"
                                         " Table Letters has the inheritance child \"public\".\"letters_loose\","
                                         " whose rows no unique index of its own tells apart by the key of Letters,"
                                         " so its rows have no key to go by.");
    EXPECT_EQ(snapshot(), before);
}

} // namespace
