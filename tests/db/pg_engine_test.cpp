// The server engine's own behaviour: keys of every kind, names found apart from case, the program's
// matching rule and order whatever the server's collation, changes by other users, locks, the scan.
#include "db/database.h"
#include "db/db_error.h"
#include "tests/support/db_peek.h"
#include "tests/support/pg_peek.h"
#include "tests/support/match_cases.h"
#include "tests/support/pg_server.h"
#include "tests/support/scripted_items.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <utility>

using namespace testing_support;

namespace {

// What a database is created with, for the server's upper() and order to differ from ours.
enum class Flavour { Plain, TurkishIcu, SqlAscii };

// The plain database is always made first. For the other flavours its connection details are
// copied, the name gets "_tr" or "_ascii" added, and a second database is created for the same
// user, so user and password stay valid for both.
PgDatabase databaseOf(Flavour flavour)
{
    PgServer& server = PgServer::shared();
    PgDatabase db = server.createDatabase();
    if (flavour == Flavour::Plain)
        return db;
    PgDatabase other = db;
    other.dbname += flavour == Flavour::TurkishIcu ? "_tr" : "_ascii";
    // Under Turkish rules the server's upper('i') is İ and not I. With SQL_ASCII the server does
    // not interpret bytes above 127 as characters at all.
    const std::string how = flavour == Flavour::TurkishIcu
                                ? "ENCODING 'UTF8' LOCALE_PROVIDER icu ICU_LOCALE 'tr-TR' LOCALE 'C.UTF-8'"
                                : "ENCODING 'SQL_ASCII' LOCALE 'C'";
    // Only template0 can be copied with an encoding or locale other than the template's own.
    server.execAsAdmin("postgres", "CREATE DATABASE \"" + other.dbname + "\" TEMPLATE template0 " + how + " OWNER \""
                                       + other.user + "\"");
    return other;
}

class PgEngineTest : public ::testing::Test {
protected:
    // Makes a new database on each call and writes the same connection file over again, so a test
    // with several cases can create the same tables each time. Such tests close the connection at
    // the end of a case. The timeout matters to the lock test, which passes 200.
    void open(Flavour flavour = Flavour::Plain, int busyTimeoutMs = 5000)
    {
        pg = databaseOf(flavour);
        service = writeServiceFile((tmp.path() / "complaints.pgservice").string(), pg);
        db::OpenOptions options;
        options.busyTimeoutMs = busyTimeoutMs;
        d.Open(service, pg.password, options);
    }

    // The refs of the rows a record set selects, in its order.
    std::vector<std::string> refs(const db::Query& q, const std::string& column = "compref")
    {
        auto rs = d.OpenRecordset(q);
        std::vector<std::string> out;
        // An empty record set returns here, so MoveFirst is only called when there is a row to
        // move to.
        if (rs.RecordCount() == 0)
            return out;
        for (rs.MoveFirst(); !rs.Eof(); rs.MoveNext())
            out.push_back(db::textOf(rs.Field(column)));
        return out;
    }

    // Keeps only the first column of each row, so a query passed here has to name the wanted
    // column first. The result has the same form as that of refs, and the two can be compared
    // directly.
    std::vector<std::string> scanned(const db::Query& q)
    {
        std::vector<std::string> out;
        d.Scan(q, [&](const std::vector<db::Value>& row) { out.push_back(db::textOf(row[0])); });
        return out;
    }

