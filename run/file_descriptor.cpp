// The owned file descriptor.
#include "run/file_descriptor.h"

#include <unistd.h>

namespace run {

// Closes the held descriptor on destruction and before a move assignment replaces it.
FileDescriptor::~FileDescriptor()
{
    if (fd_ >= 0)
        ::close(fd_);
}

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept
{
    // Without this check, a self-move would close the descriptor.
    if (this != &other) {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = other.release();
    }
    return *this;
}

} // namespace run
