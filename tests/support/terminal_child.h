// A program run on a pseudo-terminal of its own, as a person at a terminal runs it.
#pragma once

#include "db/file_descriptor.h"

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace testing_support {

// A user a child runs as in place of ours, its group that user's own.
struct ChildUser {
    uid_t uid = 0;
    gid_t gid = 0;
};

// A user with no right over other users' processes: nobody when the tests run as root; none
// (the child runs as we do) otherwise.
std::optional<ChildUser> unprivilegedUser();

struct TerminalSetup {
    bool errorToPipe = false;  // standard error to a pipe we read, not to the terminal
    std::optional<ChildUser> user{};
};

// Started with forkpty: the terminal is its controlling terminal and its standard input and output
// (and standard error, unless asked otherwise), so what is typed reaches it through the terminal's
// own line discipline, echo and Ctrl-D included. Every read waits at most a safety bound and
// then throws; the destructor kills and reaps a child that is still there.
class TerminalChild {
public:
    // `environment` is the child's whole environment, as "NAME=value".
    // Throws std::system_error with the system's message when the program cannot be started.
    TerminalChild(const std::vector<std::string>& argv, const std::vector<std::string>& environment,
                  TerminalSetup setup = {});
    ~TerminalChild();
    TerminalChild(const TerminalChild&) = delete;
    TerminalChild& operator=(const TerminalChild&) = delete;

    // Waits for `text` on the terminal after what earlier calls waited for; gives what the terminal
    // showed from there up to its end. Throws std::runtime_error, with what was shown, when the
    // child closes the terminal or the bound passes first.
    std::string waitFor(const std::string& text);
    // Keys as typed: "\r" is Enter, "\x04" Ctrl-D.
    void type(const std::string& keys);
    // Reads the terminal and the pipe to their ends and reaps the child: its exit status, or
    // 128 + the signal that ended it. Throws std::runtime_error when the bound passes first.
    int finish();

    pid_t pid() const noexcept { return pid_; }

    // Everything read so far.
    const std::string& terminal() const noexcept { return shown_; }
    const std::string& errorPipe() const noexcept { return errors_; }

private:
    // One bounded wait for anything to read; false when the bound passed with nothing.
    bool readMore(int timeoutMs);

    pid_t pid_ = -1;
    db::FileDescriptor master_;
    db::FileDescriptor errorPipe_;
    db::FileDescriptor exited_;  // a pidfd: readable once the child has ended
    std::string shown_;
    std::string errors_;
    std::size_t waitedPast_ = 0;
};

// The test's own environment for a program of ours: with `password` as its database password,
// without the user's credential store, without a display unless `display`, on an xterm whatever
// terminal the tests were started from (and NO_COLOR not set).
std::vector<std::string> commandEnvironment(const std::string& password, bool display = false);

} // namespace testing_support
