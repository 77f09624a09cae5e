// Numbered backup copies of the database file, made before it is opened for changes.
#pragma once

#include "db/database.h"

#include <string>

namespace db {

// The database path, a full stop and the counter's last three digits: after 999 comes 000.
std::string backupName(const std::string& databasePath, int counter);

inline constexpr int kBackupNameCount = 1000;

// The lowest free backup name, counting from 001. Anything holding a name (a file, a folder,
// a symbolic link, even one pointing nowhere) makes it taken. Throws DbError when all are
// taken or a name cannot be checked.
std::string nextBackupName(const std::string& databasePath);

// Copies the database into a new file at backupPath, which is created here and never
// overwritten, not even by a file that appeared a moment ago. The copy is a consistent state
// of the database even while others write to it, opens with the same password, and is on
// disk when this returns. On failure nothing is left at backupPath and DbError carries the
// engine's or the file system's own message.
void backUpDatabase(const std::string& databasePath, const std::string& password, const std::string& backupPath,
                    const OpenOptions& options = {});

} // namespace db
