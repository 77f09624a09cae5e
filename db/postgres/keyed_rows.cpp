// The server engine's keyed rows and scan: what a selection reads, locks and changes.
#include "db/postgres/connection.h"

#include "db/db_error.h"
#include "db/postgres/server_selection.h"
#include "db/postgres/server_table.h"
#include "db/postgres/server_values.h"
#include "db/stored_rows.h"

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <map>
#include <optional>
#include <string_view>
#include <unordered_map>
#include <utility>

namespace db::postgres {

namespace {

// The length comes from the library rather than from a search for the closing zero. The library
// gives a NULL as an empty value of length 0, so NULL and empty text come out alike here.
std::string textAt(const PGresult* r, int row, int column)
{
    return {PQgetvalue(r, row, column), static_cast<std::size_t>(PQgetlength(r, row, column))};
}

// The keys and checked values of many rows, a few bytes beyond their texts each: a key's columns
// one after another in one buffer (a server text holds no NUL to part them), and each distinct
// set of checked values once, as an account's rows mostly share one spelling.
class HeldKeys {
public:
    std::size_t size() const noexcept { return spans_.size(); }

    void push(const std::vector<std::string>& key, const std::vector<std::string>& seen)
    {
        spans_.push_back(store(key));
        seenOf_.push_back(intern(seen));
    }

    std::vector<std::string> key(std::size_t i) const
    {
        std::vector<std::string> key;
        const Span s = spans_[i];
        std::size_t at = s.at;
        const std::size_t end = std::size_t{s.at} + s.size;
        while (true) {
            const std::size_t stop = std::min(text_.find('\0', at), end);
            key.emplace_back(text_, at, stop - at);
            if (stop >= end)
                return key;
            at = stop + 1;
        }
    }
    const std::vector<std::string>& seen(std::size_t i) const { return distinct_[seenOf_[i]]; }

    void setKey(std::size_t i, const std::vector<std::string>& key) { spans_[i] = store(key); }
    void setSeen(std::size_t i, const std::vector<std::string>& seen) { seenOf_[i] = intern(seen); }

    // Rows `from` on, the others gone; their checked values keep their places.
    HeldKeys taken(std::size_t from) const
    {
        HeldKeys out;
        out.distinct_ = distinct_;
        out.ids_ = ids_;
        out.spans_.reserve(size() - std::min(from, size()));
        out.seenOf_.assign(seenOf_.begin() + static_cast<std::ptrdiff_t>(std::min(from, size())), seenOf_.end());
        for (std::size_t i = from; i < size(); ++i) {
            const Span s = spans_[i];
            out.spans_.push_back({static_cast<std::uint32_t>(out.text_.size()), s.size});
            out.text_.append(text_, s.at, s.size);
        }
        return out;
    }

private:
    struct Span {
        std::uint32_t at;
        std::uint32_t size;
    };

    Span store(const std::vector<std::string>& key)
    {
        const std::size_t at = text_.size();
        for (std::size_t k = 0; k < key.size(); ++k) {
            if (k > 0)
                text_ += '\0';
            text_ += key[k];
        }
        if (text_.size() > UINT32_MAX)
            throw DbError("The keys of the rows selected take more than 4 GB.");
        return {static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(text_.size() - at)};
    }

    std::uint32_t intern(const std::vector<std::string>& seen)
    {
        const auto [it, added] = ids_.try_emplace(seen, static_cast<std::uint32_t>(distinct_.size()));
        if (added)
            distinct_.push_back(seen);
        return it->second;
    }

    std::string text_;
    std::vector<Span> spans_;
    std::vector<std::uint32_t> seenOf_;
    std::vector<std::vector<std::string>> distinct_;
    std::map<std::vector<std::string>, std::uint32_t> ids_;
};

// Values of many rows in one buffer, each a kind byte and its bytes, for the client's order.
class HeldValues {
public:
    std::size_t size() const noexcept { return at_.size(); }

