// A PostgreSQL server for the tests: the test command's own, or one private to a test.
#pragma once

#include "tests/support/child_process.h"

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

// Where a database is and who may use it.
struct PgDatabase {
    std::string socketFolder;
    int port = 0;
    std::string dbname;
    std::string user;
    std::string password;
};

// Made by tests/support/with_postgres.sh: initdb into a temporary folder as an unprivileged user,
// reached only through a socket folder inside it, every local connection by scram-sha-256 with a
// password. The folder holds the data ("data"), the socket folder ("socket") and the server's log.
class PgServer {
public:
    // The test command's server (PURGEWELL_TEST_PG* set by with_postgres.sh), or else one started
    // on first use for this process alone and stopped when it ends.
    static PgServer& shared();
    // A server of the caller's alone, for tests that stop it. If this process dies in any way, even
    // by SIGKILL, its wrapper stops the server and removes the folder; so does the destructor.
    static std::unique_ptr<PgServer> startPrivate();
    // The same, but a streaming standby of `primary` (a private one), sharing its superuser; its
    // copy is taken from `primary` as it stands.
    static std::unique_ptr<PgServer> startStandby(const PgServer& primary);

    ~PgServer();
    PgServer(const PgServer&) = delete;
    PgServer& operator=(const PgServer&) = delete;

    // A fresh database owned by a fresh login role (not a superuser) with a random password; the
    // names are unique on this server, so tests running side by side never share one.
    PgDatabase createDatabase();
    // The superuser's access to one of the server's databases.
    PgDatabase admin(const std::string& dbname = "postgres") const;
    void execAsAdmin(const std::string& dbname, const std::string& sql);

    // An immediate shutdown (no checkpoint, as a crash leaves it); returns once the server is down.
    void stopImmediate();
    // Returns once the server accepts connections.
    void start();
    bool running() const;
    // Ends a standby's recovery; returns once it accepts changes.
    void promote();
    // Returns once this standby has replayed all that `primary` has written so far; throws after
    // a bound, so a standby that stays behind fails the test.
    void awaitReplayOf(const PgServer& primary);

    const std::filesystem::path& folder() const noexcept { return folder_; }

    // `db` reached through one of the connection poolers beside the server (not beside a standby).
    enum class Pooling { Transaction, Session };
    PgDatabase pooled(const PgDatabase& db, Pooling pooling) const;
    // The process whose end, in any way, ends a private server (-1 for the test command's server).
    pid_t wrapperPid() const noexcept { return wrapper_ ? wrapper_->pid() : -1; }

private:
    PgServer(PgDatabase admin, std::unique_ptr<ChildProcess> wrapper);
    static std::unique_ptr<PgServer> startWrapped(std::vector<std::string> wrapperArguments);
    void control(const std::string& action);

    PgDatabase admin_;
    std::filesystem::path folder_;
    std::unique_ptr<ChildProcess> wrapper_;
};

// Writes a connection service file with one section: host (the socket folder), port, dbname, user
// and sslmode=disable, never the password. Gives the file's path.
std::string writeServiceFile(const std::string& path, const PgDatabase& db, const std::string& section = "complaints");
// The same for one database on several servers, tried in turn (the client library's lists of
// hosts and ports), followed by `moreLines` as they stand.
std::string writeServiceFile(const std::string& path, const std::vector<PgDatabase>& servers,
                             const std::string& moreLines, const std::string& section = "complaints");

} // namespace testing_support
