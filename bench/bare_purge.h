// The run written straight against an engine's C API: the yardstick the controller is timed against.
#pragma once

#include "bench/bare_engine.h"

#include <filesystem>
#include <string>
#include <vector>

namespace bench {

// How much of the run the bare side does; it must match what the controller's pass table covers.
enum class BareScope { MasterTables, WholeRun };

struct BareCounts {
    long rows = 0;
    long files = 0;
};

// The tables a scope treats, in run order.
std::vector<std::string> scopeTables(BareScope scope);

// The passes over `engine`, with the audit file and the account's files in `folder`: one read per
// table, then per row one change by key committed on its own and a flushed audit line; after the
// run, the account's rows counted again and the account list read again, as the program does.
// Throws std::runtime_error with the engine's or the file system's message.
BareCounts barePurge(BareEngine& engine, const std::filesystem::path& folder, const std::string& account,
                     bool flagOnly, BareScope scope);

// Counts the account's rows; the benchmark's own check that the sides did the same work.
AccountTally bareTally(BareEngine& engine, const std::string& account, BareScope scope);

} // namespace bench