    // Declared before the connection and so destroyed after it: the folder with the connection
    // file outlasts the open database.
    TempFolder tmp;
    PgDatabase pg;
    std::string service;
    db::Database d;
};

TEST_F(PgEngineTest, ReadsChangesAndRemovesRowsByEveryKindOfKey)
{
    struct Case {
        const char* name;
        const char* create;
    };
    // A table without a primary key goes by the row's physical id, which PostgreSQL changes with
    // each update. Two saves of the same row in a row are therefore hardest in the last case.
    const Case cases[] = {
        {"one integer column", "CREATE TABLE \"Letters\" (id serial PRIMARY KEY, account text, opstatus text,"
                               " compref text)"},
        {"two columns", "CREATE TABLE \"Letters\" (account text, compref text, opstatus text, n int,"
                        " PRIMARY KEY (compref, n))"},
        {"a text column", "CREATE TABLE \"Letters\" (compref text PRIMARY KEY, account text, opstatus text)"},
        {"no key: the physical id", "CREATE TABLE \"Letters\" (account text, opstatus text, compref text)"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        open();
        d.Execute(c.create);
        // The two-column key includes n, which may not be NULL, so these rows need a value for it.
        // The two inserts also use both parameter styles, bare and numbered.
        const bool twoColumns = std::string(c.name) == "two columns";
        for (const char* row : {"ACME|C1", "other|C2", "acme|C3", "Acme|C4"}) {
            const std::string s = row;
            const std::string account = s.substr(0, s.find('|'));
            const std::string ref = s.substr(s.find('|') + 1);
            if (twoColumns)
                d.Execute("INSERT INTO \"Letters\" (account, compref, opstatus, n) VALUES (?, ?, ' ', 7)",
                          {account, ref});
            else
                d.Execute("INSERT INTO \"Letters\" (account, compref, opstatus) VALUES (?1, ?2, ' ')", {account, ref});
        }
        // Three of the four accounts match "acme" apart from case, and ordering by compref fixes
        // the walk as C1, C3, C4.
        auto rs = d.OpenRecordset(db::Query::accountRows("Letters", "acme", {}, "compref"));
        ASSERT_EQ(rs.RecordCount(), 3u);
        rs.MoveFirst();
        rs.Edit();
        rs.SetField("opstatus", std::string("D"));
        rs.Update();
        // Changed again: the row goes by its key as it is after the first change.
        rs.Edit();
        rs.SetField("opstatus", std::string("E"));
        rs.Update();
        // Removes C3 in the middle of the walk. The next MoveNext must land on C4, neither
        // skipping it nor stopping at the removed row.
        rs.MoveNext();
        rs.Delete();
        rs.MoveNext();
        EXPECT_EQ(db::textOf(rs.Field("compref")), "C4");
        rs.Delete();
        rs.MoveNext();
        EXPECT_TRUE(rs.Eof());
        rs.Close();
        // C1 carries the second save, C3 and C4 are gone, and the other account's row still has
        // its blank status.
        EXPECT_EQ(pgRows(pg, "SELECT account || '|' || compref || '|' || opstatus FROM \"Letters\" ORDER BY compref"),
                  (std::vector<PgRow>{{"ACME|C1|E"}, {"other|C2| "}}));
        d.Close();
    }
}

TEST_F(PgEngineTest, FindsTablesAndColumnsApartFromCaseAndRefusesWhatItCannotTellApart)
{
    open();
    // PostgreSQL folds unquoted names to lower case, so this table is stored as letters. The
    // quoted names further down keep their case, which lets two tables or columns differ by case
    // alone.
    d.Execute("CREATE TABLE letters (account text, compref text, opstatus text)");
    d.Execute("INSERT INTO letters VALUES ('acme', 'C1', ' ')");
    d.Execute("CREATE TABLE \"Twice\" (account text)");
    d.Execute("CREATE TABLE \"TWICE\" (account text)");
    d.Execute("INSERT INTO \"Twice\" VALUES ('acme')");
    d.Execute("CREATE TABLE cols (account text, \"Ref\" text, \"REF\" text)");
    d.Execute("CREATE VIEW \"LetterView\" AS SELECT * FROM letters");

    // Three spellings meet here: the column is stored as compref, asked for as compRef and read
    // back as COMPREF.
    EXPECT_EQ(refs(db::Query::accountRows("Letters", "ACME", {"compRef"}), "COMPREF"), (std::vector<std::string>{"C1"}));
    EXPECT_EQ(scanned(db::Query::accountRows("LETTERS", "ACME", {"COMPREF"})), (std::vector<std::string>{"C1"}));
    // The exact name wins over names that differ only in case.
    EXPECT_EQ(refs(db::Query::accountRows("Twice", "ACME"), "account"), (std::vector<std::string>{"acme"}));

    struct Case {
        db::Query query;
        std::string error;
    };
    // "twice" equals neither stored name exactly, so both remain and the query is refused, while
    // "Twice" above is an exact hit. A view is refused because its rows have no key to change them
    // by. For names that fit nothing, the text is the server's own.
    const Case cases[] = {
        {db::Query::accountRows("twice", "ACME"),
         "The name twice fits more than one table when case is ignored (\"Twice\", \"TWICE\"), so it is not clear"
         " which is meant."},
        {db::Query::accountRows("cols", "ACME", {"ref"}),
         "The name ref fits more than one column of table cols when case is ignored (\"Ref\", \"REF\"), so it is"
         " not clear which is meant."},
        {db::Query::accountRows("LetterView", "ACME"), "LetterView is a view, not a table, so its rows have no key to"
                                                       " go by."},
        {db::Query::accountRows("Nowhere", "ACME"), "relation \"Nowhere\" does not exist"},
        {db::Query::accountRows("Letters", "ACME", {"noSuch"}), "column \"noSuch\" does not exist"},
        {db::Query::accountRows("Letters", "ACME", {}, "noSuch"), "column \"noSuch\" does not exist"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.error);
        // The record set and the scan must refuse the same query with the same text. Only the
        // start is compared, so a message may carry more after it.
        const std::string opened = errorOf([&] { (void)d.OpenRecordset(c.query); });
        const std::string scan = errorOf([&] { d.Scan(c.query, [](const std::vector<db::Value>&) {}); });
        EXPECT_EQ(opened.substr(0, c.error.size()), c.error);
        EXPECT_EQ(scan.substr(0, c.error.size()), c.error);
    }
}

// The program's rule, code point by code point, whatever the server's upper() would say: the
// matching cases of both engines, in databases whose own rules differ from the program's (a
// plain one is among the databases both engines' record set tests use).
TEST_F(PgEngineTest, MatchesByTheProgramsRuleWhateverTheServersCollationOrEncoding)
{
    std::vector<MatchCase> cases;
    for (const MatchCase& c : matchCases()) {
        if (!c.notUtf8 && !c.storedAsBlob)
            cases.push_back(c);
    }
    for (const Flavour flavour : {Flavour::TurkishIcu, Flavour::SqlAscii}) {
        SCOPED_TRACE(static_cast<int>(flavour));
        open(flavour);
        d.Execute("CREATE TABLE \"Letters\" (id serial PRIMARY KEY, account text, compref text)");
        int n = 0;
        for (const MatchCase& c : cases)
            d.Execute("INSERT INTO \"Letters\" (account, compref) VALUES (?, ?)", {c.stored, "R" + std::to_string(++n)});
        d.Execute("INSERT INTO \"Letters\" (account, compref) VALUES (NULL, 'null')");
        n = 0;
        for (const MatchCase& c : cases) {
            SCOPED_TRACE(c.stored + " / " + c.chosen);
            const std::string ref = "R" + std::to_string(++n);
            const auto q = db::Query::accountRows("Letters", c.chosen, {"compref"});
            std::vector<std::string> got = refs(q);
            const bool hit = std::find(got.begin(), got.end(), ref) != got.end();
            EXPECT_EQ(hit, c.matches);
            EXPECT_EQ(scanned(q), got);
        }
        d.Close();
    }
}

TEST_F(PgEngineTest, OrdersAsTheFileEngineDoesWhateverTheServersCollation)
{
    // Upper case by the rule, then bytes, then key; NULL first.
    const char* values[] = {"b", "B", "a", "é", "É", "Z", "ı", "i", "I", "10", "9", " x", "ǆ", "b", "ß", "ss", "_"};
    const std::vector<std::string> expected = {"<null>", " x", "10", "9", "a", "B", "b", "b", "I", "i", "ı",
                                               "ss", "Z", "_", "É", "é", "ß", "ǆ"};
    // The file engine, given the same rows, orders them so.
    {
        db::Database file;
        // The expected list is first checked against the file engine itself. The ASSERT ends the
        // test if that fails, so the server is not measured against a wrong list.
        file.Create((tmp.path() / "same.mdb").string(), kTestPassword);
        file.Execute("CREATE TABLE complain (id INTEGER PRIMARY KEY, account TEXT, compRef TEXT)");
        file.Execute("INSERT INTO complain (account, compRef) VALUES ('acme', NULL)");
        for (const char* v : values)
            file.Execute("INSERT INTO complain (account, compRef) VALUES ('acme', ?)", {std::string(v)});
        std::vector<std::string> got;
        file.Scan(db::Query::accountRows("complain", "ACME", {"compRef"}, "compref"),
                  [&](const std::vector<db::Value>& row) { got.push_back(db::isNull(row[0]) ? "<null>" : db::textOf(row[0])); });
        ASSERT_EQ(got, expected);
    }
    for (const Flavour flavour : {Flavour::TurkishIcu, Flavour::Plain}) {
        SCOPED_TRACE(static_cast<int>(flavour));
        open(flavour);
        d.Execute("CREATE TABLE complain (id serial PRIMARY KEY, account text, \"compRef\" text)");
        d.Execute("INSERT INTO complain (account, \"compRef\") VALUES ('acme', NULL)");
        for (const char* v : values)
            d.Execute("INSERT INTO complain (account, \"compRef\") VALUES ('acme', ?)", {std::string(v)});
        // The id is read as a second column because the two "b" rows look alike; only their ids
        // show which one came first.
        const auto q = db::Query::accountRows("complain", "ACME", {"compRef", "id"}, "compref");
        std::vector<std::string> got;
        auto rs = d.OpenRecordset(q);
        std::vector<std::string> ids;
        for (rs.MoveFirst(); !rs.Eof(); rs.MoveNext()) {
            got.push_back(db::isNull(rs.Field(0)) ? "<null>" : db::textOf(rs.Field(0)));
            ids.push_back(db::textOf(rs.Field(1)));
        }
        EXPECT_EQ(got, std::vector<std::string>(expected));
        std::vector<std::string> scannedIds;
        d.Scan(q, [&](const std::vector<db::Value>& row) { scannedIds.push_back(db::textOf(row[1])); });
        // Comparing ids, not texts, also proves that ties come in the same order both ways. The
        // two rows stored as "b" have ids 2 and 15, which the next check compares as numbers,
        // since as text "15" would come before "2".
        EXPECT_EQ(scannedIds, ids);
        // Ties go by key: the earlier "b" first.
        EXPECT_LT(std::stoi(ids[6]), std::stoi(ids[7]));
        d.Close();
    }
}

namespace {

// What a pass does to its current row: removes it, or flags it.
void treatCurrentRow(db::Recordset& rs, bool removing)
{
    // Works on the row the record set stands on, so the caller must have moved to it first. The
    // same cases can then run once as a save and once as a removal.
    if (removing) {
        rs.Delete();
        return;
    }
    rs.Edit();
    rs.SetField("opstatus", std::string("D"));
    rs.Update();
}

} // namespace

// A save that changes what the row goes by (its key, or the account it is matched by) is followed:
// the next save and the removal find the row as it now is.
TEST_F(PgEngineTest, ASaveThatChangesTheRowsKeyOrAccountIsFollowed)
{
    open();
    d.Execute("CREATE TABLE \"Letters\" (id int PRIMARY KEY, account text, opstatus text)");
    d.Execute("INSERT INTO \"Letters\" VALUES (1, 'acme', ' '), (2, 'other', ' ')");
    auto rs = d.OpenRecordset(db::Query::accountRows("Letters", "ACME"));
    rs.MoveFirst();
    rs.Edit();
    // Changes the key itself from 1 to 50. The following save can only find the row if the record
    // set now looks for 50.
    rs.SetField("id", std::int64_t{50});
    rs.Update();
    rs.Edit();
    // "Acme" still matches the account asked for, but it is no longer the text that was read. The
    // save after this one must go by the new value.
    rs.SetField("account", std::string("Acme"));
    rs.Update();
    rs.Edit();
    rs.SetField("opstatus", std::string("D"));
    rs.Update();
    EXPECT_EQ(pgTableRows(pg, "Letters"), (std::vector<std::string>{"2|other| ", "50|Acme|D"}));
    // The removal comes last, after key and account have both changed, and must take this row and
    // leave row 2 alone.
    rs.Delete();
    EXPECT_EQ(pgTableRows(pg, "Letters"), std::vector<std::string>{"2|other| "});
}

TEST_F(PgEngineTest, AChangeFindsNoRowOnceAnotherUserHasChangedItAndChangesNothing)
{
    struct Case {
        const char* name;
        const char* create;
        const char* meanwhile;  // by another session, after the row was read
        const char* key;        // as the error shows it
    };
    // The physical id (0,1) means the first row of the first page. The other user's update writes
    // a new version of the row elsewhere, so the old id finds nothing, although the row with id 1
    // still exists.
    const Case cases[] = {
        {"account moved to another", "CREATE TABLE \"Letters\" (id int PRIMARY KEY, account text, opstatus text)",
         "UPDATE \"Letters\" SET account = 'other' WHERE id = 1", "1"},
        // Of the same length and let through by the server's narrowing, but not the account by our rule.
        {"account changed past our rule", "CREATE TABLE \"Letters\" (id int PRIMARY KEY, account text, opstatus text)",
         "UPDATE \"Letters\" SET account = 's s' WHERE id = 1", "1"},
        {"row removed", "CREATE TABLE \"Letters\" (id int PRIMARY KEY, account text, opstatus text)",
         "DELETE FROM \"Letters\" WHERE id = 1", "1"},
        {"two-column key", "CREATE TABLE \"Letters\" (id int, part text, account text, opstatus text,"
                           " PRIMARY KEY (id, part))",
         "DELETE FROM \"Letters\" WHERE id = 1", "(1, a)"},
        {"physical id of a row another user saved", "CREATE TABLE \"Letters\" (id int, account text, opstatus text)",
         "UPDATE \"Letters\" SET opstatus = 'X' WHERE id = 1", "(0,1)"},
    };
    for (const bool removing : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (removing ? " (delete)" : " (update)"));
            open();
            d.Execute(c.create);
            // The composite key is recognised by its "part" column, which needs a value of its own
            // in the insert.
            const bool twoColumns = std::string(c.create).find("part") != std::string::npos;
            d.Execute(twoColumns ? "INSERT INTO \"Letters\" VALUES (1, 'a', 'sis', ' ')"
                                 : "INSERT INTO \"Letters\" VALUES (1, 'sis', ' ')");
            auto rs = d.OpenRecordset(db::Query::accountRows("Letters", "SIS"));
            rs.MoveFirst();
            // Runs on a separate connection and is finished before the change below is tried, so
            // that change meets a committed state and not a lock.
            PgSession(pg).exec(c.meanwhile);
            // Taken after the other user's change: the refused save or removal must leave exactly
            // this state and not undo what the other did.
            const std::vector<std::string> before = pgTableRows(pg, "Letters");
            const std::string error = errorOf([&] { treatCurrentRow(rs, removing); });
            EXPECT_EQ(error, std::string("The row with key ") + c.key
                                 + " of table Letters was removed or changed by another user.");
            EXPECT_EQ(pgTableRows(pg, "Letters"), before);
            d.Close();
        }
    }
}

