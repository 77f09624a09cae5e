// Starting a client tool with its pipes, reading it to its end and reaping it.
// Hand-written, not QProcess: the password reaches pg_dump through a pipe given to it as fd 3,
// never through its environment or a file; posix_spawn's file actions place that descriptor and
// close every other one, which QProcess offers only through code run in the forked child.
#include "db/postgres/tool_process.h"

#include "db/db_error.h"

#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <sys/wait.h>

#include <array>
#include <csignal>
#include <cstring>

extern char** environ;

namespace db::postgres {

namespace {

// Enough to hold any message the tools give, bounded against one that never stops talking.
constexpr std::size_t kErrorsKept = std::size_t{16} * 1024;
constexpr std::size_t kOutputPiece = std::size_t{256} * 1024;

struct Pipe {
    Pipe()
    {
        std::array<int, 2> fds{-1, -1};
        if (::pipe2(fds.data(), O_CLOEXEC) != 0)
            detail::throwSystemError(errno);
        read = FileDescriptor(fds[0]);
        write = FileDescriptor(fds[1]);
    }
    FileDescriptor read;
    FileDescriptor write;
};

class SpawnActions {
public:
    SpawnActions() { (void)::posix_spawn_file_actions_init(&actions_); }
    ~SpawnActions() { (void)::posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;
    posix_spawn_file_actions_t* get() noexcept { return &actions_; }

private:
    posix_spawn_file_actions_t actions_{};
};

class SpawnAttributes {
public:
    SpawnAttributes() { (void)::posix_spawnattr_init(&attributes_); }
    ~SpawnAttributes() { (void)::posix_spawnattr_destroy(&attributes_); }
    SpawnAttributes(const SpawnAttributes&) = delete;
    SpawnAttributes& operator=(const SpawnAttributes&) = delete;
    posix_spawnattr_t* get() noexcept { return &attributes_; }

private:
    posix_spawnattr_t attributes_{};
};

void check(int error)
{
    if (error != 0)
        detail::throwSystemError(error);
}

} // namespace

std::vector<std::string> environmentWith(const std::vector<std::string>& drop, const std::vector<std::string>& add)
{
    std::vector<std::string> env;
    for (char** e = environ; e && *e; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        bool dropped = false;
        for (const std::string& d : drop)
            dropped = dropped || name == d;
        if (!dropped)
            env.push_back(entry);
    }
    env.insert(env.end(), add.begin(), add.end());
    return env;
}

ToolProcess::ToolProcess(const ToolRun& run)
{
    Pipe out;
    Pipe err;

    SpawnActions actions;
    if (run.input >= 0)
        check(::posix_spawn_file_actions_adddup2(actions.get(), run.input, STDIN_FILENO));
    else
        check(::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0));
    check(::posix_spawn_file_actions_adddup2(actions.get(), out.write.get(), STDOUT_FILENO));
    check(::posix_spawn_file_actions_adddup2(actions.get(), err.write.get(), STDERR_FILENO));
    int firstClosed = STDERR_FILENO + 1;
    if (run.fd3 >= 0) {
        check(::posix_spawn_file_actions_adddup2(actions.get(), run.fd3, 3));
        firstClosed = 4;
    }
    // Whatever this process has open (the database, the audit file, a connection) is not the tool's.
    check(::posix_spawn_file_actions_addclosefrom_np(actions.get(), firstClosed));

    // Signals we ignore (a broken pipe, a too large file) must reach the tool as they would
    // anywhere else.
    SpawnAttributes attributes;
    sigset_t all;
    sigset_t none;
    sigfillset(&all);
    sigemptyset(&none);
    check(::posix_spawnattr_setsigdefault(attributes.get(), &all));
    check(::posix_spawnattr_setsigmask(attributes.get(), &none));
    check(::posix_spawnattr_setflags(attributes.get(), POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK));

    std::vector<char*> argv;
    for (const std::string& a : run.argv)
        argv.push_back(const_cast<char*>(a.c_str()));  // NOLINT: posix_spawn's interface, not written to
    argv.push_back(nullptr);
    std::vector<char*> envp;
    for (const std::string& e : run.environment)
        envp.push_back(const_cast<char*>(e.c_str()));  // NOLINT: as above
    envp.push_back(nullptr);

    if (const int error = ::posix_spawn(&pid_, run.argv.front().c_str(), actions.get(), attributes.get(), argv.data(),
                                        envp.data()))
        throw DbError(run.argv.front() + ": " + systemMessage(error));
    output_ = std::move(out.read);
    errorOutput_ = std::move(err.read);
}

ToolProcess::~ToolProcess()
{
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

void ToolProcess::readErrors()
{
    std::array<char, 4096> piece{};
    const ssize_t n = ::read(errorOutput_.get(), piece.data(), piece.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN))
        return;
    if (n <= 0) {
        errorOutput_ = FileDescriptor();
        return;
    }
    errors_.append(piece.data(), static_cast<std::size_t>(n));
    if (errors_.size() > kErrorsKept)
        errors_.erase(0, errors_.size() - kErrorsKept);
}

void ToolProcess::finish(const std::function<void(const char* data, std::size_t size)>& output,
                         const std::function<void()>& tick)
{
    std::vector<char> piece(kOutputPiece);
    while (output_.get() >= 0 || errorOutput_.get() >= 0) {
        std::array<pollfd, 2> watched{pollfd{output_.get(), POLLIN, 0}, pollfd{errorOutput_.get(), POLLIN, 0}};
        const int ready = ::poll(watched.data(), watched.size(), tick ? kTickMs : -1);
        if (ready < 0) {
            if (errno == EINTR)
                continue;
            detail::throwSystemError(errno);
        }
        if (tick)
            tick();
        if (watched[1].revents != 0)
            readErrors();
        if (watched[0].revents == 0)
            continue;
        const ssize_t n = ::read(output_.get(), piece.data(), piece.size());
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n < 0)
            detail::throwSystemError(errno);
        if (n == 0)
            output_ = FileDescriptor();
        else
            output(piece.data(), static_cast<std::size_t>(n));
    }
    while (::waitpid(pid_, &status_, 0) < 0) {
        if (errno != EINTR)
            detail::throwSystemError(errno);
    }
    pid_ = -1;
    while (!errors_.empty() && (errors_.back() == '\n' || errors_.back() == ' '))
        errors_.pop_back();
}

bool ToolProcess::succeeded() const noexcept { return pid_ < 0 && WIFEXITED(status_) && WEXITSTATUS(status_) == 0; }

std::string ToolProcess::howItEnded() const
{
    if (WIFSIGNALED(status_))
        return "signal " + std::to_string(WTERMSIG(status_)) + " (" + strsignal(WTERMSIG(status_)) + ")";
    return "exit status " + std::to_string(WEXITSTATUS(status_));
}

} // namespace db::postgres
