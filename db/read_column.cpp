// A whole column in one read.
#include "db/read_column.h"

#include "db/connection.h"
#include "db/unicode_upper.h"

#include <string>

namespace db {

std::vector<Value> readColumn(const Database& database, const Query& query)
{
    if (query.columns.size() != 1)
        throw DbError("One column is read at a time, not " + std::to_string(query.columns.size()) + ".");
    const std::shared_ptr<detail::Connection> connection = database.connection();
    if (!connection)
        throw DbError(kNoDatabaseOpen);
    sqlite3* h = connection->handle.get();

    // The record set's key statement, the column standing where the key stands: the same rows in
    // the same order.
    const std::string column = quoteIdentifier(query.table) + "." + quoteIdentifier(query.columns.front());
    const detail::Statement s = detail::prepare(h, query.keySql(column));
    int param = 1;
    for (const Condition& c : query.where)
        detail::bindValue(h, s.get(), param++, c.ignoreCase ? unicodeUpper(c.value) : c.value);

    std::vector<Value> values;
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW)
        values.push_back(detail::columnValue(s.get(), 0));
    if (rc != SQLITE_DONE)
        detail::throwEngineError(h, rc);
    return values;
}

} // namespace db
