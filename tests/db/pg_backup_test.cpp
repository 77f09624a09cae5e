// Server database backups: the dump numbered as a file's copy is, consistent under writers, restorable
// whole, the password kept out of sight, and nothing left behind on any way it fails.
#include "db/backup.h"
#include "db/database.h"
#include "db/db_error.h"
#include "tests/support/backup_check.h"
#include "tests/support/backup_step_script.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/pg_peek.h"
#include "tests/support/pg_server.h"
#include "tests/support/scoped_env.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Runs backups of a real PostgreSQL database through backUpAndOpen and checks the dump, the
// connection left open and everything left on disk or running. The fixture gives each test a new
// database and a connection file in a temporary folder, beside which the numbered dumps appear.
// Tests act in the middle of a backup through the step script: its callback runs at a named step,
// where it can change the folder or the database, look at the running pg_dump through /proc, or
// return an error number to make the step fail. The callback captures locals by reference, so it
// is cleared after the backup.
constexpr const char* kRealTools = "/usr/lib/postgresql/15/bin";

// Reads to the end of the stream instead of asking for the size first, because files under /proc
// report a size of zero. A file that cannot be opened gives an empty string.
std::string contentOf(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// The processes whose parent is this one, but for the test server's own wrapper.
std::vector<int> childrenOfThisProcess()
{
    std::vector<int> found;
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string name = entry.path().filename().string();
        // Only the all-digit entries of /proc are processes.
        if (name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // A process may end between the listing and this open; no line is then read and it is
        // simply passed over.
        std::ifstream status(entry.path() / "status");
        std::string line;
        while (std::getline(status, line)) {
            if (line.rfind("PPid:", 0) == 0) {
                const int pid = std::stoi(name);
                // The text after \"PPid:\" starts with a tab, which stoi skips.
                if (std::stoi(line.substr(5)) == ::getpid() && pid != PgServer::shared().wrapperPid())
                    found.push_back(pid);
                break;
            }
        }
    }
    return found;
}

// A script standing in for pg_dump, beside the real pg_restore.
void writeTool(const fs::path& folder, const std::string& name, const std::string& body)
{
    const fs::path path = folder / name;
    // The stream closes at the end of this statement; a script still open for writing could not be
    // executed.
    std::ofstream(path) << "#!/bin/sh\n" << body;
    fs::permissions(path, fs::perms::owner_all | fs::perms::group_exec | fs::perms::others_exec);
}

// Placed first in a fake pg_dump's script, it answers the version question and exits, so the lines
// after it run only when a dump is asked for.
const char* const kVersion15 = "if [ \"$1\" = --version ]; then echo 'pg_dump (PostgreSQL) 15.3'; exit 0; fi\n";

// One database on the test server, its connection file in a folder of its own.
class PgBackupTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        server = &PgServer::shared();
        source = server->createDatabase();
        // The dump's name is this path plus a number, such as complaints.pgservice.001, so
        // connection file and dumps share one folder.
        service = (folder.path() / "complaints.pgservice").string();
        writeServiceFile(service, source);
        // The rows hold what a dump could easily spoil: quotes, line breaks, tabs and backslashes,
        // a character outside the 16-bit range, NULL beside an empty bytea, and exact duplicates
        // in a table without a key.
        PgSession s(source);
        s.exec("CREATE TABLE accounts (id integer PRIMARY KEY, name text, balance numeric(12,2), opened timestamp,"
               " active boolean, scan bytea);"
               "INSERT INTO accounts VALUES"
               " (1, 'Ann O''Neil', 12.50, '2021-03-04 05:06:07', true, '\\x00ff10'),"
               " (2, E'line\\nbreak\\ttab \\\\ slash', NULL, NULL, false, NULL),"
               " (3, 'Ünïcödé ß 𝄞', -0.01, '1999-12-31 23:59:59', NULL, '\\x');"
               "CREATE TABLE notes (account integer, body text);"  // no key: duplicates stay
               "INSERT INTO notes VALUES (1, 'same'), (1, 'same'), (NULL, NULL);");
    }

    // A table dumped first and larger than the pipe and one piece we read can hold together, so
    // that pg_dump is still at work on it (waiting for us to read) when our first piece comes in.
    void addBulk()
    {
        // Two md5 texts of 32 characters in 30000 rows come to about 1.9 MB before compression.
        // The table's name sorts before the others, which is what puts it first in the dump.
        PgSession(source).exec("CREATE TABLE a_bulk (id integer PRIMARY KEY, a text, b text);"
                               "INSERT INTO a_bulk SELECT i, md5(i::text), md5((-i)::text)"
                               " FROM generate_series(1, 30000) AS i");
    }
    // 1 MiB. Tests that act during the dump compare its size with this, so that a dump grown too
    // small for them fails the test instead of quietly finishing before they look.
    static constexpr std::uintmax_t kBulkDumpAtLeast = std::uintmax_t{1024} * 1024;

    std::set<std::string> namesBefore() const { return namesIn(folder.path()); }

    // The tables of the database's own schema.
    static std::vector<std::string> tablesOf(const PgDatabase& db)
    {
        std::vector<std::string> names;
        for (const PgRow& row : pgRows(db, "SELECT tablename FROM pg_tables WHERE schemaname = 'public' ORDER BY 1"))
            names.push_back(*row.at(0));
        return names;
    }

    static std::map<std::string, std::vector<std::string>> contentsOf(const PgDatabase& db)
    {
        // Keyed by table name, so comparing two of these maps finds a missing or extra table as
        // well as a changed row.
        std::map<std::string, std::vector<std::string>> rows;
        for (const std::string& t : tablesOf(db))
            rows[t] = pgTableRows(db, t);
        return rows;
    }

    // The dump restored into a fresh database, as the README tells an administrator to.
    PgDatabase restored(const fs::path& dump)
    {
        PgDatabase fresh = server->createDatabase();
        // The values stand unquoted in the connection string, so this works only while none of
        // them holds a space, quote or backslash.
        const std::string conninfo = "host=" + fresh.socketFolder + " port=" + std::to_string(fresh.port)
                                     + " dbname=" + fresh.dbname + " user=" + fresh.user + " password="
                                     + fresh.password;
        // With --no-owner the restored objects belong to the role that connects, so the dump's
        // original owner need not exist. With --exit-on-error a failed statement ends the restore
        // with a nonzero status instead of being counted and skipped.
        const int status = ChildProcess::run({std::string(kRealTools) + "/pg_restore", "--no-owner", "--exit-on-error",
                                              "--dbname=" + conninfo, dump.string()});
        // An EXPECT, because an ASSERT returns without a value and cannot stand in a function that
        // returns one.
        EXPECT_EQ(status, 0) << "pg_restore of " << dump;
        return fresh;
    }

    std::string backUp(db::Database& database, const std::string& password)
    {
        // Returns the path of the finished dump and leaves the database open on the connection
        // file. On failure the DbError passes through to the test.
        return db::backUpAndOpen(database, service, password, {.backupFaults = &backupSteps});
    }

    TempFolder folder;
    PgServer* server = nullptr;
    PgDatabase source;
    std::string service;
    // The backup's own file steps go through it.
    BackupStepScript backupSteps;
};

