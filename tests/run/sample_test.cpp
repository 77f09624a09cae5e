// The sample written into a server database: the same tables, rows and files as in a new file.
#include "run/account_report.h"
#include "tests/support/child_process.h"
#include "tests/support/file_tree.h"
#include "tests/support/run_fixture.h"

#include <cstdlib>

using namespace testing_support;

namespace {

// Writes sample databases to a server and to a file and compares them by the rows read back per
// table and by the files left in their folders. The table names for those reads come from one list
// of the sample's shapes, so a table added there is compared too. Tests on the server fixture
// start from a database that already holds a sample, while the maker's tests run the program as a
// child process and judge it by exit status, output and what it leaves on disk. The last tests
// write over existing tables or files and check that a refused write changes nothing.
std::vector<std::string> sampleTables()
{
    std::vector<std::string> names;
    for (const auto& t : sample::tableShapes())
        names.push_back(t.name);
    return names;
}

// What a sample folder holds besides its database (and the server's connection file).
std::set<std::string> filesBeside(const std::filesystem::path& folder)
{
    std::set<std::string> files = fileTree(folder);
    // Erasing a name that is not in the set does nothing, so one helper serves both kinds of
    // folder: a file sample has no connection file, a server sample no database file.
    files.erase(sample::kFileName);
    files.erase("complaints.pgservice");
    return files;
}

class ServerSample : public RunFixture {
protected:
    ServerSample() : RunFixture(Engine::Server) {}
};

TEST_F(ServerSample, HoldsTheRowsAndFilesOfTheFileSampleWithWhatEachOptionAdds)
{
    const sample::Options options[] = {{},
                                       {.withFiles = false, .bulkRows = 250, .bulkEvery = 7, .bulkAccounts = 40},
                                       {.bulkRows = 400, .bulkEvery = 7, .bulkOverEveryTable = true}};
    for (const sample::Options& o : options) {
        SCOPED_TRACE(o.bulkRows);
        TempFolder onFile;
        TempFolder onServer;
        // Both samples get the same password and options, so a difference in rows or files can
        // come only from the engine.
        sample::write(onFile.path(), kTestPassword, o);
        const auto connection = writeSample(onServer.path(), o);
        ASSERT_EQ(connection, onServer.path() / "complaints.pgservice");
        const auto rows = tablesRows(connection, sampleTables());
        // Checked before the comparison, because two maps that lack the same tables would still be
        // equal.
        ASSERT_EQ(rows.size(), 20u);
        EXPECT_EQ(rows, tablesRows(onFile.path() / sample::kFileName, sampleTables()));
        EXPECT_EQ(filesBeside(onServer.path()), filesBeside(onFile.path()));
        // Two empty sets are equal as well, so this makes sure that files are there when the
        // options ask for them and absent when they don't.
        EXPECT_EQ(filesBeside(onServer.path()).empty(), !o.withFiles);
    }
}

// Bulk rows as an account in service has them: in every table but the accounts table, in mixed
// case, each with its file, beside the sample's own.
TEST(SampleShape, BulkRowsOverEveryTableGiveTheAccountRowsEverywhereAndAFileForEachOfThem)
{
    TempFolder plain;
    TempFolder bulk;
    sample::write(plain.path(), kTestPassword);
    sample::write(bulk.path(), kTestPassword, {.bulkRows = 1400, .bulkEvery = 7, .bulkOverEveryTable = true});
    const auto reportOf = [](const TempFolder& folder) {
        db::Database d;
        d.Open((folder.path() / sample::kFileName).string(), kTestPassword, {.readOnly = true});
        return run::AccountReport::read(d, folder.path().string() + "/", sample::kBulkAccount);
    };
    const run::AccountReport before = reportOf(plain);
    const run::AccountReport after = reportOf(bulk);
    // The loop uses one index for both reports, so a different length must stop the test here.
    ASSERT_EQ(after.tables.size(), before.tables.size());
    std::size_t withFiles = 0;  // the account's bulk rows that name a file
    for (std::size_t t = 0; t < after.tables.size(); ++t) {
        const std::string& table = after.tables[t].table;
        SCOPED_TRACE(table);
        // The sample's own rows of the account drop out of the difference, which leaves the bulk
        // rows. Tables are paired by position.
        const std::size_t added = after.tables[t].live - before.tables[t].live;
        // Every 7th of 1400 bulk rows is the account's, which makes 200; spread over nineteen
        // tables that is 10 or 11 each, hence the bound of 10.
        if (table == "ccaccnts")
            EXPECT_EQ(added, 0u);
        else
            EXPECT_GE(added, 10u) << "200 rows of the account over nineteen tables";
        if (table == "Docindx" || table == "PhotoIndx" || table == "complain")
            withFiles += added;
    }
    // An unchanged count of missing files shows that no bulk row names a file that isn't there;
    // the next check shows that each one that names a file added one.
    EXPECT_EQ(after.totals().missing, before.totals().missing);
    EXPECT_EQ(after.totals().present, before.totals().present + withFiles);
}

TEST_F(ServerSample, TheMakerWritesItIntoTheDatabaseTheConnectionFileNames)
{
    TempFolder made;
    const auto connection = emptyServerDatabase(made.path() / "elsewhere");
    // The child inherits the password through the environment. It is unset before the status is
    // asserted, so a failed run can't leave it set for later tests.
    ASSERT_EQ(::setenv("PURGEWELL_DB_PASSWORD", kTestPassword, 1), 0);
    const int status = ChildProcess::run({PURGEWELL_MAKE_SAMPLE_DB, (made.path() / "ignored").string(), "--server",
                                          connection.string(), "--no-files"});
    ::unsetenv("PURGEWELL_DB_PASSWORD");
    ASSERT_EQ(status, 0);
    // The expected rows are those of the fixture's own database, a different one from the one the
    // maker wrote to.
    EXPECT_EQ(tablesRows(connection, sampleTables()), snapshot());
    EXPECT_EQ(fileTree(made.path()), (std::set<std::string>{"elsewhere/", "elsewhere/complaints.pgservice", "ignored/"}))
        << "the files would go beside the connection file, and no database file is made";
}

// The maker's own command line: its help, and every wrong one refused with status 2, nothing made.
TEST(SampleMaker, AnswersHelpAndRefusesAWrongCommandLineWritingNothing)
{
    TempFolder here;
    const std::string folder = (here.path() / "sample").string();
    struct Case {
        std::vector<std::string> arguments;
        int status;
    };
    // Help wins even with a folder given. The refused lines cover no folder, an unknown option on
    // either side of it, a second folder, an option without its value, and numbers out of range.
    const Case cases[] = {
        {{"--help"}, 0},
        {{"--help", folder}, 0},
        {{}, 2},
        {{"--bogus", folder}, 2},
        {{folder, "--bogus"}, 2},
        {{folder, folder + "2"}, 2},
        {{folder, "--bulk-rows"}, 2},
        {{folder, "--bulk-rows", "-3"}, 2},
        {{folder, "--bulk-every", "0"}, 2},
        {{"--server"}, 2},
    };
    ASSERT_EQ(::setenv("PURGEWELL_DB_PASSWORD", kTestPassword, 1), 0);
    for (const Case& c : cases) {
        std::string shown;
        for (const std::string& a : c.arguments)
            shown += a + " ";
        SCOPED_TRACE(shown);
        std::vector<std::string> argv{PURGEWELL_MAKE_SAMPLE_DB};
        argv.insert(argv.end(), c.arguments.begin(), c.arguments.end());
        ChildProcess maker(argv, {.output = true});
        const std::optional<std::string> first = maker.readLine();
        // Reads on to the end of the output, so the child can't block on a full pipe before it
        // exits.
        while (maker.readLine()) {
        }
        // The wait status carries the exit code in its second byte, so code 2 is 512; a child
        // ended by a signal matches neither case.
        EXPECT_EQ(maker.wait(), c.status << 8);
        EXPECT_EQ(first.has_value() && first->starts_with("usage: make_sample_db"), c.status == 0);
        // The sample folder itself must not be made either.
        EXPECT_EQ(fileTree(here.path()), std::set<std::string>{});
    }
    ::unsetenv("PURGEWELL_DB_PASSWORD");
}

TEST_F(ServerSample, IsWrittenWholeOrNotAtAll)
{
    // The last table the sample makes is there already: every table made before it goes again.
    TempFolder other;
    const auto connection = emptyServerDatabase(other.path());
    const std::string last = sample::tableShapes().back().name;
    // Only the name has to clash: the write gets through every other table before it fails on this
    // one.
    executeDirect(connection, "CREATE TABLE \"" + last + "\" (id INTEGER PRIMARY KEY)");
    sample::Options options;
    options.withFiles = false;
    options.serverConnection = connection;
    try {
        sample::write(other.path(), kTestPassword, options);
        ADD_FAILURE() << "written over a table";
    } catch (const db::DbError& e) {
        EXPECT_EQ(e.what(), "relation \"" + last + "\" already exists");
    }
    // All the sample's tables are asked for, but only those present come back: the one made above,
    // still without rows.
    EXPECT_EQ(tablesRows(connection, sampleTables()),
              (std::map<std::string, std::vector<std::string>>{{last, {}}}));
}

// A database that holds the sample already is refused whole: nothing of it is changed.
class SampleAgain : public OnEachEngine<RunFixture> {};

TEST_P(SampleAgain, IntoADatabaseThatHoldsItFailsWithTheEnginesMessageAndChangesNothing)
{
    const auto before = snapshot();
    sample::Options again;
    again.withFiles = false;
    // Without a connection the write goes to a file in the data folder, which is the case for the
    // other engine.
    if (engine() == Engine::Server)
        again.serverConnection = dbFile();
    try {
        sample::write(dataFolder, kTestPassword, again);
        ADD_FAILURE() << "written twice";
    } catch (const db::DbError& e) {
        // The file engine refuses because the file exists, the server at the first table name
        // already taken.
        EXPECT_EQ(e.what(), onEngine<std::string>("The file " + dbFile().string() + " already exists.",
                                                "relation \"Docindx\" already exists"));
    }
    EXPECT_EQ(snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(Engines, SampleAgain, ::testing::ValuesIn(kEngines), engineTestName);

} // namespace
