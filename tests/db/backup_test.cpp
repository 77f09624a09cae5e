// Backup names and copies: the lowest free number, nothing overwritten, a consistent and checked
// copy under writers, and nothing half-made left on any way out.
#include "db/backup.h"
#include "db/db_error.h"
#include "tests/support/backup_check.h"
#include "tests/support/backup_step_script.h"
#include "tests/support/db_peek.h"
#include "tests/support/scripted_items.h"
#include "tests/support/temp_folder.h"
#include "tools/sample_database.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <regex>
#include <sstream>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Runs the backup against sample databases in throwaway folders and compares the returned name,
// the copied bytes, the rows and the folder listing with what was there before. Results and
// exceptions are both turned into strings, so one comparison covers success and the exact failure
// text. The BackupCopy fixture hands its step script to the backup, which lets a test fail a
// chosen file step or run its own code in the middle of one. Such handlers refer to variables of
// one loop round, so the tests clear onStep once the backup returns. The cases of a table often
// share one folder, and each round must then leave it as the next one expects.
enum class Holder { File, Folder, Symlink, DanglingSymlink };

// Reads in binary, so the bytes come back unchanged. A file that cannot be opened gives an empty
// string, not an error.
std::string contentOf(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The target is what a symbolic link points to. A dangling link uses only the target's folder and
// points to a name there that does not exist, so a write that followed the link would create that
// file and show itself.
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

// Only DbError becomes text; another exception type escapes and fails the test.
std::string nextName(const fs::path& db)
{
    try {
        return db::nextBackupName(db.string());
    } catch (const db::DbError& e) {
        return std::string("error: ") + e.what();
    }
}

// Both ends are included: range(1, 999) gives 999 counters, and a start above the end gives none.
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
    // The @ stands for the database's path, which is known only once a case has its temporary
    // folder.
    const std::string all = "error: all 1000 backup names are taken (@.001 to @.999 and @.000); move old backup "
                            "copies elsewhere";
    // Counting starts at 001 and 000 is the last resort: with 1 to 999 present the answer is .000,
    // but with only 0 present it is still .001. Gaps are filled, so 1 and 3 give .002.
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
        // This is no real database, and names are still expected for it: choosing a name must not
        // depend on opening the file.
        std::ofstream(db) << "a database";
        for (int n : c.present)
            hold(db::backupName(db.string(), n), c.holder, db);
        std::string expected = c.expected;
        // rfind with position 0 is a "starts with" test. An error gets the path in place of each
        // @, while a suffix is simply appended to the path. The search starts over after each
        // replacement, so it relies on the path holding no @ itself.
        if (expected.rfind("error: ", 0) == 0) {
            for (auto at = expected.find('@'); at != std::string::npos; at = expected.find('@'))
                expected.replace(at, 1, db.string());
        } else {
            expected = db.string() + expected;
        }
        EXPECT_EQ(nextName(db), expected) << c.what;
    }
}

// GoogleTest builds a new fixture for each TEST_F, so tests never see each other's files; only the
// rounds within one test do.
class BackupCopy : public ::testing::Test {
protected:
    BackupCopy()
    {
        sample::write(tmp.path(), kTestPassword, {.withFiles = false});
        // Listed after the sample is written, so the database itself counts as already there and
        // not as something the backup left.
        before = namesIn(tmp.path());
    }

    fs::path dbFile() const { return tmp.path() / sample::kFileName; }
    fs::path backupFile(int n = 1) const { return db::backupName(dbFile().string(), n); }

    // The name the backup took, or what stopped it.
    std::string backUp(const fs::path& db, const std::string& password = kTestPassword)
    {
        try {
            // With a busy timeout of 0 a locked database fails at once instead of being waited
            // for.
            return db::backUpDatabase(db.string(), password, {.busyTimeoutMs = 0, .backupFaults = &backupSteps});
        } catch (const db::DatabaseDamaged& e) {
            // The separate prefix keeps a damaged database apart from other failures, even if the
            // message were the same.
            return std::string("damaged: ") + e.what();
        } catch (const db::DbError& e) {
            return std::string("error: ") + e.what();
        }
    }
    std::string backUp() { return backUp(dbFile()); }

