// The server engine's keyed rows, scan and bound statements.
#include "db/postgres/connection.h"

#include "db/db_error.h"
#include "db/postgres/placeholders.h"
#include "db/postgres/server_selection.h"
#include "db/postgres/server_table.h"
#include "db/postgres/server_values.h"

#include <algorithm>
#include <utility>

namespace db::postgres {

namespace {

std::vector<const char*> pointersTo(const std::vector<Param>& params)
{
    std::vector<const char*> values;
    values.reserve(params.size());
    for (const Param& p : params)
        values.push_back(p ? p->c_str() : nullptr);
    return values;
}

std::string textAt(const PGresult* r, int row, int column)
{
    return {PQgetvalue(r, row, column), static_cast<std::size_t>(PQgetlength(r, row, column))};
}

// Each row is read and changed by its key, in a statement of its own, each change committed on
// its own; between calls nothing is open on the server that could hold up another user.
class ServerRows : public detail::KeyedRows {
public:
    ServerRows(Connection& connection, const Query& query)
        : connection_(connection), table_(query.table),
          selection_(ServerTable::resolve(connection, query.table), query, connection.serverIsUtf8())
    {
        keySql_ = selection_.keySql();
        // Described first, so a missing table or column fails before anything is read.
        readSql_ = selection_.rowSql();
        const Result described = connection_.describe(readSql_);
        const int visible = PQnfields(described.get()) - static_cast<int>(selection_.checkedColumns());
        for (int i = 0; i < visible; ++i)
            columns_.emplace_back(PQfname(described.get(), i));

        const Result keys = connection_.run(keySql_, selection_.narrowingParams());
        const PGresult* r = keys.get();
        const int keyCount = static_cast<int>(selection_.keyColumns());
        std::vector<std::string> seen;
        std::vector<Value> order;
        for (int row = 0; row < PQntuples(r); ++row) {
            if (!selection_.accepts(r, row, keyCount, seen))
                continue;
            std::vector<std::string> key;
            key.reserve(static_cast<std::size_t>(keyCount));
            for (int k = 0; k < keyCount; ++k)
                key.push_back(textAt(r, row, k));
            keys_.push_back(std::move(key));
            seen_.push_back(seen);
            if (selection_.ordered())
                order.push_back(valueAt(r, row, keyCount + static_cast<int>(selection_.checkedColumns())));
        }
        if (selection_.ordered())
            sortByOrder(order);
    }

    const std::string& sql() const noexcept override { return keySql_; }
    std::size_t count() const noexcept override { return keys_.size(); }
    const std::vector<std::string>& columns() const noexcept override { return columns_; }

    void update(std::size_t index, const std::vector<std::optional<Value>>& changes) override
    {
        std::string sets;
        std::vector<std::string> setColumns;
        std::vector<Param> params;
        for (std::size_t i = 0; i < changes.size(); ++i) {
            if (!changes[i])
                continue;
            params.push_back(paramOf(*changes[i]));
            setColumns.push_back(quoteIdentifier(columns_[i]));
            sets += (sets.empty() ? "" : ", ") + setColumns.back() + " = $" + std::to_string(params.size());
        }
        const std::vector<Param> where = selection_.changeParams(keys_[index], seen_[index]);
        std::string sql = "UPDATE " + selection_.tableSql() + " SET " + sets + " WHERE "
                          + selection_.changeWhere(static_cast<int>(params.size()) + 1);
        // Only what the row goes by comes back, and only when the change can move it.
        const bool follow = selection_.changesWhatTheRowGoesBy(setColumns);
        if (follow) {
            sql += " RETURNING " + selection_.keyList();
            if (selection_.checkedColumns() > 0)
                sql += ", " + selection_.checkedList();
        }
        params.insert(params.end(), where.begin(), where.end());
        const Result result = connection_.run(sql, params);
        const PGresult* r = result.get();
        if (!follow) {
            if (std::string_view(PQcmdTuples(result.get())) != "1")
                throwVanished(index);
            return;
        }
        if (PQntuples(r) != 1)
            throwVanished(index);
        // A new row version has a new physical id, and a changed key or checked column is what
        // the row goes by from now on.
        const int keyCount = static_cast<int>(selection_.keyColumns());
        for (int k = 0; k < keyCount; ++k)
            keys_[index][static_cast<std::size_t>(k)] = textAt(r, 0, k);
        for (std::size_t c = 0; c < selection_.checkedColumns(); ++c)
            seen_[index][c] = textAt(r, 0, keyCount + static_cast<int>(c));
    }

