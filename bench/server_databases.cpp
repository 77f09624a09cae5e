// The benchmark's role and databases on the server, made and dropped by its superuser.
#include "bench/server_databases.h"

#include "bench/pg_handles.h"

#include <cstdlib>
#include <fstream>
#include <stdexcept>

namespace bench {

namespace fs = std::filesystem;

namespace {

constexpr const char* kRole = "purgewell_bench";

// A variable set to an empty string is treated like one that is not set.
std::string environment(const char* name)
{
    const char* value = std::getenv(name);  // NOLINT(concurrency-mt-unsafe): read before any thread
    if (!value || !*value)
        throw std::runtime_error(std::string(name) + " is not set: run the bench under tests/support/with_postgres.sh");
    return value;
}

// Precondition: the name holds no double quote, as none is escaped here.
std::string quoted(const std::string& name) { return "\"" + name + "\""; }

// Doubles each single quote, so it's becomes 'it''s'. The role statements need this because CREATE
// ROLE and ALTER ROLE take no query parameters.
std::string literal(const std::string& text)
{
    std::string out = "'";
    for (const char c : text) {
        out += c;
        if (c == '\'')
            out += '\'';
    }
    return out + "'";
}

} // namespace

// Defined here, so that users of the header do not need the client library's header.
struct ServerDatabases::Admin {
    PgHandle connection;
};

void writeConnectionFile(const fs::path& file, const ServerAddress& address)
{
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << "[complaints]\nhost=" << address.socketFolder << "\nport=" << address.port << "\ndbname="
        << address.dbname << "\nuser=" << address.user << "\nsslmode=disable\n";
    // Closing flushes the buffer, so a write that fails only then, on a full disk for instance,
    // still shows in the stream's state checked next.
    out.close();
    if (!out)
        throw std::runtime_error("cannot write the connection file " + file.string());
}

ServerDatabases::ServerDatabases(const std::string& rolePassword)
    : admin_(std::make_unique<Admin>()), rolePassword_(rolePassword)
{
    // The values follow the field order of ServerAddress: folder, port, database, user, password.
    // The connection goes to the database "postgres", as a database cannot be created from or
    // dropped by a session inside it.
    superuser_ = {environment("PURGEWELL_TEST_PGHOST"), environment("PURGEWELL_TEST_PGPORT"), "postgres",
                  environment("PURGEWELL_TEST_PGUSER"), environment("PURGEWELL_TEST_PGPASSWORD")};
    admin_->connection = pgConnect({{"host", superuser_.socketFolder},
                                    {"port", superuser_.port},
                                    {"dbname", superuser_.dbname},
                                    {"user", superuser_.user},
                                    {"password", superuser_.password},
                                    {"application_name", "purgewell_bench"},
                                    // "does not exist, skipping" is no news here.
                                    {"options", "-c client_min_messages=warning"}});
    // Left by a bench that was killed, on a server kept between runs.
    const PgResult role = pgRun(admin_->connection.get(), "SELECT 1 FROM pg_catalog.pg_roles WHERE rolname = $1",
                                {kRole});
    // A role that is already there is given this run's password; otherwise the sides would log in
    // with one the server does not know.
    if (PQntuples(role.get()) == 0)
        exec(std::string("CREATE ROLE ") + quoted(kRole) + " LOGIN PASSWORD " + literal(rolePassword_));
    else
        exec(std::string("ALTER ROLE ") + quoted(kRole) + " LOGIN PASSWORD " + literal(rolePassword_));
}

ServerDatabases::~ServerDatabases()
{
    // A copy, because drop() erases each name from made_ while this loop runs. The databases go
    // before the role, since PostgreSQL refuses to drop a role that still owns one.
    const std::vector<std::string> made = made_;
    for (const std::string& name : made)
        drop(name);
    try {
        exec(std::string("DROP ROLE IF EXISTS ") + quoted(kRole));
    } catch (const std::exception&) {
        // A database left behind still needs it; the server is a throwaway one.
    }
}

// Asks the server nothing and does not check that the database exists.
ServerAddress ServerDatabases::address(const std::string& dbname) const
{
    return {superuser_.socketFolder, superuser_.port, dbname, kRole, rolePassword_};
}

// The pooler's socket folder is a sibling of the server's: /tmp/pg/socket becomes /tmp/pg/pooler.
// The server's path must not end in a slash, or parent_path() would only strip the slash.
ServerAddress ServerDatabases::pooledAddress(const std::string& dbname) const
{
    ServerAddress a = address(dbname);
    a.socketFolder = (fs::path(a.socketFolder).parent_path() / "pooler").string();
    a.port = "6432";
    return a;
}

// Runs as the superuser with no transaction opened around it, which CREATE DATABASE and DROP
// DATABASE require. A failure arrives as an exception from pgRun.
void ServerDatabases::exec(const std::string& sql) { (void)pgRun(admin_->connection.get(), sql); }

void ServerDatabases::create(const std::string& dbname)
{
    // Clears a database of that name left by an earlier run or phase. It also takes the name off
    // made_, so the push below never lists it twice.
    drop(dbname);
    exec("CREATE DATABASE " + quoted(dbname) + " OWNER " + quoted(kRole));
    made_.push_back(dbname);
}

// PostgreSQL refuses to copy a template that other sessions are connected to, so each connection
// to `templateName` must be closed first.
void ServerDatabases::copy(const std::string& templateName, const std::string& dbname)
{
    drop(dbname);
    // A file copy leaves no write-ahead log of the whole database for a checkpoint in the phase.
    exec("CREATE DATABASE " + quoted(dbname) + " TEMPLATE " + quoted(templateName) + " OWNER " + quoted(kRole)
         + " STRATEGY FILE_COPY");
    // Recorded only once the database exists, but before the checkpoint, so that a failure there
    // still leaves it to be dropped at the end.
    made_.push_back(dbname);
    exec("CHECKPOINT");
}

void ServerDatabases::settle(const std::string& dbname)
{
    // VACUUM works on the database it is connected to, so the superuser's connection to "postgres"
    // will not do. This handle closes on return, which leaves the database free to serve as a
    // template for copy().
    const PgHandle c = pgConnect({{"host", superuser_.socketFolder},
                                  {"port", superuser_.port},
                                  {"dbname", dbname},
                                  {"user", superuser_.user},
                                  {"password", superuser_.password},
                                  {"application_name", "purgewell_bench"}});
    (void)pgRun(c.get(), "VACUUM (FREEZE, ANALYZE)");
    exec("CHECKPOINT");
}

void ServerDatabases::drop(const std::string& dbname) noexcept
{
    try {
        // Without FORCE, a session still open in the database would make the drop fail.
        exec("DROP DATABASE IF EXISTS " + quoted(dbname) + " WITH (FORCE)");
    } catch (const std::exception&) {
        // What cannot be dropped goes with the throwaway server.
    }
    // The name goes even when the drop failed, so the destructor does not try it again.
    std::erase(made_, dbname);
}

// Gives the value as text, with its unit where the setting has one. An unknown name is an error of
// the server and throws.
std::string ServerDatabases::setting(const std::string& name)
{
    const PgResult r = pgRun(admin_->connection.get(), "SELECT pg_catalog.current_setting($1)", {name.c_str()});
    return pgText(r.get(), 0, 0);
}

long long ServerDatabases::sizeOf(const std::string& dbname)
{
    const PgResult r = pgRun(admin_->connection.get(), "SELECT pg_catalog.pg_database_size($1)", {dbname.c_str()});
    // The size arrives as decimal text, so "8192000" becomes the number 8192000; long long holds
    // the full range of the server's bigint.
    return std::stoll(pgText(r.get(), 0, 0));
}

} // namespace bench
