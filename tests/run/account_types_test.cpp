// Whole runs with the account columns of each type a server offers for them, and of a number type on both engines.
#include "tests/support/pg_peek.h"
#include "run/account_report.h"
#include "tests/support/run_fixture.h"

#include <algorithm>

using namespace testing_support;

namespace {

constexpr const char* kCompleted = "Account Deletion Completed";

void execute(const std::filesystem::path& db, const std::string& sql)
{
    db::Database d;
    d.Open(db.string(), kTestPassword);
    d.Execute(sql);
}

// The account column of every table of the run made `type` (`using` the old value).
std::string retyped(const std::string& type, const std::string& from = "account")
{
    std::string sql;
    for (const std::string& t : run::accountTables())
        sql += "ALTER TABLE " + db::quoteIdentifier(t) + " ALTER COLUMN account TYPE " + type + " USING " + from + ";";
    return sql;
}

struct TypeCase {
    const char* name;
    const char* setup;     // before the columns change type
    const char* type;
    bool padded;           // blanks at the end are padding, no part of the value
};

void PrintTo(const TypeCase& c, std::ostream* os) { *os << c.name; }

const TypeCase kTypes[] = {
    {"Text", "", "text", false},
    {"Varchar", "", "varchar(40)", false},
    {"Character", "", "character(40)", true},
    {"Citext", "CREATE EXTENSION citext;", "citext", false},
    {"DomainOverCharacter", "CREATE DOMAIN acc1 AS character(40); CREATE DOMAIN acc2 AS acc1;", "acc2", true},
    {"DomainOverCitext", "CREATE EXTENSION citext; CREATE DOMAIN acc AS citext;", "acc", false},
};

// The stored spellings beside the sample's own (ACME, Acme, acme): one with trailing blanks,
// which in a character(n) is the same account and in any other type another one.
constexpr const char* kPaddedSpelling = "Acme  ";

class ServerTextTypes : public RunFixture, public ::testing::WithParamInterface<std::tuple<TypeCase, bool>> {
protected:
    ServerTextTypes() : RunFixture(Engine::Server) {}
    static const TypeCase& type() { return std::get<0>(GetParam()); }
    static bool picked() { return std::get<1>(GetParam()); }

    void SetUp() override
    {
        execute(dbFile(), std::string(type().setup) + retyped(type().type)
                              + "INSERT INTO \"Letters\" (id, account, opstatus, compref) VALUES (9001, '"
                              + kPaddedSpelling + "', ' ', 'C9001/06')");
        openDatabase();
    }

