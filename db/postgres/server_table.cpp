// Finding a table and its columns on the server by the program's names, and the table's key.
#include "db/postgres/server_table.h"

#include "db/database.h"
#include "db/db_error.h"
#include "db/engine.h"
#include "db/postgres/connection.h"
#include "db/postgres/server_values.h"
#include "db/query.h"

#include <charconv>
#include <map>

namespace db::postgres {

namespace {

// Every relation a statement can name unqualified, whose name equals `table` apart from ASCII
// case: the server's upper case under "C" touches ASCII letters only, as the file engine's rule.
constexpr const char* kRelationsSql =
    "SELECT n.nspname, c.relname, c.relkind, c.oid,"
    " EXISTS (SELECT 1 FROM pg_catalog.pg_inherits i WHERE i.inhparent = c.oid)"
    " FROM pg_catalog.pg_class c JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace"
    " WHERE c.relkind IN ('r', 'p', 'v', 'm', 'f', 'S')"
    " AND pg_catalog.upper(c.relname::pg_catalog.text COLLATE \"C\")"
    " = pg_catalog.upper($1::pg_catalog.text COLLATE \"C\")"
    " AND pg_catalog.pg_table_is_visible(c.oid)";

// The columns in order, each with its place in the primary key (NULL when not in it), the type
// under any domains (the server describes a domain's values by it too), whether that is the
// citext extension's, and the type as written.
constexpr const char* kColumnsSql =
    "SELECT a.attname, a.atttypid, a.attcollation <> 0,"
    " (SELECT pg_catalog.array_position(i.indkey::pg_catalog.int2[], a.attnum) FROM pg_catalog.pg_index i"
    "  WHERE i.indrelid = a.attrelid AND i.indisprimary),"
    " b.typ, b.citext, pg_catalog.format_type(a.atttypid, a.atttypmod)"
    " FROM pg_catalog.pg_attribute a"
    " CROSS JOIN LATERAL (WITH RECURSIVE chain(typ, depth) AS (SELECT a.atttypid, 0 UNION ALL"
    "  SELECT t.typbasetype, c.depth + 1 FROM chain c JOIN pg_catalog.pg_type t ON t.oid = c.typ"
    "  WHERE t.typtype = 'd')"
    "  SELECT c.typ, EXISTS (SELECT 1 FROM pg_catalog.pg_depend d"
    "   JOIN pg_catalog.pg_extension e ON e.oid = d.refobjid"
    "   WHERE d.classid = 'pg_catalog.pg_type'::pg_catalog.regclass AND d.objid = c.typ AND d.deptype = 'e'"
    "   AND e.extname = 'citext') AS citext"
    "  FROM chain c ORDER BY c.depth DESC LIMIT 1) b"
    " WHERE a.attrelid = $1::pg_catalog.oid AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum";

// The first table under `$1` (by inheritance, at any depth) whose rows its own unique index does
// not tell apart by the columns named `$2` alone: its key may repeat within it, so the key with
// the row's table does not name one row.
constexpr const char* kUnkeyedDescendantSql =
    "WITH RECURSIVE tree(oid) AS (SELECT i.inhrelid FROM pg_catalog.pg_inherits i WHERE i.inhparent = $1::pg_catalog.oid"
    " UNION SELECT i.inhrelid FROM pg_catalog.pg_inherits i JOIN tree t ON i.inhparent = t.oid)"
    " SELECT n.nspname, c.relname FROM tree t JOIN pg_catalog.pg_class c ON c.oid = t.oid"
    " JOIN pg_catalog.pg_namespace n ON n.oid = c.relnamespace"
    " WHERE NOT EXISTS (SELECT 1 FROM pg_catalog.pg_index x WHERE x.indrelid = t.oid AND x.indisunique"
    "  AND x.indisvalid AND x.indpred IS NULL AND x.indexprs IS NULL"
    "  AND NOT EXISTS (SELECT 1 FROM pg_catalog.unnest(x.indkey::pg_catalog.int2[]) AS k(attnum)"
    "   JOIN pg_catalog.pg_attribute a ON a.attrelid = t.oid AND a.attnum = k.attnum"
    "   WHERE a.attname <> ALL ($2::pg_catalog.name[])))"
    " ORDER BY n.nspname, c.relname LIMIT 1";

// Type identities fixed by the server's catalogue since its first releases.
constexpr Oid kInt2 = 21;
constexpr Oid kInt4 = 23;
constexpr Oid kInt8 = 20;
constexpr Oid kText = 25;
constexpr Oid kFloat4 = 700;
constexpr Oid kFloat8 = 701;
constexpr Oid kBpchar = 1042;
constexpr Oid kVarchar = 1043;
constexpr Oid kNumeric = 1700;

MatchedAs matchedAs(Oid base, bool citext)
{
    if (citext)
        return MatchedAs::CaseBlind;
    switch (base) {
    case kText:
    case kVarchar:
        return MatchedAs::Text;
    case kBpchar:
        return MatchedAs::Padded;
    case kInt2:
    case kInt4:
    case kInt8:
        return MatchedAs::Integer;
    case kNumeric:
    case kFloat4:
    case kFloat8:
        return MatchedAs::Number;
    default:
        return MatchedAs::Unsupported;
    }
}

// The one name among `names` that is `name` exactly, else the one equal to it apart from ASCII
// case; -1 when there is none. `what` says in a refusal what the names are of.
template <typename NameOf>
int pick(const std::string& name, std::size_t count, NameOf nameOf, const std::string& what)
{
    int found = -1;
    std::string all;
    int candidates = 0;
    for (std::size_t i = 0; i < count; ++i) {
        const std::string candidate = nameOf(i);
        if (candidate == name)
            return static_cast<int>(i);
        if (detail::sameName(candidate, name)) {
            found = static_cast<int>(i);
            all += (candidates++ ? ", " : "") + quoteIdentifier(candidate);
        }
    }
    if (candidates > 1)
        throw DbError("The name " + name + " fits more than one " + what + " when case is ignored (" + all
                      + "), so it is not clear which is meant.");
    return found;
}

std::string kindText(char kind)
{
    switch (kind) {
    case 'v':
        return "view";
    case 'm':
        return "materialized view";
    case 'f':
        return "foreign table";
    default:
        return "sequence";
    }
}

std::string text(const PGresult* r, int row, int column)
{
    return {PQgetvalue(r, row, column), static_cast<std::size_t>(PQgetlength(r, row, column))};
}

} // namespace

ServerTable ServerTable::resolve(Connection& connection, const std::string& table)
{
    ServerTable t;
    t.given_ = table;
    t.sql_ = quoteIdentifier(table);

    Connection::OwnTransaction transaction(connection);
    const Result relations = connection.run(kRelationsSql, {table});
    const PGresult* r = relations.get();
    const int at = pick(table, static_cast<std::size_t>(PQntuples(r)),
                        [&](std::size_t i) { return text(r, static_cast<int>(i), 1); }, "table");
    if (at < 0)
        return t;
    t.found_ = true;
    const char kind = PQgetvalue(r, at, 2)[0];
    if (kind != 'r' && kind != 'p')
        throw DbError(table + " is a " + kindText(kind) + ", not a table, so its rows have no key to go by.");
    t.sql_ = quoteIdentifier(text(r, at, 0)) + "." + quoteIdentifier(text(r, at, 1));
    t.schema_ = text(r, at, 0);
    t.name_ = text(r, at, 1);

    const Result columns = connection.run(kColumnsSql, {text(r, at, 3)});
    const PGresult* c = columns.get();
    std::map<long, std::string> key;
    std::vector<std::string> keyNames;
    std::map<long, std::string> plainKey;
    for (int i = 0; i < PQntuples(c); ++i) {
        ServerColumn col;
        col.name = text(c, i, 0);
        const std::string type = text(c, i, 1);
        std::from_chars(type.data(), type.data() + type.size(), col.type);
        col.collatable = text(c, i, 2) == "t";
        Oid base = 0;
        const std::string baseText = text(c, i, 4);
        std::from_chars(baseText.data(), baseText.data() + baseText.size(), base);
        col.matchedAs = matchedAs(base, text(c, i, 5) == "t");
        col.typeName = text(c, i, 6);
        if (!PQgetisnull(c, i, 3)) {
            const std::string place = text(c, i, 3);
            long n = 0;
            std::from_chars(place.data(), place.data() + place.size(), n);
            key[n] = quoteIdentifier(col.name);
            keyNames.push_back(col.name);
            plainKey[n] = col.name;
        }
        t.columns_.push_back(std::move(col));
    }
    for (auto& [place, name] : key)
        t.keySql_.push_back(std::move(name));
    for (auto& [place, name] : plainKey)
        t.keyNames_.push_back(std::move(name));
    // The physical id of a partitioned table's row is its place in one partition, shared by rows
    // of others: it cannot tell them apart.
    if (kind == 'p' && t.keySql_.empty())
        throw DbError("Table " + table + " is partitioned and has no primary key, so its rows have no key to go by.");
    // So is that of a row of a table with inheritance children: a parent's row and a child's can
    // share it, and one change by it would change both.
    if (t.keySql_.empty() && text(r, at, 4) == "t")
        throw DbError("Table " + table + " has inheritance children and no primary key, so its rows have no key"
                      " to go by.");
    // A parent's primary key does not reach its inheritance children: a child's row can share a
    // key with the parent's, or another child's, so a row goes by its table and its key. A child
    // whose own unique index does not hold the key could repeat it within itself.
    if (kind == 'r' && text(r, at, 4) == "t") {
        const Result unkeyed = connection.run(kUnkeyedDescendantSql, {text(r, at, 3), arrayLiteral(keyNames)});
        if (PQntuples(unkeyed.get()) > 0)
            throw DbError("Table " + table + " has the inheritance child "
                          + quoteIdentifier(text(unkeyed.get(), 0, 0)) + "." + quoteIdentifier(text(unkeyed.get(), 0, 1))
                          + ", whose rows no unique index of its own tells apart by the key of " + table
                          + ", so its rows have no key to go by.");
        t.keySql_.insert(t.keySql_.begin(), "tableoid");
        t.keyHasTable_ = true;
    }
    return t;
}

const ServerColumn* ServerTable::column(const std::string& name) const
{
    const int at = pick(name, columns_.size(), [&](std::size_t i) { return columns_[i].name; },
                        "column of table " + given_);
    return at < 0 ? nullptr : &columns_[static_cast<std::size_t>(at)];
}

void ServerTable::checkMatchable(const std::string& name) const
{
    const ServerColumn* c = column(name);
    if (!c || c->matchedAs != MatchedAs::Unsupported)
        return;
    throw DbError("The column " + c->name + " of table " + given_ + " is of type " + c->typeName
                  + ", which accounts cannot be matched in: only text, varchar, character, citext, domains over"
                    " them and number types are.");
}

std::string ServerTable::columnSql(const std::string& name) const
{
    const ServerColumn* c = column(name);
    return quoteIdentifier(c ? c->name : name);
}

} // namespace db::postgres