// Rows are read a batch ahead of the one treated: a row another user changes after it was read
// ahead is refused at its change just as one changed after its own read.
TEST_F(PgEngineTest, ARowReadAheadThatAnotherUserChangedIsRefusedNotTreated)
{
    struct Case {
        const char* name;
        const char* meanwhile;  // by another session, on row 2 while row 1 is the current one
    };
    // The changes are the same as for a row read directly, but they hit row 2 while row 1 is
    // current. The batch read with row 1 still holds the old row 2.
    const Case cases[] = {
        {"account moved to another", "UPDATE \"Letters\" SET account = 'other' WHERE id = 2"},
        {"account changed past our rule", "UPDATE \"Letters\" SET account = 's s' WHERE id = 2"},
        {"row removed", "DELETE FROM \"Letters\" WHERE id = 2"},
    };
    for (const bool removing : {false, true}) {
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (removing ? " (delete)" : " (update)"));
            open();
            d.Execute("CREATE TABLE \"Letters\" (id int PRIMARY KEY, account text, opstatus text)");
            d.Execute("INSERT INTO \"Letters\" VALUES (1, 'sis', ' '), (2, 'sis', ' '), (3, 'sis', ' ')");
            auto rs = d.OpenRecordset(db::Query::accountRows("Letters", "SIS"));
            rs.MoveFirst();
            PgSession(pg).exec(c.meanwhile);
            // Moves to row 2 after it was changed. The move itself is not expected to fail; the
            // refusal comes at the save or removal that follows.
            rs.MoveNext();
            const std::vector<std::string> before = pgTableRows(pg, "Letters");
            const std::string error = errorOf([&] { treatCurrentRow(rs, removing); });
            EXPECT_EQ(error, "The row with key 2 of table Letters was removed or changed by another user.");
            EXPECT_EQ(pgTableRows(pg, "Letters"), before);
            d.Close();
        }
    }
}

