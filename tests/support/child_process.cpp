// Child processes started without a shell, waited for by their owner.
#include "tests/support/child_process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <system_error>

// Starts a program with posix_spawn, joins pipes to its standard input and output when asked, and
// collects its exit status. The child inherits this process's environment through environ. The
// constructor keeps our pipe ends in input_ and output_ and the child in pid_, which stays
// positive until the child has been waited for. wait does not close the input pipe, so for a child
// that reads to end-of-file, closeInput must come first.
extern char** environ;

namespace testing_support {

namespace {

// Both ends close on exec: the child gets only the end duplicated onto its standard stream, so
// no other process can hold the write end and keep a reader from seeing end-of-file.
void makePipe(db::FileDescriptor& readEnd, db::FileDescriptor& writeEnd)
{
    int ends[2];
    if (::pipe2(ends, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::system_category(), "pipe");
    readEnd.reset(ends[0]);
    writeEnd.reset(ends[1]);
}

// Pairs the init of the file actions with their destroy, also when a later step of the spawn
// throws. Copying is off because two owners would destroy the same actions.
class SpawnActions {
public:
    SpawnActions()
    {
        if (const int rc = posix_spawn_file_actions_init(&actions_); rc != 0)
            throw std::system_error(rc, std::system_category(), "posix_spawn_file_actions_init");
    }
    ~SpawnActions() { posix_spawn_file_actions_destroy(&actions_); }
    SpawnActions(const SpawnActions&) = delete;
    SpawnActions& operator=(const SpawnActions&) = delete;

    void dup2(int fd, int onto)
    {
        // The posix_spawn functions return their error number instead of setting errno, so rc is
        // what goes into the exception.
        if (const int rc = posix_spawn_file_actions_adddup2(&actions_, fd, onto); rc != 0)
            throw std::system_error(rc, std::system_category(), "posix_spawn_file_actions_adddup2");
    }
    const posix_spawn_file_actions_t* get() const noexcept { return &actions_; }

private:
    posix_spawn_file_actions_t actions_ {};
};

int waitFor(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR)
            throw std::system_error(errno, std::system_category(), "waitpid");
    }
    return status;
}

} // namespace

ChildProcess::ChildProcess(const std::vector<std::string>& argv, ChildPipes pipes)
{
    if (argv.empty())
        throw std::system_error(std::make_error_code(std::errc::invalid_argument), "no program to run");
    SpawnActions actions;
    // The child's ends must stay open until posix_spawn has duplicated them, and close here when
    // the constructor returns. If our copy of the output's write end stayed open, readLine would
    // never see end-of-file.
    db::FileDescriptor childInput;
    db::FileDescriptor childOutput;
    if (pipes.input) {
        makePipe(childInput, input_);
        actions.dup2(childInput.get(), STDIN_FILENO);
    }
    if (pipes.output) {
        makePipe(output_, childOutput);
        actions.dup2(childOutput.get(), STDOUT_FILENO);
    }
    std::vector<char*> args;
    args.reserve(argv.size() + 1);
    for (const std::string& a : argv)
        args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // posix_spawn does not search PATH, so argv[0] must be a path to the program. The pointers in
    // args borrow argv's strings, which outlive the call.
    if (const int rc = ::posix_spawn(&pid_, args[0], actions.get(), nullptr, args.data(), environ); rc != 0) {
        pid_ = -1;
        throw std::system_error(rc, std::system_category(), argv[0]);
    }
}

ChildProcess::~ChildProcess()
{
    closeInput();
    // With the read end closed, a child blocked on a full output pipe gets a write failure or
    // SIGPIPE instead of holding up the wait below.
    output_.reset();
    if (pid_ > 0) {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
}

std::optional<std::string> ChildProcess::readLine()
{
    std::string line;
    for (;;) {
        char c = 0;
        // Reading a byte at a time takes nothing beyond the newline, so no buffer has to be kept
        // between calls.
        const ssize_t n = ::read(output_.get(), &c, 1);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw std::system_error(errno, std::system_category(), "read");
        if (n == 0)
            return std::nullopt;
        if (c == '\n')
            return line;
        line += c;
    }
}

int ChildProcess::wait()
{
    if (pid_ <= 0)
        return -1;
    const int status = waitFor(pid_);
    pid_ = -1;
    return status;
}

int ChildProcess::run(const std::vector<std::string>& argv)
{
    ChildProcess child(argv);
    const int status = child.wait();
    // A program that exits with 3 gives 3; one ended by SIGKILL, signal 9, gives 137.
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

} // namespace testing_support
