// The benchmark's command line.
#pragma once

#include <filesystem>
#include <optional>

namespace bench {

inline constexpr long kDefaultBulkRows = 20'000;
inline constexpr long kFullBulkRows = 1'000'000;

struct Arguments {
    // Phases per side. On a server each commit waits on the disk's flush, and the disk's flushes a
    // second swing by a fifth from one second to the next here, so a side's runs swing as much:
    // the server's medians are taken over more runs.
    int repeat = 0;  // unset: 3, on a server 5
    int repeats() const { return repeat > 0 ? repeat : server ? 5 : 3; }
    long bulkRows = kDefaultBulkRows;
    std::filesystem::path dir;
    std::filesystem::path tmpfs;
    bool noTmpfs = false;
    bool xvfb = false;
    bool server = false;
    // Also a database where every bulk row is the account's: about a million of its rows with --full.
    bool largeAccounts = false;
    // Only the large accounts' runs (the first database is still built for their counts): the
    // other phases take minutes that a measurement of the large accounts does not need.
    bool onlyLargeAccounts = false;
};

// Nothing when an argument is not one of the bench's.
std::optional<Arguments> parseArguments(int argc, char** argv);

inline constexpr const char* kUsage
    = "usage: purgewell_bench [--full | --bulk-rows N] [--repeat N] [--dir FOLDER] [--tmpfs FOLDER | --no-tmpfs]"
      " [--xvfb] [--server] [--large-accounts | --only-large-accounts]\n";

} // namespace bench