// Walked front to back over more rows than one read takes, every row is read and treated once.
TEST_F(PgEngineTest, AWalkOverManyRowsTreatsEachRowOnceAcrossTheReadsAhead)
{
    open();
    d.Execute("CREATE TABLE \"Letters\" (id int PRIMARY KEY, account text, opstatus text, n text)");
    std::vector<std::string> expected;
    for (int i = 1; i <= 150; ++i) {
        // Every third row another account's, so the rows read ahead are not the table's in a run.
        const bool ours = i % 3 != 0;
        // Of 150 rows, the 50 whose number divides by three belong to the other account, which
        // leaves the 100 that the record set must count.
        d.Execute("INSERT INTO \"Letters\" VALUES (?, ?, ' ', ?)",
                  {db::Value(std::int64_t{i}), db::Value(std::string(ours ? "Acme" : "other")),
                   db::Value("n" + std::to_string(i))});
        // Builds the end state along with the data: row 1 becomes "1|Acme|D|n1", while row 3 stays
        // "3|other| |n3". A save that hit the wrong row would show.
        expected.push_back(std::to_string(i) + "|" + (ours ? "Acme|D|n" : "other| |n") + std::to_string(i));
    }
    auto rs = d.OpenRecordset(db::Query::accountRows("Letters", "ACME"));
    ASSERT_EQ(rs.RecordCount(), 100u);
    std::vector<std::string> seen;
    for (rs.MoveFirst(); !rs.Eof(); rs.MoveNext()) {
        seen.push_back(db::textOf(rs.Field("n")));
        rs.Edit();
        rs.SetField("opstatus", std::string("D"));
        rs.Update();
        // After Update the record set itself must give the new value, without moving away and
        // back.
        EXPECT_EQ(db::textOf(rs.Field("opstatus")), "D");
    }
    ASSERT_EQ(seen.size(), 100u);
    for (std::size_t k = 0; k < seen.size(); ++k) {
        // Each pair of our rows is followed by one that is not ours, hence the extra k / 2. For k
        // = 0, 1, 2, 3 this gives 1, 2, 4, 5, and for the last, k = 99, it gives 100 + 49 = 149.
        const std::size_t id = k + 1 + k / 2;  // the k-th id not divisible by three
        EXPECT_EQ(seen[k], "n" + std::to_string(id));
    }
    EXPECT_EQ(pgTableRows(pg, "Letters"), expected);
    // Back to the first row: read again, as the row now is.
    rs.MoveFirst();
    EXPECT_EQ(db::textOf(rs.Field("opstatus")), "D");
}

