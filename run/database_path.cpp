// Looking at a chosen database path before anything opens it.
#include "run/database_path.h"
#include "db/system_error.h"

#include <sys/stat.h>

#include <cerrno>
#include <system_error>

namespace run {

std::optional<std::string> notADatabaseFile(const std::string& path)
{
    struct stat st {};
    // stat follows links: a link to a regular file is that file, a link to a FIFO is a FIFO.
    if (::stat(path.c_str(), &st) != 0)
        return db::systemMessage(errno);
    if (S_ISREG(st.st_mode))
        return std::nullopt;
    if (S_ISDIR(st.st_mode))
        return std::string("is a folder, not a database file");
    if (S_ISFIFO(st.st_mode))
        return std::string("is a FIFO, not a database file");
    if (S_ISCHR(st.st_mode) || S_ISBLK(st.st_mode))
        return std::string("is a device, not a database file");
    if (S_ISSOCK(st.st_mode))
        return std::string("is a socket, not a database file");
    return std::string("is not a regular file");
}

} // namespace run
