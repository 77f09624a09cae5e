// The run's fixed sequence of passes, in run order: what the run, the report and the check after
// the run all go by.
#pragma once

#include <functional>
#include <string>
#include <vector>

namespace run {

class AccountPurge;
struct FileRule;

// One row of the run's fixed sequence.
struct PassRow {
    std::string name;   // the pass as the texts name it
    std::string table;  // the table whose rows it treats; empty for the notes pass, which treats none
    std::string progressText;
    std::function<bool(AccountPurge&)> pass;
    std::string failureMessage;
    std::string failureEntry;
    // The files its rows name, which a delete run removes; none for a pass without files.
    const FileRule* files = nullptr;
    // Of the account's rows the pass treats the first only (the account pass).
    bool firstRowOnly = false;

    // The table the pass reads the account's rows of: its own, or the one its files are named in.
    std::string readTable() const;
};

const std::vector<PassRow>& passTable();
// The file rule of the pass the texts and the held files' record name `pass`; none for a pass
// without files or one the run does not have.
const FileRule* fileRuleOf(const std::string& pass);

} // namespace run
