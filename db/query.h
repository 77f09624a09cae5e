// What a record set selects: one table of the program's fixed list, bound conditions, an order.
#pragma once

#include "db/value.h"

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace db {

// The column that names the account a row belongs to, in every table a run treats.
inline constexpr const char* kAccountColumn = "account";

struct Condition {
    std::string column;
    std::string value;        // always handed to the engine as a bound value
    // The column through the program's own upper-case rule equals the value through it; the
    // value is upper-cased once when the record set opens, never once per row.
    bool ignoreCase = false;
};

struct Query {
    std::string table;
    std::vector<std::string> columns;  // empty: all columns
    std::vector<Condition> where;
    std::string orderBy;               // empty: the engine's order
    // Each row names a file that the pass removes before it changes the row, or without changing
    // it: each row is read by itself when it is reached. Other rows may be read a few at a
    // time, ahead of the one treated; their changes still go by key and conditions, so a row
    // another user changed meanwhile is refused rather than treated, but a file is removed on
    // what was read, so it must be read as late as it can be.
    bool rowsNameFiles = false;

    // The rows of `table` whose account column, upper-cased, equals `account` upper-cased.
    static Query accountRows(std::string table, std::string account,
                             std::vector<std::string> columns = {}, std::string orderBy = {});

    // The conditions' values as the engine is handed them, in order: upper-cased here, once,
    // where the condition ignores case.
    std::vector<std::string> boundValues() const;
};

// Why `account` is not taken for a run or a report, or nothing when it is. Blanks at its ends are
// refused: a character(n) column takes those at the end as padding, so they would match there
// and not in a text column, and a run would reach the account's row in one table and none of
// its rows in another (or another account's).
std::optional<std::string> accountRefusal(std::string_view account);

// How a batch holds its rows until it ends: for changing them, or only so that nobody changes them
// meanwhile (rows that name a file the batch removes without changing the row).
enum class RowLock { ForChange, ForReading };

// How a stored value names a file, for finding every row that names one.
enum class NameKey {
    LastStep,   // a stored path: its last step, after the last '/' or '\'
    NotesName,  // a complaint reference: the notes file name it gives
};

// The rows of `table` whose `column` may name one of `keys` by `key`: the engine narrows them by
// the key's text, the caller decides on what it reads (`columns`, in order).
struct NamedRows {
    std::string table;
    std::string column;
    NameKey key = NameKey::LastStep;
    std::vector<std::string> keys;
    std::vector<std::string> columns;
    // Set (an engine's changeMark): only rows another user may have changed since that mark,
    // still a superset; rows nobody touched since were given by the read that took the mark.
    std::optional<std::string> changedSince{};
};

// What a batch does to each of its rows: sets these columns, or removes the row.
struct RowChange {
    std::vector<std::pair<std::string, Value>> set;
    bool remove = false;
};

// Quotes a table or column name as an identifier.
std::string quoteIdentifier(std::string_view name);

} // namespace db
