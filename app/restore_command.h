// purgewell-restore's work, apart from main: the restore through the controller, its exit status, its summary.
#pragma once

#include "app/terminal_items.h"
#include "run/account_restore.h"

#include <cstdio>
#include <string>

inline constexpr const char* kRestoreProgram = "purgewell-restore";

// Exit statuses.
inline constexpr int kRestoreCompleted = 0;  // everything of the account the backup holds is back
inline constexpr int kRestoreFailed = 1;
inline constexpr int kRestoreRefused = 2;    // a wrong command line, no way to answer, or a No
inline constexpr int kRestoreListed = 3;     // rows or files left where other changes stand in their way
inline constexpr int kRestoreNotFound = 4;   // the backup holds nothing of the account

// The version of the summary's layout.
inline constexpr int kRestoreSummaryFormat = 1;

struct RestoreRequest {
    std::string backup;
    std::string database;
    std::string account;
    bool yes = false;
    bool json = false;
};

// Refuses before the backup what cannot be restored, then restores through `restore`. Prints the
// summary on `out` when asked, also when it fails; gives the exit status.
int executeRestore(const RestoreRequest& request, run::AccountRestore& restore, TerminalItems& items, std::FILE* out);

std::string restoreSummaryJson(const run::RestoreSummary& summary);
