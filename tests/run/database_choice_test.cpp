// Choosing the database: backup, open and account list, a cancel, every failure's state, faults
// during the copy, and side files under symbolic links.
#include "db/backup.h"
#include "tests/support/backup_check.h"
#include "db/postgres/service_file.h"
#include "tests/support/fault_vfs.h"
#include "tests/support/pg_server.h"
#include "tests/support/run_fixture.h"
#include "tests/support/scoped_env.h"

#include <fstream>
#include <set>

using namespace testing_support;
using run::Answer;
using run::Buttons;
using run::Icon;
using run::MessageBox;
namespace fs = std::filesystem;

namespace {

// Drives the window's database button with scripted answers and checks three things after each
// click: what the window shows, what the purge object holds, and which files lie in the folders. A
// choice queues a path, the click takes it, and a good one ends with a numbered copy beside the
// database, an open connection and a reloaded account list. The window items and the purge object
// live through a whole test, so the looping tests clear the boxes, and close or replace the open
// database, between cases. Several tests go on to a purge run, to show which database and folder
// the choice left in force. A second fixture does the same against a server, with the password
// left to the client library.
class DatabaseChoiceTest : public RunFixture {
protected:
    DatabaseChoiceTest()
    {
        // The purge gets a pointer, so a test that edits password.password changes what the next
        // choice finds without setting anything again.
        purge.passwordSetting = &password;
        // A lock by another user fails at once instead of after a wait.
        purge.openOptions.busyTimeoutMs = 0;
        sample::write(other.path(), kTestPassword, {.withFiles = false});
        // Leaves ZETA as this database's one live account. Its list then differs from the first
        // database's, and a test can tell from the list alone which of the two was loaded.
        executeDirect(otherDb(), "UPDATE ccaccnts SET opstatus = 'D' WHERE account <> 'ZETA'");
    }

    // The answer has to be queued before the click, because the dialog is answered from
    // fileChoices while the click is still running.
    void choose(const fs::path& file)
    {
        items.fileChoices.push_back(file.string());
        purge.cmdFindSourceDBFile_Click();
    }

    fs::path otherDb() const { return other.path() / sample::kFileName; }

