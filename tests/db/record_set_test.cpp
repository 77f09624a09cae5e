// The keyset-driven record set: matching, navigation, edits saved at once, and its failures.
#include "db/database.h"
#include "db/db_error.h"
#include "tests/support/db_peek.h"
#include "tests/support/scripted_items.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

using namespace testing_support;

namespace {

// Runs record sets and scans against a real database file built anew for each test, with ten rows
// in Letters whose accounts include case variants of one name, wildcard characters and quotes.
// SetUp fills the file through one connection, closes it, and opens the shared connection d on it.
// The tests work through d, while tableRows and executeDirect take the file's path and look at or
// change the same data from outside. A record set stands on no row until MoveFirst, and a change
// goes through Edit, SetField and Update in that order. matchedRefs reduces an account query to
// the letterref values it reaches.
class RecordSetTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        file = tmp.path() / "small.mdb";
        db::Database build;
        build.Create(file.string(), kTestPassword);
        build.Execute("CREATE TABLE Letters (id INTEGER PRIMARY KEY, account TEXT, opstatus TEXT, compref TEXT,"
                      " letterref TEXT)");
        const char* accounts[] = {"ACME", "Acme", "acme", "ACME2", "MÜLLER", "' OR '1'='1", "50%", "a_b",
                                  "quote\"d", "other"};
        int n = 0;
        // SQLite gives a NULL integer primary key the next free number, so id, compref and
        // letterref all follow the position in the list: MÜLLER, the fifth, becomes 5, C5 and L5.
        // The expected refs in the tests depend on this order.
        for (const char* a : accounts)
            build.Execute("INSERT INTO Letters VALUES (NULL, ?, ' ', ?, ?)",
                          {std::string(a), "C" + std::to_string(++n), "L" + std::to_string(n)});
        build.Close();
        d.Open(file.string(), kTestPassword);
    }

    std::vector<std::string> matchedRefs(const std::string& account)
    {
        auto rs = d.OpenRecordset(db::Query::accountRows("Letters", account));
        std::vector<std::string> refs;
        // MoveFirst throws on a record set without rows, so an empty match has to return before
        // the loop.
        if (rs.RecordCount() == 0)
            return refs;
        for (rs.MoveFirst(); !rs.Eof(); rs.MoveNext())
            refs.push_back(db::textOf(rs.Field("letterref")));
        return refs;
    }

    // Declared before d, so it is destroyed after it: the connection is gone before the folder
    // object is.
    TempFolder tmp;
    std::filesystem::path file;
    db::Database d;
};

using Refs = std::vector<std::string>;

TEST_F(RecordSetTest, MatchesTheAccountWithoutRegardToCaseAndNothingElse)
{
    // Wildcards and quotes count as plain characters: "%" finds nothing although "50%" finds its
    // own row, and the quoted OR text finds row 6 instead of every row. A trailing space makes a
    // different account.
    const std::pair<std::string, Refs> cases[] = {
        {"acme", {"L1", "L2", "L3"}},
        {"ACME", {"L1", "L2", "L3"}},
        {"müller", {"L5"}},
        {"Müller", {"L5"}},
        {"' OR '1'='1", {"L6"}},
        {"' or '1'='1", {"L6"}},
        {"%", {}},
        {"50%", {"L7"}},
        {"_", {}},
        {"a_b", {"L8"}},
        {"A_B", {"L8"}},
        {"quote\"d", {"L9"}},
        {"'", {}},
        {"\"", {}},
        {"", {}},
        {"acme ", {}},
    };
    for (const auto& [account, refs] : cases)
        EXPECT_EQ(matchedRefs(account), refs) << "account [" << account << "]";
}

