// A program run as a child process, with pipes to its standard input and output if asked for.
#pragma once

#include "db/file_descriptor.h"

#include <sys/types.h>

#include <optional>
#include <string>
#include <vector>

namespace testing_support {

struct ChildPipes {
    bool input = false;   // we write its standard input
    bool output = false;  // we read its standard output
};

// Started with posix_spawn from an argument list (no shell between). The destructor closes the
// child's input and waits for it to end, so a child that ends on end-of-file never outlives us.
class ChildProcess {
public:
    // Throws std::system_error with the system's message when the program cannot be started.
    explicit ChildProcess(const std::vector<std::string>& argv, ChildPipes pipes = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const noexcept { return pid_; }
    // One line of its output without the newline; nothing at end-of-file.
    std::optional<std::string> readLine();
    void closeInput() noexcept { input_.reset(); }
    // Waits for it to end; its status as waitpid gives it (-1 once waited for).
    int wait();

    // Runs a program to its end; its exit status, or 128 + the signal that ended it.
    static int run(const std::vector<std::string>& argv);

private:
    pid_t pid_ = -1;
    db::FileDescriptor input_;
    db::FileDescriptor output_;
};

} // namespace testing_support
