// SQL text of the encrypted-file engine for the record set and the whole-table scan.
#include "db/sqlcipher/sqlite_sql.h"

namespace db::sqlcipher {

namespace {

// Qualified, so a name that is not a column fails instead of reading as a string literal.
std::string column(const std::string& table, const std::string& name)
{
    return quoteIdentifier(table) + "." + quoteIdentifier(name);
}

} // namespace

std::string whereSql(const Query& q, int firstParam)
{
    std::string sql;
    int param = firstParam;
    for (const Condition& c : q.where) {
        if (!sql.empty())
            sql += " AND ";
        const std::string p = "?" + std::to_string(param++);
        if (c.ignoreCase)
            sql += std::string(kMatchFunction) + "(" + column(q.table, c.column) + ") = " + p;
        else
            sql += column(q.table, c.column) + " = " + p;
    }
    return sql;
}

namespace {

std::string columnsSql(const Query& q)
{
    if (q.columns.empty())
        return "*";
    std::string cols;
    for (const std::string& c : q.columns) {
        if (!cols.empty())
            cols += ", ";
        cols += column(q.table, c);
    }
    return cols;
}

// The rows under the conditions, in the query's order: what the keys and the scan both select.
std::string selectionSql(const Query& q, const std::string& what, std::string_view key)
{
    std::string sql = "SELECT " + what + " FROM " + quoteIdentifier(q.table);
    if (!q.where.empty())
        sql += " WHERE " + whereSql(q, 1);
    if (!q.orderBy.empty()) {
        // Ascending as people read it: by the same upper-case rule as matching; ties in a fixed order.
        const std::string col = column(q.table, q.orderBy);
        sql += std::string(" ORDER BY ") + kUpperFunction + "(" + col + "), " + col + ", " + std::string(key);
    }
    return sql;
}

} // namespace

std::string keySql(const Query& q, std::string_view key) { return selectionSql(q, std::string(key), key); }

std::string scanSql(const Query& q, std::string_view key) { return selectionSql(q, columnsSql(q), key); }

std::string rowsSql(const Query& q, std::string_view key, std::size_t rows)
{
    std::string keys;
    for (std::size_t i = 1; i <= rows; ++i)
        keys += (i > 1 ? ", ?" : "?") + std::to_string(i);
    std::string sql = "SELECT " + std::string(key) + ", " + columnsSql(q) + " FROM " + quoteIdentifier(q.table)
                      + " WHERE " + std::string(key) + " IN (" + keys + ")";
    if (!q.where.empty())
        sql += " AND " + whereSql(q, static_cast<int>(rows) + 1);
    return sql;
}

std::string changeRowsSql(const Query& q, std::string_view key, const std::string& head, std::size_t rows,
                          int firstParam)
{
    std::string keys;
    int param = firstParam;
    for (std::size_t i = 0; i < rows; ++i)
        keys += (i > 0 ? ", ?" : "?") + std::to_string(param++);
    std::string sql = head + " WHERE " + std::string(key) + " IN (" + keys + ")";
    if (!q.where.empty())
        sql += " AND " + whereSql(q, param);
    return sql;
}

std::string namedSql(const NamedRows& named, std::size_t keys)
{
    std::string cols;
    for (const std::string& c : named.columns)
        cols += (cols.empty() ? "" : ", ") + column(named.table, c);
    std::string list;
    for (std::size_t i = 1; i <= keys; ++i)
        list += (i > 1 ? ", ?" : "?") + std::to_string(i);
    const std::string key = std::string(kNameKeyFunction) + "(" + std::to_string(static_cast<int>(named.key)) + ", "
                            + column(named.table, named.column) + ")";
    if (keys == 0)
        return "SELECT " + cols + ", " + key + " FROM " + quoteIdentifier(named.table);
    // A value the key cannot be read from comes along, for the caller to decide.
    return "SELECT " + cols + " FROM " + quoteIdentifier(named.table) + " WHERE " + key + " IN (" + list + ") OR "
           + key + " IS NULL";
}

std::string rowSql(const Query& q, std::string_view key)
{
    std::string sql = "SELECT " + columnsSql(q) + " FROM " + quoteIdentifier(q.table) + " WHERE " + std::string(key)
                      + " = ?1";
    if (!q.where.empty())
        sql += " AND " + whereSql(q, 2);
    return sql;
}

} // namespace db::sqlcipher
