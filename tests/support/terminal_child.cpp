// Programs run on a pseudo-terminal, read through bounded waits, reaped by their owner.
#include "tests/support/terminal_child.h"

#include "tests/support/no_bus.h"

#include <fcntl.h>
#include <grp.h>
#include <pwd.h>
#include <poll.h>
#include <pty.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <chrono>
#include <csignal>
#include <stdexcept>
#include <system_error>

extern char** environ;

namespace testing_support {

namespace {

// Far longer than any run of the sample takes, even under the sanitizers: only a hang reaches it.
constexpr std::chrono::seconds kSafetyBound{120};

int msUntil(std::chrono::steady_clock::time_point deadline)
{
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    return left.count() > 0 ? static_cast<int>(left.count()) : 0;
}

std::vector<char*> nullTerminated(const std::vector<std::string>& strings)
{
    std::vector<char*> out;
    out.reserve(strings.size() + 1);
    for (const std::string& s : strings)
        out.push_back(const_cast<char*>(s.c_str()));
    out.push_back(nullptr);
    return out;
}

// Nothing outlives a test: SIGKILL cannot be caught, so the wait that follows ends.
void killAndReap(pid_t pid) noexcept
{
    (void)::kill(pid, SIGKILL);
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
}

// Appends what one read gives; closes `fd` at its end (EIO is a terminal's end once nothing holds
// its other side).
void readInto(db::FileDescriptor& fd, std::string& into)
{
    std::array<char, 4096> buffer{};
    const ssize_t n = ::read(fd.get(), buffer.data(), buffer.size());
    if (n > 0) {
        into.append(buffer.data(), static_cast<std::size_t>(n));
        return;
    }
    if (n == 0 || errno == EIO) {
        fd.reset();
        return;
    }
    if (errno != EINTR && errno != EAGAIN)
        throw std::system_error(errno, std::system_category(), "read");
}

} // namespace

TerminalChild::TerminalChild(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                             TerminalSetup setup)
{
    if (argv.empty())
        throw std::system_error(std::make_error_code(std::errc::invalid_argument), "no program to run");
    // All the child needs is made before the fork: between fork and exec it may only make system calls.
    std::vector<char*> args = nullTerminated(argv);
    std::vector<char*> env = nullTerminated(environment);
    db::FileDescriptor errorWrite;
    if (setup.errorToPipe) {
        int ends[2];
        if (::pipe2(ends, O_CLOEXEC) != 0)
            throw std::system_error(errno, std::system_category(), "pipe");
        errorPipe_.reset(ends[0]);
        errorWrite.reset(ends[1]);
    }
    sigset_t noneBlocked;
    sigemptyset(&noneBlocked);

    int master = -1;
    // The kernel's own terminal settings: canonical lines, echo, Ctrl-D as end of input.
    const pid_t pid = ::forkpty(&master, nullptr, nullptr, nullptr);
    if (pid < 0)
        throw std::system_error(errno, std::system_category(), "forkpty");
    if (pid == 0) {
        if (errorWrite.isOpen())
            (void)::dup2(errorWrite.get(), STDERR_FILENO);
        if (setup.user
            && (::setgroups(0, nullptr) != 0 || ::setgid(setup.user->gid) != 0 || ::setuid(setup.user->uid) != 0))
            ::_exit(127);
        (void)::sigprocmask(SIG_SETMASK, &noneBlocked, nullptr);
        (void)::execve(args[0], args.data(), env.data());
        ::_exit(127);
    }
    pid_ = pid;
    master_.reset(master);
    (void)::fcntl(master_.get(), F_SETFD, FD_CLOEXEC);
    // Through syscall: this glibc's <sys/pidfd.h> declares it without C linkage.
    exited_.reset(static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0)));
    if (!exited_.isOpen()) {
        const int error = errno;
        // The destructor does not run for a constructor that throws.
        killAndReap(pid_);
        throw std::system_error(error, std::system_category(), "pidfd_open");
    }
}

TerminalChild::~TerminalChild()
{
    if (pid_ > 0)
        killAndReap(pid_);
}

