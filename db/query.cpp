// SQL text for the keyset-driven record set.
#include "db/query.h"

namespace db {

std::string quoteIdentifier(std::string_view name)
{
    std::string out = "\"";
    for (char c : name) {
        if (c == '"')
            out += '"';
        out += c;
    }
    out += '"';
    return out;
}

namespace {

// Qualified, so a name that is not a column fails instead of reading as a string literal.
std::string column(const std::string& table, const std::string& name)
{
    return quoteIdentifier(table) + "." + quoteIdentifier(name);
}

} // namespace

Query Query::accountRows(std::string table, std::string account, std::vector<std::string> columns,
                         std::string orderBy)
{
    Query q;
    q.table = std::move(table);
    q.columns = std::move(columns);
    q.where.push_back({"account", std::move(account), true});
    q.orderBy = std::move(orderBy);
    return q;
}

std::string Query::whereSql(int firstParam) const
{
    std::string sql;
    int param = firstParam;
    for (const Condition& c : where) {
        if (!sql.empty())
            sql += " AND ";
        const std::string p = "?" + std::to_string(param++);
        if (c.ignoreCase)
            sql += std::string(kUpperFunction) + "(" + column(table, c.column) + ") = " + p;
        else
            sql += column(table, c.column) + " = " + p;
    }
    return sql;
}

std::string Query::keySql(std::string_view key) const
{
    const std::string k(key);
    std::string sql = "SELECT " + k + " FROM " + quoteIdentifier(table);
    if (!where.empty())
        sql += " WHERE " + whereSql(1);
    if (!orderBy.empty()) {
        // Ascending as people read it: by the same upper-case rule as matching; ties in a fixed order.
        const std::string col = column(table, orderBy);
        sql += std::string(" ORDER BY ") + kUpperFunction + "(" + col + "), " + col + ", rowid";
    }
    return sql;
}

std::string Query::rowSql(std::string_view key) const
{
    std::string cols;
    if (columns.empty()) {
        cols = "*";
    } else {
        for (const std::string& c : columns) {
            if (!cols.empty())
                cols += ", ";
            cols += column(table, c);
        }
    }
    std::string sql = "SELECT " + cols + " FROM " + quoteIdentifier(table) + " WHERE " + std::string(key) + " = ?1";
    if (!where.empty())
        sql += " AND " + whereSql(2);
    return sql;
}

} // namespace db
