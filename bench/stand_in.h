// The benchmark's stand-in side: the real controller with a window that paints nothing.
#pragma once

#include "bench/child_phase.h"

#include <filesystem>
#include <string>

namespace bench {

// A run of `account` through cmdImport_Click on `database` (an encrypted database file or a
// connection file, its folder the database folder), opened as a choice leaves it, with
// the boxes answered Yes and OK and no window at all: what the run costs without its window.
void standInRunPhase(const std::filesystem::path& database, const std::string& password, const std::string& account,
                     bool flagOnly, PhaseReport& report);

} // namespace bench
