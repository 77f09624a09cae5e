// The file engine's side of a restore: a table's shape, the backup copy's rows, locked reads and changes.
#include "db/sqlcipher/connection.h"
#include "db/sqlcipher/sqlcipher.h"

#include "db/database.h"
#include "db/query.h"

#include <algorithm>
#include <map>
#include <utility>

namespace db::sqlcipher {

RestoreShape Connection::restoreShape(const std::string& table)
{
    sqlite3* h = handle_.get();
    // Checks the table as a run's pass does: a view, or a table without row keys, is refused.
    const std::string rowKey = rowKeyOf(h, table);
    RestoreShape shape;
    shape.table = table;
    shape.tableSql = quoteIdentifier(table);
    std::map<std::int64_t, std::size_t> keyByPlace;
    // table_info leaves out generated columns, which take no value of their own, where the engine has them.
    const Statement info = prepare(h, "PRAGMA table_info(" + quoteIdentifier(table) + ")");
    int rc;
    while ((rc = sqlite3_step(info.get())) == SQLITE_ROW) {
        const std::string name = textOf(columnValue(info.get(), 1));
        if (const std::int64_t place = sqlite3_column_int64(info.get(), 5); place > 0)
            keyByPlace[place] = shape.columns.size();
        shape.columns.push_back(name);
    }
    if (rc != SQLITE_DONE)
        throwEngineError(h, rc);
    if (shape.columns.empty())
        throw DbError("no such table: " + table);
    for (const auto& [place, index] : keyByPlace)
        shape.key.push_back(index);
    // The row key would tell the copy's rows apart, but it need not last: a VACUUM or a row
    // written again gives rows other ones, and another row could then be taken for the stored one.
    if (shape.key.empty())
        throw DbError("Table " + table + " has no primary key, so its rows in the backup cannot be told from its live"
                      " rows.");
    shape.rowKey = rowKey;
    shape.mostBoundValues = static_cast<std::size_t>(std::max(1, sqlite3_limit(h, SQLITE_LIMIT_VARIABLE_NUMBER, -1)));
    for (const std::string& c : shape.columns)
        shape.columnsSql.push_back(quoteIdentifier(c));
    const auto find = [&](const char* name) {
        return static_cast<std::size_t>(
            std::find_if(shape.columns.begin(), shape.columns.end(),
                         [&](const std::string& c) { return detail::sameName(c, name); })
            - shape.columns.begin());
    };
    shape.account = find("account");
    if (shape.account == shape.columns.size())
        throw DbError("no such column: account (table " + table + ")");
    shape.opstatus = find("opstatus");
    return shape;
}

void Connection::readLocked(const std::string& sql, const std::vector<Value>& params,
                            const std::function<void(const std::vector<Value>&)>& row)
{
    sqlite3* h = handle_.get();
    const Statement s = prepare(h, sql);
    eachRowOf(h, s.get(), params, row);
}

std::size_t Connection::change(const std::string& sql, const std::vector<Value>& params)
{
    execute(sql, params);
    return static_cast<std::size_t>(sqlite3_changes(handle_.get()));
}

std::vector<StoredRows> readStoredRows(const std::string& backup, const std::string& password,
                                       const std::vector<RestoreShape>& shapes, const std::string& account)
{
    OpenOptions options;
    options.readOnly = true;
    const std::shared_ptr<detail::Engine> copy = open(backup, password, options);
    std::vector<StoredRows> out;
    out.reserve(shapes.size());
    for (const RestoreShape& shape : shapes) {
        StoredRows stored{shape, {}, {}};
        // The run's held files' record names each row by its row key, as the copy still has it.
        std::vector<std::string> columns = shape.columns;
        columns.push_back(shape.rowKey);
        copy->scan(Query::accountRows(shape.table, account, columns), [&](const std::vector<Value>& row) {
            stored.rows.emplace_back(row.begin(), row.end() - 1);
            stored.recordKeys.push_back(textOf(row.back()));
        });
        out.push_back(std::move(stored));
    }
    return out;
}

} // namespace db::sqlcipher
