// Database::Scan: one statement over a whole selection, for reading only.
#include "db/database.h"

#include "db/connection.h"

namespace db {

// Runs one statement over the whole selection and calls `row` for each record as it is stepped.
// Values are bound from index 1 in the order boundValues() gives them. The same vector is refilled
// for the next record, so a callback that keeps values must copy them. An engine error can still
// follow records already handed out.
void Database::Scan(const Query& query, const std::function<void(const std::vector<Value>&)>& row)
{
    if (!conn_)
        throw DbError(kNoDatabaseOpen);
    sqlite3* h = conn_->handle.get();
    const std::string key = detail::rowKeyOf(h, query.table);
    const detail::Statement s = detail::prepare(h, query.scanSql(key));
    const std::vector<std::string> bound = query.boundValues();
    const detail::ResetGuard guard(s.get());
    for (std::size_t i = 0; i < bound.size(); ++i)
        detail::bindValue(h, s.get(), static_cast<int>(i + 1), bound[i]);
    const int n = sqlite3_column_count(s.get());
    std::vector<Value> values(static_cast<std::size_t>(n));
    int rc;
    while ((rc = sqlite3_step(s.get())) == SQLITE_ROW) {
        for (int i = 0; i < n; ++i)
            values[static_cast<std::size_t>(i)] = detail::columnValue(s.get(), i);
        row(values);
    }
    if (rc != SQLITE_DONE)
        detail::throwEngineError(h, rc);
}

} // namespace db