TEST_F(PgBackupTest, TheDumpTakesTheLowestNameFreeWhenItIsDoneAndWritesThroughNothing)
{
    enum class Holder { None, File, Symlink, DanglingSymlink, TakenMeanwhile };
    struct Case {
        const char* what;
        std::vector<std::string> present;  // suffixes held before the backup
        Holder holder;
        const char* expected;
    };
    // The lowest free number wins, not the one after the highest: with .001 and .003 present the
    // dump becomes .002. A symbolic link holds its name whether or not its target exists.
    const Case cases[] = {
        {"an empty folder", {}, Holder::None, ".001"},
        {"two older copies", {".001", ".002"}, Holder::File, ".003"},
        {"a gap after older copies", {".001", ".003"}, Holder::File, ".002"},
        {"a link to a file elsewhere", {".001"}, Holder::Symlink, ".002"},
        {"a link pointing nowhere", {".001"}, Holder::DanglingSymlink, ".002"},
        {"a file made at .001 while the dump was made", {}, Holder::TakenMeanwhile, ".002"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        TempFolder elsewhere;
        const fs::path target = elsewhere.path() / "target";
        std::ofstream(target) << "not to be touched";
        for (const std::string& suffix : c.present) {
            const fs::path name = service + suffix;
            if (c.holder == Holder::Symlink)
                fs::create_symlink(target, name);
            else if (c.holder == Holder::DanglingSymlink)
                fs::create_symlink(elsewhere.path() / "nowhere", name);
            else
                std::ofstream(name) << "an older copy";
        }
        // The file appears just as the finished dump is about to be linked to its name, so a name
        // chosen before the dump was made would already be out of date. Returning 0 lets the step
        // go on.
        if (c.holder == Holder::TakenMeanwhile)
            backupSteps.at(db::BackupStep::Link, 1, [&] {
                std::ofstream(service + ".001") << "someone else's";
                return 0;
            });
        // Taken before the backup runs, so in the last case the file made at .001 during the
        // backup counts as added and is expected beside the dump.
        const auto before = namesBefore();

        db::Database database;
        const std::string name = backUp(database, source.password);
        backupSteps.onStep = nullptr;

        EXPECT_EQ(name, service + c.expected);
        std::set<std::string> added;
        for (const std::string& n : namesIn(folder.path())) {
            if (!before.count(n))
                added.insert(n);
        }
        const std::set<std::string> expectedAdded = c.holder == Holder::TakenMeanwhile
                                                        ? std::set<std::string>{"complaints.pgservice.001",
                                                                                fs::path(name).filename().string()}
                                                        : std::set<std::string>{fs::path(name).filename().string()};
        EXPECT_EQ(added, expectedAdded);
        // An archive in pg_dump's custom format begins with these five letters.
        EXPECT_EQ(contentOf(name).substr(0, 5), "PGDMP");
        EXPECT_EQ(contentOf(target), "not to be touched");
        // Writing through the dangling link would have created this file.
        EXPECT_FALSE(fs::exists(elsewhere.path() / "nowhere"));
        for (const std::string& suffix : c.present) {
            // For the link cases the content behind the name is the target's, which is checked
            // above.
            if (c.holder == Holder::File) {
                EXPECT_EQ(contentOf(service + suffix), "an older copy");
            }
        }
        if (c.holder == Holder::TakenMeanwhile) {
            EXPECT_EQ(contentOf(service + ".001"), "someone else's");
        }

        // The connection the backup was made over is the one left open, and it works.
        ASSERT_TRUE(database.IsOpen());
        EXPECT_EQ(database.Path(), service);
        database.Execute("UPDATE accounts SET name = 'changed after the backup' WHERE id = 1");
        EXPECT_EQ(*pgRows(source, "SELECT name FROM accounts WHERE id = 1").at(0).at(0), "changed after the backup");
        database.Close();
        // Puts the row back, so that the next case begins with the same data.
        PgSession(source).exec("UPDATE accounts SET name = 'Ann O''Neil' WHERE id = 1");

        // Empties the folder down to the connection file, so that the next case's numbering starts
        // from its own files only. Removing a symbolic link removes the link and not its target.
        for (const std::string& n : namesIn(folder.path())) {
            if (n != "complaints.pgservice")
                fs::remove(folder.path() / n);
        }
    }
}

TEST_F(PgBackupTest, ARestoreOfTheDumpEqualsTheDatabaseTableByTable)
{
    const auto before = contentsOf(source);
    // Guards the comparison below: two empty maps would also be equal.
    ASSERT_EQ(before.size(), 2U);

    db::Database database;
    const std::string name = backUp(database, source.password);
    database.Close();

    const PgDatabase copy = restored(name);
    EXPECT_EQ(contentsOf(copy), before);
    // Comparing rows says nothing about constraints, so the primary key is looked up separately.
    EXPECT_EQ(pgRows(copy, "SELECT count(*) FROM pg_constraint WHERE conname = 'accounts_pkey'").at(0).at(0), "1");
}

TEST_F(PgBackupTest, TheDumpHoldsTheDatabaseAsItWasWhenTheDumpBegan)
{
    // The table dumped after the bulk is read only after the other session's commit.
    addBulk();
    // The name sorts after a_bulk, accounts and notes, so this table's rows are still unread when
    // the other session changes them.
    PgSession(source).exec("CREATE TABLE z_changed (id integer PRIMARY KEY, v text);"
                           "INSERT INTO z_changed VALUES (1, 'before'), (2, 'to be deleted');");
    const auto atStart = contentsOf(source);

    std::string dumpSession;
    // By the first write pg_dump has sent output, so its snapshot exists, and the bulk table keeps
    // it busy. An update, a delete and inserts are then committed from another session, on tables
    // both early and late in the dump.
    backupSteps.at(db::BackupStep::CopyWrite, 1, [&] {
        PgSession other(source);
        // A backend_xmin that is not null means the session holds a snapshot at this moment. The
        // backup's session is found by its application name, and only in this database.
        dumpSession = other.scalar("SELECT count(*) FROM pg_stat_activity WHERE application_name = 'purgewell backup'"
                                   " AND backend_xmin IS NOT NULL AND datname = current_database()");
        other.exec("UPDATE z_changed SET v = 'after' WHERE id = 1; DELETE FROM z_changed WHERE id = 2;"
                   "INSERT INTO z_changed VALUES (3, 'added'); UPDATE a_bulk SET a = 'after' WHERE id = 30000;"
                   "INSERT INTO accounts (id, name) VALUES (4, 'added')");
        return 0;
    });
    db::Database database;
    const std::string name = backUp(database, source.password);
    backupSteps.onStep = nullptr;
    database.Close();

    // The dump's session held its snapshot while the other committed.
    EXPECT_EQ(dumpSession, "1");
    EXPECT_GE(fs::file_size(name), kBulkDumpAtLeast);
    // Shows that the other session's changes really were committed; without that, a dump equal to
    // the starting state would prove nothing.
    EXPECT_EQ(pgTableRows(source, "z_changed"), (std::vector<std::string>{"1|after", "3|added"}));
    EXPECT_EQ(contentsOf(restored(name)), atStart);
}

TEST_F(PgBackupTest, ThePasswordReachesTheDumpInNoCommandLineEnvironmentOrFileLeft)
{
    struct Case {
        const char* what;
        std::string password;
    };
    // A password file separates its fields with colons and escapes with backslashes, while a
    // connection string needs quotes and backslashes escaped. Each of the last two passwords would
    // break one of these forms if written unescaped.
    const Case cases[] = {
        {"letters and digits", "Secr3tPassw0rd"},
        {"a password file's separator and escape", "pa:ss\\wo:rd\\"},
        {"quotes, spaces and an equals sign", "it's a \"pass\" = word"},
    };
    // A file this process holds open without close-on-exec: the dump must not get it.
    const fs::path ours = folder.path() / "held open";
    std::ofstream(ours) << "ours";
    // Opened without O_CLOEXEC, so a child started by a plain fork and exec would inherit it; the
    // backup itself has to keep it from pg_dump.
    const int held = ::open(ours.c_str(), O_RDONLY);
    ASSERT_GE(held, 0);
    addBulk();
    PgSession admin(server->admin());

    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Only the server learns the new password. The fixture's source still carries the old one,
        // so in this test no session may be opened through source after this point, and the backup
        // is given the case's password.
        server->execAsAdmin("postgres", "ALTER ROLE " + admin.identifier(source.user) + " PASSWORD "
                                            + admin.literal(c.password));
        std::vector<std::string> dumps;
        std::vector<std::string> heldOpen;
        std::vector<std::string> leaks;
        // Called at every step, it acts only on the first CopyWrite: once a child has been
        // recorded, later calls return at once. pg_dump is still running then, because the bulk
        // table is more than the pipe can take.
        backupSteps.onStep = [&](db::BackupStep step) {
            if (step != db::BackupStep::CopyWrite || !dumps.empty())
                return 0;
            for (const int pid : childrenOfThisProcess()) {
                const fs::path proc = "/proc/" + std::to_string(pid);
                // Arguments in cmdline are separated by NUL bytes, which the string keeps, so the
                // search covers all of them and does not stop at the program's name.
                const std::string cmdline = contentOf(proc / "cmdline");
                dumps.push_back(cmdline);
                if (cmdline.find(c.password) != std::string::npos)
                    leaks.push_back("command line");
                if (contentOf(proc / "environ").find(c.password) != std::string::npos)
                    leaks.push_back("environment");
                std::error_code ec;
                for (const auto& fd : fs::directory_iterator(proc / "fd", ec)) {
                    // Each entry under fd is a link to the open file, so an inherited descriptor
                    // shows up as a link to our path.
                    if (fs::read_symlink(fd.path(), ec) == ours)
                        heldOpen.push_back(fd.path().filename().string());
                }
            }
            return 0;
        };
        db::Database database;
        const std::string name = backUp(database, c.password);
        backupSteps.onStep = nullptr;
        database.Close();

        EXPECT_GE(fs::file_size(name), kBulkDumpAtLeast);
        // Exactly one child must have been looked at. With none, the empty lists below would pass
        // without having checked a process.
        ASSERT_EQ(dumps.size(), 1U);
        EXPECT_NE(dumps[0].find("--format=custom"), std::string::npos) << dumps[0];
        EXPECT_EQ(leaks, std::vector<std::string>{});
        EXPECT_EQ(heldOpen, std::vector<std::string>{});
        // Covers the dump, the connection file and anything else still in the folder, such as a
        // password file left behind.
        for (const std::string& n : namesIn(folder.path()))
            EXPECT_EQ(contentOf(folder.path() / n).find(c.password), std::string::npos) << n;
        fs::remove(name);
    }
    ::close(held);
}

