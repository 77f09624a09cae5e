// What the bare passes ask of an engine's own C API: the account's rows of a table, and each changed by its key.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace bench {

// The rows of one pass: the account's rows of `table`, matched by the program's upper-case rule.
struct BareSelection {
    std::string table{};
    // The column whose value the entry names; empty for none.
    std::string shown{};
    // Every column read, as the table pass reads its rows, and the entry names the table's fifth
    // column whatever `shown` says.
    bool wholeRow = false;
    // In the order of the rule's upper case of this column, then its value, then the key; empty:
    // in the engine's own order.
    std::string order{};
};

struct BareRow {
    std::string shown;  // the value the entry names
    bool null = false;  // the engine gave Null for it
};

struct AccountTally {
    long rows = 0;     // the account's rows in the scope's tables
    long flagged = 0;  // of them, those with opstatus "D"
};

// Each engine behind it opens outside the timing and does the least its C API allows for the
// same result, with the durability the program's database gets. Failures throw
// std::runtime_error with the engine's own message.
class BareEngine {
public:
    virtual ~BareEngine() = default;
    BareEngine() = default;
    BareEngine(const BareEngine&) = delete;
    BareEngine& operator=(const BareEngine&) = delete;

    // One read of the table; the rows' keys are kept for the changes that follow.
    virtual std::vector<BareRow> select(const BareSelection& selection, const std::string& account) = 0;
    // The change the rows of the last selection get: "D" in opstatus, or the row removed.
    virtual void prepareChanges(bool flagOnly) = 0;
    // Row `index` of the last selection changed by its key, committed on its own.
    virtual void change(std::size_t index) = 0;
    // The account's rows of `table`, and how many of them are flagged.
    virtual AccountTally tally(const std::string& table, const std::string& account) = 0;
    // The live accounts in the account list's order.
    virtual std::vector<std::string> liveAccounts() = 0;
};

} // namespace bench
