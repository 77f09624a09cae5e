// The sample written into a server database: the same tables, rows and files as in a new file.
#include "tests/support/child_process.h"
#include "tests/support/file_tree.h"
#include "tests/support/run_fixture.h"

#include <cstdlib>

using namespace testing_support;

namespace {

// The names come from the sample's own table shapes, so a table added there is compared here
// without a change.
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
    // Erasing a name that is not in the set does nothing, so the same function serves a folder
    // with a database file and one with only a connection file.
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
    // The first set is the default, with files; the second leaves the files out and adds bulk
    // rows. The last check of the loop ties the presence of files to withFiles.
    const sample::Options options[] = {{}, {.withFiles = false, .bulkRows = 250, .bulkEvery = 7, .bulkAccounts = 40}};
    for (const sample::Options& o : options) {
        SCOPED_TRACE(o.bulkRows);
        TempFolder onFile;
        TempFolder onServer;
        sample::write(onFile.path(), kTestPassword, o);
        const auto connection = writeSample(onServer.path(), o);
        ASSERT_EQ(connection, onServer.path() / "complaints.pgservice");
        const auto rows = tablesRows(connection, sampleTables());
        // Without this count, two equally empty results would pass as equal.
        ASSERT_EQ(rows.size(), 20u);
        EXPECT_EQ(rows, tablesRows(onFile.path() / sample::kFileName, sampleTables()));
        EXPECT_EQ(filesBeside(onServer.path()), filesBeside(onFile.path()));
        EXPECT_EQ(filesBeside(onServer.path()).empty(), !o.withFiles);
    }
}

TEST_F(ServerSample, TheMakerWritesItIntoTheDatabaseTheConnectionFileNames)
{
    TempFolder made;
    const auto connection = emptyServerDatabase(made.path() / "elsewhere");
    // The child process takes the password from its environment. It is removed again before the
    // status is asserted, so a failed run does not leave it set for later tests.
    ASSERT_EQ(::setenv("PURGEWELL_DB_PASSWORD", kTestPassword, 1), 0);
    const int status = ChildProcess::run({PURGEWELL_MAKE_SAMPLE_DB, (made.path() / "ignored").string(), "--server",
                                          connection.string(), "--no-files"});
    ::unsetenv("PURGEWELL_DB_PASSWORD");
    ASSERT_EQ(status, 0);
    // The fixture's own database was filled in-process, so it serves as the model for what the
    // separate program writes.
    EXPECT_EQ(tablesRows(connection, sampleTables()), snapshot());
    EXPECT_EQ(fileTree(made.path()), (std::set<std::string>{"elsewhere/", "elsewhere/complaints.pgservice", "ignored/"}))
        << "the files would go beside the connection file, and no database file is made";
}

TEST_F(ServerSample, IsWrittenWholeOrNotAtAll)
{
    // The last table the sample makes is there already: every table made before it goes again.
    TempFolder other;
    const auto connection = emptyServerDatabase(other.path());
    // Blocking the last table lets the creation of all the others succeed first, which leaves the
    // most to undo.
    const std::string last = sample::tableShapes().back().name;
    executeDirect(connection, "CREATE TABLE \"" + last + "\" (id INTEGER PRIMARY KEY)");
    sample::Options options;
    options.withFiles = false;
    options.serverConnection = connection;
    try {
        sample::write(other.path(), kTestPassword, options);
        // ADD_FAILURE records the failure and carries on, so the check of the tables below still
        // runs.
        ADD_FAILURE() << "written over a table";
    } catch (const db::DbError& e) {
        EXPECT_EQ(e.what(), "relation \"" + last + "\" already exists");
    }
    // Only the table made by hand remains, and it has no rows. The others are absent from the map
    // altogether, not present and empty.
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
    // The server needs its connection named; the file engine finds its database by the folder
    // alone.
    if (engine() == Engine::Server)
        again.serverConnection = dbFile();
    try {
        sample::write(dataFolder, kTestPassword, again);
        ADD_FAILURE() << "written twice";
    } catch (const db::DbError& e) {
        // A file is refused because it exists, before any table is made. The server objects at
        // Docindx, the first table created, so this covers the opposite end from
        // IsWrittenWholeOrNotAtAll.
        EXPECT_EQ(e.what(), onEngine<std::string>("The file " + dbFile().string() + " already exists.",
                                                "relation \"Docindx\" already exists"));
    }
    EXPECT_EQ(snapshot(), before);
}

INSTANTIATE_TEST_SUITE_P(Engines, SampleAgain, ::testing::ValuesIn(kEngines), engineTestName);

} // namespace
