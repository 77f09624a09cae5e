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
    // The sample goes into this folder under the temporary folder, leaving room above it.
    explicit RunFixture(const std::filesystem::path& subfolder);

    // Opens the database into dbSource as a database choice leaves it.
    void openDatabase(const db::OpenOptions& options = {});

    std::filesystem::path dbFile() const { return dataFolder / sample::kFileName; }
    std::filesystem::path auditFile() const { return dataFolder / "Import.Aud"; }
    std::string audit() const;  // the whole audit file, as bytes

    // Every table's rows, by table name.
    std::map<std::string, std::vector<std::string>> snapshot() const;

    TempFolder tmp;
    std::filesystem::path dataFolder;  // the database folder
    ScriptedItems items;
    FixedClock clock;
    run::AccountPurge purge{items, clock, testLocale()};
};

// One pass run on its own: the database open and the audit file open before it.
class PassFixture : public RunFixture {
protected:
    using RunFixture::RunFixture;
    void SetUp() override
    {
        openDatabase();
        ASSERT_TRUE(purge.nextFile.open(auditFile()));
    }
    // Opens a fresh sample (no files) in `fresh` and a new audit file there whose k-th entry fails.
    std::filesystem::path openFreshWithAuditFault(const TempFolder& fresh, int failingEntry)
    {
        sample::write(fresh.path(), kTestPassword, {.withFiles = false});
        auto file = fresh.path() / sample::kFileName;
        purge.dbSource.Open(file.string(), kTestPassword);
        purge.nextFile.failEntryNumber(failingEntry);
        EXPECT_TRUE(purge.nextFile.open(fresh.path() / "Import.Aud"));
        return file;
    }
    // Closes the audit file and gives its whole text.
    std::string finish()
    {
        purge.nextFile.close();
        return audit();
    }
};

// The audit file text for these entry texts, each stamped with kStamp.
std::string auditText(const std::vector<std::string>& entries);
// The entry texts of an audit file stamped with kStamp; what follows the last entry is marked.
std::vector<std::string> entriesOf(const std::string& audit);

// Whether a stored row ("id|account|opstatus|...") belongs to the account, by the matching rule.
bool rowOfAccount(const std::string& row, const std::string& account);

// Gives each account, stored as exactly these bytes (UTF-8 or not), a live account row and one row
// in every other table of the sample, its columns 3 and 4 "R-n" and "X-n" counted over all rows added.
void addAccountRows(const std::filesystem::path& db, const std::vector<std::string>& accounts);

// The rows a pass leaves of these: the account's rows flagged "D" (flag-only) or gone (delete mode).
std::vector<std::string> treatedRows(const std::vector<std::string>& rows, const std::string& account,
                                     bool flagOnly);

} // namespace testing_support
