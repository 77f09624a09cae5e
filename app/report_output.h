// The account report as the command prints it: an aligned table for people, JSON for scripts.
#pragma once

#include "run/account_report.h"

#include <string>

// Tables, then files, then totals, in columns. Control characters and bytes that are not UTF-8
// show as \xNN, so a stored name can neither break the columns nor pass for another.
std::string reportTable(const run::AccountReport& report, const std::string& databasePath);

// One JSON object: database, account, tables, files, totals. Text that is not UTF-8 has its
// stray bytes replaced by U+FFFD.
std::string reportJson(const run::AccountReport& report, const std::string& databasePath);