    // Table names come from the sample's own shapes, so comparing two results covers each table
    // listed there.
    std::map<std::string, std::vector<std::string>> rows(const fs::path& file) const
    {
        std::vector<std::string> names;
        for (const auto& t : sample::tableShapes())
            names.push_back(t.name);
        return tablesRows(file, names);
    }

    TempFolder tmp;
    std::set<std::string> before;  // the folder's names before the backup
    // The backup's own file steps go through it.
    BackupStepScript backupSteps;
};

TEST_F(BackupCopy, TheCopyOpensWithTheSamePasswordHoldsEveryRowAndIsAllThatIsLeft)
{
    // Owner read and write plus group read (0640) differs from the common 0644 default and from a
    // private 0600 file, so the permission check below means something.
    fs::permissions(dbFile(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
    ASSERT_EQ(backUp(), backupFile().string());
    const BackupsLeft left = backupsBeside(dbFile(), before);
    EXPECT_EQ(left.whole, std::set<std::string>{"comp.mdb.001"});
    EXPECT_EQ(left.problems, std::vector<std::string>{});
    EXPECT_EQ(left.others, std::set<std::string>{}) << "no temporary copy and no journal beside it";
    EXPECT_THROW(tableRows(backupFile(), "ccaccnts", "Wrong12"), std::runtime_error) << "the copy is encrypted";
    EXPECT_EQ(fs::status(backupFile()).permissions(), fs::status(dbFile()).permissions());
    // Comparing inside EXPECT_TRUE keeps a failure from printing two whole binary files, as
    // EXPECT_EQ would.
    EXPECT_TRUE(contentOf(backupFile()) == contentOf(dbFile())) << "a copy of the file, byte for byte";
}

TEST_F(BackupCopy, ANameTakenBeforeOrWhileTheCopyIsMadeMeansTheNextNumberAndIsNeverWritten)
{
    const fs::path target = tmp.path() / "elsewhere.mdb";
    struct Case {
        const char* what;
        Holder holder;
        bool whileCopying;  // the name is taken after the copy is checked, just before it gets its number
    };
    const Case cases[] = {
        {"a file", Holder::File, false},
        {"a file, while copying", Holder::File, true},
        {"a symbolic link to a file, while copying", Holder::Symlink, true},
        {"a link to nothing, while copying", Holder::DanglingSymlink, true},
        {"a folder, while copying", Holder::Folder, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        std::ofstream(target) << "someone else's data";
        auto takeTheName = [&] { hold(backupFile(), c.holder, target); };
        if (c.whileCopying) {
            // Returning 0 injects no error, so the real link step goes on and meets the name that
            // was taken a moment earlier. The backup has to move on to 002 without touching the
            // holder.
            backupSteps.at(db::BackupStep::Link, 1, [&] {
                takeTheName();
                return 0;
            });
        } else {
            takeTheName();
        }
        std::set<std::string> names = namesIn(tmp.path());
        // When the name was taken beforehand it is already in the set and this changes nothing.
        // When it is taken during the copy, the listing above came too early to have it.
        names.insert("comp.mdb.001");  // the holder

        EXPECT_EQ(backUp(), backupFile(2).string());
        backupSteps.onStep = nullptr;
        EXPECT_EQ(contentOf(target), "someone else's data");
        // Writing through the dangling link would have created this file.
        EXPECT_FALSE(fs::exists(tmp.path() / "nowhere"));
        if (c.holder == Holder::File) {
            EXPECT_EQ(contentOf(backupFile()), "an older copy");
        }
        const BackupsLeft left = backupsBeside(dbFile(), names);
        EXPECT_EQ(left.whole, std::set<std::string>{"comp.mdb.002"});
        EXPECT_EQ(left.problems, std::vector<std::string>{});
        EXPECT_EQ(left.others, std::set<std::string>{}) << "no temporary copy and no journal beside it";
        // symlink_status looks at the link itself; following a dangling link would report that
        // nothing exists.
        EXPECT_TRUE(fs::exists(fs::symlink_status(backupFile()))) << "the holder stays";
        // remove_all also handles a folder, and removes a link without touching its target. Names
        // left here would push the next round's backup to 003.
        fs::remove_all(backupFile());
        fs::remove(backupFile(2));
        fs::remove(target);
    }
}

TEST_F(BackupCopy, AFailedBackupLeavesNothingBehindAndCarriesTheCause)
{
    // Fits as a file name with its backup names, not with the temporary copy's.
    const fs::path longName = tmp.path() / std::string(240, 'c');
    // With the usual limit of 255 bytes for a file name, 240 plus 4 for ".001" is 244 and fits,
    // while 240 plus the temporary suffix of 11 fixed characters and 12 hex digits is 263 and does
    // not.
    fs::copy_file(dbFile(), longName);
    // Listed again because the long-named database now belongs to the starting state.
    before = namesIn(tmp.path());

    struct Case {
        const char* what;
        fs::path db;
        std::string password;
        bool locked;                            // another user holds the database locked
        std::optional<db::BackupStep> failing;  // a file step that fails with `error`
        int error;
        std::string expected;  // @ is the database, # the random part of the temporary name
    };
    const std::string pw = kTestPassword;
    // An I/O error while giving the number ends the backup with an error on .001; unlike a taken
    // name, it does not lead to .002.
    const Case cases[] = {
        {"wrong password", dbFile(), "Wrong12", false, {}, 0, "error: file is encrypted or is not a database"},
        {"locked by another user", dbFile(), pw, true, {}, 0, "error: database is locked"},
        {"no room for the temporary copy's name", longName, pw, false, {}, 0, "error: File name too long"},
        {"the disk fills while the copy is written", dbFile(), pw, false, db::BackupStep::CopyWrite, ENOSPC,
         "error: No space left on device"},
        {"the copy cannot be synced", dbFile(), pw, false, db::BackupStep::CopySync, EIO,
         "error: Input/output error"},
        {"the number cannot be given", dbFile(), pw, false, db::BackupStep::Link, EIO,
         "error: @.001: Input/output error"},
        {"a file system without hard links", dbFile(), pw, false, db::BackupStep::Link, EPERM,
         "error: @.001: Operation not permitted"},
        {"the temporary name cannot be removed", dbFile(), pw, false, db::BackupStep::RemoveTemporary, EIO,
         "error: @.purgewell-#: Input/output error"},
        {"the folder cannot be synced", dbFile(), pw, false, db::BackupStep::SyncFolder, EIO,
         "error: Input/output error"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The lock lives until the end of the round, so it covers the whole backup and is gone
        // before the next case.
        std::optional<ExclusiveLock> lock;
        if (c.locked)
            lock.emplace(c.db);
        if (c.failing) {
            // The chosen step fails each time it is reached, not just the first time; the other
            // steps get 0 and run normally.
            backupSteps.onStep = [&](db::BackupStep step) { return step == *c.failing ? c.error : 0; };
        }
        std::string expected = c.expected;
        for (auto at = expected.find('@'); at != std::string::npos; at = expected.find('@'))
            expected.replace(at, 1, c.db.string());
        const std::string got = backUp(c.db, c.password);
        // The 12 random hex digits become #, so the message can be compared exactly. A temporary
        // name of another shape would stay as it is and fail the comparison.
        EXPECT_EQ(std::regex_replace(got, std::regex("\\.purgewell-[0-9a-f]{12}"), ".purgewell-#"), expected);
        backupSteps.onStep = nullptr;
        EXPECT_EQ(namesIn(tmp.path()), before);
    }
}

TEST_F(BackupCopy, ADamagedDatabaseFailsWithTheEnginesFirstFindingAndLeavesNothing)
{
    for (const Damage how : {Damage::LastPage, Damage::MiddlePage, Damage::SharedRoot}) {
        SCOPED_TRACE(nameOf(how));
        // Damage stays in the file, so each kind gets a database and folder of its own.
        const TempFolder folder;
        sample::write(folder.path(), kTestPassword, {.withFiles = false});
        const fs::path db = folder.path() / sample::kFileName;
        damage(db, how);
        const std::set<std::string> names = namesIn(folder.path());
        const std::vector<std::string> report = quickCheckLines(db);
        // These must stop the test: report[1], the first finding after the heading, is read below.
        ASSERT_GE(report.size(), 2u);
        ASSERT_EQ(report[0], "*** in database main ***");

        EXPECT_EQ(backUp(db), "damaged: " + report[1]);
        EXPECT_EQ(namesIn(folder.path()), names);
    }
}

TEST_F(BackupCopy, ACopyMadeWhileAnotherConnectionWritesHoldsOneConsistentState)
{
    for (const std::string mode : {"delete", "wal"}) {
        SCOPED_TRACE(mode);
        // Frees 001 again for the second mode; removing a file that is not there is no error.
        fs::remove(backupFile());
        // Done before the writer opens, since SQLite needs the database to itself to switch to
        // WAL.
        executeDirect(dbFile(), "PRAGMA journal_mode = " + mode);
        db::Database writer;
        writer.Open(dbFile().string(), kTestPassword);
        // Committed while the writer keeps the file open, in WAL mode these changes live only in
        // the log: a copy of the main file alone would miss them.
        executeDirect(dbFile(), "PRAGMA wal_autocheckpoint = 0; UPDATE ccaccnts SET opstatus = 'X' WHERE account = "
                                "'ZETA'");
        // Read anew for each mode, because the second round starts from what the first round's
        // writer committed.
        const auto committed = rows(dbFile());
        if (mode == "wal") {
            // SQLite empties the log into the main file when the last connection closes, which the
            // open writer prevents. With an empty log this round would not show that the backup
            // reads it.
            ASSERT_GT(fs::file_size(dbFile().string() + "-wal"), 0u);
        }

        // Another user is in the middle of a write: a transaction with changes not yet committed.
        writer.Execute("BEGIN IMMEDIATE");
        // An update, a delete and an insert, so a leak of any of them would change the compared
        // rows. In delete mode the writer holds only a reserved lock at this point, which still
        // lets readers in.
        writer.Execute("UPDATE Letters SET opstatus = 'D'");
        writer.Execute("DELETE FROM cProduct");
        writer.Execute("INSERT INTO ccaccnts (account, opstatus) VALUES ('HALFWAY', ' ')");
        // Listed during the transaction, so the writer's own journal or log is not blamed on the
        // backup.
        const std::set<std::string> names = namesIn(tmp.path());

        ASSERT_EQ(backUp(), backupFile().string());
        std::set<std::string> added = namesIn(tmp.path());
        for (const std::string& n : names)
            added.erase(n);
        EXPECT_EQ(added, std::set<std::string>{"comp.mdb.001"}) << "no log, journal or temporary copy is left";
        // In delete mode this can succeed only once the backup has given up its read lock.
        writer.Execute("COMMIT");

        EXPECT_EQ(integrityCheck(backupFile()), "ok");
        EXPECT_EQ(rows(backupFile()), committed) << "the copy holds the last committed state, nothing half-done";
        EXPECT_NE(rows(dbFile()), committed) << "the writer's transaction still went through";
        EXPECT_EQ(integrityCheck(dbFile()), "ok");
    }
}

TEST_F(BackupCopy, AByteCopyHoldsTheLastCommittedStateWhateverAWriterHasPutIntoTheFile)
{
    // SQLite may write changed pages into the file before a commit, after saving the old ones in
    // the journal, but needs the exclusive lock for it. During the copy the backup's read lock
    // prevents that, so the file stays unchanged. A writer that got there first keeps the lock
    // until it ends and shuts the backup out. A killed writer leaves no lock, only a half-changed
    // file and a hot journal, which the next connection rolls back.
    enum class Writer { CacheFullDuringTheCopy, WroteIntoTheFile, KilledAfterWritingIntoTheFile };
    struct Case {
        const char* what;
        Writer writer;
        std::string stoppedBy;  // empty when the copy is made
    };
    const Case cases[] = {
        {"a writer whose cache fills while the copy is made", Writer::CacheFullDuringTheCopy, ""},
        // It holds the file locked until it ends: no copy can be had of it meanwhile.
        {"a writer that has written uncommitted pages into the file", Writer::WroteIntoTheFile,
         "error: database is locked"},
        {"what a writer killed after writing pages into the file leaves", Writer::KilledAfterWritingIntoTheFile, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TempFolder folder;
        // Rows enough that the file is copied in several pieces: the writer comes after the first.
        sample::write(folder.path(), kTestPassword, {.withFiles = false, .bulkRows = 20'000});
        const fs::path db = folder.path() / sample::kFileName;
        const fs::path journal = db.string() + "-journal";
        const auto committed = rows(db);
        const std::string committedBytes = contentOf(db);
        const std::set<std::string> names = namesIn(folder.path());

        // A cache of a few pages: the writer's changes outgrow it at once, and it writes them into
        // the file before its commit as soon as it gets the lock to. It never waits for it.
        db::Database writer;
        writer.Open(db.string(), kTestPassword, {.busyTimeoutMs = 0});
        writer.Execute("PRAGMA cache_size = 10");
        writer.Execute("BEGIN IMMEDIATE");
        // The recursion yields i from 1 to 3000. Each account is 7 letters plus 200 hex digits, so
        // over 600 kB of new text meets a cache of 10 pages.
        auto write = [&] {
            writer.Execute("WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 3000) INSERT "
                           "INTO ccaccnts (account, opstatus) SELECT 'HALFWAY' || hex(randomblob(100)), ' ' FROM n");
            writer.Execute("UPDATE Letters SET opstatus = 'D'");
        };
        if (c.writer == Writer::CacheFullDuringTheCopy) {
            // The writer acts from inside the backup's own write step, so the overlap does not
            // depend on timing.
            backupSteps.at(db::BackupStep::CopyWrite, 1, [&] {
                write();
                return 0;
            });
        } else {
            write();
            // Without pages in the file and a journal beside it, the remaining two cases would not
            // test what they are named for.
            ASSERT_TRUE(contentOf(db) != committedBytes) << "the writer has not written into the file";
            ASSERT_TRUE(fs::exists(journal));
        }
        if (c.writer == Writer::KilledAfterWritingIntoTheFile) {
            // The file and the hot journal as the writer's death leaves them.
            const std::string file = contentOf(db);
            const std::string hotJournal = contentOf(journal);
            // Closing rolls the transaction back and removes the journal, so both contents are
            // saved first and put back afterwards, now with no lock held. The streams below are
            // temporaries, flushed and closed before the backup starts.
            writer.Close();
            std::ofstream(db, std::ios::binary | std::ios::trunc) << file;
            std::ofstream(journal, std::ios::binary) << hotJournal;
        }

        const std::string got = backUp(db);
        backupSteps.onStep = nullptr;
        const fs::path backup = db::backupName(db.string(), 1);
        EXPECT_EQ(got, c.stoppedBy.empty() ? backup.string() : c.stoppedBy);
        // Still open unless it was "killed". Committing also releases its lock, which the checks
        // below need in order to read the database.
        if (writer.IsOpen()) {
            writer.Execute("COMMIT");
        }
        std::set<std::string> expectedNames = names;
        if (fs::exists(backup)) {
            EXPECT_EQ(integrityCheck(backup), "ok");
            EXPECT_EQ(rows(backup), committed) << "the copy holds the last committed state, nothing half-done";
            // After its commit the living writer has changed the database, so the copy is compared
            // with the bytes saved at the start. In the killed case the backup itself caused the
            // rollback, and the copy must match the file that resulted.
            if (c.writer == Writer::CacheFullDuringTheCopy) {
                EXPECT_TRUE(contentOf(backup) == committedBytes) << "the file before the writer began";
            } else {
                EXPECT_TRUE(contentOf(backup) == contentOf(db)) << "the file as the engine rolled it back";
            }
            expectedNames.insert(backup.filename().string());
        }
        EXPECT_EQ(namesIn(folder.path()), expectedNames) << "no journal and no temporary copy is left";
        EXPECT_EQ(integrityCheck(db), "ok");
        // Compares two truth values: the rows must be unchanged for the killed writer and must
        // differ for the other two, whose commit went through.
        EXPECT_EQ(rows(db) == committed, c.writer == Writer::KilledAfterWritingIntoTheFile)
            << "a living writer's changes go through";
    }
}

} // namespace
