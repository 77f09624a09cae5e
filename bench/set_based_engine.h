// What the set-based reference asks of an engine's C API: reads of the account's rows, and whole-table changes.
#pragma once

#include <string>
#include <vector>

namespace bench {

struct SetRow {
    std::string shown;  // the value an entry or a file name takes from the row
    bool null = false;  // the engine gave Null for it
};

struct AccountTally {
    long rows = 0;     // the account's rows in the run's tables
    long flagged = 0;  // of them, those with opstatus "D"
};

// What a database administrator would write: each statement matches the account itself, the
// way the program's rule does (the upper case of `account` against the account's upper case),
// spelled here in the engine's own SQL. Each engine opens outside the timing, with the
// durability the program's database gets. Failures throw std::runtime_error with the engine's
// own message.
class SetBasedEngine {
public:
    virtual ~SetBasedEngine() = default;
    SetBasedEngine() = default;
    SetBasedEngine(const SetBasedEngine&) = delete;
    SetBasedEngine& operator=(const SetBasedEngine&) = delete;

    // The account's rows of `table` in key order, each giving `column`, or the table's fifth
    // column when `column` is empty (the one a master table's entry names).
    virtual std::vector<SetRow> read(const std::string& table, const std::string& column,
                                     const std::string& upperAccount) = 0;
    virtual void begin() = 0;
    virtual void commit() = 0;
    // One statement: every row of the account in `table` flagged "D", or removed; the rows it changed.
    virtual long changeAll(const std::string& table, bool flagOnly, const std::string& upperAccount) = 0;
    // The same for the account's first row in key order alone, as the account pass treats it.
    virtual long changeFirst(const std::string& table, bool flagOnly, const std::string& upperAccount) = 0;
    virtual AccountTally tally(const std::string& table, const std::string& upperAccount) = 0;
};

} // namespace bench
