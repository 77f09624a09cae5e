// pg_dump run as a backup would run it, timed by its caller.
#include "bench/pg_dump_reference.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>
#include <system_error>
#include <vector>

extern char** environ;  // NOLINT(readability-redundant-declaration): POSIX declares it nowhere

namespace bench {

namespace fs = std::filesystem;

namespace {

// The error number is passed in because it comes from errno in some calls and from the return
// value of posix_spawnp in another.
[[noreturn]] void failure(const std::string& what, int error)
{
    throw std::runtime_error(what + ": " + std::system_category().message(error));
}

// Opens a file or folder just to fsync it; for a folder the caller adds O_DIRECTORY.
void syncPath(const fs::path& path, int flags)
{
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        failure("opening " + path.string(), errno);
    const int synced = ::fsync(fd);
    // Saved before close, which may set errno itself.
    const int error = errno;
    (void)::close(fd);
    if (synced != 0)
        failure("syncing " + path.string(), error);
}

} // namespace

long long pgDumpTo(const ServerAddress& a, const std::string& level, const fs::path& out)
{
    std::vector<std::string> args = {"pg_dump", "-Fc", "--no-sync", "-h", a.socketFolder, "-p", a.port,
                                     "-U", a.user, "-d", a.dbname, "-f", out.string()};
    // Goes in right after "-Fc": level "3" gives pg_dump -Fc -Z 3 --no-sync and so on. This must
    // come before argv is built, because inserting moves the strings argv points to.
    if (!level.empty())
        args.insert(args.begin() + 2, {"-Z", level});
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& arg : args)
        argv.push_back(arg.data());
    argv.push_back(nullptr);

    // The password through the environment, never the command line.
    std::vector<std::string> env;
    // Copies the environment without any PGPASSWORD already there, so the child sees a single
    // entry, the one added below. The 11 is the length of "PGPASSWORD=".
    for (char** e = environ; *e != nullptr; ++e) {
        if (std::string_view(*e).substr(0, 11) != "PGPASSWORD=")
            env.emplace_back(*e);
    }
    env.push_back("PGPASSWORD=" + a.password);
    // Like argv, this holds pointers into another vector's strings, so `env` must be complete by
    // now.
    std::vector<char*> envp;
    envp.reserve(env.size() + 1);
    for (std::string& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);

    pid_t pid = 0;
    const int spawned = ::posix_spawnp(&pid, "pg_dump", nullptr, nullptr, argv.data(), envp.data());
    if (spawned != 0)
        failure("starting pg_dump", spawned);
    int status = 0;
    // Only an interrupted wait is tried again; any other error would repeat forever.
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            failure("waiting for pg_dump", errno);
    }
    // A pg_dump ended by a signal counts as failed just like one with a non-zero exit code.
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        throw std::runtime_error("pg_dump -Z " + (level.empty() ? std::string("default") : level) + " failed");
    // Made durable once, by the bench, as for a backup.
    syncPath(out, O_RDONLY);
    // The new file's name is an entry in the folder, which needs a sync of its own.
    syncPath(out.parent_path(), O_RDONLY | O_DIRECTORY);
    return static_cast<long long>(fs::file_size(out));
}

} // namespace bench
