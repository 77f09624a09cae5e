// A full disk for this process: no regular file it writes may grow past a size while this lives.
#pragma once

#include <sys/resource.h>

#include <csignal>

namespace testing_support {

// A write past the limit fails with "File too large" (its signal is ignored meanwhile), for root
// too; writes to pipes and terminals are not limited. The old limit comes back at the end.
class FileSizeLimit {
public:
    explicit FileSizeLimit(rlim_t bytes);
    ~FileSizeLimit();
    FileSizeLimit(const FileSizeLimit&) = delete;
    FileSizeLimit& operator=(const FileSizeLimit&) = delete;

private:
    struct rlimit saved_ {};
    struct sigaction savedSignal_ {};
};

} // namespace testing_support
