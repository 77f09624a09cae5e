// Starting a client tool with its pipes, reading it to its end and reaping it.
// Hand-written, not QProcess: the password reaches pg_dump through a pipe given to it as fd 3,
// never through its environment or a file, and the tool must die with us; both need code of
// our own in the forked child, between fork and exec.
#include "db/postgres/tool_process.h"

#include "db/db_error.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <csignal>
#include <cstring>

// Runs a client program through posix_spawn and drains its two output pipes until both close. The
// constructor sets up the pipes, the child's descriptors and its signal state, spawns it and keeps
// the read ends. finish() then polls both, passes standard output to the caller, keeps the tail of
// standard error and reaps the child. pid_ carries the state between them: positive while a child
// is still to be reaped, -1 once finish() is done. howItEnded() has a real status to describe only
// after that.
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

// Everything the child needs, made before the fork: after it, in a process that may have other
// threads, the child may only make system calls until exec.
struct ChildPlan {
    const char* path = nullptr;
    char* const* argv = nullptr;
    char* const* envp = nullptr;
    pid_t parent = -1;
    // Each onto its standard place: input, output, error output, and fd 3 when given.
    std::array<int, 4> from{-1, -1, -1, -1};
    int count = 3;
    int failureReport = -1;  // where the child writes the errno of a step that failed
};

// The step's errno goes to the parent, which gives it as the reason the tool did not start.
[[noreturn]] void failInChild(const ChildPlan& plan, int error) noexcept
{
    [[maybe_unused]] const ssize_t written = ::write(plan.failureReport, &error, sizeof error);
    ::_exit(127);
}

[[noreturn]] void startInChild(const ChildPlan& plan) noexcept
{
    // The tool dies with us, even when we are killed: a dump left running would hold its server
    // session and its snapshot with nobody to read it. The request follows this thread, which
    // starts and reaps the tool. Had we died before it was made, we are no longer the parent.
    if (::prctl(PR_SET_PDEATHSIG, SIGKILL) != 0)
        failInChild(plan, errno);
    if (::getppid() != plan.parent)
        ::_exit(127);

    // Each descriptor first above all the places, so that none is overwritten before it is placed
    // (and one already in its place loses its close-on-exec flag).
    constexpr int kAbovePlaces = 10;
    std::array<int, 4> moved{-1, -1, -1, -1};
    for (int i = 0; i < plan.count; ++i) {
        moved.at(i) = ::fcntl(plan.from.at(i), F_DUPFD, kAbovePlaces);
        if (moved.at(i) < 0)
            failInChild(plan, errno);
    }
    for (int i = 0; i < plan.count; ++i) {
        if (::dup2(moved.at(i), i) < 0)
            failInChild(plan, errno);
    }
    // Whatever this process has open (the database, the audit file, a connection) is not the
    // tool's; the failure report stays open until the exec itself.
    if (::close_range(static_cast<unsigned>(plan.count), ~0U, CLOSE_RANGE_CLOEXEC) != 0)
        failInChild(plan, errno);

    // Signals we ignore or catch (a broken pipe, a too large file, the stop request) must reach
    // the tool as they would anywhere else.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    for (int signal = 1; signal < NSIG; ++signal)
        (void)::sigaction(signal, &byDefault, nullptr);
    sigset_t none;
    sigemptyset(&none);
    (void)::sigprocmask(SIG_SETMASK, &none, nullptr);

    ::execve(plan.path, plan.argv, plan.envp);
    failInChild(plan, errno);
}

std::vector<char*> nullTerminated(const std::vector<std::string>& strings)
{
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (const std::string& s : strings)
        out.push_back(const_cast<char*>(s.c_str()));  // NOLINT: execve's interface, not written to
    out.push_back(nullptr);
    return out;
}

} // namespace

// Names are compared whole: "PGHOST=db" gives the name "PGHOST", which a drop of "PG" leaves in. A
// variable that `add` replaces must also be in `drop`, or the result holds it twice.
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
    Pipe failure;
    FileDescriptor noInput;
    if (run.input < 0) {
        noInput = FileDescriptor(::open("/dev/null", O_RDONLY | O_CLOEXEC));
        if (noInput.get() < 0)
            detail::throwSystemError(errno);
    }
    const std::vector<char*> argv = nullTerminated(run.argv);
    const std::vector<char*> envp = nullTerminated(run.environment);
    ChildPlan plan;
    plan.path = run.argv.front().c_str();
    plan.argv = argv.data();
    plan.envp = envp.data();
    plan.parent = ::getpid();
    plan.from = {run.input >= 0 ? run.input : noInput.get(), out.write.get(), err.write.get(), run.fd3};
    plan.count = run.fd3 >= 0 ? 4 : 3;
    plan.failureReport = failure.write.get();

    // No handler of ours may run in the child before its signals are reset.
    sigset_t all;
    sigset_t before;
    sigfillset(&all);
    (void)::pthread_sigmask(SIG_SETMASK, &all, &before);
    pid_ = ::fork();
    if (pid_ == 0)
        startInChild(plan);
    const int forkError = errno;
    (void)::pthread_sigmask(SIG_SETMASK, &before, nullptr);
    if (pid_ < 0)
        throw DbError(run.argv.front() + ": " + systemMessage(forkError));

    // Nothing comes through the report once the exec has closed the child's end.
    failure.write.reset();
    int childError = 0;
    ssize_t n = 0;
    do {
        n = ::read(failure.read.get(), &childError, sizeof childError);
    } while (n < 0 && errno == EINTR);
    if (n > 0) {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
        pid_ = -1;
        throw DbError(run.argv.front() + ": " + systemMessage(childError));
    }
    output_ = std::move(out.read);
    errorOutput_ = std::move(err.read);
}

ToolProcess::~ToolProcess()
{
    // This also keeps kill from being given -1, which addresses every process we may signal.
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
            if (errno != EINTR)
                detail::throwSystemError(errno);
            // A signal may have asked us to stop: it is seen now, not at the next tick.
            if (tick)
                tick();
            continue;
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

// status_ starts at 0, which would read as a clean exit, so pid_ has to show that the child was
// reaped.
bool ToolProcess::succeeded() const noexcept { return pid_ < 0 && WIFEXITED(status_) && WEXITSTATUS(status_) == 0; }

std::string ToolProcess::howItEnded() const
{
    if (WIFSIGNALED(status_))
        return "signal " + std::to_string(WTERMSIG(status_)) + " (" + strsignal(WTERMSIG(status_)) + ")";
    return "exit status " + std::to_string(WEXITSTATUS(status_));
}

} // namespace db::postgres