// More rows than the keys taken at open: the later ones come in pages by key, each treated once,
// and a row another user gives away before its page is reached is neither treated nor lost.
TEST_F(PgEngineTest, BatchesOverMoreRowsThanOnePageTreatEachRowOnce)
{
    open();
    struct Case {
        const char* table;
        const char* create;
        const char* fill;
    };
    const Case cases[] = {
        {"One", "CREATE TABLE \"One\" (id int PRIMARY KEY, account text, opstatus text)",
         "INSERT INTO \"One\" SELECT i, CASE WHEN i % 3 = 0 THEN 'other' WHEN i % 2 = 0 THEN 'acme' ELSE 'ACME' END,"
         " ' ' FROM generate_series(1, 9000) AS i"},
        // The key's first column alone does not order the rows within a page.
        {"Two", "CREATE TABLE \"Two\" (part text, id int, account text, opstatus text, PRIMARY KEY (part, id))",
         "INSERT INTO \"Two\" SELECT chr(65 + i % 3), i, CASE WHEN i % 3 = 0 THEN 'other' ELSE 'Acme' END, ' '"
         " FROM generate_series(1, 9000) AS i"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.table);
        d.Execute(c.create);
        d.Execute(c.fill);
        auto rs = d.OpenRecordset(db::Query::accountRows(c.table, "ACME"));
        ASSERT_EQ(rs.RecordCount(), 6000u);
        db::RowChange change;
        change.set.emplace_back("opstatus", std::string("D"));
        std::size_t changed = 0;
        std::string error;
        bool first = true;
        while (rs.RowsLeft() > 0 && error.empty()) {
            try {
                db::Batch batch = rs.LockBatch(256, db::RowLock::ForChange);
                changed += batch.Change(change);
                batch.Commit();
            } catch (const db::DbError& e) {
                error = e.what();
            }
            if (std::exchange(first, false))
                pgRows(pg, std::string("UPDATE \"") + c.table + "\" SET account = 'gone' WHERE id = 8999");
        }
        EXPECT_EQ(changed, 5999u);
        EXPECT_EQ(error, std::string("A row of table ") + c.table
                             + " that matched when the pass began was removed or changed by another user.");
        const std::string table = std::string("\"") + c.table + "\"";
        EXPECT_EQ(pgRows(pg, "SELECT count(*) FROM " + table + " WHERE opstatus = 'D'")[0][0], "5999");
        EXPECT_EQ(pgRows(pg, "SELECT count(*) FROM " + table + " WHERE opstatus = 'D' AND upper(account) <> 'ACME'")[0][0],
                  "0");
    }
}

