// The engine for a chosen database, by its kind: the one place that names every engine.
#include "db/backup.h"
#include "db/database.h"
#include "db/database_kind.h"
#include "db/postgres/postgres.h"
#include "db/sqlcipher/sqlcipher.h"

namespace db {

// Chooses between the file engine and the server engine by asking kindOfDatabase about the path,
// then lets the chosen one connect. Open and Create put the resulting engine in conn_, while the
// backup functions hand the whole Database to the engine's own routine. Each closes what was open
// before starting.
void Database::Open(const std::string& path, const std::string& password, const OpenOptions& options)
{
    // Closed first, so if the engine throws, the Database is left closed, not on the earlier file.
    Close();
    switch (kindOfDatabase(path)) {
    case DatabaseKind::EncryptedFile:
        conn_ = sqlcipher::open(path, password, options);
        return;
    case DatabaseKind::ServerConnection:
        conn_ = postgres::open(path, password, options);
        return;
    }
}

void Database::Create(const std::string& path, const std::string& password)
{
    Close();
    conn_ = sqlcipher::create(path, password);
}

std::string backUpAndOpen(Database& database, const std::string& databasePath, const std::string& password,
                          const OpenOptions& options)
{
    database.Close();
    switch (kindOfDatabase(databasePath)) {
    case DatabaseKind::ServerConnection:
        return postgres::backUpAndOpen(database, databasePath, password, options);
    case DatabaseKind::EncryptedFile:
        break;
    }
    return sqlcipher::backUpAndOpen(database, databasePath, password, options);
}

std::string backUpDatabase(const std::string& databasePath, const std::string& password, const OpenOptions& options)
{
    // A local Database takes the connection and drops it on return.
    Database database;
    return backUpAndOpen(database, databasePath, password, options);
}

} // namespace db