// Both sides go through the engine: the stored account as the column, the chosen one as the bound value.
TEST_F(RecordSetTest, AnAccountMatchesOnlyTextsThatUpperCaseAlikeOneCodePointAtATime)
{
    struct Case {
        std::string stored;
        std::string chosen;
        bool match;
        // Applies to the stored side only; the chosen account is bound as text in every case.
        bool storedAsBlob = false;
    };
    // Each side is upper-cased without changing its number of code points. "Straße" becomes
    // "STRAßE", which equals the upper form of "STRAßE" but not "STRASSE", because ß has no
    // single-character upper case here.
    const Case cases[] = {
        {"acme", "ACME", true},
        {"ü", "Ü", true},
        {"ı", "I", true},
        {"Straße", "STRAßE", true},
        {"οδος", "ΟΔΟΣ", true},
        {"οδος", "οδος", true},
        {"ǆ", "ǅ", true},
        {"\U00010428", "\U00010400", true},
        {"\xc4" "cme", "\xc4" "CME", true},  // not UTF-8: its ASCII letters still ignore case
        {"ACME", "acme", true, true},           // a blob holding the account's text
        {"Straße", "STRASSE", false},
        {"STRASSE", "straße", false},
        {"ﬁsh", "FISH", false},
        {"ŉ", "ʼN", false},
        {"i", "İ", false},
        {"\xc4" "CME", "\xef\xbf\xbd" "CME", false},  // the text a lossy display shows for it
        {"\xc4" "CME", "ÄCME", false},
        {"\xc4" "CME", "\xc5" "CME", false},
        {"m\xfcller", "MÜLLER", false},
        {"\xc1\xa1", "A", false},  // an overlong "a"
        {"acme", "acme ", false},
        {"acme", "", false},
    };
    d.Execute("CREATE TABLE pairs (account TEXT, opstatus TEXT)");
    // The table is emptied first, so it holds just the one stored text and the count can only be 0
    // or 1.
    auto count = [&](const std::string& stored, bool asBlob, const std::string& chosen) {
        d.Execute("DELETE FROM pairs");
        d.Execute(asBlob ? "INSERT INTO pairs VALUES (CAST(?1 AS BLOB), ' ')" : "INSERT INTO pairs VALUES (?1, ' ')",
                  {stored});
        return d.OpenRecordset(db::Query::accountRows("pairs", chosen)).RecordCount();
    };
    for (const Case& c : cases) {
        EXPECT_EQ(count(c.stored, c.storedAsBlob, c.chosen), c.match ? 1u : 0u) << c.stored << " / " << c.chosen;
        // Matching must not depend on which side is stored, so text pairs are tried again swapped.
        // A blob case is left out because its flag describes the original stored side.
        if (!c.storedAsBlob) {
            EXPECT_EQ(count(c.chosen, false, c.stored), c.match ? 1u : 0u) << c.chosen << " / " << c.stored;
        }
    }
}

TEST_F(RecordSetTest, WalksEditsAndDeletesRowByRowEachSavedAtOnce)
{
    auto rs = d.OpenRecordset(db::Query::accountRows("Letters", "acme"));
    ASSERT_EQ(rs.RecordCount(), 3u);
    EXPECT_TRUE(rs.Eof()) << "no current row before MoveFirst";
    rs.MoveFirst();
    EXPECT_EQ(rs.ColumnNames(), (std::vector<std::string>{"id", "account", "opstatus", "compref", "letterref"}));
    EXPECT_EQ(rs.Field("LETTERREF"), db::Value(std::string("L1"))) << "names are case-insensitive";
    // Indexes count from 0 in the order of ColumnNames, so 4 is letterref and 0 is the id, which
    // comes back as a 64-bit integer.
    EXPECT_EQ(rs.Field(4), db::Value(std::string("L1")));
    EXPECT_EQ(rs.Field(0), db::Value(std::int64_t{1}));

    rs.Edit();
    rs.SetField("OpStatus", std::string("D"));
    rs.Update();
    // Saved at once: another connection sees it before the record set goes on.
    EXPECT_EQ(tableRows(file, "Letters")[0], "1|ACME|D|C1|L1");

    rs.MoveNext();
    rs.Delete();
    EXPECT_EQ(tableRows(file, "Letters").size(), 9u);
    // Deleting row 2 leaves the record set at that position, so one step leads to row 3 and skips
    // nothing.
    rs.MoveNext();
    EXPECT_EQ(rs.Field("letterref"), db::Value(std::string("L3")));
    rs.MoveNext();
    EXPECT_TRUE(rs.Eof());
    EXPECT_EQ(tableRows(file, "Letters")[1], "3|acme| |C3|L3");
}

