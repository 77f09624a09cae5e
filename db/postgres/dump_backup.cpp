// The server database's backup: the server's own dump, checked and numbered beside the connection file.
#include "db/postgres/postgres.h"

#include "db/backup.h"
#include "db/backup_file.h"
#include "db/database.h"
#include "db/database_over.h"
#include "db/db_error.h"
#include "db/postgres/connection.h"
#include "db/postgres/dump_tools.h"
#include "db/postgres/service_file.h"
#include "db/postgres/tool_process.h"
#include "db/query.h"

#include <sys/mman.h>

namespace db::postgres {

using detail::TemporaryCopy;

namespace {

// The client library reads connection settings this way: each value quoted, a quote or a
// backslash in it escaped.
std::string quoted(const std::string& value)
{
    std::string q = "'";
    for (const char c : value) {
        if (c == '\'' || c == '\\')
            q += '\\';
        q += c;
    }
    return q + "'";
}

struct ConninfoFree {
    void operator()(PQconninfoOption* o) const noexcept { PQconninfoFree(o); }
};

// What our session went by, for pg_dump's --dbname, so that it reaches what we reached as we did:
// every setting that is not the library's own default, whether the connection file, a service
// or the environment gave it, and the host and port reached (of several, pg_dump could take
// another). Never the password, which `passwordHanded` says comes through the file handed over;
// nor the service, whose settings are all here already and whose password would come before ours.
// `variables` gets the library's variable for each setting: pg_dump must not have them, or one
// would stand in for a setting left out here as the default.
std::string conninfoOf(PGconn* c, const ServiceFile& file, bool passwordHanded, std::vector<std::string>& variables)
{
    const std::unique_ptr<PQconninfoOption, ConninfoFree> options(PQconninfo(c));
    if (!options)
        throw DbError("The connection's settings could not be read for pg_dump: out of memory");
    const auto text = [](const char* p) { return std::string(p ? p : ""); };
    std::string conninfo;
    const auto add = [&](const std::string& key, const std::string& value) {
        conninfo += (conninfo.empty() ? "" : " ") + key + "=" + quoted(value);
    };
    for (const PQconninfoOption* o = options.get(); o->keyword; ++o) {
        if (o->envvar)
            variables.emplace_back(o->envvar);
        const std::string key = o->keyword;
        std::string value = text(o->val);
        if (key == "host")
            value = text(PQhost(c));
        else if (key == "hostaddr")
            value = text(PQhostaddr(c));
        else if (key == "port")
            value = text(PQport(c));
        else if (key == "application_name" && file.value(key).empty())
            value = "purgewell backup";
        if (key == "password" || key == "service" || (passwordHanded && key == "passfile"))
            continue;
        if (key == "sslpassword" && !value.empty())
            throw DbError("The connection's settings hold the passphrase of an SSL key (sslpassword), which pg_dump"
                          " could be given only on its command line, so no backup was made");
        if (value.empty() || (o->compiled && value == o->compiled))
            continue;
        add(key, value);
    }
    return conninfo;
}

// The password as a password file's one line, held in memory only: a file named in the folder
// could be left behind, and a command line or an environment can be read by others from /proc.
// The tool reads it as /proc/self/fd/3; the client library takes it only at mode 0600.
FileDescriptor passwordFile(const std::string& password)
{
    if (password.find_first_of("\r\n") != std::string::npos)
        throw DbError("The database password holds a line break, which pg_dump cannot be given");
    std::string line = "*:*:*:*:";
    for (const char c : password) {
        if (c == ':' || c == '\\')
            line += '\\';
        line += c;
    }
    line += '\n';
    FileDescriptor fd(::memfd_create("purgewell-password", MFD_CLOEXEC));
    if (fd.get() < 0 || ::fchmod(fd.get(), 0600) != 0)
        detail::throwSystemError(errno);
    for (std::size_t done = 0; done < line.size();) {
        const ssize_t n = ::write(fd.get(), line.data() + done, line.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            detail::throwSystemError(n < 0 ? errno : EIO);
        done += static_cast<std::size_t>(n);
    }
    return fd;
}

// The window's Escape and a front end's stop request come through the progress callback; a
// cancel ends the tool under way, by its pid, and the copy goes with it.
void throwIfCancelled(const OpenOptions& options, std::uintmax_t written)
{
    if (options.backupProgress && !options.backupProgress(written))
        throw BackupCancelled("The backup was cancelled.");
}

// The dump, from a pipe into our own file: pg_dump never writes to a name of its own. It is
// given the password our session was let in with, wherever the library found it. Gives its size.
std::uintmax_t dumpInto(const TemporaryCopy& copy, const DumpTools& tools, PGconn* session, const ServiceFile& file,
                        const OpenOptions& options)
{
    const std::string password = PQpass(session) ? PQpass(session) : "";
    ToolRun run;
    // A table another user holds locked (a migration, VACUUM FULL) is waited for as long as the
    // run's statements wait for a lock, then ends the dump, not the window.
    const std::string lockWait = std::to_string(options.busyTimeoutMs);
    // The fastest compression: measured on a 125 MB database it dumps within 2% of none at a
    // quarter of its size, where the default level takes twice as long.
    // None of the library's variables, nor where it finds services: every setting is in --dbname
    // already, a password in the environment would come before the file, and a service's before both.
    std::vector<std::string> drop = {"PGSERVICEFILE", "PGSYSCONFDIR"};
    run.argv = {tools.dump, "--format=custom", "--compress=1", "--no-password", "--lock-wait-timeout=" + lockWait,
                "--dbname=" + conninfoOf(session, file, !password.empty(), drop)};
    FileDescriptor passFile;
    if (password.empty()) {
        // Our session needed none; the password file it looked in is named in the settings.
        run.environment = environmentWith(drop, {});
    } else {
        passFile = passwordFile(password);
        run.fd3 = passFile.get();
        run.environment = environmentWith(drop, {"PGPASSFILE=/proc/self/fd/3"});
    }

    ToolProcess dump(run);
    off_t offset = 0;
    dump.finish(
        [&](const char* data, std::size_t size) {
            if (const int error = detail::writeCopyPiece(copy, data, size, offset))
                detail::throwSystemError(error);
            offset += static_cast<off_t>(size);
        },
        [&] { throwIfCancelled(options, static_cast<std::uintmax_t>(offset)); });
    if (dump.succeeded())
        return static_cast<std::uintmax_t>(offset);
    // A stop signal sent to the whole process group (Ctrl-C, a service manager) ends pg_dump as
    // well, before our own tick may have seen it: the stop is what ended the dump.
    throwIfCancelled(options, static_cast<std::uintmax_t>(offset));
    const std::string errors = dump.errors().empty() ? "" : ": " + dump.errors();
    // Its lock wait ends the statement that takes a table's lock; the statement is named after it.
    if (dump.errors().find("timeout") != std::string::npos && dump.errors().find("LOCK TABLE") != std::string::npos)
        throw DbError("pg_dump waited " + lockWait + " ms, the lock wait, for a table another user holds locked ("
                      + dump.howItEnded() + ")" + errors);
    throw DbError("pg_dump failed (" + dump.howItEnded() + ")" + errors);
}

// pg_restore reads the whole table of contents of the finished file, given as its input so that
// it reads the very file we wrote.
void checkDump(const TemporaryCopy& copy, const DumpTools& tools, const OpenOptions& options, std::uintmax_t size)
{
    if (::lseek(copy.fd(), 0, SEEK_SET) != 0)
        detail::throwSystemError(errno);
    ToolProcess list(ToolRun{{tools.restore, "--list"}, environmentWith({}, {}), copy.fd(), -1});
    list.finish([](const char*, std::size_t) {}, [&] { throwIfCancelled(options, size); });
    if (!list.succeeded())
        throw DbError("The dump does not read back: pg_restore --list failed (" + list.howItEnded() + ")"
                      + (list.errors().empty() ? "" : ": " + list.errors()));
}

DbError noRoomForTheDump(const std::string& what, const std::string& name, long long limit, long long open)
{
    return DbError("The " + what + " " + name + " may have " + std::to_string(limit)
                   + (limit == 1 ? " session" : " sessions") + " at a time (CONNECTION LIMIT " + std::to_string(limit)
                   + ") and has " + std::to_string(open)
                   + " open: pg_dump, which makes the backup, needs one more, so no backup was made; raise the limit"
                     " (ALTER "
                   + (what == "role" ? "ROLE " : "DATABASE ") + name + " CONNECTION LIMIT " + std::to_string(open + 1)
                   + ") or end its other sessions");
}

// pg_dump opens a session of its own beside ours. A role or database limited to the sessions it
// has open would refuse it only once the backup is under way; superusers are not limited.
void refuseWithoutSecondSession(Connection& connection)
{
    const Result r = connection.run(
        "SELECT r.rolname, r.rolconnlimit,"
        " (SELECT pg_catalog.count(*) FROM pg_catalog.pg_stat_activity a WHERE a.usesysid = r.oid),"
        " d.datname, d.datconnlimit,"
        " (SELECT pg_catalog.count(*) FROM pg_catalog.pg_stat_activity a WHERE a.datid = d.oid)"
        " FROM pg_catalog.pg_roles r, pg_catalog.pg_database d"
        " WHERE r.rolname = session_user AND d.datname = pg_catalog.current_database() AND NOT r.rolsuper",
        {});
    if (PQntuples(r.get()) != 1)
        return;
    const auto field = [&](int column) { return std::string(PQgetvalue(r.get(), 0, column)); };
    const auto number = [&](int column) { return std::stoll(field(column)); };
    const struct {
        const char* what;
        int at;
    } limited[] = {{"role", 0}, {"database", 3}};
    for (const auto& [what, at] : limited) {
        const long long limit = number(at + 1);
        const long long open = number(at + 2);
        if (limit < 0 || open < limit)
            continue;
        throw noRoomForTheDump(what, quoteIdentifier(field(at)), limit, open);
    }
}

} // namespace

std::string backUpAndOpen(Database& database, const std::string& path, const std::string& password,
                          const OpenOptions& options)
{
    // Connected first: a wrong password or a server out of reach fails before anything is
    // created. This connection is the one left open.
    const ServiceFile file = readServiceFile(path);
    const std::shared_ptr<Connection> connection = Connection::open(path, file, password, options);
    refuseWithoutSecondSession(*connection);
    const DumpTools tools = findDumpTools(connection->serverVersion(), [&] { throwIfCancelled(options, 0); });

    struct stat fileStat {};
    if (::stat(path.c_str(), &fileStat) != 0)
        detail::throwSystemError(errno);
    // A dump holds all the data: only the owner of the connection file may read it, at most.
    TemporaryCopy copy(path, fileStat.st_mode & 0600, options.backupFaults);
    const std::uintmax_t size = dumpInto(copy, tools, connection->handle(), file, options);
    detail::syncCopy(copy);
    checkDump(copy, tools, options, size);
    std::string name = detail::publishCopy(copy, path);
    database = detail::DatabaseOver::connection(connection);
    return name;
}

} // namespace db::postgres
