// The server database's backup: the server's own dump, checked and numbered beside the connection file.
#include "db/postgres/postgres.h"

#include "db/database.h"
#include "db/db_error.h"

namespace db::postgres {

std::string backUpAndOpen(Database&, const std::string&, const std::string&, const OpenOptions&)
{
    throw DbError("backups of a database server are not built yet");
}

} // namespace db::postgres
