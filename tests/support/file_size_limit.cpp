// The process-wide file size limit.
#include "tests/support/file_size_limit.h"

#include <stdexcept>

namespace testing_support {

// Ignores SIGXFSZ before lowering the process's soft file size limit, so an oversized write
// returns an error instead of killing the process, and the destructor puts both saved settings
// back.
FileSizeLimit::FileSizeLimit(rlim_t bytes)
{
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    if (::getrlimit(RLIMIT_FSIZE, &saved_) != 0 || ::sigaction(SIGXFSZ, &ignore, &savedSignal_) != 0)
        throw std::runtime_error("the file size limit cannot be set");
    // Keeping the hard limit lets an unprivileged process raise the soft one again.
    const struct rlimit limit {bytes, saved_.rlim_max};
    if (::setrlimit(RLIMIT_FSIZE, &limit) != 0) {
        ::sigaction(SIGXFSZ, &savedSignal_, nullptr);
        throw std::runtime_error("the file size limit cannot be set");
    }
}

FileSizeLimit::~FileSizeLimit()
{
    ::setrlimit(RLIMIT_FSIZE, &saved_);
    ::sigaction(SIGXFSZ, &savedSignal_, nullptr);
}

} // namespace testing_support
