// A sample database in a temporary folder, opened into the routines, with the window's stand-in.
#pragma once

#include "run/account_purge.h"
#include "db/db_error.h"
#include "tests/support/db_peek.h"
#include "tests/support/scripted_items.h"
#include "tests/support/temp_folder.h"
#include "tools/sample_database.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace testing_support {

class RunFixture : public ::testing::Test {
protected:
    RunFixture();

    // Opens the database into dbSource as a database choice leaves it.
    void openDatabase(const db::OpenOptions& options = {});

    std::filesystem::path dbFile() const { return tmp.path() / sample::kFileName; }
    std::filesystem::path auditFile() const { return tmp.path() / "Import.Aud"; }
    std::string audit() const;  // the whole audit file, as bytes

    // Every table's rows, by table name.
    std::map<std::string, std::vector<std::string>> snapshot() const;

    TempFolder tmp;
    ScriptedItems items;
    FixedClock clock;
    run::AccountPurge purge{items, clock, testLocale()};
};

// The audit file text for these entry texts, each stamped with kStamp.
std::string auditText(const std::vector<std::string>& entries);

// Whether a stored row ("id|account|opstatus|...") belongs to the account, by the matching rule.
bool rowOfAccount(const std::string& row, const std::string& account);

} // namespace testing_support
