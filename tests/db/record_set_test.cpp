// The keyset-driven record set on either engine: matching, navigation, edits saved at once, and
// its failures.
#include "db/database.h"
#include "db/db_error.h"
#include "tests/support/db_peek.h"
#include "tests/support/engines.h"
#include "tests/support/match_cases.h"
#include "tests/support/scripted_items.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <functional>
#include <utility>

using namespace testing_support;

namespace {

// A small Letters table of look-alike accounts on either engine, opened as the routines open it.
class SmallDatabase : public ::testing::Test {
protected:
    explicit SmallDatabase(Engine engine) : engine_(engine) {}

    ~SmallDatabase() override
    {
        d.Close();
        dropServerDatabases(serverDatabases_);
    }

    SmallDatabase(const SmallDatabase&) = delete;
    SmallDatabase& operator=(const SmallDatabase&) = delete;

    void SetUp() override
    {
        db::Database build;
        if (engine_ == Engine::File) {
            file = tmp.path() / "small.mdb";
            build.Create(file.string(), kTestPassword);
        } else {
            file = tmp.path() / "small.pgservice";
            serverDatabases_.push_back(emptyServerDatabase(file, kTestPassword));
            build.Open(file.string(), kTestPassword);
        }
        build.Execute("CREATE TABLE \"Letters\" (id INTEGER PRIMARY KEY, account TEXT, opstatus TEXT, compref TEXT,"
                      " letterref TEXT)");
        const char* accounts[] = {"ACME", "Acme", "acme", "ACME2", "MÜLLER", "' OR '1'='1", "50%", "a_b",
                                  "quote\"d", "other"};
        std::int64_t n = 0;
        for (const char* a : accounts) {
            ++n;
            build.Execute("INSERT INTO \"Letters\" VALUES (?, ?, ' ', ?, ?)",
                          {n, std::string(a), "C" + std::to_string(n), "L" + std::to_string(n)});
        }
        build.Close();
        d.Open(file.string(), kTestPassword);
    }