    void push(const Value& v)
    {
        if (text_.size() > UINT32_MAX)
            throw DbError("The order values of the rows selected take more than 4 GB.");
        at_.push_back(static_cast<std::uint32_t>(text_.size()));
        if (const auto* i = std::get_if<std::int64_t>(&v))
            append('i', i, sizeof *i);
        else if (const auto* d = std::get_if<double>(&v))
            append('d', d, sizeof *d);
        else if (const auto* t = std::get_if<std::string>(&v))
            append('t', t->data(), t->size());
        else
            append('n', nullptr, 0);
    }

    Value at(std::size_t i) const
    {
        const std::size_t from = at_[i] + 1;
        const std::size_t end = i + 1 < at_.size() ? at_[i + 1] : text_.size();
        switch (text_[at_[i]]) {
        case 'i': {
            std::int64_t n = 0;
            std::memcpy(&n, text_.data() + from, sizeof n);
            return n;
        }
        case 'd': {
            double n = 0;
            std::memcpy(&n, text_.data() + from, sizeof n);
            return n;
        }
        case 't':
            return std::string(text_, from, end - from);
        default:
            return Value{};
        }
    }

private:
    void append(char kind, const void* bytes, std::size_t size)
    {
        text_ += kind;
        text_.append(static_cast<const char*>(bytes), size);
    }

    std::string text_;
    std::vector<std::uint32_t> at_;
};

// Each row is read and changed by its key, in a statement of its own, each change committed on
// its own; between calls nothing is open on the server that could hold up another user.
//
// Memory goes with the batch, not the account: the rows are counted at open, and their keys are
// taken in pages (the keys after the last one taken, in key order) as the record set reaches
// them; a row of a later page that another user took out of the selection meanwhile is not
// treated, and the pass ends with an error for it once the pages run out. A selection in the client's own order, or keyed by physical place, takes every key at
// open instead, compactly: the order is the client's, not one the server can page by, and a
// changed row moves to a new place that a later page would find and treat again.
class ServerRows : public detail::KeyedRows {
public:
    // Each page is a statement that finds its first key again: at a few hundred kilobytes of keys
    // a page, a million rows take a hundred and twenty of them rather than five hundred.
    static constexpr std::size_t kPageRows = 8192;

    ServerRows(Connection& connection, const Query& query)
        : connection_(connection), table_(query.table),
          selection_(connection.table(query.table), query, connection.serverIsUtf8())
    {
        keySql_ = selection_.keySql();
        // Described first, so a missing table or column fails before anything is read.
        readSql_ = selection_.rowSql();
        const Result described = connection_.describe(readSql_);
        const int visible = PQnfields(described.get()) - static_cast<int>(selection_.checkedColumns());
        for (int i = 0; i < visible; ++i)
            columns_.emplace_back(PQfname(described.get(), i));
        paged_ = !selection_.ordered() && !selection_.keyedByPlace();
        changesWithRead_ = !selection_.keyedByPlace() && !selection_.keyHasTable() && !rewritesRows();
        takeAll();
    }

    std::size_t count() const noexcept override { return count_; }
    const std::vector<std::string>& columns() const noexcept override { return columns_; }

    void update(std::size_t index, const std::vector<std::optional<Value>>& changes) override
    {
        const std::vector<std::vector<std::string>> keys = keysOf(index, 1);
        if (keys.empty())
            throwVanished(index);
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
        const std::vector<Param> where = selection_.changeParams(keys[0], held_.seen(slot(index)));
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
                throwUnchanged(index);
            return;
        }
        if (PQntuples(r) != 1)
            throwUnchanged(index);
        // A new row version has a new physical id, and a changed key or checked column is what
        // the row goes by from now on.
        const int keyCount = static_cast<int>(selection_.keyColumns());
        const std::vector<std::string> key = keyAt(r, 0);
        std::vector<std::string> seen;
        for (std::size_t c = 0; c < selection_.checkedColumns(); ++c)
            seen.push_back(textAt(r, 0, keyCount + static_cast<int>(c)));
        held_.setKey(slot(index), key);
        held_.setSeen(slot(index), seen);
    }