// A batch's rows come back in the server's order and are told apart by their whole key: two keys
// whose columns run together alike are still two rows.
TEST_F(PgEngineTest, ABatchTellsItsRowsApartByEveryColumnOfTheirKey)
{
    open();
    d.Execute("CREATE TABLE \"Parts\" (a text, b text, account text, opstatus text, PRIMARY KEY (a, b))");
    d.Execute("INSERT INTO \"Parts\" VALUES ('x', 'yz', 'acme', ' '), ('xy', 'z', 'Acme', ' '), ('xyz', '', 'other', ' ')");
    auto rs = d.OpenRecordset(db::Query::accountRows("Parts", "ACME"));
    ASSERT_EQ(rs.RecordCount(), 2u);
    db::RowChange change;
    change.set.emplace_back("opstatus", std::string("D"));
    db::Batch batch = rs.LockBatch(16, db::RowLock::ForChange);
    ASSERT_EQ(batch.Rows(), 2u);
    EXPECT_EQ(batch.Change(change), 2u);
    batch.Commit();
    EXPECT_EQ(pgRows(pg, "SELECT a || '|' || b || '|' || opstatus FROM \"Parts\" ORDER BY a"),
              (std::vector<PgRow>{{"x|yz|D"}, {"xy|z|D"}, {"xyz|| "}}));
}

TEST_F(PgEngineTest, ARowLockedByAnotherUserFailsWithTheServersMessageAtTheLockBound)
{
    // 200 milliseconds bound the wait for a lock, so the two expected failures come quickly.
    open(Flavour::Plain, 200);
    d.Execute("CREATE TABLE \"Letters\" (id int PRIMARY KEY, account text, opstatus text)");
    d.Execute("INSERT INTO \"Letters\" VALUES (1, 'acme', ' '), (2, 'acme', ' ')");
    auto rs = d.OpenRecordset(db::Query::accountRows("Letters", "ACME"));
    rs.MoveFirst();
    {
        // FOR UPDATE locks row 1 until this object goes at the end of the block. Other users can
        // still read the row but not change it.
        PgHeldTransaction other(pg, "SELECT * FROM \"Letters\" WHERE id = 1 FOR UPDATE");
        const std::string updating = errorOf([&] {
            rs.Edit();
            rs.SetField("opstatus", std::string("D"));
            rs.Update();
        });
        // The server's own words on one line, as an audit entry holds them.
        EXPECT_EQ(updating, "canceling statement due to lock timeout");
        // The record set still stands on row 1 after the failed save, so a removal can be tried at
        // once and must run into the same lock.
        EXPECT_EQ(errorOf([&] { rs.Delete(); }), "canceling statement due to lock timeout");
        // The other row is free, and the failures left nothing open that holds it.
        rs.MoveNext();
        rs.Delete();
    }
    // Row 1 keeps its blank status, so neither failed change took effect, not even after the lock
    // was released. Row 2 was removed while the lock was still held.
    EXPECT_EQ(pgTableRows(pg, "Letters"), (std::vector<std::string>{"1|acme| "}));
}

// An entry holds the server's words; a caller that must tell one failure from another has the
// server's state code beside them, the same whichever statement met it.
TEST_F(PgEngineTest, AServersRefusalCarriesItsStateCodeBesideItsOwnWords)
{
    open(Flavour::Plain, 200);
    d.Execute("CREATE TABLE \"Letters\" (id int PRIMARY KEY, account text, opstatus text)");
    d.Execute("INSERT INTO \"Letters\" VALUES (1, 'acme', ' ')");
    struct Case {
        std::string sql;
        std::string words;
        std::string state;
    };
    const std::vector<Case> cases = {
        {"SELECT * FROM nowhere", "relation \"nowhere\" does not exist", "42P01"},
        {"INSERT INTO \"Letters\" VALUES (1, 'other', ' ')",
         "duplicate key value violates unique constraint \"Letters_pkey\" (Key (id)=(1) already exists.)", "23505"},
        {"SELECT 1/0", "division by zero", "22012"},
    };
    for (const Case& c : cases) {
        try {
            d.Execute(c.sql);
            ADD_FAILURE() << c.sql << " ran";
        } catch (const db::DbError& e) {
            EXPECT_EQ(e.what(), c.words) << c.sql;
            EXPECT_EQ(e.stateCode(), c.state) << c.sql;
        }
    }
    auto rs = d.OpenRecordset(db::Query::accountRows("Letters", "ACME"));
    rs.MoveFirst();
    PgHeldTransaction other(pg, "SELECT * FROM \"Letters\" WHERE id = 1 FOR UPDATE");
    try {
        rs.Delete();
        ADD_FAILURE() << "the locked row was removed";
    } catch (const db::DbError& e) {
        EXPECT_EQ(e.stateCode(), "55P03");
    }
}

// A statement of its own, like a record set or a scan, finds a session the server cut and makes
// it again, instead of failing on the first use after an idle spell.
TEST_F(PgEngineTest, AStatementAfterTheServerCutTheSessionRunsOnANewOne)
{
    open();
    d.Execute("CREATE TABLE \"Letters\" (id int PRIMARY KEY)");
    PgSession admin(PgServer::shared().admin());
    ASSERT_EQ(admin.rows("SELECT pg_terminate_backend(pid, 60000) FROM pg_stat_activity"
                         " WHERE application_name = 'purgewell' AND datname = " + admin.literal(pg.dbname)),
              (std::vector<PgRow>{{"t"}}));
    d.Execute("INSERT INTO \"Letters\" VALUES (1)");
    EXPECT_EQ(pgTableRows(pg, "Letters"), (std::vector<std::string>{"1"}));
}

