// The account report as the command prints it: an aligned table for people, JSON for scripts.
#pragma once

#include "run/account_report.h"

#include <string>

// The version of the JSON's layout; a change that would break a script reading it takes the next.
inline constexpr int kReportFormat = 1;

// No row of the account in any table, flagged or not, and no file named for it.
bool foundNothing(const run::AccountReport& report);

// Tables, then files, then totals, in columns, and a line saying so when nothing was found.
// Controls, direction marks and bytes that are not UTF-8 show escaped (run::shownText), so a
// stored name can neither break the columns, drive the terminal, nor pass for another.
std::string reportTable(const run::AccountReport& report, const std::string& databasePath);

// One JSON object: format, database, account, tables, files, totals; texts exactly as stored,
// but that text that is not UTF-8 has its stray bytes replaced by U+FFFD.
std::string reportJson(const run::AccountReport& report, const std::string& databasePath);
