// The benchmark's window side: the real window in a child of its own, its boxes answered Yes and OK.
#pragma once

#include "bench/child_phase.h"

#include <filesystem>
#include <string>

namespace bench {

// The Qt platform the window side paints on: what QT_QPA_PLATFORM names, else the display in
// $DISPLAY where there is one, else offscreen (which still paints into a real backing store).
std::string windowPlatform();

// Each runs inside a phase's child: it makes the application and the window, starts the window as
// the program does (the warning answered), chooses `database` (an encrypted database file or a
// connection file) through "Find DB File", and times:

// a run of `account` in one mode through "Go Ahead and Delete", until the window has painted what
// it left; values[0] the accounts listed afterwards, values[2] the run's longest batch hold in
// microseconds, values[3] the check after the run (which the run's time includes) read once
// more after it, on the run's connection, in microseconds.
void windowRunPhase(const std::filesystem::path& database, const std::string& password, const std::string& account,
                    bool flagOnly, PhaseReport& report);

// the choice itself: the file dialog answered, backup, open, account list, painted; values[0] the
// accounts listed.
void windowChoicePhase(const std::filesystem::path& database, const std::string& password, PhaseReport& report);

// the account list read again into the window after the choice, painted; values[0] the accounts
// listed; values[1] the choice's own time in microseconds.
void windowListPhase(const std::filesystem::path& database, const std::string& password, PhaseReport& report);

} // namespace bench
