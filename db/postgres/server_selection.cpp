// Statements of a selection on the server; the program's rule decides matching and order in the client.
#include "db/postgres/server_selection.h"

#include "db/db_error.h"
#include "db/postgres/case_pattern.h"
#include "db/unicode_upper.h"

#include <algorithm>
#include <numeric>

namespace db::postgres {

namespace {

// The separator is added once out holds text, so an empty list gives an empty string.
std::string listOf(const std::vector<std::string>& items)
{
    std::string out;
    for (const std::string& item : items)
        out += (out.empty() ? "" : ", ") + item;
    return out;
}

// A class of values in the file engine's order, and the value within it.
int rank(const Value& v)
{
    // 0 stands for NULL, 2 for a text and 1 for whatever else the value holds, which number then
    // reads as an integer or a double.
    if (isNull(v))
        return 0;
    return std::holds_alternative<std::string>(v) ? 2 : 1;
}

// Only for a value of rank 1: std::get throws std::bad_variant_access when the value holds neither
// number type. One common type lets an integer be compared with a double.
long double number(const Value& v)
{
    if (const auto* i = std::get_if<std::int64_t>(&v))
        return static_cast<long double>(*i);
    return static_cast<long double>(std::get<double>(v));
}

int compare(const Value& a, const Value& b)
{
    const int ra = rank(a);
    const int rb = rank(b);
    if (ra != rb)
        return ra < rb ? -1 : 1;
    if (ra == 1) {
        const long double x = number(a);
        const long double y = number(b);
        return x < y ? -1 : (y < x ? 1 : 0);
    }
    // std::string::compare goes by unsigned bytes, so no locale takes part. Only the sign of its
    // result counts; it need not be -1 or 1.
    if (ra == 2)
        return std::get<std::string>(a).compare(std::get<std::string>(b));
    // Two NULLs are equal, which leaves their order to the stable sort.
    return 0;
}

Value upperOf(const Value& v)
{
    if (const auto* s = std::get_if<std::string>(&v))
        return unicodeUpper(*s);
    return v;
}

} // namespace

// Splits the conditions by who decides them. One that keeps case is settled by the server and goes
// to exact_ and narrowing_. One that ignores case goes to checked_, for accepts to decide, and
// where possible to narrowing_ too, so that fewer rows travel. A term that takes a parameter needs
// its value pushed in the same step: joined numbers the terms in order, and parameters are matched
// by position.
ServerSelection::ServerSelection(const ServerTable& table, const Query& query, bool utf8)
    : tableSql_(table.sql()), keySql_(table.keySql()), keyHasTable_(table.keyHasTable())
{
    // With "*" the number of asked-for columns is known only from a result, which is why
    // scannedRow counts from its end.
    if (query.columns.empty()) {
        columnsSql_ = "*";
    } else {
        std::vector<std::string> cols;
        cols.reserve(query.columns.size());
        for (const std::string& c : query.columns)
            cols.push_back(table.columnSql(c));
        columnsSql_ = listOf(cols);
    }

    // Runs parallel to query.where: bound[i] is the value of where[i].
    const std::vector<std::string> bound = query.boundValues();
    for (std::size_t i = 0; i < query.where.size(); ++i) {
        const Condition& c = query.where[i];
        const ServerColumn* info = table.column(c.column);
        const std::string col = table.columnSql(c.column);
        // Exact whatever the column's collation: a case-blind one would make "=" ignore case too.
        const std::string compared = info && info->collatable ? col + " COLLATE \"C\"" : col;
        // The term is kept twice because changeWhere uses exact_ without the looser narrowing of
        // the other conditions, while the reads use narrowing_ alone.
        if (!c.ignoreCase) {
            exact_.push_back({compared + " = ", true, ""});
            exactParams_.push_back(paramOf(bound[i]));
            narrowing_.push_back(exact_.back());
            narrowingParams_.push_back(exactParams_.back());
            continue;
        }
        // Throws for a known column whose type cannot be matched, so no Unsupported column reaches
        // the choices below. An unknown column passes, counts as Text and gets no narrowing.
        table.checkMatchable(c.column);
        const MatchedAs as = info ? info->matchedAs : MatchedAs::Text;
        // The padding of a character(n) is no part of either side, as the server compares them.
        std::string value = bound[i];
        // For "ab  " the last other character is at 1, so erase(2) leaves "ab". For a value of
        // spaces only, find_last_not_of gives npos, npos + 1 wraps to 0 and the value becomes
        // empty.
        if (as == MatchedAs::Padded)
            value.erase(value.find_last_not_of(' ') + 1);
        // Each checked column is compared by the text the client saw of it: a cast to text
        // drops a character(n)'s padding, and gives a number's text as the server writes it.
        const std::string asText = col + "::pg_catalog.text";
        std::string checkedAs = compared;
        if (as == MatchedAs::Padded || as == MatchedAs::CaseBlind)
            checkedAs = asText + " COLLATE \"C\"";
        else if (as == MatchedAs::Integer || as == MatchedAs::Number)
            checkedAs = asText;
        // Pushed before any narrowing is tried, so a condition the server cannot narrow is still
        // decided by accepts. The order of checked_ is also that of checkedList, of seen and of
        // the last terms of changeWhere.
        checked_.push_back({col, checkedAs, value, as});
        if (!info)
            continue;
        const std::optional<std::string> pattern = caseNarrowingPattern(value);
        // An integer's text is the one the client reads, and holds no letter; a number of
        // another type may be shown shorter than the server writes it, so it is not narrowed.
        if (as == MatchedAs::Integer) {
            // Only the presence of a pattern matters here; the parameter is the plain value,
            // compared for equality. Without a pattern the term is false, and the statement
            // selects no rows.
            if (pattern) {
                narrowing_.push_back({asText + " = ", true, ""});
                narrowingParams_.push_back(paramOf(value));
            } else {
                narrowing_.push_back({"false", false, ""});
            }
            continue;
        }
        // The server's LIKE counts code points only in UTF-8.
        if (!utf8 || as == MatchedAs::Number)
            continue;
        if (pattern) {
            // Under the "C" collation upper changes ASCII letters only, whatever the database's
            // locale.
            const std::string upperOf = as == MatchedAs::Text ? col + " COLLATE \"C\"" : asText + " COLLATE \"C\"";
            narrowing_.push_back({"pg_catalog.upper(" + upperOf + ") LIKE ", true,
                                  std::string(" ESCAPE '") + kPatternEscape + "'"});
            narrowingParams_.push_back(paramOf(*pattern));
        } else {
            narrowing_.push_back({"false", false, ""});
        }
    }
    if (!query.orderBy.empty())
        orderSql_ = table.columnSql(query.orderBy);
}

// Numbers parameters from param and leaves it at the next free number, so a caller can go on from
// there. Terms "a = ", "false" and "b = " with param 3 give "a = $3 AND false AND b = $4" and
// leave param at 5. No terms give an empty string, which callers test before writing WHERE or AND.
std::string ServerSelection::joined(const std::vector<Term>& terms, int& param)
{
    std::string sql;
    for (const Term& t : terms) {
        sql += (sql.empty() ? "" : " AND ") + t.before;
        if (t.takesParam)
            sql += "$" + std::to_string(param++);
        sql += t.after;
    }
    return sql;
}

std::string ServerSelection::keyList() const { return keySql_.empty() ? "ctid" : listOf(keySql_); }

// Names are compared as SQL text, so setColumnsSql must be quoted and spelled as
// ServerTable::columnSql writes them. Without key columns the answer is true at once, since an
// UPDATE in PostgreSQL stores a new row version with another ctid.
bool ServerSelection::changesWhatTheRowGoesBy(const std::vector<std::string>& setColumnsSql) const
{
    if (keySql_.empty())
        return true;
    for (const std::string& set : setColumnsSql) {
        for (const std::string& k : keySql_) {
            if (k == set)
                return true;
        }
        for (const Check& c : checked_) {
            if (c.columnSql == set)
                return true;
        }
    }
    return false;
}

// The ctid counts as one column, so such a table takes the one-column paths, array parameter
// included.
std::size_t ServerSelection::keyColumns() const noexcept { return keySql_.empty() ? 1 : keySql_.size(); }

std::string ServerSelection::checkedList() const
{
    std::string out;
    for (const Check& c : checked_)
        out += (out.empty() ? "" : ", ") + c.columnSql;
    return out;
}

// The narrowing's parameters are numbered from firstParam; a caller that puts key parameters first
// must pass the number after them.
std::string ServerSelection::selection(const std::string& what, int firstParam) const
{
    std::string sql = "SELECT " + what + " FROM " + tableSql_;
    int param = firstParam;
    const std::string where = joined(narrowing_, param);
    if (!where.empty())
        sql += " WHERE " + where;
    return sql;
}

std::string ServerSelection::keySql() const
{
    std::string what = keyList();
    if (!checked_.empty())
        what += ", " + checkedList();
    if (ordered())
        what += ", " + orderSql_;
    return selection(what, 1) + " ORDER BY " + keyList();
}

// Pages by comparing with the last key instead of an offset, so earlier rows need not be counted
// again. With a key of a and b and no narrowing, the next page is "WHERE (a, b) > ($1, $2) ORDER
// BY a, b". The row comparison goes column by column from the left, as the ORDER BY does, so the
// two must list the same columns.
std::string ServerSelection::keyPageSql(bool after, std::size_t rows) const
{
    std::string what = keyList();
    if (!checked_.empty())
        what += ", " + checkedList();
    const int keys = static_cast<int>(keyColumns());
    std::string sql = selection(what, after ? keys + 1 : 1);
    if (after) {
        std::string bound;
        for (int k = 1; k <= keys; ++k)
            bound += (k > 1 ? ", $" : "$") + std::to_string(k);
        const std::string key = keys > 1 ? "(" + keyList() + ")" : keyList();
        // selection has written a WHERE exactly when narrowing_ holds a term, so that decides
        // between WHERE and AND.
        sql += (narrowing_.empty() ? " WHERE " : " AND ") + key + " > " + (keys > 1 ? "(" + bound + ")" : bound);
    }
    return sql + " ORDER BY " + keyList() + " LIMIT " + std::to_string(rows);
}

std::string ServerSelection::scanSql() const
{
    std::string what = columnsSql_;
    if (!checked_.empty())
        what += ", " + checkedList();
    if (ordered())
        what += ", " + orderSql_;
    std::string sql = selection(what, 1);
    if (ordered())
        sql += " ORDER BY " + keyList();
    return sql;
}

// The terms follow the order of keySql_, so key values must be given in that order, the table's
// oid first where the key has it.
std::vector<ServerSelection::Term> ServerSelection::keyTerms() const
{
    std::vector<Term> terms;
    if (keySql_.empty())
        terms.push_back({"ctid = ", true, ""});
    for (const std::string& k : keySql_)
        terms.push_back({k + " = ", true, ""});
    return terms;
}

// The parameters are the key's values, then narrowingParams. A row that no longer meets the
// narrowing is not returned, even though its key exists.
std::string ServerSelection::rowSql() const
{
    std::string what = columnsSql_;
    if (!checked_.empty())
        what += ", " + checkedList();
    int param = 1;
    std::vector<Term> terms = keyTerms();
    terms.insert(terms.end(), narrowing_.begin(), narrowing_.end());
    return "SELECT " + what + " FROM " + tableSql_ + " WHERE " + joined(terms, param);
}

// For two rows of a two-column key the list is "(a, b) IN (($1, $2), ($3, $4))" and the narrowing
// starts at $5. rows must be at least 1, as PostgreSQL does not accept an empty IN list.
std::string ServerSelection::rowsSql(std::size_t rows) const
{
    std::string what = keyList() + ", " + columnsSql_;
    if (!checked_.empty())
        what += ", " + checkedList();
    const std::size_t width = keyColumns();
    int param = 1;
    std::string keys;
    for (std::size_t r = 0; r < rows; ++r) {
        keys += r ? ", " : "";
        keys += width > 1 ? "(" : "";
        for (std::size_t c = 0; c < width; ++c)
            keys += (c ? ", $" : "$") + std::to_string(param++);
        keys += width > 1 ? ")" : "";
    }
    const std::string key = width > 1 ? "(" + keyList() + ")" : keyList();
    std::string sql = "SELECT " + what + " FROM " + tableSql_ + " WHERE " + key + " IN (" + keys + ")";
    if (const std::string narrowing = joined(narrowing_, param); !narrowing.empty())
        sql += " AND " + narrowing;
    return sql;
}


std::string ServerSelection::lockedRowsSql(std::size_t rows, RowLock lock) const
{
    const char* clause = lock == RowLock::ForChange ? " FOR UPDATE" : " FOR SHARE";
    if (keyColumns() > 1)
        return rowsSql(rows) + clause;
    std::string what = keyList() + ", " + columnsSql_;
    if (!checked_.empty())
        what += ", " + checkedList();
    // The whole key list is $1, so the narrowing starts at $2 for whatever number of rows.
    int param = 2;
    std::string sql = "SELECT " + what + " FROM " + tableSql_ + " WHERE " + keyList() + " = ANY($1)";
    if (const std::string narrowing = joined(narrowing_, param); !narrowing.empty())
        sql += " AND " + narrowing;
    return sql + clause;
}

// Must number parameters just as lockedKeyParams lays them out: one array for a one-column key,
// otherwise row after row. With a wider key, rows must equal the number of keys given there.
std::string ServerSelection::lockedKeysWhere(std::size_t rows, int& param) const
{
    const std::size_t width = keyColumns();
    if (width == 1)
        return keyList() + " = ANY($" + std::to_string(param++) + ")";
    std::string keys;
    for (std::size_t r = 0; r < rows; ++r) {
        keys += r ? ", (" : "(";
        for (std::size_t c = 0; c < width; ++c)
            keys += (c ? ", $" : "$") + std::to_string(param++);
        keys += ")";
    }
    return "(" + keyList() + ") IN (" + keys + ")";
}

// Adds no narrowing, so it changes whatever rows the keys name. The test for UPDATE is
// case-sensitive, so head must begin with it in capitals. A DELETE by ctid takes the general way,
// since its RETURNING still gives the deleted row's own ctid.
std::string ServerSelection::lockedChangeSql(const std::string& head, std::size_t rows, int firstParam) const
{
    // A changed row has a new physical id: the old one comes back from the list it was found by.
    if (keySql_.empty() && head.starts_with("UPDATE"))
        return head + " FROM pg_catalog.unnest($" + std::to_string(firstParam)
               + "::pg_catalog.tid[]) AS purgewell_key(k) WHERE ctid = purgewell_key.k RETURNING purgewell_key.k";
    int param = firstParam;
    return head + " WHERE " + lockedKeysWhere(rows, param) + " RETURNING " + keyList();
}

// RETURNING gives an updated row's new values, so a change that sets a key or checked column would
// show the new value there instead of the one the row was found by. The narrowing may let through
// rows the rule rejects, so the returned checked values still need accepts.
std::string ServerSelection::changedRowsSql(const std::string& head, std::size_t rows, int firstParam) const
{
    int param = firstParam;
    std::string sql = head + " WHERE " + lockedKeysWhere(rows, param);
    if (const std::string narrowing = joined(narrowing_, param); !narrowing.empty())
        sql += " AND " + narrowing;
    std::string what = keyList() + ", " + columnsSql_;
    if (!checked_.empty())
        what += ", " + checkedList();
    return sql + " RETURNING " + what;
}

std::vector<Param> ServerSelection::lockedKeyParams(const std::vector<const std::vector<std::string>*>& keys) const
{
    // Every key must hold a value here, as its first item is read without a check.
    if (keyColumns() == 1) {
        std::vector<std::string> items;
        items.reserve(keys.size());
        for (const auto* key : keys)
            items.push_back((*key)[0]);
        return {arrayLiteral(items)};
    }
    std::vector<Param> params;
    for (const auto* key : keys)
        params.insert(params.end(), key->begin(), key->end());
    return params;
}

// With one key column, one exact condition, two checked columns and firstParam 3, the key is $3,
// the exact value $4 and the values seen $5 and $6. If a checked value has changed since it was
// read, the row no longer matches and is left alone.
std::string ServerSelection::changeWhere(int firstParam) const
{
    std::vector<Term> terms = keyTerms();
    terms.insert(terms.end(), exact_.begin(), exact_.end());
    for (const Check& c : checked_)
        terms.push_back({c.compared + " = ", true, ""});
    int param = firstParam;
    return joined(terms, param);
}

// Must keep the order of changeWhere: key, exact values, values seen. Take seen from an accepts
// call that returned true, since a refused row leaves it incomplete.
std::vector<Param> ServerSelection::changeParams(const std::vector<std::string>& key,
                                                 const std::vector<std::string>& seen) const
{
    std::vector<Param> params(key.begin(), key.end());
    params.insert(params.end(), exactParams_.begin(), exactParams_.end());
    params.insert(params.end(), seen.begin(), seen.end());
    return params;
}

// All checked columns must match, and a NULL matches nothing. With no checked columns every row is
// accepted and seen is empty.
bool ServerSelection::accepts(const PGresult* r, int row, int first, std::vector<std::string>& seen) const
{
    seen.clear();
    for (std::size_t i = 0; i < checked_.size(); ++i) {
        const int column = first + static_cast<int>(i);
        const Value v = valueAt(r, row, column);
        if (isNull(v))
            return false;
        const bool number = checked_[i].as == MatchedAs::Integer || checked_[i].as == MatchedAs::Number;
        // A number matches by the text the account list shows of it, on either engine.
        const auto* s = std::get_if<std::string>(&v);
        if (!number && !s)
            return false;
        if (unicodeUpper(number ? textOf(v) : *s) != checked_[i].bound)
            return false;
        // The server's own text is kept, not the program's, because changeWhere compares a number
        // through the server's cast to text. If the server writes 1.50 and the program shows 1.5,
        // the match is made on 1.5 but seen holds 1.50.
        if (number)
            seen.emplace_back(PQgetvalue(r, row, column), static_cast<std::size_t>(PQgetlength(r, row, column)));
        else
            seen.push_back(*s);
    }
    return true;
}

std::vector<std::size_t> ServerSelection::orderOf(const std::vector<Value>& values)
{
    const std::vector<std::uint32_t> places = orderOf(values.size(), [&](std::size_t i) { return values[i]; });
    return {places.begin(), places.end()};
}

std::vector<std::uint32_t> ServerSelection::orderOf(std::size_t count, const std::function<Value(std::size_t)>& at)
{
    // Places are stored in 32 bits, so a larger count would not fit.
    if (count > UINT32_MAX)
        throw DbError("More than 4,294,967,295 rows cannot be put in order.");
    std::vector<std::uint32_t> places(count);
    std::iota(places.begin(), places.end(), 0);
    // Equal upper cases fall back to the values themselves: "b", "a", "B", "A" give the places 3,
    // 1, 2, 0, that is A, a, B, b. Both values are fetched and upper-cased again for each
    // comparison, so at should be cheap and must give the same value for the same place
    // throughout.
    std::stable_sort(places.begin(), places.end(), [&](std::uint32_t a, std::uint32_t b) {
        const Value x = at(a);
        const Value y = at(b);
        const int byUpper = compare(upperOf(x), upperOf(y));
        return byUpper != 0 ? byUpper < 0 : compare(x, y) < 0;
    });
    return places;
}

bool ServerSelection::scannedRow(const PGresult* r, std::vector<Value>& values, std::vector<std::string>& seen) const
{
    // Counted from the end: 7 fields with 2 checked columns and an order value give 4, so fields 0
    // to 3 are asked for, 4 and 5 are checked and 6 is the order value.
    const int checkedFrom = PQnfields(r) - static_cast<int>(checkedColumns()) - (ordered() ? 1 : 0);
    // Checked first, so a refused row costs no copying and leaves values as the previous row
    // filled it.
    if (!accepts(r, 0, checkedFrom, seen))
        return false;
    values.clear();
    for (int i = 0; i < checkedFrom; ++i)
        values.push_back(valueAt(r, 0, i));
    return true;
}

} // namespace db::postgres
