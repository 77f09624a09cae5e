// The tests' PostgreSQL servers: who may connect, how they can be reached, what survives a crash-like
// stop, and that nothing of a server is left once its owner is gone, however it went.
#include "db/file_descriptor.h"
#include "tests/support/pg_peek.h"
#include "tests/support/pg_server.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <sys/inotify.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <csignal>
#include <fstream>
#include <sstream>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Opens a session and drops it at once, so the result tells only whether connecting worked: an
// empty string if it did, otherwise the exception's text. Only a std::runtime_error becomes text;
// any other exception passes through to the calling test.
std::string connectionError(const PgDatabase& db)
{
    try {
        PgSession session(db);
        return "";
    } catch (const std::runtime_error& e) {
        return e.what();
    }
}

// Every server process works in its data folder, so one whose working folder is inside the
// server's folder (even one removed under it) is a server process still alive.
std::vector<std::string> processesWorkingIn(const fs::path& folder)
{
    std::vector<std::string> found;
    std::error_code ec;
    // With an error code passed in, a /proc that cannot be opened gives an empty loop instead of
    // an exception.
    for (const auto& entry : fs::directory_iterator("/proc", ec)) {
        const std::string pid = entry.path().filename().string();
        // Only names made up wholly of digits are processes; entries such as "self" or "meminfo"
        // are passed over.
        if (pid.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // A process may end between the listing and this call, or its link may be unreadable to
        // us; either sets ec, and the entry is skipped.
        const fs::path cwd = fs::read_symlink(entry.path() / "cwd", ec);
        // A prefix match covers subfolders, and also a removed folder, whose link the kernel shows
        // with " (deleted)" added at the end.
        if (!ec && cwd.string().rfind(folder.string(), 0) == 0)
            found.push_back(pid + " in " + cwd.string());
    }
    return found;
}

// Gives the whole line, label included. If the process has already gone, the stream does not open,
// the loop never runs and the result is empty.
std::string uidLineOf(int pid)
{
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("Uid:", 0) == 0)
            return line;
    }
    return "";
}

// Waits, without a fixed sleep, until the folder's name has gone from its parent; false if that
// has not happened within a generous bound.
bool waitUntilRemoved(const fs::path& folder)
{
    // The watch has to be in place before the first look at the folder. Set up afterwards, it
    // could miss a removal that fell between the two, and poll would then sleep until the bound.
    db::FileDescriptor watch(::inotify_init1(IN_CLOEXEC));
    if (!watch.isOpen() || ::inotify_add_watch(watch.get(), folder.parent_path().c_str(), IN_DELETE | IN_MOVED_FROM) < 0)
        throw std::system_error(errno, std::system_category(), "inotify");
    const auto bound = std::chrono::steady_clock::now() + std::chrono::minutes(2);
    // Whether the folder exists decides the result; events only wake the loop. The watch is on the
    // parent, so changes to unrelated siblings wake it too.
    while (fs::exists(folder)) {
        // Worked out afresh on each round, so that a stream of unrelated events cannot stretch the
        // total wait.
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(bound - std::chrono::steady_clock::now());
        if (left.count() <= 0)
            return false;
        pollfd p {watch.get(), POLLIN, 0};
        // A timeout or an interrupted poll simply goes round again, where the folder and the time
        // left are checked anew.
        if (::poll(&p, 1, static_cast<int>(left.count())) > 0) {
            // The events are read only to empty the queue, since otherwise poll would return at
            // once every time. Their contents are not looked at.
            alignas(inotify_event) char events[4096];
            if (::read(watch.get(), events, sizeof events) < 0 && errno != EINTR)
                throw std::system_error(errno, std::system_category(), "read inotify");
        }
    }
    return true;
}

