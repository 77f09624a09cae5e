// SQL text for the keyset-driven record set and the whole-table scan.
#include "db/query.h"

#include "db/unicode_upper.h"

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

std::vector<std::string> Query::boundValues() const
{
    std::vector<std::string> values;
    for (const Condition& c : where)
        values.push_back(c.ignoreCase ? unicodeUpper(c.value) : c.value);
    return values;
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
        sql += " WHERE " + q.whereSql(1);
    if (!q.orderBy.empty()) {
        // Ascending as people read it: by the same upper-case rule as matching; ties in a fixed order.
        const std::string col = column(q.table, q.orderBy);
        sql += std::string(" ORDER BY ") + kUpperFunction + "(" + col + "), " + col + ", " + std::string(key);
    }
    return sql;
}

} // namespace

std::string Query::keySql(std::string_view key) const { return selectionSql(*this, std::string(key), key); }

std::string Query::scanSql(std::string_view key) const { return selectionSql(*this, columnsSql(*this), key); }

std::string Query::rowSql(std::string_view key) const
{
    std::string sql = "SELECT " + columnsSql(*this) + " FROM " + quoteIdentifier(table) + " WHERE " + std::string(key)
                      + " = ?1";
    if (!where.empty())
        sql += " AND " + whereSql(2);
    return sql;
}

} // namespace db
