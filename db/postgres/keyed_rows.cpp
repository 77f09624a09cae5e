// The server engine's keyed rows, scan and bound statements.
#include "db/postgres/connection.h"

#include "db/db_error.h"

namespace db::postgres {

std::unique_ptr<detail::KeyedRows> Connection::select(const Query&)
{
    throw DbError("record sets on a database server are not built yet");
}

void Connection::scan(const Query&, const std::function<void(const std::vector<Value>&)>&)
{
    throw DbError("scans on a database server are not built yet");
}

void Connection::execute(const std::string&, const std::vector<Value>&)
{
    throw DbError("bound statements on a database server are not built yet");
}

} // namespace db::postgres
