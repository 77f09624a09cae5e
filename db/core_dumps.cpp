// Core dumps off: the dumpable flag for this process, the core size limit for it and its children.
#include "db/core_dumps.h"

#include "db/system_error.h"

#include <sys/prctl.h>
#include <sys/resource.h>

#include <cerrno>

namespace db {

std::optional<std::string> forbidCoreDumps()
{
    // Both: a crash handler behind a pipe (systemd-coredump, abrt) may take a core whatever the
    // limit, but never of an undumpable process; and a child is dumpable again after its exec
    // (pg_dump, which reads the password too), but keeps the limit.
    const rlimit none{0, 0};
    if (::setrlimit(RLIMIT_CORE, &none) != 0)
        return "core dumps could not be turned off (the core size limit): " + systemMessage(errno);
    if (::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0) != 0)
        return "core dumps could not be turned off (the dumpable flag): " + systemMessage(errno);
    return std::nullopt;
}

} // namespace db