TEST_F(RecordSetTest, WithNoCurrentRowEveryRowOperationFailsWithoutEffect)
{
    // Four ways to have no current row follow: no match at all, the current row deleted, the set
    // closed, and a step past the last row.
    const auto before = tableRows(file, "Letters");
    auto empty = d.OpenRecordset(db::Query::accountRows("Letters", "nobody"));
    auto deleted = d.OpenRecordset(db::Query::accountRows("Letters", "ACME2"));
    deleted.MoveFirst();
    deleted.Delete();
    auto closed = d.OpenRecordset(db::Query::accountRows("Letters", "other"));
    closed.Close();
    auto past = d.OpenRecordset(db::Query::accountRows("Letters", "a_b"));
    past.MoveFirst();
    past.MoveNext();

    // Taken after the set-up's own delete of ACME2, which is a real change; from here on the table
    // must stay the same.
    const auto afterDelete = tableRows(file, "Letters");
    for (db::Recordset* rs : {&empty, &deleted, &closed, &past}) {
        EXPECT_THROW(rs->Edit(), db::DbError);
        EXPECT_THROW(rs->SetField("opstatus", std::string("D")), db::DbError);
        EXPECT_THROW(rs->Update(), db::DbError);
        EXPECT_THROW(rs->Delete(), db::DbError);
        EXPECT_THROW(rs->Field("account"), db::DbError);
        EXPECT_THROW(rs->Field(0), db::DbError);
    }
    EXPECT_THROW(empty.MoveFirst(), db::DbError);
    EXPECT_THROW(closed.MoveFirst(), db::DbError);
    // The set has a single row, so the first MoveNext already reached the end and this one has
    // nowhere to go.
    EXPECT_THROW(past.MoveNext(), db::DbError);
    EXPECT_EQ(tableRows(file, "Letters"), afterDelete);
    EXPECT_EQ(afterDelete.size(), before.size() - 1);
}

TEST_F(RecordSetTest, UnknownColumnsAndTablesFailWithTheEnginesText)
{
    try {
        d.OpenRecordset(db::Query::accountRows("NoSuchTable", "acme"));
        FAIL();
    } catch (const db::DbError& e) {
        EXPECT_STREQ(e.what(), "no such table: NoSuchTable");
    }
    try {
        d.OpenRecordset(db::Query::accountRows("Letters", "acme", {"nosuchcolumn"}));
        FAIL();
    } catch (const db::DbError& e) {
        EXPECT_STREQ(e.what(), "no such column: Letters.nosuchcolumn");
    }
    // A table without the account column must fail, not match nothing.
    d.Execute("CREATE TABLE noaccount (id INTEGER PRIMARY KEY, owner TEXT, opstatus TEXT)");
    // SQLite can take a double-quoted name that matches no column for a text literal. The chosen
    // account is the word "account", so such a literal would even compare equal; the
    // table-qualified name in the expected message cannot be read that way.
    try {
        d.OpenRecordset(db::Query::accountRows("noaccount", "account"));
        FAIL() << "a missing account column read as a literal";
    } catch (const db::DbError& e) {
        EXPECT_STREQ(e.what(), "no such column: noaccount.account");
    }
    auto rs = d.OpenRecordset(db::Query::accountRows("Letters", "acme"));
    rs.MoveFirst();
    EXPECT_THROW(rs.Field("nosuchcolumn"), db::DbError);
    // The table has five columns, 0 to 4, so 5 is the first index out of range.
    EXPECT_THROW(rs.Field(5), db::DbError);
    // Editing is begun first so that the unknown name is what gets refused, not a missing Edit.
    rs.Edit();
    EXPECT_THROW(rs.SetField("nosuchcolumn", std::string("x")), db::DbError);
}

TEST_F(RecordSetTest, HoldsNoReadSoOtherWritersAreNotBlocked)
{
    // With a rollback journal, a SQLite commit needs an exclusive lock, which an unfinished read
    // on another connection would hold off. The record set therefore must not keep a statement
    // open between rows.
    auto rs = d.OpenRecordset(db::Query::accountRows("Letters", "acme"));
    rs.MoveFirst();
    // Another user writes (and commits) while the record set is in the middle of its rows.
    EXPECT_NO_THROW(executeDirect(file, "BEGIN IMMEDIATE; UPDATE Letters SET compref = 'X' WHERE id = 10; COMMIT"));
    rs.Edit();
    rs.SetField("opstatus", std::string("D"));
    EXPECT_NO_THROW(rs.Update());
}