bool TerminalChild::readMore(int timeoutMs)
{
    std::array<pollfd, 2> fds{};
    std::array<std::pair<db::FileDescriptor*, std::string*>, 2> sources{};
    nfds_t count = 0;
    for (auto [fd, into] : {std::pair{&master_, &shown_}, std::pair{&errorPipe_, &errors_}}) {
        if (fd->isOpen()) {
            fds.at(count) = {fd->get(), POLLIN, 0};
            sources.at(count++) = {fd, into};
        }
    }
    const int ready = ::poll(fds.data(), count, timeoutMs);
    if (ready < 0 && errno == EINTR)
        return true;
    if (ready < 0)
        throw std::system_error(errno, std::system_category(), "poll");
    if (ready == 0)
        return false;
    for (nfds_t i = 0; i < count; ++i) {
        if (fds.at(i).revents != 0)
            readInto(*sources.at(i).first, *sources.at(i).second);
    }
    return true;
}

std::string TerminalChild::waitFor(const std::string& text)
{
    const auto deadline = std::chrono::steady_clock::now() + kSafetyBound;
    for (;;) {
        if (const std::size_t at = shown_.find(text, waitedPast_); at != std::string::npos) {
            std::string seen = shown_.substr(waitedPast_, at + text.size() - waitedPast_);
            waitedPast_ = at + text.size();
            return seen;
        }
        if (!master_.isOpen())
            throw std::runtime_error("the terminal closed before \"" + text + "\" was shown; it showed: " + shown_);
        if (!readMore(msUntil(deadline)))
            throw std::runtime_error("\"" + text + "\" was not shown within the bound; the terminal showed: " + shown_);
    }
}

void TerminalChild::type(const std::string& keys)
{
    std::size_t written = 0;
    while (written < keys.size()) {
        const ssize_t n = ::write(master_.get(), keys.data() + written, keys.size() - written);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw std::system_error(errno, std::system_category(), "write to the terminal");
        written += static_cast<std::size_t>(n);
    }
}

int TerminalChild::finish()
{
    const auto deadline = std::chrono::steady_clock::now() + kSafetyBound;
    while (master_.isOpen() || errorPipe_.isOpen()) {
        if (!readMore(msUntil(deadline)))
            throw std::runtime_error("the child did not close its terminal within the bound; it showed: " + shown_);
    }
    pollfd ended{exited_.get(), POLLIN, 0};
    int ready = 0;
    while ((ready = ::poll(&ended, 1, msUntil(deadline))) < 0 && errno == EINTR) {
    }
    if (ready <= 0)
        throw std::runtime_error("the child did not end within the bound");
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0) {
        if (errno != EINTR)
            throw std::system_error(errno, std::system_category(), "waitpid");
    }
    pid_ = -1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

std::optional<ChildUser> unprivilegedUser()
{
    if (::geteuid() != 0)
        return std::nullopt;
    // Debian's nobody and nogroup when the name is unknown.
    const passwd* nobody = ::getpwnam("nobody");
    return nobody ? ChildUser{nobody->pw_uid, nobody->pw_gid} : ChildUser{65534, 65534};
}

std::vector<std::string> commandEnvironment(const std::string& password, bool display)
{
    std::vector<std::string> out;
    for (char** e = environ; *e != nullptr; ++e) {
        const std::string entry(*e);
        const std::string name = entry.substr(0, entry.find('='));
        const bool ofDisplay = name == "DISPLAY" || name == "WAYLAND_DISPLAY" || name == "QT_QPA_PLATFORM";
        // The terminal's kind is the test's to say, not the shell's it was started from.
        const bool ofTerminal = name == "TERM" || name == "NO_COLOR";
        if (name != "PURGEWELL_DB_PASSWORD" && name != "DBUS_SESSION_BUS_ADDRESS" && (display || !ofDisplay)
            && !ofTerminal)
            out.push_back(entry);
    }
    out.emplace_back("TERM=xterm");
    out.push_back("PURGEWELL_DB_PASSWORD=" + password);
    out.push_back(std::string("DBUS_SESSION_BUS_ADDRESS=") + kNoBus);
    return out;
}

} // namespace testing_support