    void remove(std::size_t index) override
    {
        const std::vector<std::vector<std::string>> keys = keysOf(index, 1);
        if (keys.empty())
            throwVanished(index);
        const std::string sql = "DELETE FROM " + selection_.tableSql() + " WHERE " + selection_.changeWhere(1);
        const Result result = connection_.run(sql, selection_.changeParams(keys[0], held_.seen(slot(index))));
        if (std::string_view(PQcmdTuples(result.get())) != "1")
            throwUnchanged(index);
    }

    // FOR UPDATE (or SHARE): a row another user holds is waited for as long as the lock wait
    // allows; one changed meanwhile is read as it is now, and checked by the rule again.
    Rows readLocked(std::size_t first, std::size_t count, RowLock lock) override
    {
        Rows rows(count);
        const std::vector<std::vector<std::string>> keys = keysOf(first, count);
        if (keys.empty())
            return rows;
        std::vector<Param> params = selection_.lockedKeyParams(pointersTo(keys));
        const std::vector<Param>& narrowing = selection_.narrowingParams();
        params.insert(params.end(), narrowing.begin(), narrowing.end());
        const Result result = connection_.run(selection_.lockedRowsSql(keys.size(), lock), params);
        const PGresult* r = result.get();
        const std::size_t width = selection_.keyColumns();
        const int from = static_cast<int>(width);
        const KeyPlaces places(keys, width);
        for (int row = 0; row < PQntuples(r); ++row) {
            const std::optional<std::size_t> i = places.of(r, row);
            if (!i)
                continue;
            std::vector<std::string> seen;
            if (accepts(r, row, from + static_cast<int>(columns_.size()), seen)) {
                held_.setSeen(slot(first + *i), seen);
                rows[*i] = rowAt(r, row, from);
            }
        }
        return rows;
    }

    // One statement for the batch, before anything outside the database follows from it; the rows
    // are locked, so their keys alone name them.
    std::vector<bool> changeLocked(std::size_t first, std::size_t count, const RowChange& change) override
    {
        std::vector<bool> changed(count, false);
        const std::vector<std::vector<std::string>> keys = keysOf(first, count);
        if (keys.empty())
            return changed;
        std::vector<Param> params;
        const std::string head = changeHead(change, params);
        const std::string sql = selection_.lockedChangeSql(head, keys.size(), static_cast<int>(params.size()) + 1);
        const std::vector<Param> keyParams = selection_.lockedKeyParams(pointersTo(keys));
        params.insert(params.end(), keyParams.begin(), keyParams.end());
        const Result result = connection_.run(sql, params);
        const PGresult* r = result.get();
        const KeyPlaces places(keys, selection_.keyColumns());
        for (int row = 0; row < PQntuples(r); ++row) {
            if (const std::optional<std::size_t> i = places.of(r, row))
                changed[*i] = true;
        }
        return changed;
    }

    // UPDATE or DELETE ... RETURNING: a row another user holds is waited for as FOR UPDATE waits,
    // one changed meanwhile is taken as it is now, and the tuple is written once instead of
    // locked and then written again. The narrowing is the server's; the rule, checked here on what
    // came back, is the program's, so any row it refuses (or any row not changed) undoes it all.
    // A row keyed by its physical place changes its key with the change; a change of what the
    // rule reads would be checked on the values it set; and where a trigger or a rule may write
    // a row otherwise than the change says (or a child table's do), the rows changed again after
    // a batch is cut short could not be held against those first changed.
    bool changesWithRead(const RowChange& change) const override
    {
        if (!changesWithRead_)
            return false;
        std::vector<std::string> setColumns;
        for (const auto& set : change.set)
            setColumns.push_back(quoteIdentifier(set.first));
        return change.remove || !selection_.changesWhatTheRowGoesBy(setColumns);
    }

