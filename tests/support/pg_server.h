// A PostgreSQL server for the tests: the test command's own, or one private to a test.
#pragma once

#include "tests/support/child_process.h"

#include <filesystem>
#include <memory>
#include <string>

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

    const std::filesystem::path& folder() const noexcept { return folder_; }
    // The process whose end, in any way, ends a private server (-1 for the test command's server).
    pid_t wrapperPid() const noexcept { return wrapper_ ? wrapper_->pid() : -1; }

private:
    PgServer(PgDatabase admin, std::unique_ptr<ChildProcess> wrapper);
    void control(const std::string& action);

    PgDatabase admin_;
    std::filesystem::path folder_;
    std::unique_ptr<ChildProcess> wrapper_;
};

// Writes a connection service file with one section: host (the socket folder), port, dbname, user
// and sslmode=disable, never the password. Gives the file's path.
std::string writeServiceFile(const std::string& path, const PgDatabase& db, const std::string& section = "complaints");

} // namespace testing_support
