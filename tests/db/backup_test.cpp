// Backup names and copies: the lowest free number, nothing overwritten, a consistent copy under writers.
#include "db/backup.h"
#include "db/db_error.h"
#include "tests/support/db_peek.h"
#include "tests/support/scripted_items.h"
#include "tests/support/temp_folder.h"
#include "tools/sample_database.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

enum class Holder { File, Folder, Symlink, DanglingSymlink };

std::string contentOf(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

void hold(const fs::path& name, Holder holder, const fs::path& target)
{
    switch (holder) {
    case Holder::File:
        std::ofstream(name) << "an older copy";
        break;
    case Holder::Folder:
        fs::create_directory(name);
        break;
    case Holder::Symlink:
        fs::create_symlink(target, name);
        break;
    case Holder::DanglingSymlink:
        fs::create_symlink(target.parent_path() / "nowhere", name);
        break;
    }
}

std::string nextName(const fs::path& db)
{
    try {
        return db::nextBackupName(db.string());
    } catch (const db::DbError& e) {
        return std::string("error: ") + e.what();
    }
}

std::vector<int> range(int from, int to)
{
    std::vector<int> r;
    for (int i = from; i <= to; ++i)
        r.push_back(i);
    return r;
}

TEST(Backup, TheLowestFreeNameIsTakenAndAnythingHoldingANameCounts)
{
    struct Case {
        const char* what;
        std::vector<int> present;  // counters whose names exist (0 is .000)
        Holder holder;
        std::string expected;      // the suffix, or the error
    };
    const std::string all = "error: all 1000 backup names are taken (@.001 to @.999 and @.000); move old backup "
                            "copies elsewhere";
    const Case cases[] = {
        {"none present", {}, Holder::File, ".001"},
        {"001 and 002 present", {1, 2}, Holder::File, ".003"},
        {"a gap", {1, 3}, Holder::File, ".002"},
        {"001 to 999 present", range(1, 999), Holder::File, ".000"},
        {"all 1000 present", range(0, 999), Holder::File, all},
        {"000 alone does not stop the count at 001", {0}, Holder::File, ".001"},
        {"a folder holds 001", {1}, Holder::Folder, ".002"},
        {"a symbolic link holds 001", {1}, Holder::Symlink, ".002"},
        {"a link to nothing holds 001", {1}, Holder::DanglingSymlink, ".002"},
    };
    for (const Case& c : cases) {
        TempFolder tmp;
        const fs::path db = tmp.path() / "comp.mdb";
        std::ofstream(db) << "a database";
        for (int n : c.present)
            hold(db::backupName(db.string(), n), c.holder, db);
        std::string expected = c.expected;
        if (expected.rfind("error: ", 0) == 0) {
            for (auto at = expected.find('@'); at != std::string::npos; at = expected.find('@'))
                expected.replace(at, 1, db.string());
        } else {
            expected = db.string() + expected;
        }
        EXPECT_EQ(nextName(db), expected) << c.what;
    }
}

class BackupCopy : public ::testing::Test {
protected:
    BackupCopy() { sample::write(tmp.path(), kTestPassword, {.withFiles = false}); }

    fs::path dbFile() const { return tmp.path() / sample::kFileName; }
    fs::path backupFile(int n = 1) const { return db::backupName(dbFile().string(), n); }

    std::string backUpError(const std::string& password = kTestPassword)
    {
        try {
            db::backUpDatabase(dbFile().string(), password, backupFile().string(), {.busyTimeoutMs = 0});
        } catch (const db::DbError& e) {
            return e.what();
        }
        return "made";
    }

    std::map<std::string, std::vector<std::string>> rows(const fs::path& file) const
    {
        std::vector<std::string> names;
        for (const auto& t : sample::tableShapes())
            names.push_back(t.name);
        return tablesRows(file, names);
    }

    TempFolder tmp;
};

TEST_F(BackupCopy, TheCopyOpensWithTheSamePasswordAndHoldsEveryRow)
{
    ASSERT_EQ(backUpError(), "made");
    EXPECT_EQ(integrityCheck(backupFile()), "ok");
    EXPECT_EQ(rows(backupFile()), rows(dbFile()));
    EXPECT_THROW(tableRows(backupFile(), "ccaccnts", "Wrong12"), std::runtime_error) << "the copy is encrypted";
    EXPECT_EQ(fs::status(backupFile()).permissions(), fs::status(dbFile()).permissions());
}

TEST_F(BackupCopy, NothingIsWrittenThroughANameAnotherFileHolds)
{
    // Each holder appears after the name was chosen: the copy must still not go into it.
    const fs::path target = tmp.path() / "elsewhere.mdb";
    struct Case {
        const char* what;
        Holder holder;
    };
    for (const Case& c : {Case{"a file", Holder::File}, Case{"a symbolic link to a file", Holder::Symlink},
                          Case{"a link to nothing", Holder::DanglingSymlink}, Case{"a folder", Holder::Folder}}) {
        std::ofstream(target) << "someone else's data";
        hold(backupFile(), c.holder, target);
        const std::string before = c.holder == Holder::File ? contentOf(backupFile()) : "";
        EXPECT_EQ(backUpError(), "File exists") << c.what;
        EXPECT_EQ(contentOf(target), "someone else's data") << c.what;
        EXPECT_FALSE(fs::exists(tmp.path() / "nowhere")) << c.what;
        if (c.holder == Holder::File) {
            EXPECT_EQ(contentOf(backupFile()), before) << c.what;
        }
        EXPECT_TRUE(fs::exists(fs::symlink_status(backupFile()))) << c.what << ": the holder stays";
        fs::remove_all(backupFile());
    }
}

TEST_F(BackupCopy, AFailedCopyLeavesNoFileAndCarriesTheCause)
{
    EXPECT_EQ(backUpError("Wrong12"), "file is encrypted or is not a database");
    EXPECT_FALSE(fs::exists(fs::symlink_status(backupFile())));
    {
        ExclusiveLock lock(dbFile());
        EXPECT_EQ(backUpError(), "database is locked");
    }
    EXPECT_FALSE(fs::exists(fs::symlink_status(backupFile())));

    const fs::path missing = tmp.path() / "gone" / "comp.mdb.001";
    try {
        db::backUpDatabase(dbFile().string(), kTestPassword, missing.string());
        FAIL() << "made a copy in a missing folder";
    } catch (const db::DbError& e) {
        EXPECT_STREQ(e.what(), "No such file or directory");
    }
}

TEST_F(BackupCopy, ACopyMadeWhileAnotherConnectionWritesHoldsOneConsistentState)
{
    for (const std::string mode : {"delete", "wal"}) {
        SCOPED_TRACE(mode);
        fs::remove(backupFile());
        executeDirect(dbFile(), "PRAGMA journal_mode = " + mode);
        db::Database writer;
        writer.Open(dbFile().string(), kTestPassword);
        // Committed while the writer keeps the file open, in WAL mode these changes live only in
        // the log: a copy of the main file alone would miss them.
        executeDirect(dbFile(), "PRAGMA wal_autocheckpoint = 0; UPDATE ccaccnts SET opstatus = 'X' WHERE account = "
                                "'ZETA'");
        const auto committed = rows(dbFile());
        if (mode == "wal") {
            ASSERT_GT(fs::file_size(dbFile().string() + "-wal"), 0u);
        }

        // Another user is in the middle of a write: a transaction with changes not yet committed.
        writer.Execute("BEGIN IMMEDIATE");
        writer.Execute("UPDATE Letters SET opstatus = 'D'");
        writer.Execute("DELETE FROM cProduct");
        writer.Execute("INSERT INTO ccaccnts (account, opstatus) VALUES ('HALFWAY', ' ')");

        ASSERT_EQ(backUpError(), "made");
        writer.Execute("COMMIT");

        EXPECT_EQ(integrityCheck(backupFile()), "ok");
        EXPECT_EQ(rows(backupFile()), committed) << "the copy holds the last committed state, nothing half-done";
        EXPECT_NE(rows(dbFile()), committed) << "the writer's transaction still went through";
        EXPECT_EQ(integrityCheck(dbFile()), "ok");
    }
}

} // namespace
