// Forked phases: each child's peak memory is read through wait4.
#include "bench/child_phase.h"

#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstring>
#include <exception>
#include <system_error>
#include <ctime>
#include <type_traits>

namespace bench {

// The parent rebuilds the report from raw bytes with memcpy, so a member such as std::string,
// which would carry a pointer into the child's memory, must stay out.
static_assert(std::is_trivially_copyable_v<PhaseReport>);
static_assert(sizeof(PhaseReport) <= PIPE_BUF, "one write, never torn");

// A text of 600 characters keeps its first 511, and the terminator takes the last byte.
void setMessage(PhaseReport& report, const std::string& text)
{
    (void)std::snprintf(report.message, sizeof report.message, "%s", text.c_str());  // cut to fit
}

namespace {

double wallSeconds()
{
    // The monotonic clock keeps a change of the system date out of the difference; 12 s and
    // 500000000 ns give 12.5.
    timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) / 1e9;
}

double seconds(const timeval& t) { return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_usec) / 1e6; }

rusage selfUsage()
{
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return u;
}

} // namespace

PhaseTimer::PhaseTimer() : wall_(wallSeconds())
{
    const rusage u = selfUsage();
    user_ = seconds(u.ru_utime);
    system_ = seconds(u.ru_stime);
}

// Subtracts the constructor's readings and writes only the three time fields, so counts and
// message already in the report survive.
void PhaseTimer::stop(PhaseReport& report) const
{
    report.seconds = wallSeconds() - wall_;
    const rusage u = selfUsage();
    report.userSeconds = seconds(u.ru_utime) - user_;
    report.systemSeconds = seconds(u.ru_stime) - system_;
}

namespace {

std::string systemMessage(const char* what)
{
    return std::string(what) + ": " + std::error_code(errno, std::generic_category()).message();
}

// Sole owner of a descriptor, with -1 for none; copying is deleted because two owners would close
// the same number twice.
class Fd {
public:
    explicit Fd(int fd = -1) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset()
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = -1;
    }

private:
    int fd_;
};

} // namespace

// An empty failure means only that a report arrived. Whether the phase succeeded is in report.ok,
// which starts false, so the phase must set it.
PhaseOutcome runInChild(const char* name, const std::function<void(PhaseReport&)>& phase)
{
    PhaseOutcome outcome;
    int ends[2];
    if (::pipe(ends) != 0) {
        outcome.failure = systemMessage("pipe");
        return outcome;
    }
    Fd readEnd(ends[0]);
    Fd writeEnd(ends[1]);
    // Nothing buffered may be written twice, once by each process.
    (void)std::fflush(nullptr);
    const pid_t pid = ::fork();
    if (pid < 0) {
        outcome.failure = systemMessage("fork");
        return outcome;
    }
    if (pid == 0) {
        ::prctl(PR_SET_NAME, name, 0, 0, 0);
        // Declared outside the try, so values filled in before an exception still reach the
        // parent.
        PhaseReport report;
        try {
            phase(report);
        } catch (const std::exception& e) {
            report.ok = false;
            setMessage(report, e.what());
        }
        // The child leaves by _exit, which skips the exit handlers and static destructors
        // inherited from the parent.
        const bool sent = ::write(writeEnd.get(), &report, sizeof report) == static_cast<ssize_t>(sizeof report);
        ::_exit(sent ? 0 : 1);
    }
    // With the parent's own write end still open, the read below would block instead of seeing end
    // of file when the child wrote nothing.
    writeEnd.reset();

    int status = 0;
    rusage usage{};
    pid_t waited;
    do {
        waited = ::wait4(pid, &status, 0, &usage);
    } while (waited < 0 && errno == EINTR);
    if (waited != pid) {
        outcome.failure = systemMessage("wait4");
        return outcome;
    }
    // Stored before the status is examined, so a phase killed by a signal still has its peak.
    outcome.peakKb = usage.ru_maxrss;  // kilobytes on Linux
    if (WIFSIGNALED(status)) {
        outcome.failure = std::string("the phase died of signal ") + std::to_string(WTERMSIG(status));
        return outcome;
    }
    unsigned char bytes[sizeof(PhaseReport)];
    // Reading after the wait works because the pipe keeps the bytes once the writer is gone, and a
    // report within PIPE_BUF fits without a reader.
    const ssize_t got = ::read(readEnd.get(), bytes, sizeof bytes);
    if (got == static_cast<ssize_t>(sizeof bytes))
        std::memcpy(&outcome.report, bytes, sizeof bytes);
    else
        outcome.failure = "the phase sent no report (exit status " + std::to_string(WEXITSTATUS(status)) + ")";
    return outcome;
}

} // namespace bench