TEST_F(PgBackupTest, TheDumpGoesByWhatTheSessionWentByWhereverTheLibraryFoundIt)
{
    // A connection file that leaves the user to a service; a fixed home, so that no file of the
    // machine's user is looked in.
    TempFolder home;
    // The client library looks for its password and service files under the home folder and for a
    // system-wide service file in PGSYSCONFDIR. Both point to an empty folder, so only the files
    // named below can play a part.
    const ScopedEnv noHome("HOME", home.path().string());
    const ScopedEnv noSystemServices("PGSYSCONFDIR", home.path().string());
    // Names no user, so the role has to come from the service; the library would otherwise fall
    // back to the name of the operating system's user.
    std::ofstream(service, std::ios::trunc) << "[complaints]\nhost=" << source.socketFolder << "\nport=" << source.port
                                            << "\ndbname=" << source.dbname << "\nsslmode=disable\n";
    const auto privateFile = [&](const char* name, const std::string& content) {
        const fs::path path = home.path() / name;
        std::ofstream(path, std::ios::trunc) << content;
        // The library ignores a password file that group or others can access, so the file is
        // narrowed to its owner.
        fs::permissions(path, fs::perms::owner_read | fs::perms::owner_write);
        return path.string();
    };
    // The fields are host, port, database, user and password; the asterisks match any host and
    // port.
    const std::string passLine = "*:*:" + source.dbname + ":" + source.user + ":";
    struct Case {
        const char* what;
        std::string ours;         // the program's own password
        std::string serviceFile;  // the service "mine" (PGSERVICE) holds
        std::string passFile;
        std::string port = "";    // PGPORT: the file's port is the library's default, so the settings leave it out
    };
    // In the third case the service and the password file both hold a wrong password, so a backup
    // that succeeds can only have used the program's own. In the last, PGPORT is 1: if pg_dump
    // were left to find the port itself, it would go there and fail to connect.
    const Case cases[] = {
        {"user and password from the service", "", "user=" + source.user + "\npassword=" + source.password, ""},
        {"user from the service, password from the password file", "", "user=" + source.user,
         passLine + source.password},
        {"the program's password before the service's and the file's", source.password,
         "user=" + source.user + "\npassword=Wrong12", passLine + "Wrong12"},
        {"a port in the environment that the file's own port stood before", "",
         "user=" + source.user + "\npassword=" + source.password, "", "1"},
    };
    ASSERT_EQ(source.port, 5432) << "the case of the port needs the library's default port";
    addBulk();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const ScopedEnv services("PGSERVICEFILE", privateFile("services", "[mine]\n" + c.serviceFile + "\n"));
        const ScopedEnv named("PGSERVICE", "mine");
        const ScopedEnv passwords("PGPASSFILE", privateFile("pgpass", c.passFile + "\n"));
        // Set only for the case that names a port, since an empty PGPORT is not the same as having
        // none.
        std::optional<ScopedEnv> port;
        if (!c.port.empty())
            port.emplace("PGPORT", c.port);
        std::vector<std::string> cmdlines;
        std::vector<std::string> environments;
        backupSteps.onStep = [&](db::BackupStep step) {
            if (step != db::BackupStep::CopyWrite || !cmdlines.empty())
                return 0;
            for (const int pid : childrenOfThisProcess()) {
                cmdlines.push_back(contentOf("/proc/" + std::to_string(pid) + "/cmdline"));
                environments.push_back(contentOf("/proc/" + std::to_string(pid) + "/environ"));
            }
            return 0;
        };
        db::Database database;
        std::string name;
        // The error is recorded with its text instead of ending the test here, so the callback
        // below is still cleared while the vectors it refers to exist.
        try {
            name = backUp(database, c.ours);
        } catch (const db::DbError& e) {
            ADD_FAILURE() << e.what();
        }
        backupSteps.onStep = nullptr;
        database.Close();
        ASSERT_EQ(cmdlines.size(), 1U);
        // The role the service named, on the command line; never a password nor the service.
        EXPECT_NE(cmdlines[0].find("user='" + source.user + "'"), std::string::npos) << cmdlines[0];
        // Searching for PGSERVICE also finds PGSERVICEFILE, so neither variable may reach pg_dump:
        // the service could bring in settings other than those the session went by.
        for (const std::string& seen : {cmdlines[0], environments[0]}) {
            EXPECT_EQ(seen.find(source.password), std::string::npos);
            EXPECT_EQ(seen.find("Wrong12"), std::string::npos);
            EXPECT_EQ(seen.find("PGSERVICE"), std::string::npos);
            EXPECT_EQ(seen.find("service="), std::string::npos);
        }
        EXPECT_EQ(contentsOf(restored(name)), contentsOf(source));
        fs::remove(name);
    }
}

