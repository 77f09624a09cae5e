// The benchmark's databases on a PostgreSQL server: the sample built once, a fresh copy of it for each phase.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

namespace bench {

// Where a database is and who uses it; the server is reached through its socket folder.
struct ServerAddress {
    std::string socketFolder;
    std::string port;
    std::string dbname;
    std::string user;
    std::string password;
};

// Writes a connection file with one section naming `address` (never its password).
void writeConnectionFile(const std::filesystem::path& file, const ServerAddress& address);

// The server's superuser does what only it may (roles, databases, checkpoints); the sides use a
// login role of their own, the owner of every table, with the benchmark's password. The role and
// the databases go with this object.
class ServerDatabases {
public:
    // The superuser from PURGEWELL_TEST_PGHOST, _PGPORT, _PGUSER and _PGPASSWORD, as
    // tests/support/with_postgres.sh sets them. Throws std::runtime_error when they are not set,
    // or with the server's message.
    explicit ServerDatabases(const std::string& rolePassword);
    ~ServerDatabases();
    ServerDatabases(const ServerDatabases&) = delete;
    ServerDatabases& operator=(const ServerDatabases&) = delete;

    // The sides' access to database `dbname`.
    ServerAddress address(const std::string& dbname) const;
    // The same through the connection pooler in transaction pooling that
    // tests/support/with_postgres.sh starts beside its server.
    ServerAddress pooledAddress(const std::string& dbname) const;
    // A new empty database owned by the role.
    void create(const std::string& dbname);
    // A new database holding what `templateName` holds, its files copied whole; then a checkpoint,
    // so the phase starts with nothing of the copy left for the server to write.
    void copy(const std::string& templateName, const std::string& dbname);
    // As a database in service is: every row vacuumed, frozen and its statistics taken, then a
    // checkpoint. A freshly loaded database has never been read whole; the first side that reads it
    // whole (only the window's backup does) would mark every page and leave the server to write
    // the whole database back during that side's timed run.
    void settle(const std::string& dbname);
    // Gone, whoever is still connected; nothing when there is none.
    void drop(const std::string& dbname) noexcept;

    // The server's setting as SHOW gives it.
    std::string setting(const std::string& name);
    // The database's size on the server's disk, in bytes.
    long long sizeOf(const std::string& dbname);

private:
    void exec(const std::string& sql);

    struct Admin;
    std::unique_ptr<Admin> admin_;
    ServerAddress superuser_;
    std::string rolePassword_;
    std::vector<std::string> made_;  // the databases to drop at the end
};

} // namespace bench
