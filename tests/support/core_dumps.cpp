// Reading a process's core size limit, and trying its memory as another process of its user would.
#include "tests/support/core_dumps.h"

#include <fcntl.h>
#include <grp.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>

namespace testing_support {

namespace {

// The first number after `name` in /proc/<pid>/status: the real user or group.
unsigned statusNumber(pid_t pid, const std::string& name)
{
    std::ifstream in("/proc/" + std::to_string(pid) + "/status");
    for (std::string line; std::getline(in, line);) {
        // stoul skips the tab after the name and stops at the next one, so "Uid:\t1000\t1001"
        // gives 1000, the real id.
        if (line.rfind(name, 0) == 0)
            return static_cast<unsigned>(std::stoul(line.substr(name.size())));
    }
    throw std::runtime_error("no " + name + " in the status of process " + std::to_string(pid));
}

} // namespace

std::string coreSizeLimit(pid_t pid)
{
    const std::string limits = "/proc/" + std::to_string(pid) + "/limits";
    std::ifstream in(limits);
    const std::string name = "Max core file size";
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(name, 0) != 0)
            continue;
        // Splitting on blanks drops the column padding and leaves out the unit: "0   unlimited
        // bytes" becomes "0 unlimited".
        std::istringstream values(line.substr(name.size()));
        std::string soft;
        std::string hard;
        values >> soft >> hard;
        return soft.append(" ").append(hard);
    }
    throw std::runtime_error("no core size limit in " + limits);
}

// The answer comes from trying: a forked reader takes on the process's user, opens the file and
// reports by exit status, 0 for opened, 1 for refused, 2 when it could not become that user.
bool memoryOpenToItsUser(pid_t pid)
{
    const auto uid = static_cast<uid_t>(statusNumber(pid, "Uid:"));
    const auto gid = static_cast<gid_t>(statusNumber(pid, "Gid:"));
    if (uid == 0)
        throw std::invalid_argument("process " + std::to_string(pid) + " runs as root, whose processes open anything");
    // All the reader needs is made before the fork: after it, it only makes system calls.
    const std::string memory = "/proc/" + std::to_string(pid) + "/environ";
    // Changing groups needs privilege, so a test already running as that user must skip the change
    // or the reader would end with 2.
    const bool becomeItsUser = ::geteuid() != uid;
    const pid_t reader = ::fork();
    if (reader < 0)
        throw std::system_error(errno, std::system_category(), "fork");
    // The groups go before the user, since setuid gives up the privilege that setting them needs.
    // _exit keeps the reader from running the parent's exit handlers or writing its buffered
    // output a second time.
    if (reader == 0) {
        if (becomeItsUser && (::setgroups(0, nullptr) != 0 || ::setgid(gid) != 0 || ::setuid(uid) != 0))
            ::_exit(2);
        ::_exit(::open(memory.c_str(), O_RDONLY | O_CLOEXEC) >= 0 ? 0 : 1);
    }
    int status = 0;
    while (::waitpid(reader, &status, 0) < 0) {
        if (errno != EINTR)
            throw std::system_error(errno, std::system_category(), "waitpid");
    }
    // A status of 2 or death by a signal says nothing about the file, so it must not be taken for
    // a refusal.
    if (!WIFEXITED(status) || WEXITSTATUS(status) > 1)
        throw std::runtime_error("the reader of " + memory + " could not become the process's user");
    return WEXITSTATUS(status) == 0;
}

} // namespace testing_support