    std::optional<Rows> changeReturning(std::size_t first, std::size_t count, const RowChange& change) override
    {
        if (count == 0)
            return std::nullopt;
        std::vector<Param> params;
        const std::string head = changeHead(change, params);
        const std::vector<std::vector<std::string>> keys = keysOf(first, count);
        if (keys.size() != count)
            return std::nullopt;
        const std::string sql = selection_.changedRowsSql(head, keys.size(), static_cast<int>(params.size()) + 1);
        const std::vector<Param> keyParams = selection_.lockedKeyParams(pointersTo(keys));
        params.insert(params.end(), keyParams.begin(), keyParams.end());
        const std::vector<Param>& narrowing = selection_.narrowingParams();
        params.insert(params.end(), narrowing.begin(), narrowing.end());
        const Result result = connection_.run(sql, params);
        const PGresult* r = result.get();
        if (static_cast<std::size_t>(PQntuples(r)) != count)
            return std::nullopt;
        const std::size_t width = selection_.keyColumns();
        const int from = static_cast<int>(width);
        const KeyPlaces places(keys, width);
        Rows rows(count);
        std::vector<std::vector<std::string>> seen(count);
        for (int row = 0; row < PQntuples(r); ++row) {
            const std::optional<std::size_t> i = places.of(r, row);
            if (!i || rows[*i] || !accepts(r, row, from + static_cast<int>(columns_.size()), seen[*i]))
                return std::nullopt;
            rows[*i] = rowAt(r, row, from);
        }
        for (std::size_t i = 0; i < count; ++i)
            held_.setSeen(slot(first + i), seen[i]);
        return rows;
    }

    [[noreturn]] void throwVanished(std::size_t index) const override
    {
        if (index < base_ || index - base_ >= held_.size())
            throw DbError("A row of table " + table_ + " that matched when the pass began was removed or changed by"
                          " another user.");
        throw DbError("The row with key " + keyShown(index) + " of table " + table_
                      + " was removed or changed by another user.");
    }

    // As a held file's record names its row, the row's table left out.
    std::string keyText(std::size_t index) const override
    {
        std::vector<std::string> key = held_.key(slot(index));
        if (selection_.keyHasTable())
            key.erase(key.begin());
        return recordKeyText(key);
    }

    [[noreturn]] void throwRefused(std::size_t index) const override
    {
        throw DbError("The database refused the change of the row with key " + keyShown(index) + " of table " + table_
                      + ", which is still the account's: a trigger, a rule or a row security policy of the table"
                        " keeps it as it is.");
    }

    // A row security policy for changes hides a row from FOR UPDATE and FOR SHARE that a plain
    // read still gives.
    bool lockRefused(std::size_t index) override { return stillTheAccounts(index, false); }

private:
    // A batch's change up to its WHERE; the values it sets go into `params`, from $1.
    std::string changeHead(const RowChange& change, std::vector<Param>& params) const
    {
        if (change.remove)
            return "DELETE FROM " + selection_.tableSql();
        std::string sets;
        for (const auto& [column, value] : change.set) {
            params.push_back(paramOf(value));
            sets += (sets.empty() ? "" : ", ") + quoteIdentifier(column) + " = $" + std::to_string(params.size());
        }
        return "UPDATE " + selection_.tableSql() + " SET " + sets;
    }

    // Whether a trigger of the user's, or a rule, may act on a change of the table's rows.
    bool rewritesRows()
    {
        const Result result = connection_.run(
            "SELECT EXISTS (SELECT 1 FROM pg_catalog.pg_trigger WHERE tgrelid = c.oid AND NOT tgisinternal)"
            " OR EXISTS (SELECT 1 FROM pg_catalog.pg_rewrite WHERE ev_class = c.oid AND rulename <> '_RETURN')"
            " FROM pg_catalog.pg_class c WHERE c.oid = $1::pg_catalog.regclass",
            {Param(selection_.tableSql().starts_with("ONLY ") ? selection_.tableSql().substr(5) : selection_.tableSql())});
        // Not known is as good as yes.
        return PQntuples(result.get()) != 1 || textAt(result.get(), 0, 0) != "f";
    }

