// The tables the run treats, in run order: for the controller and the sample maker alike.
#pragma once

#include "db/query.h"

#include <string>
#include <vector>

namespace run {

struct MasterTable {
    const char* name;
    const char* progressText;
};
const std::vector<MasterTable>& masterTables();

inline constexpr int kMasterFieldKey = 4;

// The twenty tables the run treats, in its order (the pass table's), each matched by its account column.
const std::vector<std::string>& accountTables();
using db::kAccountColumn;

} // namespace run