TEST_F(PgBackupTest, ARoleOrDatabaseWithoutRoomForTheDumpsSessionIsRefusedBeforeTheBackup)
{
    PgSession admin(server->admin());
    const std::string role = admin.identifier(source.user);
    const std::string database = admin.identifier(source.dbname);
    struct Case {
        const char* what;
        std::string limit;      // the statement that sets it
        int othersOpen;         // sessions of the role open beside ours
        std::string expected;   // empty: the backup is made
    };
    // A backup needs two sessions, its own and pg_dump's. With a limit of 3 and two others open,
    // ours is the third and none is left, so it is refused; with one other open, pg_dump takes the
    // third place. A database limit of 2 with no others is just enough. The limit suggested in
    // each message is the present one plus 1.
    const Case cases[] = {
        {"a role of one session", "ALTER ROLE " + role + " CONNECTION LIMIT 1", 0,
         "The role " + role + " may have 1 session at a time (CONNECTION LIMIT 1) and has 1 open: pg_dump, which"
         " makes the backup, needs one more, so no backup was made; raise the limit (ALTER ROLE " + role
         + " CONNECTION LIMIT 2) or end its other sessions"},
        {"a database of one session", "ALTER DATABASE " + database + " CONNECTION LIMIT 1", 0,
         "The database " + database + " may have 1 session at a time (CONNECTION LIMIT 1) and has 1 open: pg_dump,"
         " which makes the backup, needs one more, so no backup was made; raise the limit (ALTER DATABASE "
         + database + " CONNECTION LIMIT 2) or end its other sessions"},
        {"a role whose other sessions take the rest", "ALTER ROLE " + role + " CONNECTION LIMIT 3", 2,
         "The role " + role + " may have 3 sessions at a time (CONNECTION LIMIT 3) and has 3 open: pg_dump, which"
         " makes the backup, needs one more, so no backup was made; raise the limit (ALTER ROLE " + role
         + " CONNECTION LIMIT 4) or end its other sessions"},
        {"a role with room for one more", "ALTER ROLE " + role + " CONNECTION LIMIT 3", 1, ""},
        {"a database with room for one more", "ALTER DATABASE " + database + " CONNECTION LIMIT 2", 0, ""},
    };
    const auto rowsBefore = contentsOf(source);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        admin.exec(c.limit);
        // Each object keeps its session open until the vector is cleared, so they count against
        // the limit for the whole backup.
        std::vector<std::unique_ptr<PgSession>> others;
        for (int i = 0; i < c.othersOpen; ++i)
            others.push_back(std::make_unique<PgSession>(source));
        const auto before = namesBefore();
        db::Database opened;
        std::string message;
        try {
            // The dump is removed as soon as it is made, so the folder must match its earlier
            // listing in both outcomes. A refusal throws before there is a name to remove.
            fs::remove(backUp(opened, source.password));
        } catch (const db::DbError& e) {
            message = e.what();
        }
        EXPECT_EQ(message, c.expected);
        // After a refusal the database is closed, although its session had been open when the
        // limit was looked up.
        EXPECT_EQ(opened.IsOpen(), c.expected.empty());
        opened.Close();
        EXPECT_EQ(namesIn(folder.path()), before);
        EXPECT_EQ(childrenOfThisProcess(), std::vector<int>{});
        others.clear();
        // A limit of -1 means none. It is restored for both role and database, whichever the case
        // set, before the next case or the final comparison opens sessions of its own.
        admin.exec("ALTER ROLE " + role + " CONNECTION LIMIT -1; ALTER DATABASE " + database + " CONNECTION LIMIT -1");
    }
    EXPECT_EQ(contentsOf(source), rowsBefore);
}