    // The rule's verdict on the checked values of result row `row` from column `first` on, as
    // ServerSelection::accepts gives it; again without judging when they are byte for byte ones
    // judged lately, as an account's rows mostly share a few spellings.
    bool accepts(const PGresult* r, int row, int first, std::vector<std::string>& seen)
    {
        const std::size_t n = selection_.checkedColumns();
        std::string sent;
        for (std::size_t c = 0; c < n; ++c) {
            const int column = first + static_cast<int>(c);
            // Each value as its length and bytes, a Null as none: no two sets of values alike.
            if (PQgetisnull(r, row, column)) {
                sent += "n";
                continue;
            }
            const std::size_t size = static_cast<std::size_t>(PQgetlength(r, row, column));
            sent += std::to_string(size) + ":";
            sent.append(PQgetvalue(r, row, column), size);
        }
        for (const Judged& j : judged_) {
            if (j.sent == sent) {
                seen = j.seen;
                return j.verdict;
            }
        }
        const bool verdict = selection_.accepts(r, row, first, seen);
        if (judged_.size() >= kJudgedKept)
            judged_.clear();
        judged_.push_back({std::move(sent), seen, verdict});
        return verdict;
    }

    // A held row's key as a message shows it.
    std::string keyShown(std::size_t index) const
    {
        std::vector<std::string> key = held_.key(slot(index));
        if (selection_.keyHasTable())
            key.erase(key.begin());
        std::string shown = key.size() == 1 ? key[0] : "(";
        if (key.size() != 1) {
            for (std::size_t i = 0; i < key.size(); ++i)
                shown += (i ? ", " : "") + key[i];
            shown += ")";
        }
        return shown;
    }

    // Whether row `index` is there and matches when read by its key (`asSeen`: with its checked
    // columns still as last seen, as a change outside a batch compares them).
    bool stillTheAccounts(std::size_t index, bool asSeen)
    {
        const std::vector<std::vector<std::string>> keys = keysOf(index, 1);
        if (keys.empty())
            return false;
        std::vector<Param> params(keys[0].begin(), keys[0].end());
        const std::vector<Param>& narrowing = selection_.narrowingParams();
        params.insert(params.end(), narrowing.begin(), narrowing.end());
        const Result result = connection_.run(readSql_, params);
        std::vector<std::string> seen;
        return PQntuples(result.get()) == 1
               && accepts(result.get(), 0, static_cast<int>(columns_.size()), seen)
               && (!asSeen || seen == held_.seen(slot(index)));
    }

    // After a change by key and conditions that did not take: the row as last seen still there
    // means the database kept it, not that another user took it.
    [[noreturn]] void throwUnchanged(std::size_t index)
    {
        if (stillTheAccounts(index, true))
            throwRefused(index);
        throwVanished(index);
    }

    // Every key at once, or (paged) how many rows match and the first page's keys, so that an
    // account of a page or less is taken whole at open, as one snapshot; the server's answer
    // comes a row at a time, never whole.
    void takeAll()
    {
        const int keyCount = static_cast<int>(selection_.keyColumns());
        std::vector<std::string> seen;
        HeldValues order;
        connection_.eachRow(keySql_, selection_.narrowingParams(), [&](const PGresult* r) {
            if (!accepts(r, 0, keyCount, seen))
                return;
            ++count_;
            if (paged_ && held_.size() >= kPageRows)
                return;
            held_.push(keyAt(r, 0), seen);
            if (paged_ && held_.size() == kPageRows)
                lastKey_ = keyAt(r, 0);
            if (selection_.ordered())
                order.push(valueAt(r, 0, keyCount + static_cast<int>(selection_.checkedColumns())));
        });
        exhausted_ = held_.size() < kPageRows;
        // Stable, so that rows of one value stay in key order.
        if (selection_.ordered()) {
            orderedAt_ = ServerSelection::orderOf(order.size(), [&](std::size_t i) { return order.at(i); });
        }
    }

    // The keys of rows `first` to `first + count - 1` that are there, from the first: none when
    // the first is not (the rows after the counted ones went since the count).
    std::vector<std::vector<std::string>> keysOf(std::size_t first, std::size_t count)
    {
        if (paged_)
            hold(first, count);
        std::vector<std::vector<std::string>> keys;
        for (std::size_t i = first; i < first + count && i >= base_ && i - base_ < held_.size(); ++i)
            keys.push_back(held_.key(slot(i)));
        return keys;
    }

