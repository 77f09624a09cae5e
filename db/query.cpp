// What a record set selects, with the bound values as the engine is handed them.
#include "db/query.h"

#include "db/unicode_upper.h"

namespace db {

// Builds what a query for one account needs: names quoted for SQL, with a quote inside doubled,
// and the account as a condition that ignores case. The condition keeps the account as given;
// boundValues folds it to upper case when the values are handed over.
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

Query Query::accountRows(std::string table, std::string account, std::vector<std::string> columns,
                         std::string orderBy)
{
    Query q;
    q.table = std::move(table);
    q.columns = std::move(columns);
    q.where.push_back({kAccountColumn, std::move(account), true});
    q.orderBy = std::move(orderBy);
    return q;
}

std::optional<std::string> accountRefusal(std::string_view account)
{
    // An empty account passes; testing it first keeps front and back from being called on an empty
    // view.
    if (account.empty() || (account.front() != ' ' && account.back() != ' '))
        return std::nullopt;
    return "The account \"" + std::string(account)
           + "\" begins or ends with a blank, which not every column type reads alike (a character column takes"
             " blanks at its end as padding); give the account without them.";
}

std::vector<std::string> Query::boundValues() const
{
    // One value for each condition, in the order of `where`.
    std::vector<std::string> values;
    for (const Condition& c : where)
        values.push_back(c.ignoreCase ? unicodeUpper(c.value) : c.value);
    return values;
}

} // namespace db