TEST_F(PgEngineTest, HoldsNothingOpenBetweenCalls)
{
    open();
    d.Execute("CREATE TABLE \"Letters\" (id int PRIMARY KEY, account text, opstatus text)");
    d.Execute("INSERT INTO \"Letters\" VALUES (1, 'acme', ' '), (2, 'acme', ' ')");
    // The record set stays open, standing on its second row, while another session looks at the
    // connection. What is checked is the state between calls, not after closing.
    auto rs = d.OpenRecordset(db::Query::accountRows("Letters", "ACME"));
    rs.MoveFirst();
    rs.Edit();
    rs.SetField("opstatus", std::string("D"));
    rs.Update();
    rs.MoveNext();
    d.Scan(db::Query::accountRows("Letters", "ACME"), [](const std::vector<db::Value>&) {});
    PgSession other(pg);
    // "idle" means that no transaction is open; a forgotten one would show as "idle in
    // transaction". The database name keeps out the program's sessions on other databases of the
    // shared server.
    EXPECT_EQ(other.rows("SELECT state, backend_xid IS NULL FROM pg_stat_activity WHERE application_name = 'purgewell'"
                         " AND datname = current_database()"),
              (std::vector<PgRow>{{"idle", "t"}}));
    // Even a plain read holds a table lock until its transaction ends, so a count of 0 also covers
    // reads left unfinished.
    EXPECT_EQ(other.scalar("SELECT count(*) FROM pg_locks l JOIN pg_stat_activity a ON a.pid = l.pid"
                           " WHERE a.application_name = 'purgewell' AND a.datname = current_database()"),
              "0");
    // The saved change is committed: another user sees it.
    EXPECT_EQ(other.scalar("SELECT opstatus FROM \"Letters\" WHERE id = 1"), "D");
}