    void remove(std::size_t index) override
    {
        const std::string sql = "DELETE FROM " + selection_.tableSql() + " WHERE " + selection_.changeWhere(1);
        const Result result = connection_.run(sql, selection_.changeParams(keys_[index], seen_[index]));
        if (std::string_view(PQcmdTuples(result.get())) != "1")
            throwVanished(index);
    }

    // FOR UPDATE (or SHARE): a row another user holds is waited for as long as the lock wait
    // allows; one changed meanwhile is read as it is now, and checked by the rule again.
    Rows readLocked(std::size_t first, std::size_t count, RowLock lock) override
    {
        std::vector<Param> params = selection_.lockedKeyParams(keysOf(first, count));
        const std::vector<Param>& narrowing = selection_.narrowingParams();
        params.insert(params.end(), narrowing.begin(), narrowing.end());
        const Result result = connection_.run(selection_.lockedRowsSql(count, lock), params);
        const PGresult* r = result.get();
        Rows rows(count);
        const std::size_t width = selection_.keyColumns();
        const int from = static_cast<int>(width);
        for (int row = 0; row < PQntuples(r); ++row) {
            const std::optional<std::size_t> i = placeOf(r, row, first, count);
            if (!i)
                continue;
            std::vector<std::string> seen;
            if (selection_.accepts(r, row, from + static_cast<int>(columns_.size()), seen)) {
                seen_[first + *i] = std::move(seen);
                rows[*i] = rowAt(r, row, from);
            }
        }
        return rows;
    }

    // One statement for the batch, before anything outside the database follows from it; the rows
    // are locked, so their keys alone name them.
    std::vector<bool> changeLocked(std::size_t first, std::size_t count, const RowChange& change) override
    {
        std::vector<Param> params;
        std::string head;
        if (change.remove) {
            head = "DELETE FROM " + selection_.tableSql();
        } else {
            std::string sets;
            for (const auto& [column, value] : change.set) {
                params.push_back(paramOf(value));
                sets += (sets.empty() ? "" : ", ") + quoteIdentifier(column) + " = $" + std::to_string(params.size());
            }
            head = "UPDATE " + selection_.tableSql() + " SET " + sets;
        }
        const std::string sql = selection_.lockedChangeSql(head, count, static_cast<int>(params.size()) + 1);
        const std::vector<Param> keys = selection_.lockedKeyParams(keysOf(first, count));
        params.insert(params.end(), keys.begin(), keys.end());
        const Result result = connection_.run(sql, params);
        const PGresult* r = result.get();
        std::vector<bool> changed(count, false);
        for (int row = 0; row < PQntuples(r); ++row) {
            if (const std::optional<std::size_t> i = placeOf(r, row, first, count))
                changed[*i] = true;
        }
        return changed;
    }

    [[noreturn]] void throwVanished(std::size_t index) const override
    {
        const std::vector<std::string>& key = keys_[index];
        std::string shown = key.size() == 1 ? key[0] : "(";
        if (key.size() != 1) {
            for (std::size_t i = 0; i < key.size(); ++i)
                shown += (i ? ", " : "") + key[i];
            shown += ")";
        }
        throw DbError("The row with key " + shown + " of table " + table_ + " was removed or changed by another user.");
    }

private:
    std::vector<const std::vector<std::string>*> keysOf(std::size_t first, std::size_t count) const
    {
        std::vector<const std::vector<std::string>*> keys;
        keys.reserve(count);
        for (std::size_t i = first; i < first + count; ++i)
            keys.push_back(&keys_[i]);
        return keys;
    }

    // Which of rows `first` to `first + count - 1` the key at the start of result row `row` is.
    std::optional<std::size_t> placeOf(const PGresult* r, int row, std::size_t first, std::size_t count) const
    {
        const std::size_t width = selection_.keyColumns();
        for (std::size_t i = 0; i < count; ++i) {
            const std::vector<std::string>& key = keys_[first + i];
            bool same = true;
            for (std::size_t k = 0; k < width && same; ++k)
                same = textAt(r, row, static_cast<int>(k)) == key[k];
            if (same)
                return i;
        }
        return std::nullopt;
    }

