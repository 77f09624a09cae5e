// A sample database in a temporary folder, on either engine, opened into the routines, with the window's stand-in.
#pragma once

#include "run/account_purge.h"
#include "tests/support/audit_fault_device.h"
#include "tests/support/hold_fault_device.h"
#include "db/db_error.h"
#include "tests/support/db_peek.h"
#include "tests/support/engines.h"
#include "tests/support/scripted_items.h"
#include "tests/support/temp_folder.h"
#include "tools/sample_database.h"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

namespace testing_support {

// Where a fixture's sample lives: an encrypted comp.mdb, or a fresh database of the test server
// named by complaints.pgservice. The database folder and its files are the same on both.
class RunFixture : public ::testing::Test {
protected:
    // The sample goes into this folder under the temporary folder, leaving room above it.
    explicit RunFixture(Engine engine = Engine::File, const std::filesystem::path& subfolder = {});
    explicit RunFixture(const std::filesystem::path& subfolder) : RunFixture(Engine::File, subfolder) {}
    // Drops the server databases the fixture made.
    ~RunFixture() override;
    RunFixture(const RunFixture&) = delete;
    RunFixture& operator=(const RunFixture&) = delete;

    // Opens the database into dbSource as a database choice leaves it.
    void openDatabase(const db::OpenOptions& options = {});

    // The database's path on the fixture's engine: what the user would choose.
    std::filesystem::path dbFile() const { return dbFile_; }
    Engine engine() const noexcept { return engine_; }
    // The first on the file engine, the second on the server: for an engine's own text or SQL.
    template <class T>
    T onEngine(T file, T server) const
    {
        return engine_ == Engine::File ? file : server;
    }
    // The engine's message for a table it does not have.
    std::string noSuchTable(const std::string& table) const;
    // The engine's message for a column a table does not have.
    std::string noSuchColumn(const std::string& table, const std::string& column) const;
    // SQL that makes the engine refuse every `event` (UPDATE or DELETE) of a row of `table`, with
    // `message` as its error text.
    std::string refusingTrigger(const std::string& table, const std::string& event, const std::string& message) const;
    // SQL that makes the engine quietly skip every `event` (UPDATE or DELETE) of a row of `table`
    // for which `condition` (on OLD) holds, with no error: a trigger that keeps such rows.
    std::string skippingTrigger(const std::string& table, const std::string& event, const std::string& condition) const;
    // Writes another sample into `folder` on the fixture's engine (a server database of its own),
    // its key or its role's password `password`; gives the database's path.
    std::filesystem::path writeSample(const std::filesystem::path& folder, sample::Options options = {},
                                      const std::string& password = kTestPassword);
    // A fresh, empty database of the test server, its role's password `password`, and its
    // connection file in `folder`; gives the connection file's path. Dropped with the fixture.
    std::filesystem::path emptyServerDatabase(const std::filesystem::path& folder,
                                              const std::string& password = kTestPassword);
    std::filesystem::path auditFile() const { return dataFolder / "Import.Aud"; }
    std::string audit() const;  // the whole audit file, as bytes

    // Every table's rows, by table name.
    std::map<std::string, std::vector<std::string>> snapshot() const;

private:
    Engine engine_;
    std::vector<std::string> serverDatabases_;  // to drop at the end

protected:
    TempFolder tmp;
    std::filesystem::path dataFolder;  // the database folder
    std::filesystem::path dbFile_;
    ScriptedItems items;
    FixedClock clock;
    // The run's waits and batches go by it, not by the machine's speed.
    SteppedWaitClock runClock;
    // The run's audit file goes through it.
    AuditFaultDevice auditFaults;
    // The run's held files go through it.
    HoldFaultDevice fileFaults;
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
        auto file = writeSample(fresh.path(), {.withFiles = false});
        purge.dbSource.Open(file.string(), kTestPassword);
        auditFaults.failEntryNumber(failingEntry);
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

// Gives each account, stored as exactly these bytes (UTF-8 or not; a server's database takes only
// UTF-8), a live account row and one row in every other table of the sample, keyed from 1001, its
// columns 3 and 4 "R-n" and "X-n" counted over all rows added.
void addAccountRows(const std::filesystem::path& db, const std::vector<std::string>& accounts);

// The rows a pass leaves of these: the account's rows flagged "D" (flag-only) or gone (delete mode).
std::vector<std::string> treatedRows(const std::vector<std::string>& rows, const std::string& account,
                                     bool flagOnly);

} // namespace testing_support
