// Backups as the next user of the folder finds them, and the damage a database file can carry.
#pragma once

#include "db/backup.h"
#include "tests/support/scripted_items.h"

#include <filesystem>
#include <functional>
#include <set>
#include <string>
#include <vector>

namespace testing_support {

enum class Damage { LastPage, MiddlePage, SharedRoot };
const char* nameOf(Damage damage);

// Spoils the database as a failing disk (a page overwritten) or a faulty writer (two tables
// given one root page) would.
void damage(const std::filesystem::path& db, Damage how, const std::string& password = kTestPassword);

// The engine's quick check report of the file, a line each.
std::vector<std::string> quickCheckLines(const std::filesystem::path& db, const std::string& password = kTestPassword);

// What a backup left beside the database, against the database as it was copied.
struct BackupsLeft {
    std::set<std::string> whole;         // numbered names holding a whole, sound copy
    std::vector<std::string> problems;   // anything else under a numbered name, and why
    std::set<std::string> others;        // any other name that was not there before
};
BackupsLeft backupsBeside(const std::filesystem::path& db, const std::set<std::string>& namesBefore,
                          const std::string& password = kTestPassword);

// The names in a folder.
std::set<std::string> namesIn(const std::filesystem::path& folder);

} // namespace testing_support
