// PostgreSQL servers for the tests, made and removed by tests/support/with_postgres.sh.
#include "tests/support/pg_server.h"

#include "tests/support/pg_peek.h"

#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <stdexcept>
#include <system_error>

namespace testing_support {

namespace {

// The path of the wrapper script, from a macro that must be defined as a string literal when this
// is compiled. startWrapped and control both run it.
const char* const kWrapper = PURGEWELL_PG_WRAPPER;

// The wrapper's command for a private server: hands its server's access back on the pipe, then
// lives as long as our end of its input stays open.
const char* const kHolder = R"(printf '%s\n' "$PURGEWELL_TEST_PGHOST" "$PURGEWELL_TEST_PGPORT" )"
                            R"("$PURGEWELL_TEST_PGUSER" "$PURGEWELL_TEST_PGPASSWORD" && exec cat >/dev/null)";

// Letters and digits only, so the text needs no escaping in SQL or in a connection string.
std::string randomText(std::size_t length)
{
    static const char kAlphabet[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789";
    std::random_device device;
    // Both bounds are included. The array holds 62 characters and the closing NUL, so sizeof is 63
    // and the last index picked is 61.
    std::uniform_int_distribution<std::size_t> pick(0, sizeof kAlphabet - 2);
    std::string text;
    for (std::size_t i = 0; i < length; ++i)
        text += kAlphabet[pick(device)];
    return text;
}

int portOf(const std::string& text)
{
    try {
        return std::stoi(text);
    } catch (const std::exception&) {
        throw std::runtime_error("not a port number: '" + text + "'");
    }
}

} // namespace

// folder_ is taken from admin_ because the parameter has been moved from by then, so admin_ must
// stay declared before folder_. The server's folder is the one above its sockets: "/tmp/x/socket"
// gives "/tmp/x".
PgServer::PgServer(PgDatabase admin, std::unique_ptr<ChildProcess> wrapper)
    : admin_(std::move(admin)),
      folder_(std::filesystem::path(admin_.socketFolder).parent_path()),
      wrapper_(std::move(wrapper))
{
}

// Only the way in changes: the socket folder becomes the pooler's, beside the server's own, and
// the port picks the kind of pooling. Database, role and password stay those of db.
PgDatabase PgServer::pooled(const PgDatabase& db, Pooling pooling) const
{
    PgDatabase through = db;
    through.socketFolder = (folder_ / "pooler").string();
    // As tests/support/with_postgres.sh starts them.
    through.port = pooling == Pooling::Transaction ? 6432 : 6433;
    return through;
}

PgServer::~PgServer()
{
    // The wrapper stops the server and removes the folder once its input ends, before it exits.
    wrapper_.reset();
}

PgServer& PgServer::shared()
{
    // Made once, on the first call, even when threads race for it; if making it throws, the next
    // call tries again. Being static, it goes at process exit, and a private server stops with it.
    static const std::unique_ptr<PgServer> server = [] {
        const char* host = std::getenv("PURGEWELL_TEST_PGHOST");
        if (!host)
            return startPrivate();
        // The host alone decides that a server is already there. From then on a missing variable
        // is an error, not a reason to start a private server.
        auto value = [](const char* name) {
            const char* v = std::getenv(name);
            if (!v)
                throw std::runtime_error(std::string("PURGEWELL_TEST_PGHOST is set but ") + name + " is not");
            return std::string(v);
        };
        PgDatabase admin {host, portOf(value("PURGEWELL_TEST_PGPORT")), "postgres", value("PURGEWELL_TEST_PGUSER"),
                          value("PURGEWELL_TEST_PGPASSWORD")};
        // No wrapper, so this object does not own the server: its destructor stops nothing, and
        // startStandby refuses it as a primary.
        return std::unique_ptr<PgServer>(new PgServer(std::move(admin), nullptr));
    }();
    return *server;
}

std::unique_ptr<PgServer> PgServer::startPrivate() { return startWrapped({}); }

std::unique_ptr<PgServer> PgServer::startStandby(const PgServer& primary)
{
    if (!primary.wrapper_)
        throw std::logic_error("a standby is made only of a private server");
    return startWrapped({"--standby-of", primary.folder_.string()});
}

// The wrapper gets its own arguments first, then the command to run once its server is up. That
// command's output brings the access data, and the child, handed to the new PgServer, keeps the
// server alive through its open input.
std::unique_ptr<PgServer> PgServer::startWrapped(std::vector<std::string> wrapperArguments)
{
    std::vector<std::string> argv {kWrapper};
    argv.insert(argv.end(), wrapperArguments.begin(), wrapperArguments.end());
    argv.insert(argv.end(), {"/bin/sh", "-c", kHolder});
    auto wrapper = std::make_unique<ChildProcess>(argv, ChildPipes {.input = true, .output = true});
    std::vector<std::string> values;
    // Four lines in the order kHolder prints them: host, port, user, password. Output that ends
    // sooner means the command never got to run in full.
    while (values.size() < 4) {
        auto line = wrapper->readLine();
        if (!line)
            break;
        values.push_back(std::move(*line));
    }
    if (values.size() < 4) {
        // Waiting is right only on this path. After a good start the command sits in cat until its
        // input closes, so a wait would not return.
        const int status = wrapper->wait();
        throw std::runtime_error("the test server did not start (with_postgres.sh ended with status " +
                                 std::to_string(status) + "; its messages are on standard error)");
    }
    PgDatabase admin {values[0], portOf(values[1]), "postgres", values[2], values[3]};
    return std::unique_ptr<PgServer>(new PgServer(std::move(admin), std::move(wrapper)));
}

PgDatabase PgServer::createDatabase()
{
    static std::atomic<unsigned> counter {0};
    // The process id keeps parallel test processes apart; the random part keeps a reused id apart.
    const std::string suffix =
        std::to_string(::getpid()) + "_" + std::to_string(++counter) + "_" + randomText(6);
    PgDatabase db {admin_.socketFolder, admin_.port, "test_db_" + suffix, "test_role_" + suffix, randomText(24)};
    PgSession admin(admin_);
    // The role comes first because the database names it as owner. Both names hold capitals from
    // randomText, so they must be quoted: the server folds an unquoted name to lower case and
    // would create a different one.
    admin.exec("CREATE ROLE " + admin.identifier(db.user) + " LOGIN NOSUPERUSER NOCREATEDB NOCREATEROLE PASSWORD " +
               admin.literal(db.password));
    // On its own: CREATE DATABASE cannot run inside a transaction, nor a multi-statement one.
    admin.exec("CREATE DATABASE " + admin.identifier(db.dbname) + " OWNER " + admin.identifier(db.user));
    return db;
}

PgDatabase PgServer::admin(const std::string& dbname) const
{
    PgDatabase db = admin_;
    db.dbname = dbname;
    return db;
}

// The connection lasts for this one call, so no session stays behind on dbname to block a later
// DROP DATABASE.
void PgServer::execAsAdmin(const std::string& dbname, const std::string& sql)
{
    PgSession session(admin(dbname));
    session.exec(sql);
}

bool PgServer::running() const
{
    return pgAcceptsConnections(admin_);
}

// Does nothing when the server is already down, so a test may call it twice; start is guarded the
// same way.
void PgServer::stopImmediate()
{
    if (running())
        control("stop");
}

void PgServer::start()
{
    if (!running())
        control("start");
}

void PgServer::promote() { control("promote"); }

void PgServer::awaitReplayOf(const PgServer& primary)
{
    // The target is read once, so WAL the primary writes after this is not waited for. Positions
    // are compared as pg_lsn because text would order them wrongly: "0/9000000" sorts after
    // "0/10000000".
    const std::string written = PgSession(primary.admin()).scalar("SELECT pg_catalog.pg_current_wal_lsn()");
    PgSession standby(admin());
    const std::string caughtUp = "pg_catalog.pg_last_wal_replay_lsn() >= " + standby.literal(written) + "::pg_catalog.pg_lsn";
    // Waited for on the server; at most a minute.
    standby.exec("DO $$ BEGIN FOR i IN 1..1200 LOOP EXIT WHEN " + caughtUp
                 + "; PERFORM pg_catalog.pg_sleep(0.05); END LOOP; END $$");
    // The loop ends without an error whether it caught up or ran through its 1200 waits of 0.05 s,
    // so the question is asked again. A server that has replayed nothing gives NULL, read as "",
    // and fails here too.
    if (standby.scalar("SELECT " + caughtUp) != "t")
        throw std::runtime_error("the standby in " + folder_.string() + " did not replay its primary's WAL up to "
                                 + written);
}

void PgServer::control(const std::string& action)
{
    const int status = ChildProcess::run({kWrapper, "--pg-ctl", folder_.string(), action});
    if (status != 0)
        throw std::runtime_error("pg_ctl " + action + " of the test server in " + folder_.string() +
                                 " failed (status " + std::to_string(status) + "; its messages are on standard error)");
}

std::string writeServiceFile(const std::string& path, const PgDatabase& db, const std::string& section)
{
    return writeServiceFile(path, std::vector<PgDatabase> {db}, "", section);
}

// Hosts and ports pair up by position: servers at /a port 5432 and /b port 5433 give "host=/a,/b"
// and "port=5432,5433". Database and user come from the first server alone, so the others must
// have the same. No password is written; whoever connects has to supply it.
std::string writeServiceFile(const std::string& path, const std::vector<PgDatabase>& servers,
                             const std::string& moreLines, const std::string& section)
{
    if (servers.empty())
        throw std::invalid_argument("a service file names at least one server");
    const PgDatabase& first = servers.front();
    std::string hosts;
    std::string ports;
    for (const PgDatabase& s : servers) {
        // The library splits a list of hosts at its commas.
        if (servers.size() > 1 && s.socketFolder.find(',') != std::string::npos)
            throw std::invalid_argument("a host in a list cannot hold a comma: '" + s.socketFolder + "'");
        hosts += (hosts.empty() ? "" : ",") + s.socketFolder;
        ports += (ports.empty() ? "" : ",") + std::to_string(s.port);
    }
    // A line break in one of these would start a new line of the file and be read as another
    // setting. moreLines is left out of the check because it is meant to hold whole lines.
    const std::string values[] = {section, hosts, first.dbname, first.user};
    for (const std::string& v : values) {
        if (v.find_first_of("\n\r") != std::string::npos)
            throw std::invalid_argument("a service file's value cannot hold a line break: '" + v + "'");
    }
    // Opened only after the checks, since opening empties the file: refused input leaves an
    // existing one as it was.
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    if (!out)
        throw std::system_error(errno, std::system_category(), path);
    out << '[' << section << "]\n"
        << "host=" << hosts << '\n'
        << "port=" << ports << '\n'
        << "dbname=" << first.dbname << '\n'
        << "user=" << first.user << '\n'
        << "sslmode=disable\n"
        << moreLines;
    // Closed by hand so that a failure to flush the last bytes is seen below; the destructor would
    // drop it silently. The stream need not set errno, hence EIO in its place when it is 0.
    out.close();
    if (!out)
        throw std::system_error(errno ? errno : EIO, std::system_category(), path);
    return path;
}

} // namespace testing_support
