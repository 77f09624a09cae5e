// The account report as a command makes it: refusals, the read-only open, the output, the exit status.
#pragma once

#include "run/password_setting.h"

#include <string>

// Exit statuses of the report, and of a run's dry run.
inline constexpr int kReportMade = 0;
inline constexpr int kReportNotMade = 1;
inline constexpr int kReportRefused = 2;  // a wrong command line, or an account a run refuses
inline constexpr int kReportNothingFound = 4;

// Reads the report of `account` in `database` without changing anything and prints it on standard
// output, as a table or as JSON; one line on standard error, named by `program`, when it cannot.
// Needs the application object: the credential store is asked through its event loop.
int printAccountReport(const char* program, const std::string& database, const std::string& account, bool json,
                       run::PasswordSetting& password);