    // Pages until rows `first` to `first + count - 1` are held, dropping those before `first`.
    void hold(std::size_t first, std::size_t count)
    {
        if (first < base_) {
            held_ = {};
            base_ = 0;
            lastKey_.clear();
            exhausted_ = false;
        }
        while (!exhausted_ && base_ + held_.size() < first + count) {
            if (first > base_) {
                const std::size_t drop = std::min(first - base_, held_.size());
                held_ = held_.taken(drop);
                base_ += drop;
            }
            takePage();
        }
        if (first > base_ && first - base_ <= held_.size()) {
            held_ = held_.taken(first - base_);
            base_ = first;
        }
    }

    void takePage()
    {
        std::vector<Param> params(lastKey_.begin(), lastKey_.end());
        const std::vector<Param>& narrowing = selection_.narrowingParams();
        params.insert(params.end(), narrowing.begin(), narrowing.end());
        const Result result = connection_.run(selection_.keyPageSql(!lastKey_.empty(), kPageRows), params);
        const PGresult* r = result.get();
        const int keyCount = static_cast<int>(selection_.keyColumns());
        std::vector<std::string> seen;
        for (int row = 0; row < PQntuples(r); ++row) {
            if (accepts(r, row, keyCount, seen))
                held_.push(keyAt(r, row), seen);
        }
        if (PQntuples(r) > 0)
            lastKey_ = keyAt(r, PQntuples(r) - 1);
        exhausted_ = static_cast<std::size_t>(PQntuples(r)) < kPageRows;
    }

    std::vector<std::string> keyAt(const PGresult* r, int row) const
    {
        std::vector<std::string> key;
        const int keyCount = static_cast<int>(selection_.keyColumns());
        key.reserve(static_cast<std::size_t>(keyCount));
        for (int k = 0; k < keyCount; ++k)
            key.push_back(textAt(r, row, k));
        return key;
    }

    // Where row `index` is held.
    std::size_t slot(std::size_t index) const
    {
        return orderedAt_.empty() ? index - base_ : orderedAt_[index];
    }

    static std::vector<const std::vector<std::string>*> pointersTo(const std::vector<std::vector<std::string>>& keys)
    {
        std::vector<const std::vector<std::string>*> out;
        out.reserve(keys.size());
        for (const auto& k : keys)
            out.push_back(&k);
        return out;
    }

    // Which of `keys` the key at the start of a result row is: the server gives a batch's rows in
    // an order of its own, and a batch holds up to a thousand rows.
    class KeyPlaces {
    public:
        KeyPlaces(const std::vector<std::vector<std::string>>& keys, std::size_t width) : width_(width)
        {
            places_.reserve(keys.size());
            for (std::size_t i = 0; i < keys.size(); ++i) {
                std::string joined;
                for (std::size_t k = 0; k < width; ++k) {
                    if (k > 0)
                        joined += '\0';
                    joined += keys[i][k];
                }
                places_.emplace(std::move(joined), i);
            }
        }

        std::optional<std::size_t> of(const PGresult* r, int row) const
        {
            std::string joined;
            for (std::size_t k = 0; k < width_; ++k) {
                if (k > 0)
                    joined += '\0';
                joined += textAt(r, row, static_cast<int>(k));
            }
            const auto found = places_.find(joined);
            return found == places_.end() ? std::nullopt : std::optional<std::size_t>(found->second);
        }

    private:
        std::size_t width_;
        std::unordered_map<std::string, std::size_t> places_;
    };

    std::vector<Value> readOne(std::size_t index) override
    {
        const std::vector<std::vector<std::string>> keys = keysOf(index, 1);
        if (keys.empty())
            throwVanished(index);
        std::vector<Param> params(keys[0].begin(), keys[0].end());
        const std::vector<Param>& narrowing = selection_.narrowingParams();
        params.insert(params.end(), narrowing.begin(), narrowing.end());
        const Result result = connection_.run(readSql_, params);
        const PGresult* r = result.get();
        std::vector<std::string> seen;
        if (PQntuples(r) != 1 || !accepts(r, 0, static_cast<int>(columns_.size()), seen))
            throwVanished(index);
        held_.setSeen(slot(index), seen);
        return rowAt(r, 0, 0);
    }

