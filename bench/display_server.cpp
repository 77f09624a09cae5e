// Xvfb started and ended by the benchmark; it says which display it took through a pipe.
#include "bench/display_server.h"

#include "db/file_descriptor.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

extern char** environ;

namespace bench {

namespace {

// Takes the error as an argument because posix_spawnp returns its error number, while pipe2 leaves
// it in errno.
[[noreturn]] void systemFailure(const char* what, int error)
{
    throw std::runtime_error(std::string(what) + ": " + std::error_code(error, std::system_category()).message());
}

} // namespace

DisplayServer::DisplayServer()
{
    int ends[2];
    // The write end is the one the server inherits.
    if (::pipe2(ends, 0) != 0)
        systemFailure("pipe", errno);
    // The pipe is made without O_CLOEXEC so that the write end survives the exec; the read end is
    // then marked close-on-exec, as the server has no use for it.
    db::FileDescriptor readEnd(ends[0]);
    db::FileDescriptor writeEnd(ends[1]);
    ::fcntl(readEnd.get(), F_SETFD, FD_CLOEXEC);

    // The descriptor keeps its number in the child, so the number in this process can go on the
    // command line.
    std::string fd = std::to_string(writeEnd.get());
    std::vector<std::string> args = {"Xvfb", "-displayfd", fd, "-nolisten", "tcp", "-screen", "0", "1024x768x24"};
    // These pointers lead into the strings of `args`, which must stay unchanged until the spawn;
    // the list ends with a null pointer.
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (std::string& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Its complaints about fonts and extensions would mix with the figures.
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    const int rc = ::posix_spawnp(&pid_, "Xvfb", &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0)
        systemFailure("starting Xvfb", rc);
    // The parent's write end must be gone before the read loop: read reports the end of the pipe
    // only when no process holds a write end, so a server that died at once would otherwise leave
    // the loop waiting.
    writeEnd = db::FileDescriptor();

    std::string number;
    char c = 0;
    // Stops at the newline or at the end of the pipe. "99" and a newline give the display name
    // ":99".
    while (::read(readEnd.get(), &c, 1) == 1 && c != '\n')
        number += c;
    // Nothing came through the pipe. The child is ended and reaped here because the destructor
    // does not run for an object whose constructor throws.
    if (number.empty()) {
        ::kill(pid_, SIGTERM);
        ::waitpid(pid_, nullptr, 0);
        pid_ = -1;
        throw std::runtime_error("Xvfb did not start");
    }
    name_ = ":" + number;
    ::setenv("DISPLAY", name_.c_str(), 1);
}

DisplayServer::~DisplayServer()
{
    if (pid_ <= 0)
        return;
    ::kill(pid_, SIGTERM);
    int status = 0;
    // A signal can interrupt the wait, so it is repeated until the child is reaped and no zombie
    // stays behind.
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
}

} // namespace bench
