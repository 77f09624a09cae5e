// The benchmark's phases: each side's timed work on fresh copies, compared and printed.
#pragma once

#include "bench/bench_table.h"
#include "bench/phase_folder.h"

#include <array>
#include <string>

namespace bench {

inline constexpr double kSetBasedRatioTarget = 1.5;
// A delete run moves its files into the backup where the set-based side unlinks them.
inline constexpr double kHeldFilesRatioTarget = 1.2;
// A pooler in between costs a round trip through it for each statement.
inline constexpr double kPooledRatioTarget = 1.2;
inline constexpr double kChoiceRatioTarget = 1.5;
// A restore reads the account out of the backup and writes each row again, beside the run's one change a row.
inline constexpr double kRestoreRatioTarget = 2.0;
inline constexpr double kLockTargetMs = 50;
// A large account's run through the window against the set-based side with its verification.
inline constexpr double kLargeAccountRatioTarget = 2.0;
inline constexpr double kListSecondsTarget = 0.5;
inline constexpr double kPeakTargetMb = 64;
inline constexpr long kListAccounts = 100'000;

// The account's rows (all, flagged) and the files beside the database, counted in a child of their own.
struct Tally {
    long rows = 0;
    long flagged = 0;
    long files = 0;
    std::string failure;
};
Tally tallyIn(const Subject& subject);

// What holding files costs by itself: the run's file remover moving files into a backup's held
// folder, a batch at a time with its syncs and record, against unlinking them and syncing their
// folders, on each place's disk.
int compareHeldFiles(const Place& place, int repeat, Verdicts& verdicts);

// The window's median run, flag-only then delete, for the report's share.
using RunSeconds = std::array<double, 2>;

// The window, the stand-in and the set-based side in each mode, taking turns to go first; the
// problems met.
int compareRuns(const Place& place, const Tally& before, int repeat, Verdicts& verdicts, RunSeconds& windowSeconds);
// The window on a database whose account has many times the rows, against its runs on the first
// (`windowSeconds`): the time should grow no faster than the account's rows.
// The window's runs through a connection pooler against its runs straight to the server.
int comparePooled(const Place& place, const Tally& before, int repeat, Verdicts& verdicts);

int compareScale(const Place& scaled, const Tally& scaledBefore, const Tally& before, int repeat,
                 const RunSeconds& windowSeconds, Verdicts& verdicts);
// The file's choice through the window beside cp + fsync + the quick check of the copy.
int compareChoices(const Place& place, int repeat, Verdicts& verdicts);
// The server's choice through the window beside pg_dump alone at three compression levels.
int compareServerChoices(const Place& place, int repeat, Verdicts& verdicts);
// The account list of a database with many live accounts, read again into the window.
int listFill(const Place& place, int repeat, Verdicts& verdicts);
// The restore of the account against the delete run that removed it (each with its backup).
int compareRestore(const Place& place, int repeat, Verdicts& verdicts);
// The account report over the database as built, as a share of the window's runs.
int reportShare(const std::filesystem::path& original, int repeat, const RunSeconds& windowSeconds);

} // namespace bench