    std::vector<Value> readOne(std::size_t index) override
    {
        std::vector<Param> params(keys_[index].begin(), keys_[index].end());
        const std::vector<Param>& narrowing = selection_.narrowingParams();
        params.insert(params.end(), narrowing.begin(), narrowing.end());
        const Result result = connection_.run(readSql_, params);
        const PGresult* r = result.get();
        std::vector<std::string> seen;
        if (PQntuples(r) != 1 || !selection_.accepts(r, 0, static_cast<int>(columns_.size()), seen))
            throwVanished(index);
        seen_[index] = std::move(seen);
        return rowAt(r, 0, 0);
    }

    // One statement, one round trip to the server, for them all.
    Rows readTogether(std::size_t index, std::size_t n) override
    {
        const std::size_t width = selection_.keyColumns();
        std::vector<Param> params;
        params.reserve(n * width + selection_.narrowingParams().size());
        for (std::size_t i = index; i < index + n; ++i)
            params.insert(params.end(), keys_[i].begin(), keys_[i].end());
        const std::vector<Param>& narrowing = selection_.narrowingParams();
        params.insert(params.end(), narrowing.begin(), narrowing.end());
        const Result result = connection_.run(selection_.rowsSql(n), params);
        const PGresult* r = result.get();

        Rows rows(n);
        const int first = static_cast<int>(width);
        for (int row = 0; row < PQntuples(r); ++row) {
            std::vector<std::string> key;
            key.reserve(width);
            for (int k = 0; k < first; ++k)
                key.push_back(textAt(r, row, k));
            for (std::size_t i = 0; i < n; ++i) {
                if (keys_[index + i] != key)
                    continue;
                std::vector<std::string> seen;
                if (selection_.accepts(r, row, first + static_cast<int>(columns_.size()), seen)) {
                    seen_[index + i] = std::move(seen);
                    rows[i] = rowAt(r, row, first);
                }
                break;
            }
        }
        if (!rows[0])
            throwVanished(index);
        return rows;
    }

    std::vector<Value> rowAt(const PGresult* r, int row, int first) const
    {
        std::vector<Value> values;
        values.reserve(columns_.size());
        for (std::size_t i = 0; i < columns_.size(); ++i)
            values.push_back(valueAt(r, row, first + static_cast<int>(i)));
        return values;
    }

    // Stable, so that rows of one value stay in key order.
    void sortByOrder(const std::vector<Value>& order)
    {
        const std::vector<std::size_t> at = ServerSelection::orderOf(order);
        std::vector<std::vector<std::string>> keys;
        std::vector<std::vector<std::string>> seen;
        keys.reserve(at.size());
        seen.reserve(at.size());
        for (const std::size_t i : at) {
            keys.push_back(std::move(keys_[i]));
            seen.push_back(std::move(seen_[i]));
        }
        keys_ = std::move(keys);
        seen_ = std::move(seen);
    }

    Connection& connection_;
    std::string table_;  // as the program names it
    ServerSelection selection_;
    std::string keySql_;
    std::string readSql_;
    std::vector<std::string> columns_;
    std::vector<std::vector<std::string>> keys_;  // each row's key as the server's text
    std::vector<std::vector<std::string>> seen_;  // each row's checked values when last read
};

// A query sent but not yet read to its end. Left early, it is cancelled and its results drained,
// so the connection is ready for the next statement.
class PendingQuery {
public:
    explicit PendingQuery(PGconn* c) noexcept : c_(c) {}
    ~PendingQuery()
    {
        if (!c_)
            return;
        if (PGcancel* cancel = PQgetCancel(c_)) {
            char message[256];
            (void)PQcancel(cancel, message, sizeof message);
            PQfreeCancel(cancel);
        }
        while (PGresult* r = PQgetResult(c_))
            PQclear(r);
    }
    PendingQuery(const PendingQuery&) = delete;
    PendingQuery& operator=(const PendingQuery&) = delete;