TEST(PgServer, ADatabaseLetsInItsOwnRoleByItsPasswordOnly)
{
    PgServer& server = PgServer::shared();
    const PgDatabase db = server.createDatabase();
    const PgDatabase other = server.createDatabase();
    ASSERT_NE(db.dbname, other.dbname);
    ASSERT_NE(db.user, other.user);

    struct Case {
        const char* what;
        PgDatabase as;
        std::string error;  // "" when it connects
    };
    // The server names the role that was tried and gives the same kind of message for a wrong
    // password as for a missing role, so the last case differs only in the name.
    const std::string refused = "password authentication failed for user \"" + db.user + "\"";
    PgDatabase wrong = db;
    wrong.password += "x";
    PgDatabase othersPassword = db;
    othersPassword.password = other.password;
    PgDatabase noSuchRole = db;
    noSuchRole.user += "_gone";
    const Case cases[] = {
        {"its own password", db, ""},
        {"a wrong password", wrong, refused},
        {"another role's password", othersPassword, refused},
        {"a role that does not exist", noSuchRole,
         "password authentication failed for user \"" + noSuchRole.user + "\""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const std::string error = connectionError(c.as);
        if (c.error.empty())
            EXPECT_EQ(error, "");
        else
            EXPECT_NE(error.find(c.error), std::string::npos) << error;
    }

    // The role owns its database and can build in it, and is nothing more than that.
    PgSession session(db);
    EXPECT_EQ(session.scalar("SELECT current_user || ' ' || current_database()"), db.user + " " + db.dbname);
    // The three flags are joined into one string, so a single comparison shows that the role is no
    // superuser and may create neither databases nor roles.
    EXPECT_EQ(session.scalar("SELECT rolsuper::text || rolcreatedb::text || rolcreaterole::text FROM pg_roles "
                             "WHERE rolname = current_user"),
              "falsefalsefalse");
    // Key 2 goes in before key 1 and has no value, so the check below also covers the row order
    // and how pgTableRows writes a NULL.
    session.exec("CREATE TABLE t (k integer PRIMARY KEY, v text); INSERT INTO t VALUES (2, NULL), (1, 'one')");
    EXPECT_EQ(pgTableRows(db, "t"), (std::vector<std::string> {"1|one", "2|<null>"}));
    EXPECT_EQ(pgCount(db, "t"), 2);
}

TEST(PgServer, AServiceFileNamesTheDatabaseButNotItsPassword)
{
    PgServer& server = PgServer::shared();
    const PgDatabase db = server.createDatabase();
    const std::string file = (fs::path(::testing::TempDir()) / ("pg-" + db.dbname + ".pgservice")).string();
    ASSERT_EQ(writeServiceFile(file, db, "trial"), file);
    std::ifstream in(file, std::ios::binary);
    std::stringstream text;
    text << in.rdbuf();
    // The whole text is compared, so any extra line, a password line above all, fails the test.
    EXPECT_EQ(text.str(), "[trial]\nhost=" + db.socketFolder + "\nport=" + std::to_string(db.port) + "\ndbname=" +
                              db.dbname + "\nuser=" + db.user + "\nsslmode=disable\n");

    // libpq reads it as it stands; the password comes from elsewhere.
    ::setenv("PGSERVICEFILE", file.c_str(), 1);
    // libpq looks up PGSERVICEFILE while connecting, so the variable must be set before this line.
    // It is unset afterwards because it would otherwise stay in force for the rest of the process.
    PgSession session("service=trial password=" + db.password);
    EXPECT_EQ(session.scalar("SELECT current_user || ' ' || current_database()"), db.user + " " + db.dbname);
    ::unsetenv("PGSERVICEFILE");
    fs::remove(file);
}

TEST(PgServer, IsReachedThroughItsSocketFolderOnlyAndRunsAsAnUnprivilegedUser)
{
    PgServer& server = PgServer::shared();
    const PgDatabase db = server.createDatabase();
    PgSession session(db);
    // An ordinary role may not by default read pg_hba_file_rules or some of the settings below, so
    // those queries use this second session.
    PgSession admin(server.admin());
    struct Setting {
        const char* name;
        std::string expected;
    };
    const Setting settings[] = {
        {"listen_addresses", ""},
        {"unix_socket_directories", db.socketFolder},
        {"port", std::to_string(db.port)},
        {"password_encryption", "scram-sha-256"},
        {"fsync", "on"},
        {"synchronous_commit", "on"},
    };
    for (const Setting& s : settings)
        EXPECT_EQ(admin.scalar(std::string("SHOW ") + s.name), s.expected) << s.name;
    // inet_server_addr() is NULL over a Unix socket, which coalesce turns into "socket"; over TCP
    // an address would come back.
    EXPECT_EQ(session.scalar("SELECT coalesce(host(inet_server_addr()), 'socket')"), "socket");
    EXPECT_EQ(fs::path(db.socketFolder).parent_path(), server.folder());

    // Every local connection, and nothing else, asks for a scram password; a standby's stream too.
    std::vector<std::string> rules;
    // Line order matters because PostgreSQL applies the first rule that matches. The database word
    // "all" does not cover replication connections, hence the second rule.
    for (const PgRow& row : admin.rows("SELECT type || ' ' || array_to_string(database, ',') || ' ' || "
                                                   "array_to_string(user_name, ',') || ' ' || auth_method "
                                                   "FROM pg_hba_file_rules ORDER BY line_number"))
        rules.push_back(row.at(0).value_or("<null>"));
    EXPECT_EQ(rules, (std::vector<std::string> {"local all all scram-sha-256",
                                                "local replication all scram-sha-256"}));

    // The session's server process runs as the server's OS user, which is not root.
    const std::string uid = uidLineOf(std::stoi(session.scalar("SELECT pg_backend_pid()")));
    // Must stop the test here: substr(4) on an empty string would throw.
    ASSERT_FALSE(uid.empty());
    // Skips "Uid:". From "Uid: 1000 1000 1000 1000" the first two numbers, the real and the
    // effective id, are read.
    std::istringstream fields(uid.substr(4));
    long real = -1;
    long effective = -1;
    fields >> real >> effective;
    EXPECT_NE(real, 0) << uid;
    EXPECT_NE(effective, 0) << uid;
}

TEST(PgServer, AnImmediateStopKeepsWhatWasCommittedAndLosesWhatWasNot)
{
    // A server of its own, since stopping the shared one would break other tests that use it.
    auto server = PgServer::startPrivate();
    const PgDatabase db = server->createDatabase();
    PgSession(db).exec("CREATE TABLE t (k integer PRIMARY KEY); INSERT INTO t VALUES (1), (2)");
    {
        // One uncommitted insert and one uncommitted delete, so both directions are tested: after
        // the restart 3 must be absent and 1 must be back.
        PgHeldTransaction open(db, "INSERT INTO t VALUES (3); DELETE FROM t WHERE k = 1");
        ASSERT_TRUE(server->running());
        server->stopImmediate();
        EXPECT_FALSE(server->running());
        // libpq's message for an unreachable socket contains its path, which tells this failure
        // apart from a refused password.
        EXPECT_NE(connectionError(db).find(db.socketFolder), std::string::npos) << connectionError(db);
    }  // its session is gone with the server: ending it must be quiet
    // The same db is used again below, so the restarted server must come back with the same socket
    // folder, port and data.
    server->start();
    EXPECT_TRUE(server->running());
    EXPECT_EQ(pgTableRows(db, "t"), (std::vector<std::string> {"1", "2"}));

    // Again, from a stop with a commit just before it.
    PgSession(db).exec("INSERT INTO t VALUES (4)");
    // The insert's session has only just ended, so 4 survives only if a commit is durable by the
    // time exec returns.
    server->stopImmediate();
    server->start();
    EXPECT_EQ(pgTableRows(db, "t"), (std::vector<std::string> {"1", "2", "4"}));
}

TEST(PgServer, APrivateServerLeavesNothingBehindItsOwner)
{
    auto server = PgServer::startPrivate();
    // Copied now, because the server object no longer exists when the folder is checked.
    const fs::path folder = server->folder();
    const PgDatabase db = server->createDatabase();
    ASSERT_TRUE(fs::exists(folder / "data" / "PG_VERSION"));
    // Shows that the search does find this server while it runs; without that, the empty result
    // expected later would prove nothing.
    ASSERT_FALSE(processesWorkingIn(folder).empty());
    {
        // Kept open across the reset, so the shutdown has to succeed with a client still
        // connected.
        PgSession stillConnected(db);
        server.reset();
    }
    EXPECT_FALSE(fs::exists(folder));
    // Checked apart from the folder, since a process can go on running in a folder that has been
    // removed.
    EXPECT_EQ(processesWorkingIn(folder), std::vector<std::string> {});
    EXPECT_FALSE(pgAcceptsConnections(db));
}

TEST(PgServer, APrivateServerIsRemovedWhenItsOwnerIsKilled)
{
    // In the first case the owner kills itself, so no destructor runs. In the second the owner
    // stays alive in pause() while the parent kills the wrapper.
    enum class Killed { TheTestProcess, TheServersWrapper };
    for (const Killed killed : {Killed::TheTestProcess, Killed::TheServersWrapper}) {
        SCOPED_TRACE(killed == Killed::TheTestProcess ? "the test process" : "the server's wrapper");
        int ends[2];
        ASSERT_EQ(::pipe2(ends, O_CLOEXEC), 0);  // the server's processes must not hold its write end
        db::FileDescriptor readEnd(ends[0]);
        db::FileDescriptor writeEnd(ends[1]);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            readEnd.reset();
            try {
                auto server = PgServer::startPrivate();
                const std::string report = server->folder().string() + "\n" + std::to_string(server->wrapperPid()) + "\n";
                if (::write(writeEnd.get(), report.data(), report.size()) != static_cast<ssize_t>(report.size()))
                    ::_exit(2);
                // Closing the write end gives the parent its end of file while this process lives
                // on; in the wrapper case the parent would otherwise wait forever.
                writeEnd.reset();
                if (killed == Killed::TheTestProcess)
                    (void)::raise(SIGKILL);
                ::pause();  // until the parent kills us
            } catch (...) {
            }
            ::_exit(1);
        }
        // The parent's own copy must go too, or the read loop below would never see the end of the
        // pipe.
        writeEnd.reset();
        std::string report;
        char buffer[512];
        for (ssize_t n; (n = ::read(readEnd.get(), buffer, sizeof buffer)) > 0;)
            report.append(buffer, static_cast<std::size_t>(n));
        std::istringstream lines(report);
        std::string folder;
        pid_t wrapper = -1;
        lines >> folder >> wrapper;
        // The check on wrapper matters: kill() with 0 or -1 signals a whole group of processes,
        // not one.
        if (killed == Killed::TheServersWrapper && wrapper > 0)
            ::kill(wrapper, SIGKILL);
        // An empty folder means that the child failed before reporting. The child is killed and
        // reaped first, because FAIL() leaves the test at once.
        if (folder.empty() || !waitUntilRemoved(folder)) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
            FAIL() << "report '" << report << "'; the folder is still there";
        }
        // Looked at before the child is killed, so in the wrapper case the clean-up is shown not
        // to depend on the owner's death.
        EXPECT_EQ(processesWorkingIn(folder), std::vector<std::string> {});
        ::kill(pid, SIGKILL);
        int status = 0;
        // A child that killed itself stays a zombie until this call, so its pid is still valid for
        // the kill above. An exit status of 1 or 2 would mean that its setup failed.
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    }
}

} // namespace