TEST_F(RecordSetTest, ARowThatVanishedOrChangedAccountUnderAnotherUserFailsClearly)
{
    // A row that names a file is read when it is reached, so its vanishing is found there; other
    // rows may have been read ahead, and then the change finds it. Either way nothing is changed.
    for (const bool rowsNameFiles : {true, false}) {
        SCOPED_TRACE(rowsNameFiles ? "read when reached" : "read ahead");
        // Each round starts from the same three rows, since the round before deleted and changed
        // some of them.
        executeDirect(file, "DELETE FROM Letters; INSERT INTO Letters VALUES (1, 'acme', ' ', 'C1', 'L1'),"
                            " (2, 'ACME', ' ', 'C2', 'L2'), (3, 'Acme', ' ', 'C3', 'L3')");
        db::Query query = db::Query::accountRows("Letters", "acme");
        query.rowsNameFiles = rowsNameFiles;
        auto rs = d.OpenRecordset(query);
        rs.MoveFirst();
        // Both changes come after the set has chosen its keys, so it still goes by keys 1 and 2
        // although neither belongs to the account's rows any more.
        executeDirect(file, "DELETE FROM Letters WHERE id = 2; UPDATE Letters SET account = 'other' WHERE id = 1");
        rs.Edit();
        rs.SetField("opstatus", std::string("D"));
        try {
            rs.Update();
            FAIL() << "updated a row that now belongs to another account";
        } catch (const db::DbError& e) {
            EXPECT_STREQ(e.what(), "The row with key 1 of table Letters was removed or changed by another user.");
        }
        // The two calls are wrapped together because the failure may come from either: MoveNext
        // when the row is read on arrival, Delete when it was read ahead.
        const auto vanished = [&] {
            rs.MoveNext();
            rs.Delete();
        };
        try {
            vanished();
            FAIL() << "the removed row was found";
        } catch (const db::DbError& e) {
            EXPECT_STREQ(e.what(), "The row with key 2 of table Letters was removed or changed by another user.");
        }
        EXPECT_EQ(tableRows(file, "Letters"), (std::vector<std::string>{"1|other| |C1|L1", "3|Acme| |C3|L3"}));
        // The row after them is as it was, and is treated.
        rs.MoveNext();
        // This reaches key 3 in both modes, so a MoveNext that failed on key 2 must still have
        // counted as a step.
        rs.Delete();
        EXPECT_EQ(tableRows(file, "Letters"), std::vector<std::string>{"1|other| |C1|L1"});
    }
}

TEST_F(RecordSetTest, EachSaveWritesExactlyTheFieldsSetOnItsOwnRow)
{
    // One row after another, different fields, and a save that fails in between: the statement a
    // save reuses must never carry another row's key, fields or values.
    auto rs = d.OpenRecordset(db::Query::accountRows("Letters", "acme"));
    rs.MoveFirst();
    rs.Edit();
    rs.SetField("opstatus", std::string("D"));
    rs.Update();
    rs.MoveNext();
    executeDirect(file, "DELETE FROM Letters WHERE id = 2");
    rs.Edit();
    rs.SetField("opstatus", std::string("D"));
    EXPECT_THROW(rs.Update(), db::DbError);
    rs.MoveNext();
    rs.Edit();
    // Row 3 sets two other fields and leaves opstatus alone, so a "D" left over from the earlier
    // saves would show up in its expected blank.
    rs.SetField("compref", std::string("X3"));
    rs.SetField("letterref", db::Null());
    rs.Update();
    // Going back to row 1 changes letterref only; the "D" saved there before must survive, giving
    // 1|ACME|D|C1|L1b.
    rs.MoveFirst();
    rs.Edit();
    rs.SetField("letterref", std::string("L1b"));
    rs.Update();
    const auto rows = tableRows(file, "Letters");
    EXPECT_EQ(rows[0], "1|ACME|D|C1|L1b");
    // Row 2 is gone, so index 1 now holds id 3.
    EXPECT_EQ(rows[1], "3|acme| |X3|<null>");
    EXPECT_EQ(rows[2], "4|ACME2| |C4|L4");
}

TEST_F(RecordSetTest, ValuesComeBackInTheirKinds)
{
    // The last five columns have no declared type, so SQLite stores each value in the kind it was
    // given, without converting it.
    d.Execute("CREATE TABLE kinds (account TEXT, i, r, t, n, b)");
    d.Execute("INSERT INTO kinds VALUES ('k', 42, 2.5, 'text', NULL, CAST('blobtext' AS BLOB))");
    auto rs = d.OpenRecordset(db::Query::accountRows("kinds", "K"));
    rs.MoveFirst();
    EXPECT_EQ(rs.Field("i"), db::Value(std::int64_t{42}));
    EXPECT_EQ(rs.Field("r"), db::Value(2.5));
    EXPECT_EQ(rs.Field("t"), db::Value(std::string("text")));
    EXPECT_TRUE(db::isNull(rs.Field("n")));
    // A blob comes back as a string of its bytes, in the same kind as text.
    EXPECT_EQ(rs.Field("b"), db::Value(std::string("blobtext")));
    EXPECT_EQ(db::textOf(rs.Field("r")), "2.5");
    EXPECT_EQ(db::textOf(rs.Field("n")), "");
}