    // One statement, one round trip to the server, for them all.
    Rows readTogether(std::size_t index, std::size_t n) override
    {
        const std::vector<std::vector<std::string>> keys = keysOf(index, n);
        if (keys.empty())
            throwVanished(index);
        const std::size_t width = selection_.keyColumns();
        std::vector<Param> params;
        params.reserve(keys.size() * width + selection_.narrowingParams().size());
        for (const auto& key : keys)
            params.insert(params.end(), key.begin(), key.end());
        const std::vector<Param>& narrowing = selection_.narrowingParams();
        params.insert(params.end(), narrowing.begin(), narrowing.end());
        const Result result = connection_.run(selection_.rowsSql(keys.size()), params);
        const PGresult* r = result.get();

        Rows rows(n);
        const int first = static_cast<int>(width);
        const KeyPlaces places(keys, width);
        for (int row = 0; row < PQntuples(r); ++row) {
            const std::optional<std::size_t> i = places.of(r, row);
            if (!i)
                continue;
            std::vector<std::string> seen;
            if (accepts(r, row, first + static_cast<int>(columns_.size()), seen)) {
                held_.setSeen(slot(index + *i), seen);
                rows[*i] = rowAt(r, row, first);
            }
        }
        if (!rows[0])
            throwVanished(index);
        return rows;
    }

    // `first` is the column where the visible ones begin: 0 in readOne, but the key's width in
    // readTogether, whose statement puts the key in front.
    std::vector<Value> rowAt(const PGresult* r, int row, int first) const
    {
        std::vector<Value> values;
        values.reserve(columns_.size());
        for (std::size_t i = 0; i < columns_.size(); ++i)
            values.push_back(valueAt(r, row, first + static_cast<int>(i)));
        return values;
    }

    Connection& connection_;
    std::string table_;  // as the program names it
    ServerSelection selection_;
    std::string keySql_;
    std::string readSql_;
    std::vector<std::string> columns_;
    bool paged_ = false;
    std::size_t count_ = 0;
    HeldKeys held_;              // the rows from `base_` on that are held
    std::size_t base_ = 0;
    std::vector<std::string> lastKey_;  // the last key a page gave; none before the first page
    bool exhausted_ = false;     // the last page was the last
    std::vector<std::uint32_t> orderedAt_;  // ordered: where each row in the client's order is held
    // Checked values lately judged by the rule, as the server sent them, and its verdicts.
    struct Judged {
        std::string sent;
        std::vector<std::string> seen;
        bool verdict;
    };
    static constexpr std::size_t kJudgedKept = 16;
    std::vector<Judged> judged_;
    bool changesWithRead_ = false;
};

} // namespace

std::unique_ptr<detail::KeyedRows> Connection::select(const Query& query)
{
    reconnectIfLost();
    // The shape, the description and the keys in one transaction: one round trip each, and one
    // server session behind a pooler.
    OwnTransaction transaction(*this);
    auto rows = std::make_unique<ServerRows>(*this, query);
    transaction.end();
    return rows;
}

void Connection::scan(const Query& query, const std::function<void(const std::vector<Value>&)>& row)
{
    reconnectIfLost();
    OwnTransaction transaction(*this);
    const ServerSelection selection(table(query.table), query, serverIsUtf8());
    std::vector<std::string> seen;
    std::vector<Value> current;
    // An order the client decides needs every row first; the server's own order is its collation's.
    std::vector<std::vector<Value>> held;
    std::vector<Value> order;
    eachRow(selection.scanSql(), selection.narrowingParams(), [&](const PGresult* r) {
        if (!selection.scannedRow(r, current, seen))
            return;
        if (!selection.ordered()) {
            row(current);
            return;
        }
        order.push_back(valueAt(r, 0, PQnfields(r) - 1));
        held.push_back(current);
    });
    transaction.end();
    if (!selection.ordered())
        return;
    for (const std::size_t i : ServerSelection::orderOf(order))
        row(held[i]);
}

} // namespace db::postgres
