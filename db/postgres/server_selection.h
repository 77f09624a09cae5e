// The statements of one selection on the server, and the client's final word on matching and order.
#pragma once

#include "db/postgres/server_table.h"
#include "db/postgres/server_values.h"
#include "db/query.h"
#include "db/value.h"

#include <libpq-fe.h>

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace db::postgres {

// The server narrows the rows by a condition that ignores case to a superset of those the
// program's rule matches; the rule itself decides, here, on every value the server hands over.
// The columns of those conditions come after the asked-for columns ("checked"), then the order
// column where one is asked for.
class ServerSelection {
public:
    // `utf8`: the server keeps UTF-8, so its LIKE counts code points and the narrowing holds.
    ServerSelection(const ServerTable& table, const Query& query, bool utf8);

    const std::string& tableSql() const noexcept { return tableSql_; }
    // Every row's key, checked values and order value, in key order.
    std::string keySql() const;
    // Up to `rows` rows' keys and checked values in key order, after the key given ($1... when
    // `after`, then the narrowing's) or from the first: a portion of keySql's rows.
    std::string keyPageSql(bool after, std::size_t rows) const;
    // The rows go by their physical place, which a change moves.
    bool keyedByPlace() const noexcept { return keySql_.empty(); }
    // One row by its key ($1...): the asked-for columns, then the checked ones.
    std::string rowSql() const;
    // `rows` rows by their keys ($1... each key's columns in turn, then the narrowing's): the key's
    // columns, the asked-for columns, then the checked ones.
    std::string rowsSql(std::size_t rows) const;
    // Inside a batch, `rows` rows by their keys, locked: as rowsSql, but a one-column key goes as
    // one array parameter ($1) whatever the count, then the narrowing's.
    std::string lockedRowsSql(std::size_t rows, RowLock lock) const;
    // Inside a batch, a change of `rows` locked rows by their keys from `firstParam` on (a one-column
    // key as one array), giving back the keys of the rows it changed. `head` is the statement up to
    // its WHERE.
    std::string lockedChangeSql(const std::string& head, std::size_t rows, int firstParam) const;
    // Inside a batch, a change of `rows` rows by their keys from `firstParam` on (a one-column key
    // as one array), then still under the narrowing, that gives back what lockedRowsSql reads of
    // each row it changed: the change is its own locked read. `head` is the statement up to its WHERE.
    std::string changedRowsSql(const std::string& head, std::size_t rows, int firstParam) const;
    // The key parameters of those three, for these keys.
    std::vector<Param> lockedKeyParams(const std::vector<const std::vector<std::string>*>& keys) const;
    // Every row: the asked-for columns, the checked ones, then the order value; in key order when
    // an order is asked for, so that the client's stable sort leaves ties in it.
    std::string scanSql() const;
    // The parameters that follow the key's (or come alone) in those three.
    const std::vector<Param>& narrowingParams() const noexcept { return narrowingParams_; }

    // Conditions of a change of one row: its key ($1...) and still under the conditions, the
    // checked columns holding exactly the values last seen (`firstParam` on).
    std::string changeWhere(int firstParam) const;
    // The parameters of changeWhere, for `key` and the checked values last seen.
    std::vector<Param> changeParams(const std::vector<std::string>& key, const std::vector<std::string>& seen) const;

    // What a key read or a row read gives back to the change of that row.
    std::string keyList() const;     // the key's columns
    std::string checkedList() const; // the checked columns; empty when none
    std::size_t keyColumns() const noexcept;
    // Whether a key's first column is the row's table, which a message leaves out.
    bool keyHasTable() const noexcept { return keyHasTable_; }
    // Whether a change setting these columns (as SQL) changes what the row goes by: its physical
    // id (any change), a key column or a checked one.
    bool changesWhatTheRowGoesBy(const std::vector<std::string>& setColumnsSql) const;
    std::size_t checkedColumns() const noexcept { return checked_.size(); }
    bool ordered() const noexcept { return !orderSql_.empty(); }

    // Whether the checked values of `row` from column `first` on match by the program's rule,
    // each read by its type's rule: a text as it is, a character(n) without its padding, a
    // number by the text the program shows of it. Fills `seen` with the texts that the change's
    // conditions compare the columns with.
    bool accepts(const PGresult* r, int row, int first, std::vector<std::string>& seen) const;
    // A row of scanSql's result (in single-row mode) as the scan hands it on: its asked-for
    // columns in `values`, when the rule accepts it.
    bool scannedRow(const PGresult* r, std::vector<Value>& values, std::vector<std::string>& seen) const;

    // The places of `values` in the file engine's order: the rule's upper case of the value, then
    // the value itself, NULL before numbers before texts, texts by their bytes; ties as they come.
    static std::vector<std::size_t> orderOf(const std::vector<Value>& values);
    // The same for `count` values held elsewhere, each given by `at`; four bytes a place, for
    // selections taken whole.
    static std::vector<std::uint32_t> orderOf(std::size_t count, const std::function<Value(std::size_t)>& at);

private:
    // The batch's `rows` keys from `param` on, which it moves past: a one-column key as one array.
    std::string lockedKeysWhere(std::size_t rows, int& param) const;
    std::string selection(const std::string& what, int firstParam) const;

    // A condition as SQL: `before`, then a parameter where it takes one, then `after`.
    struct Term {
        std::string before;
        bool takesParam = true;
        std::string after;
    };
    struct Check {
        std::string columnSql;  // the column as selected
        std::string compared;   // as compared exactly with the text `accepts` saw
        std::string bound;      // the rule's upper case of the condition's value
        MatchedAs as = MatchedAs::Text;
    };
    std::vector<Term> keyTerms() const;
    static std::string joined(const std::vector<Term>& terms, int& param);

    std::string tableSql_;
    std::vector<std::string> keySql_;  // empty: the physical id
    bool keyHasTable_ = false;
    std::string columnsSql_;
    std::vector<Check> checked_;
    std::string orderSql_;
    std::vector<Term> narrowing_;      // conditions the server decides or narrows, in parameter order
    std::vector<Param> narrowingParams_;
    std::vector<Term> exact_;          // conditions that keep case
    std::vector<Param> exactParams_;
};

} // namespace db::postgres
