// The owner of a file descriptor.
#include "db/file_descriptor.h"

#include <unistd.h>

namespace db {

FileDescriptor& FileDescriptor::operator=(FileDescriptor&& other) noexcept
{
    if (this != &other)
        reset(other.release());
    return *this;
}

void FileDescriptor::reset(int fd) noexcept
{
    // A failed close still frees the number; retrying could close another thread's new one.
    if (fd_ >= 0)
        ::close(fd_);
    fd_ = fd;
}

} // namespace db