    // The next result; nothing once the query is done.
    Result next()
    {
        Result r(PQgetResult(c_));
        if (!r)
            c_ = nullptr;
        return r;
    }

private:
    PGconn* c_;
};

} // namespace

bool Connection::serverIsUtf8() const noexcept
{
    const char* encoding = PQparameterStatus(handle_.get(), "server_encoding");
    return encoding && std::string_view(encoding) == "UTF8";
}

const std::string& Connection::preparedName(const std::string& sql)
{
    const auto found = prepared_.find(sql);
    if (found != prepared_.end())
        return found->second;
    std::string name = "purgewell_" + std::to_string(prepared_.size() + 1);
    const Result r(PQprepare(handle_.get(), name.c_str(), sql.c_str(), 0, nullptr));
    if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK)
        fail(r.get());
    return prepared_.emplace(sql, std::move(name)).first->second;
}

Result Connection::run(const std::string& sql, const std::vector<Param>& params)
{
    const std::string& name = preparedName(sql);
    const std::vector<const char*> values = pointersTo(params);
    Result r(PQexecPrepared(handle_.get(), name.c_str(), static_cast<int>(values.size()), values.data(), nullptr,
                            nullptr, 0));
    const ExecStatusType status = r ? PQresultStatus(r.get()) : PGRES_FATAL_ERROR;
    if (status != PGRES_COMMAND_OK && status != PGRES_TUPLES_OK)
        fail(r.get());
    return r;
}

Result Connection::describe(const std::string& sql)
{
    const std::string& name = preparedName(sql);
    Result r(PQdescribePrepared(handle_.get(), name.c_str()));
    if (!r || PQresultStatus(r.get()) != PGRES_COMMAND_OK)
        fail(r.get());
    return r;
}

std::unique_ptr<detail::KeyedRows> Connection::select(const Query& query)
{
    reconnectIfLost();
    return std::make_unique<ServerRows>(*this, query);
}

void Connection::scan(const Query& query, const std::function<void(const std::vector<Value>&)>& row)
{
    reconnectIfLost();
    PGconn* h = handle_.get();
    const ServerSelection selection(ServerTable::resolve(*this, query.table), query, serverIsUtf8());
    const std::string sql = selection.scanSql();
    const std::vector<const char*> values = pointersTo(selection.narrowingParams());
    if (!PQsendQueryParams(h, sql.c_str(), static_cast<int>(values.size()), nullptr, values.data(), nullptr, nullptr,
                           0))
        fail(nullptr);
    PendingQuery pending(h);
    // Rows one at a time, never the whole result in memory at once.
    if (!PQsetSingleRowMode(h))
        fail(nullptr);

    Result failed;
    std::vector<std::string> seen;
    std::vector<Value> current;
    // An order the client decides needs every row first; the server's own order is its collation's.
    std::vector<std::vector<Value>> held;
    std::vector<Value> order;
    while (Result r = pending.next()) {
        const ExecStatusType status = PQresultStatus(r.get());
        if (status == PGRES_TUPLES_OK)
            continue;
        if (status != PGRES_SINGLE_TUPLE) {
            if (!failed)
                failed = std::move(r);
            continue;
        }
        const int checkedFrom = PQnfields(r.get()) - static_cast<int>(selection.checkedColumns())
                                - (selection.ordered() ? 1 : 0);
        if (!selection.accepts(r.get(), 0, checkedFrom, seen))
            continue;
        current.clear();
        for (int i = 0; i < checkedFrom; ++i)
            current.push_back(valueAt(r.get(), 0, i));
        if (!selection.ordered()) {
            row(current);
            continue;
        }
        order.push_back(valueAt(r.get(), 0, PQnfields(r.get()) - 1));
        held.push_back(current);
    }
    if (failed)
        fail(failed.get());
    if (!selection.ordered())
        return;
    for (const std::size_t i : ServerSelection::orderOf(order))
        row(held[i]);
}

void Connection::execute(const std::string& sql, const std::vector<Value>& params)
{
    reconnectIfLost();
    std::vector<Param> texts;
    texts.reserve(params.size());
    for (const Value& v : params)
        texts.push_back(paramOf(v));
    (void)run(numberedPlaceholders(sql), texts);
}

} // namespace db::postgres