namespace db::postgres {

namespace {

// What the session's role may do with each column, and whether the server fills the column in
// itself; then, the same on every row, what it may do with the table's rows, and who it is.
constexpr const char* kChangeableSql =
    "SELECT a.attname, a.attgenerated <> '', a.attidentity <> '',"
    " pg_catalog.has_column_privilege(a.attrelid, a.attnum, 'SELECT'),"
    " pg_catalog.has_column_privilege(a.attrelid, a.attnum, 'UPDATE'),"
    " EXISTS (SELECT 1 FROM pg_catalog.pg_index i WHERE i.indrelid = a.attrelid AND i.indisprimary"
    "  AND a.attnum = ANY (i.indkey::pg_catalog.int2[])),"
    " pg_catalog.has_table_privilege(a.attrelid, 'DELETE'),"
    " pg_catalog.has_any_column_privilege(a.attrelid, 'UPDATE'), CURRENT_USER"
    " FROM pg_catalog.pg_attribute a"
    " WHERE a.attrelid = $1::pg_catalog.regclass AND a.attnum > 0 AND NOT a.attisdropped ORDER BY a.attnum";

// Refuses `change` of the rows of `t` when the server would refuse it for every row: only the
// statements of the table's own pass would find it, after the earlier tables' changes. The lock
// of a batch (FOR UPDATE, FOR SHARE) asks for the right to change some column too.
void checkChange(Connection& connection, const ServerTable& t, const std::vector<std::string>& matched,
                 const RowChange& change)
{
    const Result result = connection.run(kChangeableSql, {t.sql()});
    const PGresult* r = result.get();
    const int rows = PQntuples(r);
    if (rows == 0)
        return;
    auto isTrue = [r](int row, int column) { return PQgetvalue(r, row, column)[0] == 't'; };
    const std::string role = text(r, 0, 8);
    auto rowOf = [&](const std::string& name) {
        const ServerColumn* c = t.column(name);
        for (int row = 0; c && row < rows; ++row) {
            if (text(r, row, 0) == c->name)
                return row;
        }
        return -1;
    };
    auto refuseUnread = [&](int row, const char* why) {
        if (!isTrue(row, 3))
            throw DbError("The column " + text(r, row, 0) + " of table " + t.given() + " cannot be read by the role "
                          + role + " (no SELECT privilege), and a run " + why + ".");
    };
    for (const std::string& name : matched) {
        if (const int row = rowOf(name); row >= 0)
            refuseUnread(row, "finds the account's rows by it");
    }
    for (int row = 0; row < rows; ++row) {
        if (isTrue(row, 5))
            refuseUnread(row, "names each row by it");
    }
    auto refuseUnchanged = [&](int row) {
        throw DbError("The column " + text(r, row, 0) + " of table " + t.given() + " cannot be changed by the role "
                      + role + " (no UPDATE privilege).");
    };
    for (const auto& [name, value] : change.set) {
        const int row = rowOf(name);
        if (row < 0)
            continue;
        if (isTrue(row, 1))
            throw DbError(detail::columnFilledIn(text(r, row, 0), t.given(), "a generated column"));
        if (isTrue(row, 2))
            throw DbError(detail::columnFilledIn(text(r, row, 0), t.given(), "an identity column"));
        if (!isTrue(row, 4))
            refuseUnchanged(row);
    }
    if (change.remove && !isTrue(0, 6))
        throw DbError("The rows of table " + t.given() + " cannot be removed by the role " + role
                      + " (no DELETE privilege).");
    if (!isTrue(0, 7))
        throw DbError("The rows of table " + t.given() + " cannot be locked for a change by the role " + role
                      + " (no UPDATE privilege on any of its columns).");
}

} // namespace

TableCheck Connection::checkTable(const std::string& name, const std::vector<std::string>& matched,
                                  const std::optional<RowChange>& change)
{
    reconnectIfLost();
    const ServerTable t = table(name);
    for (const std::string& column : matched)
        t.checkMatchable(column);
    if (change && t.found())
        checkChange(*this, t, matched, *change);
    return TableCheck{t.found() && t.keySql().empty()};
}

} // namespace db::postgres
