// The tables a run treats, in the order its passes take them, and the pass of each.
#pragma once

#include "run/account_purge.h"

#include <string>
#include <vector>

namespace testing_support {

// The twenty tables in run order (the notes pass, between the photo index and the master-file
// tables, changes none).
std::vector<std::string> tablesInRunOrder();

// The row of the run's pass table that treats `table`.
const run::PassRow& passRowOf(const std::string& table);

// The entry that opens the pass that treats `table`.
std::string passOpening(const std::string& table);

} // namespace testing_support
