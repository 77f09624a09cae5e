// Backup names.
#include "db/backup.h"

#include "db/backup_file.h"
#include "db/system_error.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>

namespace db {

std::string backupName(const std::string& databasePath, int counter)
{
    // A counter from 0 up needs five bytes: full stop, three digits, terminating null.
    char digits[8];
    (void)std::snprintf(digits, sizeof digits, ".%03d", counter % kBackupNameCount);
    return databasePath + digits;
}

std::string nextBackupName(const std::string& databasePath)
{
    // The last turn, 1000, wraps to 000, so that name is tried after 999.
    for (int counter = 1; counter <= kBackupNameCount; ++counter) {
        std::string name = backupName(databasePath, counter);
        struct stat st {};
        if (::lstat(name.c_str(), &st) == 0)
            continue;
        // Only ENOENT shows that the name is free; after another error that is unknown, so the
        // search stops.
        if (errno == ENOENT)
            return name;
        throw DbError(name + ": " + systemMessage(errno));
    }
    throw DbError(detail::allNamesTaken(databasePath));
}

} // namespace db
