// What the check after a run finds of its account: the run's summary and the report both hold it.
#pragma once

#include <cstddef>
#include <string>
#include <vector>

namespace run {

// A file of a row the run removed that stays where it is, and why.
struct LeftFile {
    std::string folder;  // under the database folder, with its separator
    std::string name;    // as the row names it
    std::string reason;
    bool operator==(const LeftFile&) const = default;
};

// The rows one of the twenty tables had treated (flagged or removed) in a run.
struct TableCount {
    std::string table;
    std::size_t rows = 0;
    bool operator==(const TableCount&) const = default;
};

// What the check after a completed run found of its account.
struct CheckFound {
    std::vector<TableCount> rows;  // tables with rows left, in pass order
    std::size_t files = 0;         // present files left
    std::vector<LeftFile> kept;    // files of rows the run removed, left where they are
    bool empty() const { return rows.empty() && files == 0 && kept.empty(); }
};

} // namespace run
