// Numbered backup copies of the database file, made before it is opened for changes.
#pragma once

#include "db/database.h"
#include "db/db_error.h"

#include <string>

namespace db {

// The database path, a full stop and the counter's last three digits: after 999 comes 000.
std::string backupName(const std::string& databasePath, int counter);

inline constexpr int kBackupNameCount = 1000;

// The lowest free backup name, counting from 001. Anything holding a name (a file, a folder,
// a symbolic link, even one pointing nowhere) makes it taken. Throws DbError when all are
// taken or a name cannot be checked.
std::string nextBackupName(const std::string& databasePath);

// The engine's quick check found the database damaged; what() is its first finding.
class DatabaseDamaged : public DbError {
public:
    using DbError::DbError;
};

// The backup was cancelled through OpenOptions::backupProgress.
class BackupCancelled : public DbError {
public:
    using DbError::DbError;
};

// Copies the database to the lowest backup name free when the copy is done, gives that name,
// and leaves `database` open on the file as Database::Open does, so the key is derived once for
// the copy, its check and the work after. The copy is made under a temporary name of its own
// beside the database, is a consistent state of the database even while others write to it,
// opens with the same password, passes the engine's quick check and is on disk before it gets
// its number; a name taken meanwhile means the next number, and nothing is ever overwritten. So
// a numbered name only ever holds a whole, checked copy. Throws DatabaseDamaged when the check
// finds damage, and DbError with the engine's or the file system's own message on any other
// failure; either way `database` is closed and no numbered name and no temporary copy is left
// behind. A kill can leave the temporary copy (its name starts with the database's and holds
// "purgewell"), never a numbered name.
std::string backUpAndOpen(Database& database, const std::string& databasePath, const std::string& password,
                          const OpenOptions& options = {});

// The same, the database closed again afterwards.
std::string backUpDatabase(const std::string& databasePath, const std::string& password,
                           const OpenOptions& options = {});

// The steps of a backup that the engine's file layer does not see: the copy's own writes (one
// for each piece of the file) and sync, and the file steps that give it its number.
enum class BackupStep { CopyWrite, CopySync, Link, RemoveTemporary, SyncFolder };

// A test's stand-in for the system at those steps (OpenOptions::backupFaults), as the engine's
// file layer has its own by name.
class BackupStepFaults {
public:
    virtual ~BackupStepFaults() = default;
    // Before each step: an errno fails the step as the system would; 0 lets it run.
    virtual int before(BackupStep step) = 0;
};

} // namespace db