// The scan reads with one statement what a record set selects by its keys: the same rows, in the
// same order, under the same matching rule and the same refusals.
TEST_F(RecordSetTest, AScanReadsTheRowsARecordSetSelectsAndRefusesWhatItRefuses)
{
    auto scanned = [&](const db::Query& q) {
        std::vector<std::string> refs;
        d.Scan(q, [&](const std::vector<db::Value>& row) {
            EXPECT_EQ(row.size(), q.columns.empty() ? 5u : q.columns.size());
            // The last column identifies the row: letterref is last both in the chosen column
            // lists and when an empty list selects all five columns.
            refs.push_back(db::textOf(row.back()));
        });
        return refs;
    };
    for (const char* account : {"acme", "MÜLLER", "müller", "' OR '1'='1", "50%", "%", "a_B", "quote\"d", "", "acme "}) {
        SCOPED_TRACE(account);
        EXPECT_EQ(scanned(db::Query::accountRows("Letters", account, {"opstatus", "letterref"})), matchedRefs(account));
    }
    EXPECT_EQ(scanned(db::Query::accountRows("Letters", "acme")), (Refs{"L1", "L2", "L3"})) << "all columns";

    // Sorting on compref ignores case: a, b, C gives L3, L1, L2, whereas byte order would put C
    // first and start with L2.
    d.Execute("UPDATE Letters SET compref = CASE id WHEN 1 THEN 'b' WHEN 2 THEN 'C' WHEN 3 THEN 'a' END WHERE id <= 3");
    const db::Query ordered = db::Query::accountRows("Letters", "ACME", {"letterref"}, "compref");
    auto rs = d.OpenRecordset(ordered);
    Refs keyed;
    for (rs.MoveFirst(); !rs.Eof(); rs.MoveNext())
        keyed.push_back(db::textOf(rs.Field("letterref")));
    EXPECT_EQ(keyed, (Refs{"L3", "L1", "L2"}));
    EXPECT_EQ(scanned(ordered), keyed);

    const std::pair<const char*, std::string> refused[] = {
        {"CREATE TABLE nokey (account TEXT PRIMARY KEY, opstatus TEXT) WITHOUT ROWID",
         "Table nokey was made without row keys (WITHOUT ROWID), so its rows have no key to go by."},
        {"CREATE VIEW aview AS SELECT * FROM Letters", "aview is a view, not a table, so its rows have no key to go by."},
        {"CREATE TABLE shadowed (rowid, _rowid_, oid, account TEXT, opstatus TEXT)",
         "Table shadowed has real columns named rowid, _rowid_ and oid, so its rows have no key to go by."},
        {"", "no such table: absent"},
    };
    // Runs parallel to refused, so both lists must keep the same order and length. The empty
    // statement for "absent" means that nothing is created.
    const char* tables[] = {"nokey", "aview", "shadowed", "absent"};
    for (std::size_t i = 0; i < std::size(refused); ++i) {
        SCOPED_TRACE(tables[i]);
        if (*refused[i].first)
            d.Execute(refused[i].first);
        const db::Query q = db::Query::accountRows(tables[i], "acme");
        EXPECT_THROW(d.OpenRecordset(q), db::DbError);
        try {
            scanned(q);
            // Unlike FAIL, this records the failure without leaving the test, so the remaining
            // tables are still tried.
            ADD_FAILURE() << "scanned";
        } catch (const db::DbError& e) {
            EXPECT_EQ(e.what(), refused[i].second);
        }
    }
    // A real column named rowid shadows the key, not the rows.
    d.Execute("CREATE TABLE shadow (rowid INTEGER, account TEXT, opstatus TEXT, code TEXT);"
              "INSERT INTO shadow VALUES (7, 'ACME', ' ', 'S-1'), (7, 'acme', ' ', 'S-2'), (7, 'other', ' ', 'S-3')");
    // All three rows hold 7 in their real rowid column, so reading that as the key could not tell
    // them apart; the two matching rows must still come back separately.
    EXPECT_EQ(scanned(db::Query::accountRows("shadow", "Acme", {"code"}, "account")), (Refs{"S-1", "S-2"}));
}

} // namespace