    // The accounts of `table`'s rows as the server compares them, flagged "D" or not.
    std::vector<std::string> accounts(const std::string& table, bool flagged)
    {
        std::vector<std::string> out;
        for (const PgRow& r : pgRows(serverOf(dbFile()), "SELECT account::text FROM " + db::quoteIdentifier(table)
                                                           + " WHERE (opstatus = 'D') = " + (flagged ? "true" : "false")
                                                           + " ORDER BY account::text COLLATE \"C\""))
            out.push_back(r[0].value_or(""));
        return out;
    }
};

class ServerTextTypesBetweenRuns : public RunFixture, public ::testing::WithParamInterface<TypeCase> {
protected:
    ServerTextTypesBetweenRuns() : RunFixture(Engine::Server) {}
};

TEST_P(ServerTextTypes, TreatsEveryRowOfTheAccountByTheTypesRuleAndListsItUnpadded)
{
    purge.GetSourceAccounts();
    // Listed as the value is, without padding, once.
    EXPECT_EQ(std::count(items.accountList.begin(), items.accountList.end(), "ACME"), 1);
    for (const std::string& a : items.accountList)
        EXPECT_FALSE(a.ends_with(' ')) << "'" << a << "'";
    if (picked())
        items.pickAccount(static_cast<std::size_t>(
            std::find(items.accountList.begin(), items.accountList.end(), "ACME") - items.accountList.begin()));
    else
        items.comboText = "acme";

    purge.purgeAccount(items.runRequest());

    // Completed, with no box after it: the check after the run finds nothing of the account left.
    EXPECT_EQ(items.shownTexts().back(), kCompleted);
    for (const std::string& table : run::accountTables()) {
        SCOPED_TRACE(table);
        for (const std::string& a : accounts(table, false)) {
            std::string up = a;
            std::transform(up.begin(), up.end(), up.begin(), [](unsigned char c) { return std::toupper(c); });
            EXPECT_NE(up, "ACME") << "left live: '" << a << "'";
        }
    }
    const std::vector<std::string> letters = accounts("Letters", false);
    const bool paddedLeft = std::find(letters.begin(), letters.end(), kPaddedSpelling) != letters.end();
    // Only where blanks pad the value is the padded spelling the account.
    EXPECT_EQ(paddedLeft, !type().padded);
    EXPECT_EQ(std::count(items.accountList.begin(), items.accountList.end(), "ACME"), 0);
}

INSTANTIATE_TEST_SUITE_P(Types, ServerTextTypes, ::testing::Combine(::testing::ValuesIn(kTypes), ::testing::Bool()),
                         [](const auto& info) {
                             return std::string(std::get<0>(info.param).name)
                                    + (std::get<1>(info.param) ? "_Picked" : "_Typed");
                         });

// A run reads each table's shape once and goes by it; the next run reads it again. Between two runs
// of one open database the account columns change type (to one whose padding is no part of the
// value, or to one the same statements give back as another type): the second run goes by the
// columns as they are, not as the first run found them.
TEST_P(ServerTextTypesBetweenRuns, ASecondRunGoesByTheColumnsAsTheyAreNow)
{
    openDatabase();
    items.comboText = "ZETA";
    purge.purgeAccount(items.runRequest());
    ASSERT_EQ(items.shownTexts().back(), kCompleted);

    execute(dbFile(), retyped(GetParam().type) + "INSERT INTO \"Letters\" (id, account, opstatus, compref) VALUES (9001, '"
                          + kPaddedSpelling + "', ' ', 'C9001/06')");
    items.shown.clear();
    items.comboText = "acme";
    purge.purgeAccount(items.runRequest());

    EXPECT_EQ(items.shownTexts().back(), kCompleted) << audit();
    for (const std::string& table : run::accountTables()) {
        SCOPED_TRACE(table);
        const std::vector<PgRow> live = pgRows(serverOf(dbFile()), "SELECT account::text FROM " + db::quoteIdentifier(table)
                                                                       + " WHERE upper(" + (GetParam().padded ? "rtrim(account::text)" : "account::text")
                                                                       + ") = 'ACME' AND opstatus IS DISTINCT FROM 'D'");
        EXPECT_TRUE(live.empty()) << live.size() << " rows of the account left live";
    }
}

INSTANTIATE_TEST_SUITE_P(Types, ServerTextTypesBetweenRuns, ::testing::Values(kTypes[1], kTypes[2]),
                         [](const auto& info) { return std::string(info.param.name); });

// A column of a type the account rule does not read is refused, naming table and column, before
// anything is changed: at the choice, and at a run when the type changed after the choice.
class ServerOtherTypes : public RunFixture {
protected:
    ServerOtherTypes() : RunFixture(Engine::Server) {}
    FixedPassword password_;
};

TEST_F(ServerOtherTypes, ARefusedColumnTypeStopsTheChoiceAndTheRunBeforeAnyChange)
{
    const std::string refusal = "The column account of table cFrom is of type bytea, which accounts cannot be"
                                " matched in: only text, varchar, character, citext, domains over them and number"
                                " types are.";
    execute(dbFile(), "ALTER TABLE \"cFrom\" ALTER COLUMN account TYPE bytea USING account::bytea");
    purge.passwordSetting = &password_;
    items.fileChoices.push_back(dbFile().string());
    purge.cmdFindSourceDBFile_Click();
    EXPECT_FALSE(purge.gDBOpen);
    EXPECT_FALSE(purge.dbSource.IsOpen());
    ASSERT_FALSE(items.shown.empty());
    EXPECT_EQ(items.shown.back().text, "The database " + dbFile().string() + " was backed up but cannot be used: "
                                           + refusal);

    // Changed behind an open database: the run stops before its first change and opens no audit file.
    execute(dbFile(), "ALTER TABLE \"cFrom\" ALTER COLUMN account TYPE text USING convert_from(account, 'UTF8')");
    openDatabase();
    execute(dbFile(), "ALTER TABLE \"cFrom\" ALTER COLUMN account TYPE bytea USING account::bytea");
    const auto before = snapshot();
    items.shown.clear();
    items.comboText = "ACME";
    purge.purgeAccount(items.runRequest());
    EXPECT_EQ(items.shownTexts().back(), "The run was not started, nothing was changed: " + refusal);
    EXPECT_EQ(snapshot(), before);
    EXPECT_FALSE(std::filesystem::exists(auditFile()));
}

// A number-type account column: listed as the number's text, and that text matches its rows, in
// the number column and in the text columns of the other tables alike.
struct NumberCase {
    const char* name;
    Engine engine;
    const char* type;  // the server's; the file's is NUMERIC
    const char* listed;
};

void PrintTo(const NumberCase& c, std::ostream* os) { *os << c.name; }

const NumberCase kNumbers[] = {
    {"FileNumeric", Engine::File, "", "2001"},
    {"ServerInteger", Engine::Server, "integer", "2001"},
    {"ServerBigint", Engine::Server, "bigint", "2001"},
    {"ServerNumeric", Engine::Server, "numeric(8,2)", "2001"},
    {"ServerDouble", Engine::Server, "double precision", "2001"},
};

class NumberAccounts : public RunFixture, public ::testing::WithParamInterface<NumberCase> {
protected:
    NumberAccounts() : RunFixture(GetParam().engine) {}
};

TEST_P(NumberAccounts, TheListedNumberMatchesItsRowsInEveryTable)
{
    const NumberCase& c = GetParam();
    if (c.engine == Engine::File) {
        // Only ccaccnts holds a number; the other tables hold its text.
        execute(dbFile(), "CREATE TABLE accounts_numeric (accid INTEGER PRIMARY KEY, account NUMERIC, opstatus TEXT,"
                          " accname TEXT, contact TEXT, phone TEXT);"
                          "INSERT INTO accounts_numeric SELECT * FROM ccaccnts; DROP TABLE ccaccnts;"
                          "ALTER TABLE accounts_numeric RENAME TO ccaccnts;"
                          "INSERT INTO ccaccnts (account, opstatus) VALUES (2001, ' ');"
                          "INSERT INTO Letters (id, account, opstatus, compref) VALUES (9001, '2001', ' ', 'C9001/06');");
    } else {
        // Every table's account a number: ACME's rows 2001, the others' 3003.
        execute(dbFile(), retyped(c.type, "CASE WHEN upper(account) = 'ACME' THEN 2001 ELSE 3003 END"));
    }
    openDatabase();
    purge.GetSourceAccounts();
    const auto at = std::find(items.accountList.begin(), items.accountList.end(), c.listed);
    ASSERT_NE(at, items.accountList.end());
    items.pickAccount(static_cast<std::size_t>(at - items.accountList.begin()));
    const auto before = snapshot();

    purge.purgeAccount(items.runRequest());

    EXPECT_EQ(items.shownTexts().back(), kCompleted) << "nothing of the account left behind";
    std::size_t flagged = 0;
    for (const auto& [table, rows] : snapshot()) {
        for (std::size_t i = 0; i < rows.size(); ++i)
            flagged += rows[i] != before.at(table)[i];
    }
    EXPECT_GT(flagged, 1u) << "the account row and rows elsewhere";
    EXPECT_EQ(std::find(items.accountList.begin(), items.accountList.end(), c.listed), items.accountList.end());
}

INSTANTIATE_TEST_SUITE_P(Numbers, NumberAccounts, ::testing::ValuesIn(kNumbers),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

namespace {

// A table without a primary key: its rows go by their physical place. Alone, each of the
// account's rows is treated once with its own entry, and the report names the table; with an
// inheritance child, whose rows can share those places, it is refused before anything changes.
TEST_F(ServerOtherTypes, ATableWithoutAKeyIsTreatedRowByRowAndRefusedOnceItHasInheritanceChildren)
{
    execute(dbFile(), "ALTER TABLE \"Letters\" DROP CONSTRAINT \"Letters_pkey\"");
    openDatabase();
    const run::AccountReport report = run::AccountReport::read(purge.dbSource, dataFolder.string() + "/", "ACME");
    for (const run::ReportTable& t : report.tables)
        EXPECT_EQ(t.noKey, t.table == "Letters") << t.table;
    const auto letters = std::find_if(report.tables.begin(), report.tables.end(),
                                      [](const run::ReportTable& t) { return t.table == "Letters"; });
    ASSERT_GT(letters->live, 0u);

    items.comboText = "ACME";
    purge.purgeAccount(items.runRequest());
    EXPECT_EQ(items.shownTexts().back(), kCompleted);
    const std::vector<std::string> entries = entriesOf(audit());
    const auto own = std::count_if(entries.begin(), entries.end(),
                                   [](const std::string& e) { return e.starts_with("Letters: "); });
    EXPECT_EQ(static_cast<std::size_t>(own), letters->live) << "one entry per row";
    EXPECT_EQ(pgRows(serverOf(dbFile()), "SELECT count(*) FROM \"Letters\" WHERE upper(account) = 'ACME'"
                                         " AND opstatus <> 'D'"),
              (std::vector<PgRow>{{"0"}}));

    purge.dbSource.Close();
    execute(dbFile(), "CREATE TABLE letters_archive () INHERITS (\"Letters\");"
                      "INSERT INTO letters_archive (id, account, opstatus) VALUES (1, 'ACME', ' ')");
    purge.passwordSetting = &password_;
    items.shown.clear();
    items.fileChoices.push_back(dbFile().string());
    purge.cmdFindSourceDBFile_Click();
    EXPECT_FALSE(purge.gDBOpen);
    EXPECT_EQ(items.shownTexts().back(), "The database " + dbFile().string() + " was backed up but cannot be used:"
                                         " Table Letters has inheritance children and no primary key, so its rows"
                                         " have no key to go by.");
}

} // namespace
