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

// The connection file's settings for pg_dump's --dbname, as our own connection is made; never the
// password.
std::string conninfoOf(const ServiceFile& file, bool passwordGiven)
{
    std::string conninfo;
    const auto add = [&](const std::string& key, const std::string& value) {
        conninfo += (conninfo.empty() ? "" : " ") + key + "=" + quoted(value);
    };
    for (const auto& [key, value] : file.settings) {
        // The password we give comes through the file handed over below.
        if (passwordGiven && key == "passfile")
            continue;
        add(key, value);
    }
    if (file.value("connect_timeout").empty())
        add("connect_timeout", "10");
    if (file.value("application_name").empty())
        add("application_name", "purgewell backup");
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

// The dump, from a pipe into our own file: pg_dump never writes to a name of its own. Gives its size.
std::uintmax_t dumpInto(const TemporaryCopy& copy, const DumpTools& tools, const ServiceFile& file,
                        const std::string& password, const OpenOptions& options)
{
    ToolRun run;
    // A table another user holds locked (a migration, VACUUM FULL) is waited for as long as the
    // run's statements wait for a lock, then ends the dump, not the window.
    const std::string lockWait = std::to_string(options.busyTimeoutMs);
    // The fastest compression: measured on a 125 MB database it dumps within 2% of none at a
    // quarter of its size, where the default level takes twice as long.
    run.argv = {tools.dump, "--format=custom", "--compress=1", "--no-password", "--lock-wait-timeout=" + lockWait,
                "--dbname=" + conninfoOf(file, !password.empty())};
    FileDescriptor passFile;
    if (password.empty()) {
        // The client library's own password file applies, as for our connection.
        run.environment = environmentWith({}, {});
    } else {
        passFile = passwordFile(password);
        run.fd3 = passFile.get();
        // A password in the environment would come before the file.
        run.environment = environmentWith({"PGPASSWORD", "PGPASSFILE"}, {"PGPASSFILE=/proc/self/fd/3"});
    }

    ToolProcess dump(run);
    off_t offset = 0;
    dump.finish(
        [&](const char* data, std::size_t size) {
            if (const int error = detail::writeCopyPiece(copy.fd(), data, size, offset))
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

} // namespace

std::string backUpAndOpen(Database& database, const std::string& path, const std::string& password,
                          const OpenOptions& options)
{
    // Connected first: a wrong password or a server out of reach fails before anything is
    // created. This connection is the one left open.
    const ServiceFile file = readServiceFile(path);
    const std::shared_ptr<Connection> connection = Connection::open(path, file, password, options);
    const DumpTools tools = findDumpTools(connection->serverVersion(), [&] { throwIfCancelled(options, 0); });

    struct stat fileStat {};
    if (::stat(path.c_str(), &fileStat) != 0)
        detail::throwSystemError(errno);
    // A dump holds all the data: only the owner of the connection file may read it, at most.
    TemporaryCopy copy(path, fileStat.st_mode & 0600);
    const std::uintmax_t size = dumpInto(copy, tools, file, password, options);
    detail::syncCopy(copy);
    checkDump(copy, tools, options, size);
    std::string name = detail::publishCopy(copy, path);
    database = detail::DatabaseOver::connection(connection);
    return name;
}

} // namespace db::postgres
