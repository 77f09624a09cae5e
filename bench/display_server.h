// An X display of the benchmark's own (Xvfb), for the window side to paint on when none is there.
#pragma once

#include <string>
#include <sys/types.h>

namespace bench {

class DisplayServer {
public:
    // Starts Xvfb on a free display and sets $DISPLAY to it once it takes connections. Throws
    // std::runtime_error when it cannot start.
    DisplayServer();
    // Ends the server and waits for it.
    ~DisplayServer();
    DisplayServer(const DisplayServer&) = delete;
    DisplayServer& operator=(const DisplayServer&) = delete;

    const std::string& name() const noexcept { return name_; }

private:
    pid_t pid_ = -1;
    std::string name_;
};

} // namespace bench
