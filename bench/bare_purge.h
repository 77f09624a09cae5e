// The run written straight against the engine's C API: the yardstick the controller is timed against.
#pragma once

#include <filesystem>
#include <memory>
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

struct AccountTally {
    long rows = 0;     // the account's rows in the scope's tables
    long flagged = 0;  // of them, those with opstatus "D"
};

class BarePurge {
public:
    // Opens, proves the key, sets synchronous FULL and registers the upper-case rule, so none of
    // that falls inside the timing (the controller's database is open before its run too).
    BarePurge(const std::filesystem::path& folder, const std::string& password);
    ~BarePurge();
    BarePurge(const BarePurge&) = delete;
    BarePurge& operator=(const BarePurge&) = delete;

    // One scan per table collecting keys, then per row an autocommit UPDATE or DELETE by key and
    // a flushed audit line; after the run, one count per table of what is left. Throws
    // std::runtime_error with the engine's or file system's message.
    BareCounts run(const std::string& account, bool flagOnly, BareScope scope);

    // Counts the account's rows; the benchmark's own check that both sides did the same work.
    AccountTally tally(const std::string& account, BareScope scope);

private:
    struct Engine;
    std::unique_ptr<Engine> engine_;
    std::filesystem::path folder_;
};

} // namespace bench
