// The server's side of a restore: a table's shape, the dump's rows read with pg_restore, locked reads and changes.
#include "db/postgres/connection.h"
#include "db/postgres/postgres.h"

#include "db/db_error.h"
#include "db/file_descriptor.h"
#include "db/postgres/dump_tools.h"
#include "db/postgres/placeholders.h"
#include "db/postgres/server_table.h"
#include "db/postgres/server_values.h"
#include "db/postgres/tool_process.h"
#include "db/query.h"
#include "db/system_error.h"
#include "db/unicode_upper.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <charconv>
#include <map>
#include <utility>

namespace db::postgres {

namespace {

// Reads one account's rows out of a dump and gives a restore its locked reads and writes on the
// live table. restoreShape fixes the list of columns, and the key, the account and the sequences
// are places in that list. readStoredRows runs pg_restore once for all the shapes, cuts its output
// into lines, finds the wanted tables' COPY blocks and keeps the account's rows with their values
// in the shape's order. keepSequencesAhead then uses the same places to find the values put back
// in sequenced columns.
constexpr Oid kFloat4 = 700;
constexpr Oid kFloat8 = 701;
constexpr Oid kInt8 = 20;
constexpr Oid kNumeric = 1700;
constexpr Oid kBpchar = 1042;
constexpr Oid kText = 25;

// The type whose text rule reads an account column's values, as the live rows are matched.
Oid matchedType(const ServerColumn& column)
{
    switch (column.matchedAs) {
    case MatchedAs::Integer:
        return kInt8;
    case MatchedAs::Number:
        // A float column is read by its own type, so its text is rounded as the column rounds it;
        // any other number column goes by numeric.
        return column.type == kFloat4 || column.type == kFloat8 ? column.type : kNumeric;
    case MatchedAs::Padded:
        return kBpchar;
    default:
        return kText;
    }
}

// One field of COPY's text format: \N alone is NULL, a backslash starts an escape.
Value copyField(std::string_view field)
{
    // Tested on the raw field, before any escape is undone: a stored text of backslash and N
    // arrives with its backslash doubled and comes out as text, not NULL. An empty field is an
    // empty string.
    if (field == "\\N")
        return Null{};
    std::string out;
    out.reserve(field.size());
    for (std::size_t i = 0; i < field.size(); ++i) {
        const char c = field[i];
        // A backslash that ends the field has nothing to escape and is kept; the test also keeps
        // the read of the next character in range.
        if (c != '\\' || i + 1 == field.size()) {
            out += c;
            continue;
        }
        const char e = field[++i];
        switch (e) {
        case 'b': out += '\b'; break;
        case 'f': out += '\f'; break;
        case 'n': out += '\n'; break;
        case 'r': out += '\r'; break;
        case 't': out += '\t'; break;
        case 'v': out += '\v'; break;
        case 'x': {
            int v = 0;
            std::size_t n = 0;
            // At most two hex digits belong to the escape: \x41 gives 4 * 16 + 1 = 65, an A, and a
            // third digit is plain text.
            while (n < 2 && i + 1 < field.size() && std::isxdigit(static_cast<unsigned char>(field[i + 1])) != 0) {
                const char h = field[++i];
                // Setting bit 0x20 makes a letter lower case, so F and f both give 15.
                v = v * 16 + (h <= '9' ? h - '0' : (h | 0x20) - 'a' + 10);
                ++n;
            }
            if (n == 0)
                out += 'x';
            else
                out += static_cast<char>(v);
            break;
        }
        default:
            if (e >= '0' && e <= '7') {
                int v = e - '0';
                // One to three octal digits: \101 goes 1, 8, 65, an A. The loop starts at 1
                // because the first digit is already in v.
                for (int n = 1; n < 3 && i + 1 < field.size() && field[i + 1] >= '0' && field[i + 1] <= '7'; ++n)
                    v = v * 8 + (field[++i] - '0');
                out += static_cast<char>(v);
            } else {
                // Any other character stands for itself; this is how a doubled backslash becomes
                // one.
                out += e;
            }
        }
    }
    return out;
}

// The names of a COPY line's "schema.table (a, b, ...)", each unquoted as the dump quoted it.
std::vector<std::string> copyNames(std::string_view text, std::size_t& at, char until)
{
    // The caller's `at` is moved along and left on the `until` character itself, so the caller can
    // go on from there. For "public.orders (id" with a blank as `until`, the names are public and
    // orders, and `at` is on the blank.
    std::vector<std::string> names;
    std::string name;
    bool quoted = false;
    for (; at < text.size(); ++at) {
        const char c = text[at];
        if (quoted) {
            // A doubled quote inside quotes is one quote of the name, so this must be tested
            // before the closing quote. Commas, dots and blanks inside quotes belong to the name.
            if (c == '"' && at + 1 < text.size() && text[at + 1] == '"') {
                name += '"';
                ++at;
            } else if (c == '"') {
                quoted = false;
            } else {
                name += c;
            }
        } else if (c == '"') {
            quoted = true;
        } else if (c == ',' || c == '.' || c == until) {
            // `until` is tested before blanks are skipped: a blank ends the table's name in the
            // first call, yet is passed over after a comma in the column list, where `until` is
            // the closing parenthesis.
            names.push_back(name);
            name.clear();
            if (c == until)
                return names;
        } else if (c != ' ') {
            name += c;
        }
    }
    throw DbError("pg_restore wrote a COPY line that could not be read: " + std::string(text));
}

// What readStoredRows knows of one table while the output streams by. The pointers lead into the
// caller's shapes and the result vector, so neither may move while a reading is in use.
struct TableReading {
    const RestoreShape* shape = nullptr;
    StoredRows* out = nullptr;
    Oid accountType = kText;
    std::vector<std::size_t> place;  // each COPY column's place among the shape's columns
    // The account's place among the COPY line's fields, not among the shape's columns.
    std::size_t accountField = 0;
};

} // namespace

// Refuses a table whose stored rows could not be matched to live ones, then describes the rest.
// Every place in the shape counts within shape.columns, which leaves generated columns out, so it
// can differ from the column's place in the live table.
RestoreShape Connection::restoreShape(const std::string& table)
{
    const ServerTable t = this->table(table);
    if (!t.found())
        throw DbError("relation \"" + table + "\" does not exist");
    // The dump holds each child's rows apart, under the child's name, and a row's table is part of its key.
    if (t.keyHasTable())
        throw DbError("Table " + table + " has inheritance children, whose rows the backup keeps apart from the"
                      " table's own, so a restore cannot tell which of them a row of the account belongs in.");
    if (t.keyNames().empty())
        throw DbError("Table " + table + " has no primary key, so its rows in the backup cannot be told from its live"
                      " rows.");
    // A generated column takes no value of its own (the dump holds none); an identity or a serial
    // column takes the stored one, and its sequence is the catalog's, never a name guessed.
    const Result special = run("SELECT a.attname, a.attgenerated <> '', a.attidentity = 'a',"
                               " pg_catalog.pg_get_serial_sequence($1, a.attname) FROM pg_catalog.pg_attribute a"
                               " WHERE a.attrelid = $1::pg_catalog.regclass AND a.attnum > 0 AND NOT a.attisdropped"
                               " AND (a.attgenerated <> '' OR a.attidentity <> ''"
                               " OR pg_catalog.pg_get_serial_sequence($1, a.attname) IS NOT NULL)",
                               {t.sql()});
    std::vector<std::string> skipped;
    std::vector<std::pair<std::string, std::string>> sequenced;
    bool alwaysGenerated = false;
    for (int i = 0; i < PQntuples(special.get()); ++i) {
        const std::string name = PQgetvalue(special.get(), i, 0);
        // A generated column is only noted for leaving out; it must not reach the identity and
        // sequence checks below.
        if (std::string_view(PQgetvalue(special.get(), i, 1)) == "t") {
            skipped.push_back(name);
            continue;
        }
        alwaysGenerated = alwaysGenerated || std::string_view(PQgetvalue(special.get(), i, 2)) == "t";
        if (!PQgetisnull(special.get(), i, 3))
            sequenced.emplace_back(name, PQgetvalue(special.get(), i, 3));
    }
    RestoreShape shape;
    shape.table = table;
    shape.tableSql = t.sql();
    // The protocol numbers a statement's parameters in 16 bits.
    shape.mostBoundValues = 65535;
    // With the columns id, total and account, where total is generated, the list is id and
    // account, and account's place is 1, not 2.
    for (const ServerColumn& c : t.columns()) {
        if (std::find(skipped.begin(), skipped.end(), c.name) != skipped.end())
            continue;
        shape.columns.push_back(c.name);
        shape.columnsSql.push_back(quoteIdentifier(c.name));
    }
    const auto find = [&](const std::string& name) {
        return static_cast<std::size_t>(std::find(shape.columns.begin(), shape.columns.end(), name)
                                        - shape.columns.begin());
    };
    for (const std::string& k : t.keyNames())
        shape.key.push_back(find(k));
    const ServerColumn* account = t.column("account");
    if (!account)
        throw DbError("column \"account\" of relation \"" + table + "\" does not exist");
    t.checkMatchable("account");
    shape.account = find(account->name);
    const ServerColumn* opstatus = t.column("opstatus");
    // A table without this column gets the number of columns, one past the last place, as the mark
    // for none.
    shape.opstatus = opstatus ? find(opstatus->name) : shape.columns.size();
    // PostgreSQL refuses an explicit value for a GENERATED ALWAYS identity column unless the
    // INSERT says this; one such column is enough to need it.
    if (alwaysGenerated)
        shape.insertOverriding = " OVERRIDING SYSTEM VALUE";
    for (const auto& [column, sequence] : sequenced)
        shape.sequences.emplace_back(find(column), sequence);
    return shape;
}

// Live values are compared and written as text, so dates, intervals and floats must be spelled as
// pg_dump spells them. SET LOCAL ends with the transaction, which leaves the session's own
// settings as they were.
void Connection::beginAsDumped()
{
    // Must come before the transaction begins, since a transaction cannot move to a new session.
    reconnectIfLost();
    beginTransaction(false, "; SET LOCAL DateStyle = 'ISO'; SET LOCAL IntervalStyle = 'postgres';"
                            " SET LOCAL extra_float_digits = 3");
}

void Connection::readLocked(const std::string& sql, const std::vector<Value>& params,
                            const std::function<void(const std::vector<Value>&)>& row)
{
    std::vector<Param> texts;
    texts.reserve(params.size());
    for (const Value& v : params)
        texts.push_back(paramOf(v));
    // The lock clause is added at the end, so the SQL must be a SELECT that can take it there. The
    // rows stay locked until the transaction ends, so call this inside one.
    const Result r = run(numberedPlaceholders(sql) + " FOR UPDATE", texts);
    const int columns = PQnfields(r.get());
    // One vector serves all the rows and is overwritten for the next, so the callback must copy
    // what it wants to keep.
    std::vector<Value> values(static_cast<std::size_t>(columns));
    for (int i = 0; i < PQntuples(r.get()); ++i) {
        // PQgetvalue gives an empty string for NULL as well, so only PQgetisnull tells the two
        // apart.
        for (int c = 0; c < columns; ++c)
            values[static_cast<std::size_t>(c)] =
                PQgetisnull(r.get(), i, c) ? Value(Null{})
                                           : Value(std::string(PQgetvalue(r.get(), i, c),
                                                               static_cast<std::size_t>(PQgetlength(r.get(), i, c))));
        row(values);
    }
}

std::size_t Connection::change(const std::string& sql, const std::vector<Value>& params)
{
    std::vector<Param> texts;
    texts.reserve(params.size());
    for (const Value& v : params)
        texts.push_back(paramOf(v));
    const Result r = run(numberedPlaceholders(sql), texts);
    // libpq gives the number of affected rows as text, and an empty text for a statement that has
    // none; n then stays 0. The view points into r and is good only while r lives.
    const std::string_view count = PQcmdTuples(r.get());
    std::size_t n = 0;
    (void)std::from_chars(count.data(), count.data() + count.size(), n);
    return n;
}

// Another user's insert meanwhile takes the next value, which may be one a row put back holds:
// the sequence goes past the highest such value (the lowest, for one that counts down). Only
// forward, so it never hands out a value twice; under a lock of the table, so no insert through
// it takes a value between the check and the move. A sequence already ahead, as one that handed
// out the stored values is, is only read.
void Connection::keepSequencesAhead(const StoredRows& stored, std::size_t first,
                                    const std::vector<std::size_t>& inserted)
{
    for (const auto& [column, sequence] : stored.shape.sequences) {
        std::optional<long long> highest;
        std::optional<long long> lowest;
        for (const std::size_t i : inserted) {
            // The inserted places count from `first`: with first 100, the entry 3 is row 103.
            const Value& v = stored.rows[first + i][column];
            const std::string text = isNull(v) ? std::string() : textOf(v);
            long long n = 0;
            const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
            // NULL, a number with a fraction and one beyond 64 bits are passed over, as the whole
            // text must read as one integer.
            if (text.empty() || ec != std::errc() || end != text.data() + text.size())
                continue;
            // Both ends are kept because only the server's query below knows which way the
            // sequence counts.
            highest = highest ? std::max(*highest, n) : n;
            lowest = lowest ? std::min(*lowest, n) : n;
        }
        if (!highest)
            continue;
        // The value the sequence hands out next, against the values put back.
        const char* const next = "v.last_value::numeric + CASE WHEN v.is_called THEN s.seqincrement ELSE 0 END";
        // With last_value 41 already handed out and an increment of 1, the next value is 42; if 42
        // was put back, the sequence is behind. When is_called is false, last_value itself comes
        // next. Numeric keeps the sum from overflowing at the end of bigint. The sequence's name
        // is joined in as text, since a parameter cannot name a relation; the catalog function
        // returned it already quoted.
        std::string behind = " FROM pg_catalog.pg_sequence s, ";
        behind.append(sequence)
            .append(" v WHERE s.seqrelid = $1::pg_catalog.regclass AND CASE WHEN s.seqincrement > 0 THEN ")
            .append(next)
            .append(" <= $2::numeric ELSE ")
            .append(next)
            .append(" >= $3::numeric END");
        const std::vector<std::optional<std::string>> params{sequence, std::to_string(*highest),
                                                             std::to_string(*lowest)};
        // A first look without the lock, so that a sequence already ahead costs no waiting. The
        // setval repeats the condition under the lock, and does nothing if another session has
        // moved the sequence on in between. It marks the value as used, so 42 makes 43 the next.
        if (PQntuples(run("SELECT 1" + behind, params).get()) == 0)
            continue;
        (void)run("LOCK TABLE " + stored.shape.tableSql + " IN SHARE ROW EXCLUSIVE MODE", {});
        (void)run("SELECT pg_catalog.setval($1::pg_catalog.regclass, CASE WHEN s.seqincrement > 0 THEN $2::bigint"
                  " ELSE $3::bigint END)" + behind,
                  params);
    }
}

// The result has one entry for each shape, in the same order; a table with no rows of the account
// keeps an empty list.
std::vector<StoredRows> Connection::readStoredRows(const std::string& backup, const std::string& /*password*/,
                                                   const std::vector<RestoreShape>& shapes, const std::string& account)
{
    const DumpTools tools = findDumpTools(serverVersion());
    std::vector<StoredRows> out;
    out.reserve(shapes.size());
    std::map<std::pair<std::string, std::string>, TableReading> readings;
    // With "-" as its file, pg_restore writes the data as SQL text to its standard output, which
    // is the pipe read below.
    std::vector<std::string> argv{tools.restore, "--data-only", "--file=-"};
    const std::string wanted = unicodeUpper(account);
    for (const RestoreShape& shape : shapes) {
        out.push_back({shape, {}});
        const ServerTable t = table(shape.table);
        TableReading reading;
        reading.shape = &shape;
        reading.accountType = matchedType(*t.column("account"));
        readings.emplace(std::make_pair(t.schema(), t.name()), reading);
        // Each name a value of its own: no shell, and a name that begins with "-" stays a name.
        argv.push_back("--table=" + t.name());
    }
    // The addresses are taken only now that `out` has all its entries, since a growing vector
    // could move them.
    for (std::size_t i = 0; i < shapes.size(); ++i) {
        const ServerTable t = table(shapes[i].table);
        readings.at({t.schema(), t.name()}).out = &out[i];
    }

    // The dump as pg_restore's input, so that it reads the very file named, never through a link.
    const FileDescriptor input(::open(backup.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    if (input.get() < 0)
        throw DbError("The backup " + backup + " could not be opened: " + systemMessage(errno));
    struct stat st {};
    // Asked of the open descriptor, not the path, so the file checked is the file read.
    if (::fstat(input.get(), &st) != 0 || !S_ISREG(st.st_mode))
        throw DbError("The backup " + backup + " is not a regular file.");
    // Writing to its output, pg_restore opens no server session, so it gets our environment
    // unchanged and no password on fd 3.
    ToolProcess restore(ToolRun{argv, environmentWith({}, {}), input.get(), -1});

    // Holds the bytes after the last line break until the next piece completes the line.
    std::string pending;
    TableReading* current = nullptr;
    // True from a COPY line to its end mark. With `current` null meanwhile, the rows belong to a
    // table not asked for and are passed over.
    bool inData = false;
    const auto line = [&](std::string_view text) {
        if (inData) {
            // This cannot be a row: COPY doubles a backslash that is part of a value.
            if (text == "\\.") {
                inData = false;
                current = nullptr;
                return;
            }
            // Skipped here, as data, so that a row beginning with "COPY " is not taken for a new
            // block.
            if (!current)
                return;
            std::vector<std::string_view> fields;
            for (std::size_t from = 0;;) {
                // Split before the escapes are undone: a tab within a value is written as \t, so a
                // real tab is always a separator. A tab at the end of the line gives a last, empty
                // field.
                const std::size_t tab = text.find('\t', from);
                fields.push_back(text.substr(from, tab == std::string_view::npos ? std::string_view::npos : tab - from));
                if (tab == std::string_view::npos)
                    break;
                from = tab + 1;
            }
            // Also keeps every index into fields and place below in range.
            if (fields.size() != current->place.size())
                throw DbError("pg_restore wrote a row of table " + current->shape->table
                              + " with another number of values than its columns.");
            // Only the account is decoded at first; the other fields are decoded once the row is
            // known to match. A NULL account matches nobody.
            const Value accountValue = copyField(fields[current->accountField]);
            const auto* accountText = std::get_if<std::string>(&accountValue);
            if (!accountText)
                return;
            const Value matched = valueOfText(*accountText, current->accountType);
            const auto* s = std::get_if<std::string>(&matched);
            if (unicodeUpper(s ? *s : textOf(matched)) != wanted)
                return;
            // With place 2, 0, 1, the first field goes to column 2 and the second to column 0. No
            // slot stays unfilled, as the COPY line was checked to name every column of the shape.
            std::vector<Value> row(current->shape->columns.size());
            for (std::size_t f = 0; f < fields.size(); ++f)
                row[current->place[f]] = copyField(fields[f]);
            current->out->rows.push_back(std::move(row));
            return;
        }
        if (!text.starts_with("COPY "))
            return;
        // In "COPY public.orders (id, account) FROM stdin;" the name starts at 5 and `at` stops on
        // the blank at 18; the parenthesis is at 19 and the columns start at 20.
        std::size_t at = 5;
        const std::vector<std::string> name = copyNames(text, at, ' ');
        // Set before the table is looked up, because the rows follow whether they are wanted or
        // not.
        inData = true;
        current = nullptr;
        if (name.size() != 2 || at + 1 >= text.size() || text[at + 1] != '(')
            return;
        // --table picks by name alone, so a table of that name in another schema can turn up too;
        // the schema in the key leaves it out.
        const auto found = readings.find({name[0], name[1]});
        if (found == readings.end())
            return;
        at += 2;
        const std::vector<std::string> columns = copyNames(text, at, ')');
        TableReading& r = found->second;
        const RestoreShape& shape = *r.shape;
        // A further COPY block of the same table must start its places afresh, not add to the last
        // one's.
        r.place.clear();
        for (const std::string& c : columns) {
            const auto place = std::find(shape.columns.begin(), shape.columns.end(), c);
            if (place == shape.columns.end())
                throw DbError("The backup's table " + shape.table + " has the column " + quoteIdentifier(c)
                              + ", which the live table has not, so nothing of it can be brought back.");
            r.place.push_back(static_cast<std::size_t>(place - shape.columns.begin()));
        }
        // The check the other way round: a column the dump lacks would otherwise get a value that
        // was never stored.
        for (std::size_t i = 0; i < shape.columns.size(); ++i) {
            if (std::find(r.place.begin(), r.place.end(), i) == r.place.end())
                throw DbError("The backup's table " + shape.table + " has no column "
                              + quoteIdentifier(shape.columns[i])
                              + ", which the live table has, so nothing of it can be brought back.");
        }
        // With place 2, 0, 1 and the account at column 0, this gives field 1. The loop above has
        // made sure it is found.
        r.accountField = static_cast<std::size_t>(
            std::find(r.place.begin(), r.place.end(), shape.account) - r.place.begin());
        // Set last, so rows are taken only after every check of the COPY line has passed.
        current = &r;
    };
    // A piece can end anywhere, even within a line. If `line` throws, the exception leaves finish
    // and the destructor of `restore` kills the tool.
    restore.finish([&](const char* data, std::size_t size) {
        pending.append(data, size);
        std::size_t from = 0;
        for (std::size_t end; (end = pending.find('\n', from)) != std::string::npos; from = end + 1)
            line(std::string_view(pending).substr(from, end - from));
        // Only after the loop, as the views given to `line` point into `pending`.
        pending.erase(0, from);
    });
    // Tested before the check for a cut-off end, so that a failed tool is reported with its own
    // message and not as a short output.
    if (!restore.succeeded())
        throw DbError("pg_restore could not read the backup " + backup + " (" + restore.howItEnded() + ")"
                      + (restore.errors().empty() ? "" : ": " + restore.errors()));
    if (inData || !pending.empty())
        throw DbError("pg_restore's output of the backup " + backup + " ended inside a table's rows.");
    return out;
}

} // namespace db::postgres
