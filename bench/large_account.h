// Peak memory of passes over one large account on the server: the keys come in pages as the
// batches need them, so the peak goes with the batch, not the account.
#pragma once

#include "bench/bench_table.h"
#include "bench/server_databases.h"

#include <filesystem>

namespace bench {

// Fills one table with `rows` rows of the account, then flags them all batch by batch as a run's
// pass does, in a child of its own: once in key order, once in an order of the client's (kept
// whole, compactly). Prints each peak beside the target; gives the number of phases that failed.
int compareLargeAccountPeaks(ServerDatabases& server, const std::filesystem::path& work, long rows,
                             Verdicts& verdicts);

} // namespace bench