    Engine engine() const noexcept { return engine_; }
    // The first on the file engine, the second on the server: for an engine's own text or SQL.
    std::string onEngine(const std::string& file, const std::string& server) const
    {
        return engine_ == Engine::File ? file : server;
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

    // The last column of each row a scan gives, in its order.
    std::vector<std::string> scanned(const db::Query& q)
    {
        std::vector<std::string> refs;
        d.Scan(q, [&](const std::vector<db::Value>& row) {
            EXPECT_EQ(row.size(), q.columns.empty() ? 5u : q.columns.size());
            refs.push_back(db::textOf(row.back()));
        });
        return refs;
    }

    // Each table, with the text it is refused with by a record set and by a scan alike.
    void expectRefused(const std::vector<std::pair<std::string, std::string>>& refusals)
    {
        for (const auto& [table, text] : refusals) {
            SCOPED_TRACE(table);
            const db::Query q = db::Query::accountRows(table, "acme");
            EXPECT_EQ(errorOf([&] { (void)d.OpenRecordset(q); }), text);
            EXPECT_EQ(errorOf([&] { scanned(q); }), text);
        }
    }

private:
    Engine engine_;
    std::vector<std::string> serverDatabases_;  // to drop at the end

protected:
    TempFolder tmp;
    std::filesystem::path file;  // the database file, or the server database's connection file
    db::Database d;
};

class RecordSetTest : public OnEachEngine<SmallDatabase> {};

// Typeless columns, tables without row keys and columns that shadow the key are the file engine's
// own; the server engine's types and keys have tests of their own.
class FileRecordSetTest : public SmallDatabase {
protected:
    FileRecordSetTest() : SmallDatabase(Engine::File) {}
};

using Refs = std::vector<std::string>;

TEST_P(RecordSetTest, MatchesTheAccountWithoutRegardToCaseAndNothingElse)
{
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

// Both sides go through the engine: the stored account as the column, the chosen one as the bound
// value. A Null account is no account, not even the empty one.
TEST_P(RecordSetTest, AnAccountMatchesOnlyTextsThatUpperCaseAlikeOneCodePointAtATime)
{
    d.Execute("CREATE TABLE pairs (id INTEGER PRIMARY KEY, account TEXT, opstatus TEXT)");
    auto matched = [&](const std::string& stored, bool asBlob, const std::string& chosen) {
        d.Execute("DELETE FROM pairs");
        d.Execute(asBlob ? "INSERT INTO pairs VALUES (1, CAST(?1 AS BLOB), ' ')" : "INSERT INTO pairs VALUES (1, ?1, ' ')",
                  {stored});
        d.Execute("INSERT INTO pairs VALUES (2, NULL, ' ')");
        const db::Query q = db::Query::accountRows("pairs", chosen, {"id"});
        Refs ids;
        auto rs = d.OpenRecordset(q);
        if (rs.RecordCount() > 0) {
            for (rs.MoveFirst(); !rs.Eof(); rs.MoveNext())
                ids.push_back(db::textOf(rs.Field("id")));
        }
        EXPECT_EQ(scanned(q), ids) << "the scan matches as the record set does";
        return ids;
    };
    for (const MatchCase& c : matchCases()) {
        if (engine() == Engine::Server && (c.notUtf8 || c.storedAsBlob))
            continue;
        SCOPED_TRACE(c.stored + " / " + c.chosen);
        const Refs expected = c.matches ? Refs{"1"} : Refs{};
        EXPECT_EQ(matched(c.stored, c.storedAsBlob, c.chosen), expected);
        if (!c.storedAsBlob) {
            EXPECT_EQ(matched(c.chosen, false, c.stored), expected) << "swapped";
        }
    }
}

TEST_P(RecordSetTest, WalksEditsAndDeletesRowByRowEachSavedAtOnce)
{
    auto rs = d.OpenRecordset(db::Query::accountRows("Letters", "acme"));
    ASSERT_EQ(rs.RecordCount(), 3u);
    EXPECT_TRUE(rs.Eof()) << "no current row before MoveFirst";
    rs.MoveFirst();
    EXPECT_EQ(rs.ColumnNames(), (std::vector<std::string>{"id", "account", "opstatus", "compref", "letterref"}));
    EXPECT_EQ(rs.Field("LETTERREF"), db::Value(std::string("L1"))) << "names are case-insensitive";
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
    rs.MoveNext();
    EXPECT_EQ(rs.Field("letterref"), db::Value(std::string("L3")));
    rs.MoveNext();
    EXPECT_TRUE(rs.Eof());
    EXPECT_EQ(tableRows(file, "Letters")[1], "3|acme| |C3|L3");
}

TEST_P(RecordSetTest, WithNoCurrentRowEveryRowOperationFailsWithoutEffect)
{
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
    EXPECT_THROW(past.MoveNext(), db::DbError);
    EXPECT_EQ(tableRows(file, "Letters"), afterDelete);
    EXPECT_EQ(afterDelete.size(), before.size() - 1);
}

TEST_P(RecordSetTest, UnknownColumnsAndTablesFailWithTheEnginesText)
{
    EXPECT_EQ(errorOf([&] { (void)d.OpenRecordset(db::Query::accountRows("NoSuchTable", "acme")); }),
              onEngine("no such table: NoSuchTable", "relation \"NoSuchTable\" does not exist"));
    EXPECT_EQ(errorOf([&] { (void)d.OpenRecordset(db::Query::accountRows("Letters", "acme", {"nosuchcolumn"})); }),
              onEngine("no such column: Letters.nosuchcolumn", "column \"nosuchcolumn\" does not exist"));
    // A table without the account column must fail, not match nothing.
    d.Execute("CREATE TABLE noaccount (id INTEGER PRIMARY KEY, owner TEXT, opstatus TEXT)");
    EXPECT_EQ(errorOf([&] { (void)d.OpenRecordset(db::Query::accountRows("noaccount", "account")); }),
              onEngine("no such column: noaccount.account", "column \"account\" does not exist"))
        << "a missing account column read as a literal";
    auto rs = d.OpenRecordset(db::Query::accountRows("Letters", "acme"));
    rs.MoveFirst();
    EXPECT_THROW(rs.Field("nosuchcolumn"), db::DbError);
    EXPECT_THROW(rs.Field(5), db::DbError);
    rs.Edit();
    EXPECT_THROW(rs.SetField("nosuchcolumn", std::string("x")), db::DbError);
}

TEST_P(RecordSetTest, HoldsNoReadSoOtherWritersAreNotBlocked)
{
    auto rs = d.OpenRecordset(db::Query::accountRows("Letters", "acme"));
    rs.MoveFirst();
    // Another user writes (and commits) while the record set is in the middle of its rows.
    EXPECT_NO_THROW(executeDirect(file, onEngine("BEGIN IMMEDIATE; ", "BEGIN; ")
                                            + "UPDATE \"Letters\" SET compref = 'X' WHERE id = 10; COMMIT"));
    rs.Edit();
    rs.SetField("opstatus", std::string("D"));
    EXPECT_NO_THROW(rs.Update());
}

TEST_P(RecordSetTest, ARowThatVanishedOrChangedAccountUnderAnotherUserFailsClearly)
{
    // A row that names a file is read when it is reached, so its vanishing is found there; other
    // rows may have been read ahead, and then the change finds it. Either way nothing is changed.
    for (const bool rowsNameFiles : {true, false}) {
        SCOPED_TRACE(rowsNameFiles ? "read when reached" : "read ahead");
        executeDirect(file, "DELETE FROM \"Letters\"; INSERT INTO \"Letters\" VALUES (1, 'acme', ' ', 'C1', 'L1'),"
                            " (2, 'ACME', ' ', 'C2', 'L2'), (3, 'Acme', ' ', 'C3', 'L3')");
        db::Query query = db::Query::accountRows("Letters", "acme");
        query.rowsNameFiles = rowsNameFiles;
        auto rs = d.OpenRecordset(query);
        rs.MoveFirst();
        executeDirect(file, "DELETE FROM \"Letters\" WHERE id = 2; UPDATE \"Letters\" SET account = 'other' WHERE id = 1");
        rs.Edit();
        rs.SetField("opstatus", std::string("D"));
        try {
            rs.Update();
            FAIL() << "updated a row that now belongs to another account";
        } catch (const db::DbError& e) {
            EXPECT_STREQ(e.what(), "The row with key 1 of table Letters was removed or changed by another user.");
        }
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
        rs.Delete();
        EXPECT_EQ(tableRows(file, "Letters"), std::vector<std::string>{"1|other| |C1|L1"});
    }
}

TEST_P(RecordSetTest, EachSaveWritesExactlyTheFieldsSetOnItsOwnRow)
{
    // One row after another, different fields, and a save that fails in between: the statement a
    // save reuses must never carry another row's key, fields or values.
    auto rs = d.OpenRecordset(db::Query::accountRows("Letters", "acme"));
    rs.MoveFirst();
    rs.Edit();
    rs.SetField("opstatus", std::string("D"));
    rs.Update();
    rs.MoveNext();
    executeDirect(file, "DELETE FROM \"Letters\" WHERE id = 2");
    rs.Edit();
    rs.SetField("opstatus", std::string("D"));
    EXPECT_THROW(rs.Update(), db::DbError);
    rs.MoveNext();
    rs.Edit();
    rs.SetField("compref", std::string("X3"));
    rs.SetField("letterref", db::Null());
    rs.Update();
    rs.MoveFirst();
    rs.Edit();
    rs.SetField("letterref", std::string("L1b"));
    rs.Update();
    const auto rows = tableRows(file, "Letters");
    EXPECT_EQ(rows[0], "1|ACME|D|C1|L1b");
    EXPECT_EQ(rows[1], "3|acme| |X3|<null>");
    EXPECT_EQ(rows[2], "4|ACME2| |C4|L4");
}

TEST_F(FileRecordSetTest, ValuesComeBackInTheirKinds)
{
    d.Execute("CREATE TABLE kinds (account TEXT, i, r, t, n, b)");
    d.Execute("INSERT INTO kinds VALUES ('k', 42, 2.5, 'text', NULL, CAST('blobtext' AS BLOB))");
    auto rs = d.OpenRecordset(db::Query::accountRows("kinds", "K"));
    rs.MoveFirst();
    EXPECT_EQ(rs.Field("i"), db::Value(std::int64_t{42}));
    EXPECT_EQ(rs.Field("r"), db::Value(2.5));
    EXPECT_EQ(rs.Field("t"), db::Value(std::string("text")));
    EXPECT_TRUE(db::isNull(rs.Field("n")));
    EXPECT_EQ(rs.Field("b"), db::Value(std::string("blobtext")));
    EXPECT_EQ(db::textOf(rs.Field("r")), "2.5");
    EXPECT_EQ(db::textOf(rs.Field("n")), "");
}

// The scan reads with one statement what a record set selects by its keys: the same rows, in the
// same order, under the same matching rule.
TEST_P(RecordSetTest, AScanReadsTheRowsARecordSetSelectsAndRefusesWhatItRefuses)
{
    for (const char* account : {"acme", "MÜLLER", "müller", "' OR '1'='1", "50%", "%", "a_B", "quote\"d", "", "acme "}) {
        SCOPED_TRACE(account);
        EXPECT_EQ(scanned(db::Query::accountRows("Letters", account, {"opstatus", "letterref"})), matchedRefs(account));
    }
    EXPECT_EQ(scanned(db::Query::accountRows("Letters", "acme")), (Refs{"L1", "L2", "L3"})) << "all columns";

    d.Execute("UPDATE \"Letters\" SET compref = CASE id WHEN 1 THEN 'b' WHEN 2 THEN 'C' WHEN 3 THEN 'a' END"
              " WHERE id <= 3");
    const db::Query ordered = db::Query::accountRows("Letters", "ACME", {"letterref"}, "compref");
    auto rs = d.OpenRecordset(ordered);
    Refs keyed;
    for (rs.MoveFirst(); !rs.Eof(); rs.MoveNext())
        keyed.push_back(db::textOf(rs.Field("letterref")));
    EXPECT_EQ(keyed, (Refs{"L3", "L1", "L2"}));
    EXPECT_EQ(scanned(ordered), keyed);

    // What a record set refuses, the scan refuses in the same words.
    d.Execute("CREATE VIEW aview AS SELECT * FROM \"Letters\"");
    expectRefused({{"aview", "aview is a view, not a table, so its rows have no key to go by."},
                   {"absent", onEngine("no such table: absent", "relation \"absent\" does not exist")}});
}

// The file engine's tables whose rows have no key to go by; a real column named as the key shadows
// the key, not the rows.
TEST_F(FileRecordSetTest, AScanRefusesTheTablesWithoutRowKeysAsARecordSetDoesAndARowidColumnShadowsOnlyTheKey)
{
    d.Execute("CREATE TABLE nokey (account TEXT PRIMARY KEY, opstatus TEXT) WITHOUT ROWID");
    d.Execute("CREATE TABLE shadowed (rowid, _rowid_, oid, account TEXT, opstatus TEXT)");
    expectRefused({{"nokey", "Table nokey was made without row keys (WITHOUT ROWID), so its rows have no key to go by."},
                   {"shadowed", "Table shadowed has real columns named rowid, _rowid_ and oid, so its rows have no key"
                                " to go by."}});
    d.Execute("CREATE TABLE shadow (rowid INTEGER, account TEXT, opstatus TEXT, code TEXT);"
              "INSERT INTO shadow VALUES (7, 'ACME', ' ', 'S-1'), (7, 'acme', ' ', 'S-2'), (7, 'other', ' ', 'S-3')");
    EXPECT_EQ(scanned(db::Query::accountRows("shadow", "Acme", {"code"}, "account")), (Refs{"S-1", "S-2"}));
}

INSTANTIATE_TEST_SUITE_P(Engines, RecordSetTest, ::testing::ValuesIn(kEngines), engineTestName);

} // namespace