TEST_F(PgBackupTest, TheDumpHasNoWiderAccessThanItsOwnerHasToTheConnectionFile)
{
    struct Case {
        mode_t service;
        mode_t dump;
    };
    // The dump gets the owner's bits of the connection file and nothing for group or others: 0644
    // and 0640 both give 0600, while 0400 stays 0400, so a read-only connection file yields a
    // read-only dump.
    for (const Case c : {Case{0644, 0600}, Case{0640, 0600}, Case{0600, 0600}, Case{0400, 0400}}) {
        SCOPED_TRACE(c.service);
        ::chmod(service.c_str(), c.service);
        db::Database database;
        const std::string name = backUp(database, source.password);
        struct stat st {};
        ASSERT_EQ(::stat(name.c_str(), &st), 0);
        // The mask drops the file type and keeps the permission, setuid, setgid and sticky bits.
        EXPECT_EQ(st.st_mode & 07777, c.dump);
        fs::remove(name);
    }
}

TEST_F(PgBackupTest, EveryFailureSaysWhyAndLeavesNothingBehind)
{
    // The dump must outgrow the full disk's limit.
    addBulk();
    TempFolder tools;
    const std::string fakeDump = (tools.path() / "pg_dump").string();
    // Real leaves the tool folder variable alone. The other three point it at the temporary
    // folder, which then holds nothing, a scripted pg_dump beside the real pg_restore, or the real
    // pg_dump alone.
    enum class Tools { Real, Empty, Fake, DumpWithoutRestore };
    struct Case {
        // Every field has a default, so a case names only what differs from an ordinary backup
        // that would succeed.
        const char* what = "";
        std::string expected{};        // the message's start
        std::string script{};          // the fake pg_dump's body
        std::string password{};        // empty: the right one
        std::optional<db::BackupStep> failingStep{};
        int stepError = 0;
        Tools tools = Tools::Real;
        bool anywhere = false;         // the server's or the library's message: somewhere in it
        bool unreachable = false;
        bool fullDisk = false;
        bool tableLocked = false;      // by another session, past the lock wait
        bool cancelled = false;        // through the progress seam, once something is written
    };
    const std::string needed = "The database server runs PostgreSQL 15, and the backup needs its pg_dump 15 or newer; ";
    // Each expected text is the start of the message unless the case says it may stand anywhere.
    // The scripts that must get past the version check begin with kVersion15; the two that test
    // the check itself print their own answer, 14.9 being reported as 14 and refused against a
    // server of 15.
    const Case cases[] = {
        {.what = "a wrong password", .expected = "password authentication failed for user", .password = "wrong",
         .anywhere = true},
        {.what = "a server out of reach", .expected = "No such file or directory", .anywhere = true,
         .unreachable = true},
        {.what = "no pg_dump",
         .expected = needed + "found no pg_dump in " + tools.path().string() + " (PURGEWELL_PG_DUMP_BINDIR)",
         .tools = Tools::Empty},
        {.what = "a pg_dump older than the server", .expected = needed + "found pg_dump 14 at " + fakeDump,
         .script = "echo 'pg_dump (PostgreSQL) 14.9 (Debian 14.9-1)'\n", .tools = Tools::Fake},
        {.what = "a pg_dump that names no version", .expected = needed + fakeDump + " --version gave no version: pg_dump",
         .script = "echo 'pg_dump'\n", .tools = Tools::Fake},
        {.what = "no pg_restore beside pg_dump",
         .expected = "The backup is checked with the pg_restore beside " + fakeDump + ", and there is none",
         .tools = Tools::DumpWithoutRestore},
        {.what = "a pg_dump that fails",
         .expected = "pg_dump failed (exit status 1): pg_dump: error: query failed: ERROR:  permission denied for table x",
         .script = std::string(kVersion15) + "printf 'PGDMP partial'\n"
                   "echo 'pg_dump: error: query failed: ERROR:  permission denied for table x' >&2\nexit 1\n",
         .tools = Tools::Fake},
        {.what = "a pg_dump killed halfway", .expected = "pg_dump failed (signal 9 (Killed))",
         .script = std::string(kVersion15) + "printf 'PGDMP partial'\nkill -9 $$\n", .tools = Tools::Fake},
        {.what = "a pg_dump whose output is no dump",
         .expected = "The dump does not read back: pg_restore --list failed (exit status 1): pg_restore: error: ",
         .script = std::string(kVersion15) + "echo 'not a dump at all'\n", .tools = Tools::Fake},
        {.what = "a full disk", .expected = "File too large", .fullDisk = true},
        {.what = "a table another user holds locked",
         .expected = "pg_dump waited 300 ms, the lock wait, for a table another user holds locked (exit status 1):"
                     " pg_dump: error: query failed: ERROR:  canceling statement due to statement timeout",
         .tableLocked = true},
        {.what = "a cancel while the dump is under way", .expected = "The backup was cancelled.", .cancelled = true},
        {.what = "a failing write", .expected = "No space left on device", .failingStep = db::BackupStep::CopyWrite,
         .stepError = ENOSPC},
        {.what = "a failing sync", .expected = "Input/output error", .failingStep = db::BackupStep::CopySync,
         .stepError = EIO},
        {.what = "a failing link", .expected = service + ".001: Input/output error",
         .failingStep = db::BackupStep::Link, .stepError = EIO},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the previous case's tools. Removing a name that is absent is no error, and
        // removing a symbolic link leaves the real tool in place.
        for (const fs::path& f : {tools.path() / "pg_dump", tools.path() / "pg_restore"})
            fs::remove(f);
        if (c.tools == Tools::Fake)
            writeTool(tools.path(), "pg_dump", c.script);
        if (c.tools == Tools::Fake)
            fs::create_symlink(fs::path(kRealTools) / "pg_restore", tools.path() / "pg_restore");
        if (c.tools == Tools::DumpWithoutRestore)
            fs::create_symlink(fs::path(kRealTools) / "pg_dump", tools.path() / "pg_dump");
        std::optional<ScopedEnv> bindir;
        if (c.tools != Tools::Real)
            bindir.emplace("PURGEWELL_PG_DUMP_BINDIR", tools.path().string());
        // An empty folder: no server socket is in it, so connecting there fails with \"No such
        // file or directory\".
        TempFolder nowhere;
        if (c.unreachable) {
            PgDatabase gone = source;
            gone.socketFolder = nowhere.path().string();
            writeServiceFile(service, gone);
        } else {
            // Written anew in each round, because the unreachable case leaves the file pointing at
            // the wrong folder.
            writeServiceFile(service, source);
        }
        if (c.failingStep)
            backupSteps.at(*c.failingStep, 1, [&] { return c.stepError; });
        // Taken after the connection file is written and before the backup starts, so the
        // comparison below shows only what the backup left.
        const auto before = namesBefore();

        db::Database database;
        // Stays as it is when the backup succeeds, and then matches no expected text, so a case
        // that does not fail is reported.
        std::string message = "no failure";
        {
            // The limit and the table lock live only in this block, so both are gone before the
            // results are checked. At 4096 bytes the bulk dump soon meets the limit, which gives
            // the \"File too large\" error.
            std::optional<FileSizeLimit> limit;
            if (c.fullDisk)
                limit.emplace(4096);
            std::optional<PgHeldTransaction> lock;
            // pg_dump takes an ACCESS SHARE lock on each table it dumps, and ACCESS EXCLUSIVE is
            // the mode that conflicts with it.
            if (c.tableLocked)
                lock.emplace(source, "LOCK TABLE a_bulk IN ACCESS EXCLUSIVE MODE");
            db::OpenOptions options;
            // Also the time pg_dump may wait for a lock, which is why the locked table's message
            // speaks of 300 ms.
            options.busyTimeoutMs = 300;
            options.backupFaults = &backupSteps;
            std::uintmax_t writtenAtCancel = 0;
            if (c.cancelled) {
                options.backupProgress = [&](std::uintmax_t written) {
                    writtenAtCancel = written;
                    // True lets the backup go on. The first report of more than zero bytes returns
                    // false, so the cancel comes with part of the dump already written.
                    return written == 0;
                };
            }
            try {
                db::backUpAndOpen(database, service, c.password.empty() ? source.password : c.password, options);
            } catch (const db::DbError& e) {
                message = e.what();
            }
            if (c.cancelled) {
                EXPECT_GT(writtenAtCancel, 0u) << "cancelled while the dump was under way";
            }
        }
        backupSteps.onStep = nullptr;

        if (c.anywhere) {
            EXPECT_NE(message.find(c.expected), std::string::npos) << message;
        } else {
            // Only the start is compared, since what follows may be the tool's own wording.
            EXPECT_EQ(message.substr(0, c.expected.size()), c.expected) << message;
        }
        EXPECT_EQ(namesIn(folder.path()), before);
        EXPECT_FALSE(database.IsOpen());
        // A child that has ended but was not waited for is still listed in /proc, so this also
        // catches a pg_dump that was stopped and never reaped.
        EXPECT_EQ(childrenOfThisProcess(), std::vector<int>{});
    }
}

TEST_F(PgBackupTest, APasswordTheDumpCannotBeGivenFailsBeforeAnythingIsLeft)
{
    PgSession admin(server->admin());
    // The server accepts a line break in a password, so the connection itself would succeed; the
    // refusal is about handing the password to pg_dump.
    server->execAsAdmin("postgres", "ALTER ROLE " + admin.identifier(source.user) + " PASSWORD "
                                        + admin.literal("two\nlines"));
    const auto before = namesBefore();
    db::Database database;
    try {
        backUp(database, "two\nlines");
        ADD_FAILURE() << "no failure";
    } catch (const db::DbError& e) {
        EXPECT_STREQ(e.what(), "The database password holds a line break, which pg_dump cannot be given");
    }
    // The refusal must leave no partial dump or password file, just like the failures above.
    EXPECT_EQ(namesIn(folder.path()), before);
    EXPECT_FALSE(database.IsOpen());
}

} // namespace
