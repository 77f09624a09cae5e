// A client tool of the server (pg_dump, pg_restore) run as a child process. Internal to the engine.
#pragma once

#include "db/backup_file.h"

#include <sys/types.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

namespace db::postgres {

struct ToolRun {
    // The program's full path first; no shell between.
    std::vector<std::string> argv;
    // Its whole environment, "NAME=value" each.
    std::vector<std::string> environment;
    // Its standard input; -1 for /dev/null.
    int input = -1;
    // Handed to it as fd 3 (a password file it reads by /proc/self/fd/3); -1 for none.
    int fd3 = -1;
};

// The running tool; every other fd of ours is closed in it and its signals start at their
// defaults. Until finished, the destructor kills it by its pid and waits for it; and it is killed
// when the thread that started it ends, so it never outlives us, not even a kill -9 of us. Start
// and finish it on one thread.
class ToolProcess {
public:
    // Throws DbError with the system's message when it cannot be started.
    explicit ToolProcess(const ToolRun& run);
    ~ToolProcess();
    ToolProcess(const ToolProcess&) = delete;
    ToolProcess& operator=(const ToolProcess&) = delete;

    pid_t pid() const noexcept { return pid_; }

    // Reads its output and its error output to their ends, handing each piece of the output to
    // `output`, then waits for it to end. `tick`, when given, runs after each piece and at least
    // every kTickMs while the tool writes nothing (it waits for a lock, or hangs), and at once
    // when a signal interrupts the wait. Either may throw: the tool is then killed by its pid and
    // waited for.
    void finish(const std::function<void(const char* data, std::size_t size)>& output,
                const std::function<void()>& tick = {});
    static constexpr int kTickMs = 100;
    bool succeeded() const noexcept;
    // "exit status 1", "signal 9 (Killed)"
    std::string howItEnded() const;
    // The end of what it wrote to its error output, without the closing line break.
    const std::string& errors() const noexcept { return errors_; }

private:
    void readErrors();

    pid_t pid_ = -1;
    int status_ = 0;
    FileDescriptor output_;
    FileDescriptor errorOutput_;
    std::string errors_;
};

// Our own environment, without the variables named in `drop`, with `add` ("NAME=value") after it.
std::vector<std::string> environmentWith(const std::vector<std::string>& drop, const std::vector<std::string>& add);

} // namespace db::postgres