    TempFolder other;
    FixedPassword password;
};

TEST_F(DatabaseChoiceTest, AChoiceMakesTheNextBackupOpensTheDatabaseAndListsItsLiveAccounts)
{
    // With .001 and .002 taken, the first free number is .003, and the second choice at the end of
    // the test must take .004.
    std::ofstream(dbFile().string() + ".001") << "an older copy";
    std::ofstream(dbFile().string() + ".002") << "an older copy";
    choose(dbFile());

    ASSERT_EQ(items.dialogs.size(), 1u);
    const run::FileDialogSetup& d = items.dialogs[0];
    EXPECT_EQ(d.title, "Find Database");
    EXPECT_EQ(d.fileName, "*.MDB");
    EXPECT_EQ(d.filters, (std::vector<std::string>{"DB Files (*.MDB)", "Server connections (*.pgservice)"}));
    EXPECT_EQ(d.initialFolder, "/srv/complaints/");
    EXPECT_TRUE(d.fileMustExist);

    EXPECT_TRUE(items.shown.empty());
    EXPECT_EQ(items.dbFile, dbFile().string());
    EXPECT_EQ(purge.impFilePath, tmp.withSeparator());
    EXPECT_TRUE(purge.gDBOpen);
    EXPECT_EQ(purge.dbSource.Path(), dbFile().string());
    const fs::path backup = dbFile().string() + ".003";
    ASSERT_TRUE(fs::is_regular_file(backup));
    EXPECT_EQ(integrityCheck(backup), "ok");
    // Sound pages alone would not show that the copy is complete, so the rows of three tables are
    // compared with the source as well.
    EXPECT_EQ(tablesRows(backup, {"ccaccnts", "Letters", "complain"}),
              tablesRows(dbFile(), {"ccaccnts", "Letters", "complain"}));
    // One choice makes one copy: the next number is still free here and is used only by the second
    // choice below.
    EXPECT_FALSE(fs::exists(dbFile().string() + ".004"));
    EXPECT_EQ(items.accountList, sample::liveAccounts());
    // Loading the list empties the account box. The cancel and failure tests rely on this: text
    // still standing there means that no reload took place.
    EXPECT_EQ(items.comboText, "");
    EXPECT_EQ(items.progress, "Backing up Database");

    // The same file again: another copy, as it is now.
    choose(dbFile());
    EXPECT_TRUE(fs::is_regular_file(dbFile().string() + ".004"));
    EXPECT_TRUE(purge.gDBOpen);
}

TEST_F(DatabaseChoiceTest, ASecondChoiceClosesTheFirstDatabaseAndWorksOnTheSecond)
{
    choose(dbFile());
    // Leaves a record set open on the first database, so that the second choice has something to
    // close before it moves on.
    purge.rsSource = purge.dbSource.OpenRecordset(db::Query::accountRows("Letters", "ACME"));
    choose(otherDb());

    EXPECT_TRUE(items.shown.empty());
    EXPECT_EQ(purge.dbSource.Path(), otherDb().string());
    EXPECT_EQ(purge.impFilePath, other.withSeparator());
    EXPECT_FALSE(purge.rsSource.IsOpen()) << "no record set of the first database may outlive it";
    EXPECT_EQ(items.accountList, std::vector<std::string>{"ZETA"});
    EXPECT_TRUE(fs::exists(otherDb().string() + ".001"));

    // A run now works on the second database and writes its audit file beside it.
    items.comboText = "ZETA";
    // The audit file's place follows impFilePath, which the second choice moved to the other
    // folder; the first folder must therefore stay without one.
    purge.purgeAccount(items.runRequest());
    EXPECT_EQ(items.shown.back().text, "Account Deletion Completed");
    EXPECT_TRUE(fs::exists(other.path() / "Import.Aud"));
    EXPECT_FALSE(fs::exists(auditFile()));
}

TEST_F(DatabaseChoiceTest, ACancelChangesNothing)
{
    choose(dbFile());
    // Both texts differ from what a completed choice leaves, an empty box and "Backing up
    // Database", so a reload or a progress message during the cancel would show.
    items.comboText = "ACME";
    items.progress = "Starting on Letters ";
    // Taken after the first choice, so that choice's own backup is already among the names and
    // only a new file would make a difference.
    const auto namesBefore = namesIn(tmp.path());
    // An empty optional is the dialog closed without a file.
    items.fileChoices.push_back(std::nullopt);
    purge.cmdFindSourceDBFile_Click();

    EXPECT_EQ(items.dialogs.size(), 2u);
    EXPECT_TRUE(items.shown.empty());
    EXPECT_EQ(namesIn(tmp.path()), namesBefore) << "no backup for a cancel";
    EXPECT_TRUE(purge.gDBOpen);
    EXPECT_EQ(purge.dbSource.Path(), dbFile().string());
    EXPECT_EQ(items.dbFile, dbFile().string());
    EXPECT_EQ(purge.impFilePath, tmp.withSeparator());
    EXPECT_EQ(items.comboText, "ACME");
    EXPECT_EQ(items.accountList, sample::liveAccounts());
    EXPECT_EQ(items.progress, "Starting on Letters ");

}

TEST_F(DatabaseChoiceTest, ACancelBeforeAnyChoiceOpensNothing)
{
    items.fileChoices.push_back(std::nullopt);
    purge.cmdFindSourceDBFile_Click();
    EXPECT_FALSE(purge.gDBOpen);
    EXPECT_FALSE(purge.dbSource.IsOpen());
    EXPECT_EQ(items.dbFile, "");
    EXPECT_EQ(purge.impFilePath, "");
    // The box still has its starting text; a list load would have emptied it.
    EXPECT_EQ(items.comboText, "Combo1");
    EXPECT_TRUE(items.shown.empty());
    EXPECT_EQ(namesIn(tmp.path()), (std::set<std::string>{"Notes", "Photos", "ScanDocs", "comp.mdb"}));
}

TEST_F(DatabaseChoiceTest, ANameTakenAfterTheChoiceBeganMeansTheNextNumberAndStaysAsItWas)
{
    // The hook runs inside the click, so .001 is absent when the choice starts and appears while
    // it is under way. The copy must then go to .002 instead of replacing the file.
    items.onRefresh = [&] { std::ofstream(dbFile().string() + ".001") << "someone else's"; };
    choose(dbFile());

    EXPECT_TRUE(items.shown.empty());
    EXPECT_TRUE(purge.gDBOpen);
    std::ifstream in(dbFile().string() + ".001");
    std::string content;
    std::getline(in, content);
    EXPECT_EQ(content, "someone else's") << "nothing is written into a file that appeared";
    // The names passed in are the ones expected beside the backup. The foreign .001 is among them,
    // which leaves comp.mdb.002 as the single whole backup and nothing unexplained.
    const BackupsLeft left = backupsBeside(dbFile(), {"Notes", "Photos", "ScanDocs", "comp.mdb", "comp.mdb.001"});
    EXPECT_EQ(left.whole, std::set<std::string>{"comp.mdb.002"});
    EXPECT_EQ(left.problems, std::vector<std::string>{});
    EXPECT_EQ(left.others, std::set<std::string>{});
}

TEST_F(DatabaseChoiceTest, NoFileBesideTheDatabaseIsMadeOrChangedThroughASymbolicLink)
{
    // How far the link lets things go: the choice itself is refused, the choice succeeds but the
    // run stops at its first pass, or the link makes no difference.
    enum class Outcome { ChoiceFails, RunFails, RunCompletes };
    struct Case {
        const char* what;
        const char* suffix;  // the link's name: the database's and this
        bool targetExists;   // the link points at a file outside, or at nothing
        bool wal;            // the database is in WAL mode
        Outcome outcome;
    };
    // Links on the database's own side files stop something, links on the backup's side files stop
    // nothing. A journal link to an existing file already stops the choice, while one to nothing
    // is met only when the run first has to write.
    const Case cases[] = {
        {"the journal, pointing at nothing", "-journal", false, false, Outcome::RunFails},
        {"the journal, pointing at an outside file", "-journal", true, false, Outcome::ChoiceFails},
        {"the backup's journal, pointing at nothing", ".001-journal", false, false, Outcome::RunCompletes},
        {"the backup's journal, pointing at an outside file", ".001-journal", true, false, Outcome::RunCompletes},
        {"the log, pointing at nothing", "-wal", false, true, Outcome::ChoiceFails},
        {"the shared memory, pointing at nothing", "-shm", false, true, Outcome::ChoiceFails},
        {"the backup's log, pointing at nothing", ".001-wal", false, true, Outcome::RunCompletes},
    };
    const std::string outside = "someone else's file\n";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const TempFolder folder;
        const TempFolder elsewhere;
        sample::write(folder.path(), kTestPassword, {.withFiles = false});
        const fs::path db = folder.path() / sample::kFileName;
        if (c.wal) {
            // The journal mode is stored in the database file, so it still holds when the choice
            // opens the file later.
            executeDirect(db, "PRAGMA journal_mode = WAL");
        }
        // Read before the link exists, since this helper's file layer would follow it. These rows
        // are the measure for both the database and its backup further down.
        const auto rowsBefore = tablesRows(db, {"ccaccnts", "DocIndx", "Letters"});
        const fs::path target = elsewhere.path() / "target";
        if (c.targetExists) {
            std::ofstream(target) << outside;
        }
        // The suffix is added to the full file name: "-journal" gives comp.mdb-journal, and
        // ".001-wal" gives comp.mdb.001-wal, the log of the first backup made in this fresh
        // folder.
        const fs::path link = db.string() + c.suffix;
        fs::create_symlink(target, link);

        items.shown.clear();
        choose(db);
        // The same text is expected in two places: in the message box when the choice fails, and
        // in the audit file when the run fails.
        const std::string refusal = "unable to open database file (" + link.string()
                                    + " is a symbolic link; it is not followed)";
        if (c.outcome == Outcome::ChoiceFails) {
            EXPECT_EQ(items.shown, (std::vector<MessageBox>{{"The database " + db.string()
                                                                 + " could not be backed up, so it was not opened: "
                                                                 + refusal,
                                                             Buttons::Ok, Answer::Ok, Icon::Critical}}));
            EXPECT_FALSE(purge.gDBOpen);
        } else {
            EXPECT_TRUE(items.shown.empty());
            ASSERT_TRUE(purge.gDBOpen);
            items.comboText = "ACME";
            // Delete mode, so a run that gets through really removes rows, and the comparison of
            // the backup with the earlier rows means something.
            items.flag = false;
            purge.purgeAccount(items.runRequest());
            std::ifstream in(folder.path() / "Import.Aud", std::ios::binary);
            const std::string audit((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
            if (c.outcome == Outcome::RunFails) {
                EXPECT_EQ(items.shown.back().text, run::passTable().front().failureMessage);
                // The box names only the pass that failed; the reason, with the link's path, is
                // found in the audit file.
                EXPECT_NE(audit.find("Error Occured: " + refusal), std::string::npos) << audit;
            } else {
                EXPECT_EQ(items.shown.back().text, "Account Deletion Completed");
            }
        }
        // The connection must be gone before the link is removed and the folder is deleted at the
        // end of the case. The flag is a separate field and is cleared by hand with it.
        purge.dbSource.Close();
        purge.gDBOpen = false;
        if (c.targetExists) {
            std::ifstream in(target);
            EXPECT_EQ(std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>()), outside);
            EXPECT_EQ(namesIn(elsewhere.path()), std::set<std::string>{"target"});
        } else {
            EXPECT_EQ(namesIn(elsewhere.path()), std::set<std::string>{}) << "nothing made at the link's target";
        }

        // Read with the engine's own file layer, which follows the link, once it is gone.
        fs::remove(link);
        if (c.outcome == Outcome::RunFails) {
            EXPECT_EQ(tablesRows(db, {"ccaccnts", "DocIndx", "Letters"}), rowsBefore) << "the failed run changed nothing";
        }
        // In both remaining outcomes the choice went through, so a backup exists and must hold the
        // rows from before the run, even where the run then deleted some.
        if (c.outcome != Outcome::ChoiceFails) {
            const fs::path backup = db.string() + ".001";
            EXPECT_EQ(integrityCheck(backup), "ok");
            EXPECT_EQ(tablesRows(backup, {"ccaccnts", "DocIndx", "Letters"}), rowsBefore) << "the copy before the run";
        }
    }
}

TEST_F(DatabaseChoiceTest, EveryFailureLeavesNoDatabaseOpenAndKeepsTheFailedChoice)
{
    // Names may have 255 characters here: 252 fit, but with ".001" added they become 256, so the
    // file can be opened and its backup cannot be named.
    const std::string longName(252, 'c');  // fits as a file name, its backup names do not
    struct Case {
        const char* what;
        // Run only after the other database has been opened; a password removed or spoiled any
        // earlier would make that opening fail too.
        std::function<fs::path()> prepare;  // sets the fault up, gives the file to choose
        std::string message;                // @ stands for the chosen path
    };
    const std::string notOpened = "The database @ was not backed up and not opened: ";
    const std::string notCopied = "The database @ could not be backed up, so it was not opened: ";
    // Declared outside the table so that the lock taken in a prepare step outlasts it and is held
    // until the choice has failed.
    std::unique_ptr<ExclusiveLock> lock;
    fs::path damaged = tmp.path() / "damaged.mdb";
    fs::copy_file(dbFile(), damaged);
    damage(damaged, Damage::LastPage);
    const std::vector<std::string> report = quickCheckLines(damaged);
    // The table below reads report[1] while it is being built, so the second line has to exist by
    // then.
    ASSERT_GE(report.size(), 2u);
    const Case cases[] = {
        {"no password configured",
         [&] {
             password.password.reset();
             return dbFile();
         },
         notOpened
             + "an encrypted database file opens only with the database password, and no password here; set one up"},
        {"wrong password",
         [&] {
             password.password = "Wrong12";
             return dbFile();
         },
         notCopied + "file is encrypted or is not a database"},
        {"not a database",
         [&] {
             std::ofstream(tmp.path() / "notes.mdb") << std::string(2048, 'x');
             return tmp.path() / "notes.mdb";
         },
         notCopied + "file is encrypted or is not a database"},
        {"locked by another user",
         [&] {
             lock = std::make_unique<ExclusiveLock>(dbFile());
             return dbFile();
         },
         notCopied + "database is locked"},
        {"gone since the dialog",
         [&] { return tmp.path() / "gone.mdb"; },
         notOpened + "No such file or directory"},
        {"backup names cannot be formed",
         [&] {
             fs::copy_file(dbFile(), tmp.path() / longName);
             return tmp.path() / longName;
         },
         notOpened + "@.001: File name too long"},
        {"damaged", [&] { return damaged; }, "The database @ is damaged: " + report[1]},
        {"all 1000 names taken",
         [&] {
             // Fills every name a backup could get, so the search for a free one must end with an
             // error and not overwrite an old copy.
             for (int n = 0; n < db::kBackupNameCount; ++n)
                 std::ofstream(db::backupName(dbFile().string(), n)) << "old";
             return dbFile();
         },
         notOpened + "all 1000 backup names are taken (@.001 to @.999 and @.000); move old backup copies "
                     "elsewhere"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The state a failure meets: another database chosen and open, its accounts listed, a
        // text typed in the account box.
        choose(otherDb());
        // Without an open database to begin with, the later checks that none is open would prove
        // nothing.
        ASSERT_TRUE(purge.gDBOpen) << (items.shown.empty() ? "" : items.shown.back().text);
        items.comboText = "typed";
        items.shown.clear();

        const fs::path file = c.prepare();
        std::set<std::string> before;
        for (const std::string& name : namesIn(tmp.path())) {
            // Backup-like names are left out of the set even when the prepare step made them, so
            // the cleanup at the end of the case removes them, the thousand old ones included.
            if (name.rfind("comp.mdb.", 0) != 0)
                before.insert(name);
        }
        choose(file);
        // Released before the checks, because the run and the integrity check below need to get at
        // the same file.
        lock.reset();
        items.onRefresh = nullptr;
        // The next case starts by opening the other database, which needs the right password
        // again.
        password.password = kTestPassword;

        std::string expected = c.message;
        // The search resumes behind the inserted path, so an @ within the path itself is not
        // replaced again. A message such as "@ ... @.001: File name too long" gets both its places
        // filled.
        for (auto at = expected.find('@'); at != std::string::npos; at = expected.find('@', at + file.string().size()))
            expected.replace(at, 1, file.string());
        EXPECT_EQ(items.shown, (std::vector<MessageBox>{{expected, Buttons::Ok, Answer::Ok, Icon::Critical}}));
        EXPECT_FALSE(purge.gDBOpen);
        EXPECT_FALSE(purge.dbSource.IsOpen());
        // The failed choice still becomes the current one: its path and folder replace those of
        // the database that was open before, though nothing is open now.
        EXPECT_EQ(items.dbFile, file.string());
        EXPECT_EQ(purge.impFilePath, tmp.withSeparator());
        EXPECT_EQ(items.comboText, "typed") << "the account list is not reloaded";
        // Still the list of the database opened at the start of the case.
        EXPECT_EQ(items.accountList, std::vector<std::string>{"ZETA"});

        std::set<std::string> left;
        for (const std::string& name : namesIn(tmp.path())) {
            // A backup name is "comp.mdb." and three characters, 12 in all. A longer one such as
            // comp.mdb.001-journal falls through to the other branch and is reported as a
            // leftover.
            if (name.rfind("comp.mdb.", 0) == 0 && name.size() == std::string("comp.mdb.001").size())
                left.insert(name);
            else if (!before.count(name))
                ADD_FAILURE() << "the failed choice left " << name;
        }
        // In that case the old files themselves are in the set, so it cannot be empty.
        if (std::string(c.what) != "all 1000 names taken") {
            EXPECT_EQ(left, std::set<std::string>{}) << "no backup of a failed choice";
        }

        // A run after the failure stops at its first pass, its audit file in the failed choice's folder.
        items.comboText = "ZETA";
        purge.purgeAccount(items.runRequest());
        EXPECT_EQ(items.shown.back().text, run::passTable().front().failureMessage);
        EXPECT_TRUE(fs::exists(auditFile()));
        EXPECT_FALSE(fs::exists(other.path() / "Import.Aud"));

        // Returns the folder to its state before the choice, so the next case finds free backup
        // numbers and no audit file. Files such as notes.mdb were in the set already and stay.
        for (const std::string& name : namesIn(tmp.path())) {
            if (!before.count(name) || name == "Import.Aud")
                fs::remove(tmp.path() / name);
        }
        // Whatever went wrong, the first database must still be intact, and the later cases use it
        // again.
        EXPECT_EQ(integrityCheck(dbFile()), "ok");
    }
}

// A server database chosen in the window with no password of the program's own configured.
class ServerChoiceWithoutPassword : public RunFixture {
protected:
    ServerChoiceWithoutPassword() : RunFixture(Engine::Server)
    {
        // With nothing configured, the program has no password to give, and libpq has to find one
        // by its own rules.
        password.password.reset();
        purge.passwordSetting = &password;
    }

    FixedPassword password;
    TempFolder home;
};

TEST_F(ServerChoiceWithoutPassword, TheLibrarysPasswordFileOpensItAndARoleOfOneSessionIsRefusedNamingItsLimit)
{
    const std::string role = db::postgres::readServiceFile(dbFile().string()).value("user");
    // As the server quotes it: the test roles' names have capitals.
    const std::string quotedRole = "\"" + role + "\"";
    const std::string notCopied =
        "The database " + dbFile().string() + " could not be backed up, so it was not opened: ";
    struct Case {
        const char* what;
        // Written in libpq's form host:port:database:user:password; the four stars match any
        // connection, so just the password matters.
        std::string passFile;
        std::string limit;    // the role's CONNECTION LIMIT; empty: none
        std::string message;  // empty: opened; else the box's text
    };
    const Case cases[] = {
        {"the password in the password file", std::string("*:*:*:*:") + kTestPassword + "\n", "", ""},
        {"no password there", "", "",
         notCopied + "...fe_sendauth: no password supplied (the server asks for a password, and neither libpq's"
                     " password file, PGPASSFILE else ~/.pgpass, nor a service PGSERVICE names holds one for this"
                     " server, database and user); no password here; set one up"},
        {"a role of one session", std::string("*:*:*:*:") + kTestPassword + "\n", "1",
         notCopied + "The role " + quotedRole + " may have 1 session at a time (CONNECTION LIMIT 1) and has 1 open:"
                     " pg_dump, which makes the backup, needs one more, so no backup was made; raise the limit"
                     " (ALTER ROLE " + quotedRole + " CONNECTION LIMIT 2) or end its other sessions"},
    };
    // Keeps a .pgpass in the real home folder of whoever runs the tests from supplying a password
    // in the case that expects none.
    const ScopedEnv noHome("HOME", home.path().string());
    const auto before = namesIn(dataFolder);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path passFile = home.path() / "pgpass";
        std::ofstream(passFile, std::ios::trunc) << c.passFile;
        // libpq ignores a password file that the group or others can access, so without this the
        // first case could fail for lack of a password.
        fs::permissions(passFile, fs::perms::owner_read | fs::perms::owner_write);
        const ScopedEnv passwords("PGPASSFILE", passFile.string());
        // An empty limit becomes -1, which is PostgreSQL's value for no limit; this also undoes a
        // limit set by an earlier case.
        PgServer::shared().execAsAdmin("postgres", "ALTER ROLE " + quotedRole + " CONNECTION LIMIT "
                                                       + (c.limit.empty() ? "-1" : c.limit));
        items.shown.clear();
        items.fileChoices.push_back(dbFile().string());
        purge.cmdFindSourceDBFile_Click();

        const auto after = namesIn(dataFolder);
        if (c.message.empty()) {
            EXPECT_EQ(items.shown, std::vector<MessageBox>{});
            EXPECT_TRUE(purge.gDBOpen);
            EXPECT_EQ(items.accountList, sample::liveAccounts());
            EXPECT_EQ(after.size(), before.size() + 1) << "its backup";
        } else {
            ASSERT_EQ(items.shown.size(), 1U);
            const std::string& text = items.shown[0].text;
            // Three dots stand for text that is not compared, here the connection details ahead of
            // fe_sendauth. What precedes them must start the message and what follows must end it;
            // a message without dots must match in full.
            const auto dots = c.message.find("...");
            if (dots == std::string::npos) {
                EXPECT_EQ(text, c.message);
            } else {
                EXPECT_EQ(text.substr(0, dots), c.message.substr(0, dots));
                EXPECT_TRUE(text.ends_with(c.message.substr(dots + 3))) << text;
            }
            EXPECT_EQ(items.shown[0].icon, Icon::Critical);
            EXPECT_FALSE(purge.gDBOpen);
            EXPECT_FALSE(purge.dbSource.IsOpen());
            EXPECT_EQ(after, before) << "no backup";
        }
        // Ends the role's session. The last case allows one session and expects to have exactly
        // one open, so a connection left over from an earlier case would use up the limit.
        purge.dbSource.Close();
        purge.gDBOpen = false;
        // The list of names was taken once, ahead of all cases, so each backup has to go before
        // the next comparison with it.
        for (const std::string& name : after) {
            if (!before.count(name))
                fs::remove(dataFolder / name);
        }
    }
    // The server is shared with other tests, so the role must not keep its limit of one session.
    PgServer::shared().execAsAdmin("postgres", "ALTER ROLE " + quotedRole + " CONNECTION LIMIT -1");
}

} // namespace