TEST_F(PgEngineTest, ScanHandsOverRowsOneByOneAndLeavesTheConnectionUsableWhenTheReaderThrows)
{
    open();
    d.Execute("CREATE TABLE ccaccnts (id int PRIMARY KEY, account text, opstatus text)");
    // With 5000 rows, the reader that gives up at the third leaves nearly the whole result unread,
    // and the connection has to cope with that.
    d.Execute("INSERT INTO ccaccnts SELECT n, 'acct' || n, ' ' FROM generate_series(1, 5000) n");
    int seen = 0;
    const std::string error = [&] {
        try {
            // A scan that runs to its end comes first, so the one that is broken off does not
            // start on an unused connection.
            d.Scan(db::Query::accountRows("ccaccnts", "ACCT3", {"id"}), [](const std::vector<db::Value>&) {});
            d.Scan(db::Query{"ccaccnts", {"account"}, {}, {}}, [&](const std::vector<db::Value>&) {
                if (++seen == 3)
                    throw std::runtime_error("reader gave up");
            });
        } catch (const std::runtime_error& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    }();
    // The reader's exception must come out of Scan with its own type and text, not wrapped in a
    // DbError.
    EXPECT_EQ(error, "reader gave up");
    // After the throw, the reader must not be called again for rows already on their way.
    EXPECT_EQ(seen, 3);
    std::vector<db::Value> ids;
    // The next scan on the same connection must return its own single row and nothing left over
    // from the one broken off.
    d.Scan(db::Query::accountRows("ccaccnts", "acct4999", {"id"}),
           [&](const std::vector<db::Value>& row) { ids.push_back(row[0]); });
    EXPECT_EQ(ids, (std::vector<db::Value>{std::int64_t{4999}}));
    // A record set has to work afterwards too. "ACCT12" finds acct12 alone and not acct120,
    // because the whole account must match.
    EXPECT_EQ(refs(db::Query::accountRows("ccaccnts", "ACCT12"), "id"), (std::vector<std::string>{"12"}));
}

// Several tables read at once must give what reading them one after another gives: each table's
// rows, in its order, and the first failure in the tables' order.
class PgScanEachTest : public PgEngineTest {
protected:
    static constexpr int kTables = 6;

    static std::string tableName(int t) { return "master" + std::to_string(t); }

    void fill()
    {
        open();
        for (int t = 0; t < kTables; ++t) {
            d.Execute("CREATE TABLE \"" + tableName(t) + "\" (id int PRIMARY KEY, account text, opstatus text)");
            // A different share of the account's rows in each, some flagged.
            d.Execute("INSERT INTO \"" + tableName(t) + "\" SELECT n, CASE WHEN n % " + std::to_string(t + 2)
                      + " = 0 THEN 'Acme' ELSE 'other' || n END, CASE WHEN n % 3 = 0 THEN 'D' ELSE ' ' END"
                      + " FROM generate_series(1, 3000) n");
        }
    }

    std::vector<db::Query> queries() const
    {
        std::vector<db::Query> q;
        for (int t = 0; t < kTables; ++t)
            q.push_back(db::Query::accountRows(tableName(t), "ACME", {"id", "opstatus"}));
        return q;
    }

    using Rows = std::vector<std::vector<db::Value>>;

    std::vector<Rows> oneAfterAnother()
    {
        std::vector<Rows> out;
        for (const db::Query& q : queries()) {
            out.emplace_back();
            d.Scan(q, [&](const std::vector<db::Value>& row) { out.back().push_back(row); });
        }
        return out;
    }

    std::vector<Rows> together(const std::function<void(std::size_t)>& onRow = nullptr)
    {
        std::vector<Rows> out(kTables);
        d.ScanEach(queries(), [&](std::size_t i, const std::vector<db::Value>& row) {
            out.at(i).push_back(row);
            if (onRow)
                onRow(i);
        });
        return out;
    }
};

TEST_F(PgScanEachTest, GivesWhatScansOneAfterAnotherGiveWithOrWithoutMoreSessions)
{
    fill();
    const std::vector<Rows> expected = oneAfterAnother();
    ASSERT_EQ(expected[0].size(), 1500u);
    EXPECT_EQ(together(), expected);
    // A server that takes no more sessions of this user: the connection's own reads them all.
    PgServer::shared().execAsAdmin("postgres", "ALTER ROLE \"" + pg.user + "\" CONNECTION LIMIT 1");
    EXPECT_EQ(together(), expected);
    EXPECT_EQ(refs(db::Query::accountRows(tableName(1), "ACME"), "id").size(), 1000u);
}

TEST_F(PgScanEachTest, ReadsTheOtherTablesWhileOneWaitsForALock)
{
    fill();
    const std::vector<Rows> expected = oneAfterAnother();
    // The first table is locked by another user until a row of a later one has come: only another
    // session can read it meanwhile, or the first scan fails at the lock bound.
    PgSession other(pg);
    other.exec("BEGIN; LOCK TABLE \"" + tableName(0) + "\" IN ACCESS EXCLUSIVE MODE");
    bool released = false;
    const std::vector<Rows> got = together([&](std::size_t i) {
        if (i > 0 && !released) {
            other.exec("COMMIT");
            released = true;
        }
    });
    EXPECT_TRUE(released);
    EXPECT_EQ(got, expected);
}

TEST_F(PgScanEachTest, FailsWithTheFirstFailingTableInTheirOrderAndLeavesTheConnectionUsable)
{
    fill();
    const std::vector<Rows> expected = oneAfterAnother();
    d.Execute("ALTER TABLE \"" + tableName(1) + "\" RENAME COLUMN opstatus TO status");
    d.Execute("DROP TABLE \"" + tableName(4) + "\"");
    const auto failure = [&] {
        try {
            together();
        } catch (const db::DbError& e) {
            return std::string(e.what());
        }
        return std::string("no error");
    };
    EXPECT_EQ(failure(), "column \"opstatus\" does not exist");
    d.Execute("ALTER TABLE \"" + tableName(1) + "\" RENAME COLUMN status TO opstatus");
    EXPECT_EQ(failure(), "relation \"" + tableName(4) + "\" does not exist");

    // A reader that gives up leaves nothing running on the connection.
    d.Execute("CREATE TABLE \"" + tableName(4) + "\" (id int PRIMARY KEY, account text, opstatus text)");
    int seen = 0;
    EXPECT_THROW(together([&](std::size_t) {
                     if (++seen == 10)
                         throw std::runtime_error("reader gave up");
                 }),
                 std::runtime_error);
    EXPECT_EQ(oneAfterAnother()[0], expected[0]);
}

TEST_F(PgEngineTest, BindsAndReadsValuesOfTheServersTypes)
{
    open();
    d.Execute("CREATE TABLE kinds (id int PRIMARY KEY, account text, \"why?\" text, i2 int2, i8 int8, f8 float8,"
              " f4 float4, exact numeric, long numeric, yes bool, day date, fixed char(4), nothing text)");
    // "?" inside quotes is text or a name; bare and numbered ones are the parameters.
    d.Execute("INSERT INTO kinds (id, account, \"why?\", i2, i8, f8, f4, exact, long, yes, day, fixed, nothing)"
              " VALUES (?1, 'a?', ?3, ?2, ?, ?, ?, ?, ?, true, ?, ?, ?)",
              {std::int64_t{1}, std::int64_t{-7}, std::string("it's ? here"), std::int64_t{9007199254740993},
               0.1, 1.5, 12.50, std::string("1234567890.123456789"), std::string("2024-02-29"), std::string("ab"),
               db::Null{}});
    auto rs = d.OpenRecordset(db::Query::accountRows("kinds", "A?"));
    ASSERT_EQ(rs.RecordCount(), 1u);
    rs.MoveFirst();
    const std::pair<const char*, db::Value> cases[] = {
        {"id", std::int64_t{1}},
        {"why?", std::string("it's ? here")},
        {"i2", std::int64_t{-7}},
        {"i8", std::int64_t{9007199254740993}},
        {"f8", 0.1},
        {"f4", 1.5},
        {"exact", 12.5},
        {"long", std::string("1234567890.123456789")},
        {"yes", std::int64_t{1}},
        {"day", std::string("2024-02-29")},
        {"fixed", std::string("ab")},  // character(4): the padding is no part of the value
        {"nothing", db::Null{}},
    };
    for (const auto& [column, value] : cases) {
        SCOPED_TRACE(column);
        EXPECT_EQ(rs.Field(column), value);
    }
    EXPECT_EQ(errorOf([&] { d.Execute("INSERT INTO kinds (id) VALUES (?)", {std::string("x\0y", 3)}); }),
              "A text holding a zero byte cannot be sent to the database server.");
    const std::string serverError = "invalid input syntax for type integer: \"x\"";
    EXPECT_EQ(errorOf([&] { d.Execute("INSERT INTO kinds (id) VALUES (?)", {std::string("x")}); }).substr(0, serverError.size()),
              serverError);
}

} // namespace
