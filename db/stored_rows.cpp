// Putting an account's stored rows back, many to a statement, under a restore's batch; the engines read and lock.
#include "db/stored_rows.h"

#include "db/database.h"
#include "db/db_error.h"
#include "db/engine.h"
#include "db/query.h"
#include "db/record_set_state.h"

#include <algorithm>
#include <charconv>
#include <map>
#include <memory>
#include <stdexcept>

namespace db {

namespace {

// A value told from every other by its kind and its exact text.
std::string exactText(const Value& v)
{
    // The kind's index and the length go in front of the text, so a number 5 and a text "5"
    // differ, and values strung together cannot run into each other: "a" then "bc" never reads as
    // "ab" then "c".
    std::string text;
    if (const auto* d = std::get_if<double>(&v)) {
        // to_chars without a precision writes the shortest text that reads back as the same
        // double, at most 24 characters, so the buffer is always large enough and the error code
        // need not be looked at.
        char buffer[32];
        const auto end = std::to_chars(buffer, buffer + sizeof buffer, *d).ptr;
        text.assign(buffer, end);
    } else {
        text = textOf(v);
    }
    return std::to_string(v.index()) + ':' + std::to_string(text.size()) + ':' + text;
}

std::string exactKey(const std::vector<Value>& values, const std::vector<std::size_t>& key)
{
    // No separator is needed between the parts, since each one carries its own length. The parts
    // follow the order of `key`, so both sides of a comparison must use the same shape.
    std::string text;
    for (const std::size_t k : key)
        text += exactText(values[k]);
    return text;
}

// The keys of `rows` stored rows as one condition: "k IN (?, ?)", or for a key of several
// columns "(k1 = ? AND k2 = ?) OR (...)", which the file engine reads by the key's index where
// it reads a list of row values not at all.
std::string keysIn(const RestoreShape& shape, std::size_t rows)
{
    if (shape.key.size() == 1) {
        std::string list;
        list.reserve(rows * 3);
        for (std::size_t r = 0; r < rows; ++r)
            list += r ? ", ?" : "?";
        return shape.columnsSql[shape.key.front()] + " IN (" + list + ")";
    }
    std::string one = "(";
    for (std::size_t i = 0; i < shape.key.size(); ++i)
        one += (i ? " AND " : "") + shape.columnsSql[shape.key[i]] + " = ?";
    one += ")";
    std::string any;
    any.reserve(rows * (one.size() + 4));
    for (std::size_t r = 0; r < rows; ++r)
        any += (r ? " OR " : "") + one;
    return any;
}

// How many rows' keys one statement names: below both engines' bound values, and for a key of
// several columns below the file engine's depth of an expression.
std::size_t keysPerStatement(const RestoreShape& shape)
{
    // One bound value is kept back for the status that the UPDATE in PutBackRows binds beside the
    // keys. With 999 values, a one-column key gives 998 rows a statement; a two-column key gives
    // 499, which the line below cuts to 400. The division needs a key of at least one column.
    const std::size_t byValues = std::max<std::size_t>(1, (shape.mostBoundValues - 1) / shape.key.size());
    return shape.key.size() == 1 ? byValues : std::min<std::size_t>(byValues, 400);
}

void appendKeys(const StoredRows& stored, std::size_t first, const std::vector<std::size_t>& rows,
                std::vector<Value>& params)
{
    // `rows` holds offsets from `first`, not places in stored.rows. The values go in row by row,
    // and within a row in the key's order, which is the order of the question marks keysIn writes.
    for (const std::size_t i : rows) {
        for (const std::size_t k : stored.shape.key)
            params.push_back(stored.rows[first + i][k]);
    }
}

std::string columnList(const RestoreShape& shape)
{
    // Same order as shape.columns, so a row read with this list can be indexed by the shape's
    // places for the key, the account and opstatus.
    std::string list;
    for (const std::string& c : shape.columnsSql)
        list += (list.empty() ? "" : ", ") + c;
    return list;
}

// Each of `rows` stored rows from `first` gets the live rows its key finds, locked.
void readLiveRows(detail::Engine& engine, const StoredRows& stored, std::size_t first,
                  const std::vector<std::size_t>& rows, std::vector<std::vector<std::vector<Value>>>& live)
{
    // `live` is indexed by the same offsets as `rows` and must already be large enough for the
    // largest of them. A row whose key finds nothing keeps an empty entry, which PutBackRows takes
    // as a row to insert.
    const RestoreShape& shape = stored.shape;
    const std::size_t perRead = keysPerStatement(shape);
    std::map<std::string, std::size_t> byKey;
    for (std::size_t from = 0; from < rows.size(); from += perRead) {
        const std::size_t n = std::min(perRead, rows.size() - from);
        const std::vector<std::size_t> these(rows.begin() + static_cast<std::ptrdiff_t>(from),
                                             rows.begin() + static_cast<std::ptrdiff_t>(from + n));
        // Emptied for each statement, so a live row is only ever matched to a stored row whose key
        // that statement named.
        byKey.clear();
        for (const std::size_t i : these)
            byKey.emplace(exactKey(stored.rows[first + i], shape.key), i);
        std::vector<Value> params;
        appendKeys(stored, first, these, params);
        std::vector<std::vector<Value>> unmatched;
        engine.readLocked("SELECT " + columnList(shape) + " FROM " + shape.tableSql + " WHERE " + keysIn(shape, n),
                          params, [&](const std::vector<Value>& v) {
                              // One statement answers for many keys, so the exact text of the
                              // returned key decides which stored row a live row belongs to.
                              const auto found = byKey.find(exactKey(v, shape.key));
                              if (found == byKey.end())
                                  unmatched.push_back(v);
                              else
                                  live[found->second].push_back(v);
                          });
        // Under a collation that ignores case, a stored key "abc" also brings back a live "ABC",
        // whose exact text is not in the map. One such row is enough to have this statement's
        // whole group read again below.
        if (unmatched.empty())
            continue;
        // A key the engine finds equal to another value (a collation that ignores case, a number
        // stored as text): each of these rows is read on its own, so each gets exactly the rows
        // its key finds.
        for (const std::size_t i : these) {
            // Drops what the shared read already put here; kept, the same live row would be
            // counted twice and PutBackRows would throw for a key with more than one row.
            live[i].clear();
            std::vector<Value> key;
            appendKeys(stored, first, {i}, key);
            engine.readLocked("SELECT " + columnList(shape) + " FROM " + shape.tableSql + " WHERE " + keysIn(shape, 1),
                              key, [&](const std::vector<Value>& v) { live[i].push_back(v); });
        }
    }
}

} // namespace

std::string recordKeyText(const std::vector<std::string>& texts)
{
    // Escaping keeps different keys apart in the joined text: "a/b" and "c" give a\/b/c, while "a"
    // and "b/c" give a/b\/c. A backslash is doubled, so a stored backslash followed by t cannot be
    // mistaken for an escaped tab.
    std::string text;
    for (std::size_t i = 0; i < texts.size(); ++i) {
        if (i)
            text += '/';
        for (const char c : texts[i]) {
            // The record is lines of fields apart by tabs: a key keeps to its field.
            if (c == '\t' || c == '\n' || c == '\r') {
                text += c == '\t' ? "\\t" : c == '\n' ? "\\n" : "\\r";
                continue;
            }
            if (c == '/' || c == '\\')
                text += '\\';
            text += c;
        }
    }
    return text;
}

std::string recordKey(const StoredRows& stored, std::size_t row, bool escaped)
{
    // Keys noted when the copy was read come first, as the file engine does with its row keys;
    // `escaped` has no effect on them. A `row` beyond the list throws std::out_of_range.
    if (!stored.recordKeys.empty())
        return stored.recordKeys.at(row);
    if (!escaped)
        return keyText(stored, row);
    std::vector<std::string> texts;
    for (const std::size_t k : stored.shape.key)
        texts.push_back(textOf(stored.rows[row][k]));
    return recordKeyText(texts);
}

std::string keyText(const StoredRows& stored, std::size_t row)
{
    // Joined without escaping, so "a/b" with "c" and "a" with "b/c" read the same here;
    // recordKeyText is the form that tells them apart.
    std::string text;
    for (std::size_t i = 0; i < stored.shape.key.size(); ++i)
        text += (i ? "/" : "") + textOf(stored.rows[row][stored.shape.key[i]]);
    return text;
}

std::vector<StoredRows> Database::ReadStoredRows(const std::string& backup, const std::string& password,
                                                 const std::vector<std::string>& tables, const std::string& account)
{
    if (!conn_)
        throw DbError(kNoDatabaseOpen);
    // The shapes come from the live database, not from the copy, so the stored values line up
    // column by column with the live rows PutBackRows compares them to. A table that is refused
    // throws before the copy is read.
    std::vector<RestoreShape> shapes;
    shapes.reserve(tables.size());
    for (const std::string& t : tables)
        shapes.push_back(conn_->restoreShape(t));
    return conn_->readStoredRows(backup, password, shapes, account);
}

Batch Database::BeginPutBack()
{
    if (!conn_)
        throw DbError(kNoDatabaseOpen);
    // The state exists before the transaction begins, so failing to allocate it leaves nothing
    // begun. PutBackRows later compares the engine kept here with its own connection to recognise
    // the batch.
    auto state = std::make_unique<detail::RecordsetState>();
    state->engine = conn_;
    conn_->beginAsDumped();
    return Batch(std::move(state));
}

std::vector<PutBack> Database::PutBackRows(Batch& batch, const StoredRows& stored, std::size_t first,
                                           std::size_t count)
{
    if (!conn_)
        throw DbError(kNoDatabaseOpen);
    // Not a DbError: the database said nothing, the caller changed rows outside their batch.
    if (!batch.own_ || !batch.state_ || batch.own_->engine.lock() != conn_)
        throw std::logic_error("Batch misused: rows are put back inside a batch of this database's BeginPutBack,"
                               " before its end.");
    const RestoreShape& shape = stored.shape;
    // Written as a subtraction so that a huge `count` cannot wrap round: with 10 rows and `first`
    // 8, a count of 3 is refused because only 2 are left. `first` equal to the size passes with a
    // count of 0.
    if (first > stored.rows.size() || count > stored.rows.size() - first)
        throw DbError("No such stored rows of table " + shape.table + ".");
    // AlreadyThere is the starting value, and it stays for a row whose live row equals it in every
    // column.
    std::vector<PutBack> outcomes(count, PutBack::AlreadyThere);
    std::vector<std::vector<std::vector<Value>>> live(count);
    // A Null key matches no row, not even its own: such a row cannot be told from others.
    std::vector<std::size_t> keyed;
    for (std::size_t i = 0; i < count; ++i) {
        const std::vector<Value>& values = stored.rows[first + i];
        if (std::any_of(shape.key.begin(), shape.key.end(), [&](std::size_t k) { return isNull(values[k]); }))
            outcomes[i] = PutBack::NullKey;
        else
            keyed.push_back(i);
    }
    // The rows are locked before anything is decided, so what the loop below concludes still holds
    // when the statements after it run.
    readLiveRows(*conn_, stored, first, keyed, live);

    std::vector<std::size_t> inserts;
    // Grouped by the exact stored status, because one UPDATE sets a single value for all the rows
    // it names.
    std::map<std::string, std::vector<std::size_t>> unflagsByStatus;
    for (const std::size_t i : keyed) {
        const std::vector<Value>& values = stored.rows[first + i];
        // Every row is judged before the first write, so this throw comes before any row of this
        // call has been changed.
        if (live[i].size() > 1)
            throw DbError("More than one row of table " + shape.table + " has the key " + keyText(stored, first + i)
                          + ", so none of them is put back.");
        if (live[i].empty()) {
            outcomes[i] = PutBack::Inserted;
            inserts.push_back(i);
            continue;
        }
        const std::vector<Value>& now = live[i].front();
        if (now == values)
            continue;
        bool othersAsStored = true;
        for (std::size_t c = 0; c < values.size(); ++c)
            othersAsStored = othersAsStored && (c == shape.opstatus || now[c] == values[c]);
        // For a table without opstatus, the file engine sets the place to the number of columns.
        // The size check then keeps the index in range, and such a row is never taken as flagged.
        const bool flagged = shape.opstatus < now.size() && textOf(now[shape.opstatus]) == "D";
        if (othersAsStored && flagged) {
            outcomes[i] = PutBack::Unflagged;
            unflagsByStatus[exactText(values[shape.opstatus])].push_back(i);
            continue;
        }
        // The key is in use by a row that differs in more than its flag. With the same account it
        // is the stored row, edited since; with another account the key now belongs to someone
        // else's row. Neither is written to.
        outcomes[i] = now[shape.account] == values[shape.account] ? PutBack::ChangedSince : PutBack::KeyTaken;
    }

    // With 999 bound values and 12 columns, 83 rows go into one statement, using 996 values. At
    // least one row is always sent, even when its columns alone exceed the limit.
    const std::size_t perInsert =
        std::max<std::size_t>(1, shape.mostBoundValues / std::max<std::size_t>(1, shape.columns.size()));
    for (std::size_t from = 0; from < inserts.size(); from += perInsert) {
        const std::size_t n = std::min(perInsert, inserts.size() - from);
        std::string one;
        for (std::size_t c = 0; c < shape.columns.size(); ++c)
            one += c ? ", ?" : "(?";
        one += ")";
        std::string rows;
        std::vector<Value> params;
        params.reserve(n * shape.columns.size());
        for (std::size_t j = 0; j < n; ++j) {
            rows += (j ? ", " : "") + one;
            const std::vector<Value>& values = stored.rows[first + inserts[from + j]];
            params.insert(params.end(), values.begin(), values.end());
        }
        // A statement can succeed and still insert fewer rows, for instance when a trigger skips
        // one, so the count is compared too.
        if (conn_->change("INSERT INTO " + shape.tableSql + " (" + columnList(shape) + ")" + shape.insertOverriding
                              + " VALUES " + rows,
                          params)
            != n)
            throw DbError(n == 1 ? "The database refused to insert the row " + keyText(stored, first + inserts[from])
                                       + " of table " + shape.table + " again."
                                 : "The database refused to insert " + std::to_string(n) + " rows of table "
                                       + shape.table + " again, from the row " + keyText(stored, first + inserts[from])
                                       + " on.");
    }

    // Rows inserted with their stored numbers do not move a sequence on by themselves. Unflagged
    // rows were in the table all along and are left out.
    if (!inserts.empty() && !shape.sequences.empty())
        conn_->keepSequencesAhead(stored, first, inserts);

    const std::size_t perUpdate = keysPerStatement(shape);
    for (const auto& [status, rows] : unflagsByStatus) {
        for (std::size_t from = 0; from < rows.size(); from += perUpdate) {
            const std::size_t n = std::min(perUpdate, rows.size() - from);
            std::vector<std::size_t> these(rows.begin() + static_cast<std::ptrdiff_t>(from),
                                           rows.begin() + static_cast<std::ptrdiff_t>(from + n));
            // The status is bound first because its question mark stands in SET, ahead of the
            // keys. Any row of the group would do, as all share the same exact value.
            std::vector<Value> params{stored.rows[first + these.front()][shape.opstatus]};
            // In the statement below, the parentheses round keysIn matter: for a key of several
            // columns it is a chain of ORs, and without them the check for 'D' would apply to the
            // last row alone.
            appendKeys(stored, first, these, params);
            // Only while they are still flagged: the batch holds the rows, but the statement says so itself.
            if (conn_->change("UPDATE " + shape.tableSql + " SET " + shape.columnsSql[shape.opstatus] + " = ? WHERE ("
                                  + keysIn(shape, n) + ") AND " + shape.columnsSql[shape.opstatus] + " = 'D'",
                              params)
                != n)
                throw DbError(n == 1 ? "The database refused to give the row " + keyText(stored, first + these.front())
                                           + " of table " + shape.table + " its stored opstatus again."
                                     : "The database refused to give " + std::to_string(n) + " rows of table "
                                           + shape.table + " their stored opstatus again, from the row "
                                           + keyText(stored, first + these.front()) + " on.");
        }
    }
    // The batch is still open here, so these outcomes last only if the caller commits it.
    return outcomes;
}

} // namespace db
