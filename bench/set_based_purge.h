// The set-based reference: one transaction of whole-table statements, the files and the audit file after it.
#pragma once

#include "bench/set_based_engine.h"

#include <filesystem>
#include <string>
#include <vector>

namespace bench {

struct SetBasedCounts {
    long rows = 0;
    long files = 0;
};

// The run's twenty tables, in run order.
std::vector<std::string> runTables();

// What the run leaves, done as an administrator would: the index tables' file names and the
// complaints' references read first; then BEGIN, one statement per table, COMMIT; then the
// files those rows named unlinked (delete mode) and their folders synced; then the same audit
// file as the run's, written in one go and synced. Throws std::runtime_error with the engine's
// or the file system's message.
SetBasedCounts setBasedPurge(SetBasedEngine& engine, const std::filesystem::path& folder, const std::string& account,
                             bool flagOnly);

// The account's rows counted: the benchmark's own check that the sides did the same work.
AccountTally tallyOf(SetBasedEngine& engine, const std::string& account);

} // namespace bench
