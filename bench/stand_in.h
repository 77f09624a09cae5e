// The benchmark's stand-in side: the real controller with a window that paints nothing.
#pragma once

#include "bench/child_phase.h"

#include <filesystem>
#include <string>

namespace bench {

// A run of `account` on `database` (an encrypted database file or a
// connection file, its folder the database folder), opened as a choice leaves it, with
// the boxes answered Yes and OK and no window at all: what the run costs without its window.
void standInRunPhase(const std::filesystem::path& database, const std::string& password, const std::string& account,
                     bool flagOnly, PhaseReport& report);

// A delete run of `account` with its database choice (the backup and the open), then the restore
// of the account from that run's backup: the restore's seconds in the report, the run's in
// values[0] (microseconds), the rows the restore put back in values[1] and the rows it found in
// the backup in values[2].
void standInRestorePhase(const std::filesystem::path& database, const std::string& password,
                         const std::string& account, PhaseReport& report);

} // namespace bench
