// Bringing an account back: a run removes or flags it, others change the database, the restore puts back what it may.
#include "run/account_report.h"
#include "run/account_restore.h"
#include "run/note_name.h"
#include "tests/app/kept_records.h"
#include "tests/support/file_tree.h"
#include "tests/support/run_fixture.h"
#include "tests/support/sample_entries.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <csignal>
#include <deque>
#include <functional>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// A held file as a run records it in the backup's manifest.
struct Held {
    std::string pass;
    std::string table;
    std::string key;
    std::string source;
};

// Every file of `account` the sample's rows name and the folder holds, by the row that names it.
std::vector<Held> accountFiles(const std::map<std::string, std::vector<std::string>>& tables, const fs::path& folder,
                               const std::string& account)
{
    std::vector<Held> files;
    const auto add = [&](const std::string& pass, const std::string& table, const std::string& row,
                         std::string source) {
        if (fs::exists(folder / source))
            files.push_back({pass, table, fieldsOf(row)[0], std::move(source)});
    };
    for (const auto& [table, pass, dir] : {std::tuple{"Docindx", "Docindx", "ScanDocs/"},
                                           std::tuple{"PhotoIndx", "PhotoIndex", "Photos/"}}) {
        for (const std::string& row : tables.at(table)) {
            if (!rowOfAccount(row, account))
                continue;
            std::string name = fieldsOf(row)[5];
            std::replace(name.begin(), name.end(), '\\', '/');
            add(pass, table, row, dir + name);
        }
    }
    for (const std::string& row : tables.at("complain")) {
        if (!rowOfAccount(row, account))
            continue;
        std::string name = fieldsOf(row)[3];
        run::Get_Name(name);
        add("Notes", "complain", row, "Notes/" + name);
    }
    return files;
}

// The report as a comparable text: rows per table, and each file with its state and size.
std::string reportText(const run::AccountReport& r)
{
    std::string text;
    for (const run::ReportTable& t : r.tables)
        text += t.table + " " + std::to_string(t.live) + " " + std::to_string(t.flagged) + "\n";
    for (const run::ReportFile& f : r.files)
        text += f.pass + " " + f.folder + f.name + " " + std::to_string(static_cast<int>(f.outcome)) + " "
                + std::to_string(f.size) + (f.present() ? " present" : "") + "\n";
    return text;
}

std::vector<std::string> sorted(std::vector<std::string> rows)
{
    std::sort(rows.begin(), rows.end());
    return rows;
}

// A report's lines in an order of their own: the engine lists rows whose row keys changed in another.
std::vector<std::string> sortedLines(const std::string& text)
{
    std::vector<std::string> lines;
    for (std::size_t from = 0, end; (end = text.find('\n', from)) != std::string::npos; from = end + 1)
        lines.push_back(text.substr(from, end - from));
    return sorted(lines);
}

// What another user does between the run and the restore.
struct Between {
    const char* name;
    // SQL on the database after the run (empty: nothing), by mode and the key of the account's
    // first Letters row.
    std::function<std::string(bool flagOnly, const std::string& letter)> sql;
    // A file put where one of the account's files was.
    const char* takenFile;
    // The restore must leave the account's first Letters row where it is.
    bool letterListed;
    std::vector<std::string> listedFiles;
};

void PrintTo(const Between& b, std::ostream* os) { *os << b.name; }

class RestoreFixture : public RunFixture {
protected:
    explicit RestoreFixture(Engine engine) : RunFixture(engine, "data")
    {
        purge.setPasswordSetting(password);
        purge.setJournal(journal);
        restore.restoreFile.setFaults(&restoreAuditFaults);
    }
    FixedPassword password;
    KeptJournal journal;
    AuditFaultDevice restoreAuditFaults;
    run::AccountRestore restore{purge, clock, testLocale()};

    // The run a restore brings ACME back from: completed in the mode given, its database closed.
    void runAccount(bool flagOnly)
    {
        purge.chooseDatabase(dbFile().string());
        items.comboText = "ACME";
        items.flag = flagOnly;
        purge.purgeAccount(items.runRequest());
        ASSERT_EQ(purge.lastRun()->outcome, run::RunOutcome::Completed);
        purge.closeDatabase();
    }
};

class RemoveThenRestore : public OnEachEngineWith<RestoreFixture, std::tuple<bool, Between>> {};

TEST_P(RemoveThenRestore, PutsBackWhatNothingStandsInTheWayOfAndListsTheRest)
{
    const auto& [flagOnly, between] = testCase();
    const std::string db = dbFile().string();
    const auto before = snapshot();
    const std::vector<Held> files = accountFiles(before, dataFolder, "ACME");
    ASSERT_FALSE(files.empty());
    std::map<std::string, std::string> contents;
    for (const Held& f : files)
        contents[f.source] = fileBytes(dataFolder / f.source);
    std::string reportBefore;
    {
        db::Database d;
        d.Open(db, kTestPassword);
        reportBefore = reportText(run::AccountReport::read(d, dataFolder.string() + "/", "ACME"));
    }

    // The run, with its backup; a delete run holds its files in the backup.
    const fs::path backup = db + ".001";
    purge.chooseDatabase(db);
    ASSERT_TRUE(purge.databaseOpen());
    ASSERT_EQ(purge.backupMade(), backup.string());
    items.comboText = "ACME";
    items.flag = flagOnly;
    purge.purgeAccount(items.runRequest());
    ASSERT_EQ(purge.lastRun()->outcome, run::RunOutcome::Completed);
    purge.closeDatabase();

    std::string letter;
    for (const std::string& row : before.at("Letters")) {
        if (letter.empty() && rowOfAccount(row, "ACME"))
            letter = fieldsOf(row)[0];
    }
    ASSERT_FALSE(letter.empty());
    const std::vector<std::string> listedExpected =
        between.letterListed ? std::vector<std::string>{"Letters " + letter} : std::vector<std::string>{};
    if (const std::string sql = between.sql(flagOnly, letter); !sql.empty())
        executeDirect(dbFile(), sql);
    if (between.takenFile)
        plantFile(dataFolder / between.takenFile, "another user's\n");
    const auto changed = snapshot();

    const run::RestoreSummary s = restore.restore(backup.string(), db, "ACME");

    const bool listed = between.letterListed || !between.listedFiles.empty();
    EXPECT_EQ(s.outcome, listed ? run::RestoreOutcome::Listed : run::RestoreOutcome::Completed) << s.failure;
    EXPECT_EQ(s.backupMade, db + ".002");
    std::vector<std::string> listedRows;
    std::vector<std::string> listedFiles;
    for (const run::ListedItem& l : s.listed)
        (l.kind == "row" ? listedRows : listedFiles).push_back(l.kind == "row" ? l.table + " " + l.name : l.name);
    EXPECT_EQ(listedRows, listedExpected);
    EXPECT_EQ(listedFiles, between.listedFiles);

    // Every table: what others left or changed stays, and the account's rows are as they were
    // before the run, but those another change stands in the way of.
    const auto after = snapshot();
    for (const auto& [table, rows] : before) {
        std::vector<std::string> expected;
        for (const std::string& row : changed.at(table)) {
            if (!rowOfAccount(row, "ACME"))
                expected.push_back(row);
        }
        for (const std::string& row : rows) {
            const std::string listedAs = table + " " + fieldsOf(row)[0];
            const bool left = std::find(listedExpected.begin(), listedExpected.end(), listedAs)
                              != listedExpected.end();
            if (rowOfAccount(row, "ACME") && !left)
                expected.push_back(row);
        }
        // A listed row of the account stays as the change left it.
        for (const std::string& row : changed.at(table)) {
            const std::string listedAs = table + " " + fieldsOf(row)[0];
            if (rowOfAccount(row, "ACME")
                && std::find(listedExpected.begin(), listedExpected.end(), listedAs) != listedExpected.end())
                expected.push_back(row);
        }
        EXPECT_EQ(sorted(after.at(table)), sorted(expected)) << table;
    }

    // The files: back where they were, but one whose place is taken, which stays held.
    for (const Held& f : files) {
        const bool taken = between.takenFile && f.source == between.takenFile;
        EXPECT_EQ(fileBytes(dataFolder / f.source),
                  taken ? "another user's\n" : contents.at(f.source)) << f.source;
        if (flagOnly)
            continue;
        EXPECT_EQ(fs::exists(run::heldFolderOf(backup) / f.source), taken) << f.source;
    }
    if (!listed) {
        db::Database d;
        d.Open(db, kTestPassword);
        EXPECT_EQ(reportText(run::AccountReport::read(d, dataFolder.string() + "/", "ACME")), reportBefore);
    }
    EXPECT_EQ(s.filesMovedBack, flagOnly ? 0u : files.size() - between.listedFiles.size());
    const std::string audit = fileBytes(dataFolder / run::kRestoreAuditName);
    EXPECT_NE(audit.find("Restore of account ACME from " + backup.string()), std::string::npos);
    EXPECT_NE(audit.find(listed ? "Restore Completed, " : "Restore Completed" + std::string(kStamp)),
              std::string::npos);
    ASSERT_EQ(journal.lines.size(), 1u);
    EXPECT_NE(journal.lines[0].find(std::string("outcome=") + run::restoreOutcomeName(s.outcome)), std::string::npos);
}

std::string nothing(bool /*flagOnly*/, const std::string& /*letter*/) { return {}; }

const Between kBetween[] = {
    {"NothingInBetween", nothing, nullptr, false, {}},
    {"AnotherAccountChanged",
     [](bool, const std::string&) {
         return std::string("UPDATE ccaccnts SET accname = 'Zeta Imports plc' WHERE account = 'ZETA';"
                            " INSERT INTO \"Letters\" VALUES (9001, 'ZETA', ' ', 'C9/06', 'L-9001', 'New', '2027');");
     },
     nullptr, false, {}},
    // Its key taken by another account's new row (delete mode), or its row given away (flag mode).
    {"KeyTakenByAnotherAccount",
     [](bool flagOnly, const std::string& letter) {
         return flagOnly ? "UPDATE \"Letters\" SET account = 'ZETA', opstatus = ' ' WHERE id = " + letter
                         : "INSERT INTO \"Letters\" VALUES (" + letter + ", 'ZETA', ' ', 'C9/06', 'L-1', 'Taken', '2027')";
     },
     nullptr, true, {}},
    // Changed by another user since, still the account's and flagged (flag mode), or back as another row.
    {"RowChangedSince",
     [](bool flagOnly, const std::string& letter) {
         return flagOnly ? "UPDATE \"Letters\" SET description = 'Edited' WHERE id = " + letter
                         : "INSERT INTO \"Letters\" VALUES (" + letter + ", 'ACME', ' ', 'C9/06', 'L-1', 'New', '2027')";
     },
     nullptr, true, {}},
};

const Between kTakenPlace{"FilePlaceTaken", nothing, "ScanDocs/C0002 scan.tif", false, {"ScanDocs/C0002 scan.tif"}};

std::string caseName(const ::testing::TestParamInfo<std::tuple<Engine, std::tuple<bool, Between>>>& info)
{
    const auto& [flagOnly, between] = std::get<1>(info.param);
    return engineName(std::get<0>(info.param)) + (flagOnly ? "_FlagOnly_" : "_Delete_") + between.name;
}

std::string engineAndModeName(const ::testing::TestParamInfo<std::tuple<Engine, bool>>& info)
{
    return engineName(std::get<0>(info.param)) + (std::get<1>(info.param) ? "_FlagOnly" : "_Delete");
}

INSTANTIATE_TEST_SUITE_P(BothModes, RemoveThenRestore,
                         ::testing::Combine(::testing::ValuesIn(kEngines),
                                            ::testing::Combine(::testing::Values(true, false),
                                                               ::testing::ValuesIn(kBetween))),
                         caseName);
INSTANTIATE_TEST_SUITE_P(DeleteMode, RemoveThenRestore,
                         ::testing::Combine(::testing::ValuesIn(kEngines),
                                            ::testing::Values(std::tuple{false, kTakenPlace})),
                         caseName);

} // namespace

namespace {

// One manifest over the account's till receipt scan, and where the run held it.
struct ManifestCase {
    const char* name;
    // The held path relative to the database folder, given the backup's file name.
    std::function<std::string(const std::string& backupName)> held;
    // The manifest's lines, given the key of the row naming the file and the held path.
    std::function<std::vector<std::string>(const std::string& key, const std::string& held)> lines;
    bool movedBack;
    const char* listedKind;  // the kind of the one item listed; empty: none
    // After the run another user puts a symbolic link to a folder outside in place of ScanDocs/.
    bool scanDocsLinked = false;
};

std::string heldInBackup(const std::string& backupName) { return backupName + ".files/ScanDocs/C0002 scan.tif"; }

std::vector<std::string> committed(const std::string& key, const std::string& source, const std::string& held)
{
    return {"hold\t1", "file\t1\tDocindx\tDocindx\t" + key + "\t" + source + "\t" + held, "commit\t1"};
}

void PrintTo(const ManifestCase& c, std::ostream* os) { *os << c.name; }

class HeldManifest : public RestoreFixture, public ::testing::WithParamInterface<ManifestCase> {
protected:
    HeldManifest() : RestoreFixture(Engine::File) {}
};

TEST_P(HeldManifest, MovesBackOnlyWhatTheManifestSafelyNamesForARowPutBack)
{
    const ManifestCase& c = GetParam();
    const std::string db = dbFile().string();
    const auto before = snapshot();
    std::string key;
    for (const std::string& row : before.at("Docindx")) {
        if (fieldsOf(row)[5] == "C0002 scan.tif")
            key = fieldsOf(row)[0];
    }
    ASSERT_FALSE(key.empty());
    const std::string source = "ScanDocs/C0002 scan.tif";
    const std::string content = fileBytes(dataFolder / source);
    const fs::path backup = db + ".001";
    const std::string held = c.held(backup.filename().string());
    plantFile(dataFolder / held, content);

    ASSERT_NO_FATAL_FAILURE(runAccount(false));
    fs::create_directories(run::heldFolderOf(backup));
    {
        std::ofstream out(run::heldFolderOf(backup) / run::kHeldManifest, std::ios::binary);
        for (const std::string& line : c.lines(key, held))
            out << line << "\n";
    }
    plantFile(tmp.path() / "outside" / "keep.txt");
    if (c.scanDocsLinked) {
        fs::rename(dataFolder / "ScanDocs", dataFolder / "ScanDocs.before");
        fs::create_directory_symlink(tmp.path() / "outside", dataFolder / "ScanDocs");
    }
    const auto outsideBefore = fileTree(tmp.path() / "outside");

    const run::RestoreSummary s = restore.restore(backup.string(), db, "ACME");

    EXPECT_EQ(fs::exists(dataFolder / source), c.movedBack);
    if (c.movedBack) {
        EXPECT_EQ(fileBytes(dataFolder / source), content);
    }
    EXPECT_EQ(fs::exists(dataFolder / held), !c.movedBack);
    EXPECT_EQ(fileTree(tmp.path() / "outside"), outsideBefore) << "nothing outside the folders is touched";
    if (*c.listedKind) {
        ASSERT_EQ(s.listed.size(), 1u);
        EXPECT_EQ(s.listed[0].kind, c.listedKind);
        EXPECT_EQ(s.outcome, run::RestoreOutcome::Listed);
    } else {
        EXPECT_EQ(s.listed, std::vector<run::ListedItem>{});
        EXPECT_EQ(s.outcome, run::RestoreOutcome::Completed) << s.failure;
    }
    // Every row is back whatever became of the file.
    EXPECT_EQ(snapshot(), before);
}

const ManifestCase kManifests[] = {
    {"Committed", heldInBackup,
     [](const std::string& key, const std::string& held) { return committed(key, "ScanDocs/C0002 scan.tif", held); },
     true, ""},
    {"AHeldNameTakenBeforeGoesByTheManifest",
     [](const std::string& b) { return heldInBackup(b) + ".~1~"; },
     [](const std::string& key, const std::string& held) { return committed(key, "ScanDocs/C0002 scan.tif", held); },
     true, ""},
    {"AFolderOnAnotherFileSystem",
     [](const std::string& b) { return "ScanDocs/.purgewell-held/" + b + "/C0002 scan.tif"; },
     [](const std::string& key, const std::string& held) { return committed(key, "ScanDocs/C0002 scan.tif", held); },
     true, ""},
    // A batch left open by a run that died is settled from the database when the restore chooses
    // it: its row is gone, so its change was saved and the file is the backup's to bring back.
    {"AnOpenBatchIsSettledFromTheDatabaseFirst", heldInBackup,
     [](const std::string& key, const std::string& held) {
         return std::vector<std::string>{"hold\t1",
                                         "file\t1\tDocindx\tDocindx\t" + key + "\tScanDocs/C0002 scan.tif\t" + held};
     },
     true, ""},
    {"ABatchMovedBackIsNotTheBackups", heldInBackup,
     [](const std::string& key, const std::string& held) {
         auto lines = committed(key, "ScanDocs/C0002 scan.tif", held);
         lines.emplace_back("back\t1");
         return lines;
     },
     false, ""},
    {"ASourceClimbingOut", heldInBackup,
     [](const std::string& key, const std::string& held) {
         return committed(key, "ScanDocs/../../outside/C0002 scan.tif", held);
     },
     false, "manifest"},
    {"AHeldPlaceOutsideTheBackup", [](const std::string&) { return std::string("elsewhere/C0002 scan.tif"); },
     [](const std::string& key, const std::string& held) { return committed(key, "ScanDocs/C0002 scan.tif", held); },
     false, "manifest"},
    {"AHeldPlaceThatIsTheManifest", heldInBackup,
     [](const std::string& key, const std::string& held) {
         const std::string manifest = held.substr(0, held.find('/')) + "/Held.log";
         return committed(key, "ScanDocs/C0002 scan.tif", manifest);
     },
     false, "manifest"},
    {"AnAbsolutePath", heldInBackup,
     [](const std::string& key, const std::string& held) { return committed(key, "/etc/C0002 scan.tif", held); },
     false, "manifest"},
    {"ASourceInAnotherPassFolder", heldInBackup,
     [](const std::string& key, const std::string& held) { return committed(key, "Photos/C0002 scan.tif", held); },
     false, "manifest"},
    {"ATornLine", heldInBackup,
     [](const std::string& key, const std::string& held) {
         auto lines = committed(key, "ScanDocs/C0002 scan.tif", held);
         lines.emplace_back("file\t2\tDocindx");
         return lines;
     },
     true, "manifest"},
    {"AFolderOnTheWayLinkedElsewhere", heldInBackup,
     [](const std::string& key, const std::string& held) { return committed(key, "ScanDocs/C0002 scan.tif", held); },
     false, "file", true},
    // Named by a key no row of the account has, while the account's row names the file: not moved,
    // but listed.
    {"ARowNotAmongTheAccounts", heldInBackup,
     [](const std::string&, const std::string& held) { return committed("999", "ScanDocs/C0002 scan.tif", held); },
     false, "file"},
};

INSTANTIATE_TEST_SUITE_P(Lines, HeldManifest, ::testing::ValuesIn(kManifests),
                         [](const auto& info) { return std::string(info.param.name); });

} // namespace

namespace {

class RefusedMidTable : public OnEachEngineWith<RestoreFixture, bool> {};

// Row by row, the database refusing the account's second complaint: the first stays restored,
// the refused batch leaves nothing, the tables after it are not reached.
TEST_P(RefusedMidTable, KeepsTheSavedBatchesAndLeavesTheRefusedOneUndone)
{
    const bool flagOnly = testCase();
    const std::string db = dbFile().string();
    const auto before = snapshot();
    std::vector<std::string> acme;
    for (const std::string& row : before.at("complain")) {
        if (rowOfAccount(row, "ACME"))
            acme.push_back(row);
    }
    ASSERT_EQ(acme.size(), 3u);
    const std::string second = fieldsOf(acme[1])[0];

    ASSERT_NO_FATAL_FAILURE(runAccount(flagOnly));
    std::string keyColumn;
    for (const auto& t : sample::tableShapes()) {
        if (t.name == "complain")
            keyColumn = t.columns.front();
    }
    executeDirect(dbFile(),
                  skippingTrigger("complain", flagOnly ? "UPDATE" : "INSERT", "NEW." + keyColumn + " = " + second));
    const auto changed = snapshot();

    restore.batchTimeBound = std::chrono::nanoseconds(0);
    runClock.eachReading = std::chrono::nanoseconds(1);
    std::vector<std::size_t> complainBatches;
    runClock.beforeBatch = [&](const std::string& table, std::size_t first) {
        if (table == "complain")
            complainBatches.push_back(first);
    };
    const run::RestoreSummary s = restore.restore(db + ".001", db, "ACME");

    EXPECT_EQ(s.outcome, run::RestoreOutcome::Failed);
    EXPECT_NE(s.failure.find("refused"), std::string::npos) << s.failure;
    EXPECT_EQ(complainBatches, (std::vector<std::size_t>{0, 1}));
    const auto after = snapshot();
    EXPECT_EQ(after.at("ccaccnts"), before.at("ccaccnts"));
    std::vector<std::string> complaints;
    for (const std::string& row : changed.at("complain")) {
        if (!rowOfAccount(row, "ACME") || fieldsOf(row)[0] != fieldsOf(acme[0])[0])
            complaints.push_back(row);
    }
    complaints.push_back(acme[0]);
    EXPECT_EQ(sorted(after.at("complain")), sorted(complaints));
    EXPECT_EQ(after.at("Letters"), changed.at("Letters")) << "a table after the refusal is not reached";
    const std::string audit = fileBytes(dataFolder / run::kRestoreAuditName);
    EXPECT_NE(audit.find("complain: " + fieldsOf(acme[0])[0] + (flagOnly ? " Restored" : " Inserted")),
              std::string::npos);
    EXPECT_EQ(audit.find("complain: " + second + " "), std::string::npos);
    EXPECT_NE(audit.find("Error Occured: "), std::string::npos);
    EXPECT_NE(audit.find("from its row 2 was not saved"), std::string::npos) << audit;
}

INSTANTIATE_TEST_SUITE_P(BothModes, RefusedMidTable,
                         ::testing::Combine(::testing::ValuesIn(kEngines), ::testing::Values(true, false)),
                         engineAndModeName);

} // namespace

namespace {

// A No to either question changes nothing; a stop ends the restore before its next batch.
struct EndCase {
    const char* name;
    std::deque<run::Answer> answers;
    bool stopAtComplaints;
    run::RestoreOutcome outcome;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.name; }

class RestoreEnds : public OnEachEngineWith<RestoreFixture, EndCase> {};

TEST_P(RestoreEnds, EndsInOrderWithEverythingBeforeItSaved)
{
    const EndCase& c = testCase();
    const std::string db = dbFile().string();
    const auto before = snapshot();
    ASSERT_NO_FATAL_FAILURE(runAccount(false));
    const auto removed = snapshot();

    items.answers = c.answers;
    items.shown.clear();
    runClock.beforeBatch = [&](const std::string& table, std::size_t) {
        if (c.stopAtComplaints && table == "complain")
            purge.requestStop(SIGINT);
    };
    const run::RestoreSummary s = restore.restore(db + ".001", db, "ACME");

    EXPECT_EQ(s.outcome, c.outcome) << s.failure;
    EXPECT_EQ(s.backupMade, db + ".002") << "the backup comes before the questions";
    const auto after = snapshot();
    if (!c.stopAtComplaints) {
        EXPECT_EQ(after, removed);
        EXPECT_FALSE(fs::exists(dataFolder / run::kRestoreAuditName));
        return;
    }
    // The account row's batch was saved before the stop; the complaints' batch never began.
    EXPECT_EQ(after.at("ccaccnts"), before.at("ccaccnts"));
    EXPECT_EQ(after.at("complain"), removed.at("complain"));
    EXPECT_NE(fileBytes(dataFolder / run::kRestoreAuditName).find("Error Occured: Stopped on request"),
              std::string::npos);
}

const EndCase kEnds[] = {
    {"NoToTheFirstQuestion", {run::Answer::No}, false, run::RestoreOutcome::Declined},
    {"NoToTheSecondQuestion", {run::Answer::Yes, run::Answer::No}, false, run::RestoreOutcome::Declined},
    {"StopBeforeTheComplaints", {}, true, run::RestoreOutcome::Stopped},
};

INSTANTIATE_TEST_SUITE_P(Ends, RestoreEnds, ::testing::Combine(::testing::ValuesIn(kEngines), ::testing::ValuesIn(kEnds)),
                         engineCaseTestName<EndCase>);

} // namespace

namespace {

class ServerTextForms : public RestoreFixture {
protected:
    ServerTextForms() : RestoreFixture(Engine::Server) {}
};

// Sessions that write dates, intervals and floats their own way still find a flagged row as the
// dump stored it, and put it back.
TEST_F(ServerTextForms, AFlaggedRowWithADateComparesAsTheDumpWroteIt)
{
    executeDirect(dbFile(), "ALTER TABLE \"Letters\" ADD COLUMN sent date DEFAULT '2026-01-02',"
                            " ADD COLUMN waited interval DEFAULT '1 day 02:00', ADD COLUMN weight real DEFAULT 0.1;"
                            " DO $$BEGIN EXECUTE format('ALTER DATABASE %I SET DateStyle = %L', current_database(),"
                            " 'SQL, DMY'); EXECUTE format('ALTER DATABASE %I SET IntervalStyle = %L',"
                            " current_database(), 'sql_standard'); EXECUTE format('ALTER DATABASE %I SET"
                            " extra_float_digits = %s', current_database(), '0'); END$$");
    const std::string db = dbFile().string();
    const auto before = snapshot();
    ASSERT_NO_FATAL_FAILURE(runAccount(true));

    const run::RestoreSummary s = restore.restore(db + ".001", db, "ACME");

    EXPECT_EQ(s.outcome, run::RestoreOutcome::Completed) << (s.listed.empty() ? s.failure : s.listed[0].reason);
    EXPECT_EQ(snapshot(), before);
}

} // namespace

namespace {

// Letters keyed by a text, Docindx by two columns; on a file, each row's own row key differs
// from its key (the rows are copied in reverse).
const char* const kFileKeySql =
    "CREATE TABLE \"L2\" (\"id\" TEXT PRIMARY KEY, \"account\" TEXT, \"opstatus\" TEXT, \"compref\" TEXT,"
    " \"letterref\" TEXT, \"description\" TEXT, \"changed\" TEXT);"
    " INSERT INTO \"L2\" SELECT * FROM \"Letters\" ORDER BY id DESC; DROP TABLE \"Letters\";"
    " ALTER TABLE \"L2\" RENAME TO \"Letters\";"
    " CREATE TABLE \"D2\" (\"docid\" INTEGER, \"account\" TEXT, \"opstatus\" TEXT, \"compref\" TEXT, \"doctitle\" TEXT,"
    " \"docname\" TEXT, \"scanned\" TEXT, PRIMARY KEY (\"compref\", \"docid\"));"
    " INSERT INTO \"D2\" SELECT * FROM \"Docindx\" ORDER BY docid DESC; DROP TABLE \"Docindx\";"
    " ALTER TABLE \"D2\" RENAME TO \"Docindx\"";
const char* const kServerKeySql =
    "ALTER TABLE \"Letters\" ALTER COLUMN id TYPE text;"
    " ALTER TABLE \"Docindx\" DROP CONSTRAINT \"Docindx_pkey\", ADD PRIMARY KEY (compref, docid)";

class DeclaredKeys : public OnEachEngineWith<RestoreFixture, bool> {};

// Rows are found, compared and inserted by the table's declared key, and their files follow
// them, also when every row key of the file changed between the run and the restore.
TEST_P(DeclaredKeys, BringRowsAndFilesBackByTheirKeyWhateverTheRowKeysBecame)
{
    const bool flagOnly = testCase();
    executeDirect(dbFile(), engine() == Engine::File ? kFileKeySql : kServerKeySql);
    const std::string db = dbFile().string();
    const auto before = snapshot();
    const std::vector<Held> files = accountFiles(before, dataFolder, "ACME");
    ASSERT_FALSE(files.empty());
    std::string reportBefore;
    {
        db::Database d;
        d.Open(db, kTestPassword);
        reportBefore = reportText(run::AccountReport::read(d, dataFolder.string() + "/", "ACME"));
    }
    ASSERT_NO_FATAL_FAILURE(runAccount(flagOnly));
    // As a VACUUM may, or rows written again: no row keeps its row key, and the backup's are free.
    if (engine() == Engine::File)
        executeDirect(dbFile(), "UPDATE \"Letters\" SET rowid = -rowid; UPDATE \"Docindx\" SET rowid = -rowid");

    const run::RestoreSummary s = restore.restore(db + ".001", db, "ACME");

    EXPECT_EQ(s.outcome, run::RestoreOutcome::Completed) << (s.listed.empty() ? s.failure : s.listed[0].reason);
    const auto after = snapshot();
    for (const auto& [table, rows] : before)
        EXPECT_EQ(sorted(after.at(table)), sorted(rows)) << table;
    EXPECT_EQ(s.filesMovedBack, flagOnly ? 0u : files.size());
    for (const Held& f : files)
        EXPECT_TRUE(fs::exists(dataFolder / f.source)) << f.source;
    db::Database d;
    d.Open(db, kTestPassword);
    EXPECT_EQ(sortedLines(reportText(run::AccountReport::read(d, dataFolder.string() + "/", "ACME"))),
              sortedLines(reportBefore));
    // The audit names a row by its key, a key of two columns as its texts joined by "/".
    const std::string audit = fileBytes(dataFolder / run::kRestoreAuditName);
    std::string docKey;
    for (const std::string& row : before.at("Docindx")) {
        if (docKey.empty() && rowOfAccount(row, "ACME"))
            docKey = fieldsOf(row)[3] + "/" + fieldsOf(row)[0];
    }
    EXPECT_NE(audit.find("Docindx: " + docKey + (flagOnly ? " Restored" : " Inserted")), std::string::npos) << audit;
}

INSTANTIATE_TEST_SUITE_P(BothModes, DeclaredKeys,
                         ::testing::Combine(::testing::ValuesIn(kEngines), ::testing::Values(true, false)),
                         engineAndModeName);

// Letters keyed by a text of its own, on a file, whose engine compares keys by their column's
// collation and lets a key hold a Null.
struct FileKey {
    const char* name;
    const char* collation;
    // After the table is made and before the run.
    const char* before;
    // After the run, given the key of the account's first Letters row.
    std::string (*after)(const std::string& key);
    bool flagOnly;
    bool nullKey;
    const char* reason;
};

void PrintTo(const FileKey& c, std::ostream* os) { *os << c.name; }

class FileKeys : public RestoreFixture, public ::testing::WithParamInterface<FileKey> {
protected:
    FileKeys() : RestoreFixture(Engine::File) {}
};

// The account's first Letters row is listed, never inserted beside or over the row its key finds,
// and the restore goes on past it.
TEST_P(FileKeys, ListTheRowTheKeyCannotPutBackAndBringTheRestBack)
{
    const FileKey& c = GetParam();
    executeDirect(dbFile(), std::string("CREATE TABLE \"L2\" (\"id\" TEXT PRIMARY KEY ") + c.collation
                                + ", \"account\" TEXT, \"opstatus\" TEXT, \"compref\" TEXT, \"letterref\" TEXT,"
                                  " \"description\" TEXT, \"changed\" TEXT);"
                                  " INSERT INTO \"L2\" SELECT 'Letter-' || id, account, opstatus, compref, letterref,"
                                  " description, changed FROM \"Letters\"; DROP TABLE \"Letters\";"
                                  " ALTER TABLE \"L2\" RENAME TO \"Letters\";"
                                + c.before);
    const std::string db = dbFile().string();
    const auto before = snapshot();
    std::vector<std::string> acme;
    for (const std::string& row : before.at("Letters")) {
        if (rowOfAccount(row, "ACME"))
            acme.push_back(row);
    }
    ASSERT_FALSE(acme.empty());
    const std::string key = c.nullKey ? std::string() : fieldsOf(acme.front())[0];
    purge.chooseDatabase(db);
    items.comboText = "ACME";
    items.flag = c.flagOnly;
    purge.purgeAccount(items.runRequest());
    ASSERT_EQ(purge.lastRun()->outcome, run::RunOutcome::Completed);
    purge.closeDatabase();
    executeDirect(dbFile(), c.after(key));
    const auto changed = snapshot();

    const run::RestoreSummary s = restore.restore(db + ".001", db, "ACME");

    EXPECT_EQ(s.outcome, run::RestoreOutcome::Listed) << s.failure;
    EXPECT_EQ(s.listed, (std::vector<run::ListedItem>{{"row", "Letters", key, c.reason}}));
    // Others' rows and the listed row as the run and the change left them; the account's others as before.
    std::vector<std::string> expected;
    for (const std::string& row : changed.at("Letters")) {
        if (!rowOfAccount(row, "ACME") || fieldsOf(row)[0] == fieldsOf(acme.front())[0])
            expected.push_back(row);
    }
    expected.insert(expected.end(), acme.begin() + 1, acme.end());
    EXPECT_EQ(sorted(snapshot().at("Letters")), sorted(expected));
}

std::string takenInCapitals(const std::string& key)
{
    std::string taken = key;
    for (char& ch : taken)
        ch = static_cast<char>(std::toupper(static_cast<unsigned char>(ch)));
    return "INSERT INTO \"Letters\" VALUES ('" + taken + "', 'ZETA', ' ', 'C9/06', 'L-1', 'Taken', '2027')";
}

std::string nothingAfter(const std::string& /*key*/) { return "SELECT 1"; }

const FileKey kFileKeys[] = {
    // Found as equal to another account's key in capitals, which the batch's exact match misses.
    {"AKeyFoundAlike", "COLLATE NOCASE", "", takenInCapitals, false, false, "another account's row has its key"},
    // In flag mode: going by it would insert the row again beside its flagged self.
    {"ANullKey", "",
     "UPDATE \"Letters\" SET id = NULL"
     " WHERE rowid = (SELECT min(rowid) FROM \"Letters\" WHERE upper(account) = 'ACME')",
     nothingAfter, true, true, "its key is Null, which tells no row apart"},
};

INSTANTIATE_TEST_SUITE_P(Cases, FileKeys, ::testing::ValuesIn(kFileKeys),
                         [](const auto& info) { return std::string(info.param.name); });

class ManyRows : public OnEachEngineWith<RestoreFixture, bool> {};

// More of the account's rows in a table than one statement of the file engine binds values for,
// and more files than one group of moves back: each statement names no more, every row comes
// back once, and each file comes back but the one whose place another file took.
TEST_P(ManyRows, ComeBackInStatementsOfTheEnginesOwnSize)
{
    const bool flagOnly = testCase();
    executeDirect(dbFile(), "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1500)"
                            " INSERT INTO \"Letters\" SELECT 10000 + i, 'ACME', ' ', 'C0001/06', 'L-' || i, 'Bulk',"
                            " '2027' FROM n;"
                            " WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < 1100)"
                            " INSERT INTO \"Docindx\" SELECT 10000 + i, 'ACME', ' ', 'C0001/06', 'Scan', 'ACME\\bulk-'"
                            " || i || '.pdf', '2027' FROM n");
    for (int i = 1; i <= 1100; ++i)
        std::ofstream(dataFolder / "ScanDocs/ACME" / ("bulk-" + std::to_string(i) + ".pdf")) << i;
    const std::string db = dbFile().string();
    const auto before = snapshot();
    const std::vector<Held> files = accountFiles(before, dataFolder, "ACME");
    ASSERT_GT(files.size(), 1100u);
    ASSERT_NO_FATAL_FAILURE(runAccount(flagOnly));
    restore.batchTimeBound = std::chrono::hours(1);
    const std::string taken = "ScanDocs/ACME/bulk-1050.pdf";
    if (!flagOnly)
        std::ofstream(dataFolder / taken) << "another user's";

    const run::RestoreSummary s = restore.restore(db + ".001", db, "ACME");

    EXPECT_EQ(s.outcome, flagOnly ? run::RestoreOutcome::Completed : run::RestoreOutcome::Listed) << s.failure;
    for (const auto& [table, rows] : before)
        EXPECT_EQ(sorted(snapshot().at(table)), sorted(rows)) << table;
    if (!flagOnly) {
        ASSERT_EQ(s.listed.size(), 1u);
        EXPECT_EQ(s.listed[0].name, taken);
        EXPECT_EQ(fileBytes(dataFolder / taken), "another user's");
        for (const Held& f : files)
            EXPECT_TRUE(fs::exists(dataFolder / f.source)) << f.source;
        EXPECT_EQ(s.filesMovedBack + 1, files.size());
    }
    const auto letters = std::count_if(before.at("Letters").begin(), before.at("Letters").end(),
                                       [](const std::string& row) { return rowOfAccount(row, "ACME"); });
    for (const run::RestoreCount& t : s.tables) {
        if (t.table == "Letters") {
            EXPECT_EQ(flagOnly ? t.unflagged : t.inserted, static_cast<std::size_t>(letters));
        }
    }
}

INSTANTIATE_TEST_SUITE_P(BothModes, ManyRows,
                         ::testing::Combine(::testing::ValuesIn(kEngines), ::testing::Values(true, false)),
                         engineAndModeName);

// A table whose rows the restore cannot tell from live ones, and how it says so.
struct RefusedTable {
    const char* name;
    const char* sql;
    const char* says;
};

void PrintTo(const RefusedTable& c, std::ostream* os) { *os << c.name; }

class RefusedTables : public OnEachEngineWith<RestoreFixture, RefusedTable> {};

// The refusal comes before the questions: nothing changes, no file moves, no audit file is begun.
TEST_P(RefusedTables, FailTheRestoreBeforeAnythingChanges)
{
    const RefusedTable& c = testCase();
    executeDirect(dbFile(), c.sql);
    const std::string db = dbFile().string();
    ASSERT_NO_FATAL_FAILURE(runAccount(false));
    const auto removed = snapshot();
    std::set<std::string> tree = fileTree(dataFolder);
    const std::set<std::string> held = heldTree(dataFolder);

    const run::RestoreSummary s = restore.restore(db + ".001", db, "ACME");

    EXPECT_EQ(s.outcome, run::RestoreOutcome::Failed);
    EXPECT_NE(s.failure.find(c.says), std::string::npos) << s.failure;
    EXPECT_EQ(snapshot(), removed);
    tree.insert(fs::path(s.backupMade).filename().string());
    EXPECT_EQ(fileTree(dataFolder), tree);
    EXPECT_EQ(heldTree(dataFolder), held);
    EXPECT_FALSE(fs::exists(dataFolder / run::kRestoreAuditName));
    ASSERT_EQ(journal.lines.size(), 1u);
    EXPECT_NE(journal.lines[0].find("outcome=failed"), std::string::npos);
}

const RefusedTable kWithoutKey{
    "NoPrimaryKey",
    "CREATE TABLE \"LettersCopy\" AS SELECT * FROM \"Letters\"; DROP TABLE \"Letters\";"
    " ALTER TABLE \"LettersCopy\" RENAME TO \"Letters\"",
    "Table Letters has no primary key, so its rows in the backup cannot be told from its live rows."};
// The dump keeps the child's rows under the child, and a held file's record names a row by its
// key alone, which the parent's and the child's rows may share.
const RefusedTable kWithChildren{
    "InheritanceChildren",
    "CREATE TABLE letters_old (PRIMARY KEY (id)) INHERITS (\"Letters\");"
    " INSERT INTO letters_old (id, account, opstatus, description) VALUES (7001, 'ACME', ' ', 'Kept apart')",
    "Table Letters has inheritance children"};

INSTANTIATE_TEST_SUITE_P(Engines, RefusedTables,
                         ::testing::Combine(::testing::ValuesIn(kEngines), ::testing::Values(kWithoutKey)),
                         engineCaseTestName<RefusedTable>);
INSTANTIATE_TEST_SUITE_P(Server, RefusedTables,
                         ::testing::Combine(::testing::Values(Engine::Server), ::testing::Values(kWithChildren)),
                         engineCaseTestName<RefusedTable>);

} // namespace

namespace {

// Restore.Aud failing under a batch: the batch is not saved, the ones before it are.
struct AuditFault {
    const char* name;
    int entry;  // the k-th entry fails (0: none)
    int sync;   // the k-th sync fails (0: none)
    bool accountRowBack;
};

void PrintTo(const AuditFault& c, std::ostream* os) { *os << c.name; }

class RestoreAuditFault : public OnEachEngineWith<RestoreFixture, AuditFault> {};

TEST_P(RestoreAuditFault, LeavesTheBatchUnsavedAndLosesNothing)
{
    const AuditFault& c = testCase();
    const std::string db = dbFile().string();
    const auto before = snapshot();
    ASSERT_NO_FATAL_FAILURE(runAccount(false));
    const auto removed = snapshot();

    restoreAuditFaults.failEntryNumber(c.entry);
    restoreAuditFaults.failSyncNumber(c.sync);
    const run::RestoreSummary s = restore.restore(db + ".001", db, "ACME");

    EXPECT_EQ(s.outcome, run::RestoreOutcome::Failed);
    EXPECT_FALSE(s.failure.empty());
    const auto after = snapshot();
    EXPECT_EQ(after.at("ccaccnts"), c.accountRowBack ? before.at("ccaccnts") : removed.at("ccaccnts"));
    EXPECT_EQ(after.at("complain"), removed.at("complain"));
    EXPECT_EQ(s.rowsPutBack(), c.accountRowBack ? 1u : 0u);
}

const AuditFault kAuditFaults[] = {
    // The opening entry, the account table's, its row's, the complaints', then their first row's.
    {"TheFirstComplaintsEntry", 5, 0, true},
    {"TheAccountRowsEntry", 3, 0, false},
    {"TheAccountBatchsSync", 0, 1, false},
    {"TheComplaintsBatchsSync", 0, 2, true},
};

INSTANTIATE_TEST_SUITE_P(Faults, RestoreAuditFault,
                         ::testing::Combine(::testing::ValuesIn(kEngines), ::testing::ValuesIn(kAuditFaults)),
                         engineCaseTestName<AuditFault>);

} // namespace

namespace {

// Another user rewrites an index row of the account between the choice and the run: on the file
// its row key changes, so the run's record names the row's file by a key the backup does not have.
class RowRewrittenBeforeTheRun : public OnEachEngine<RestoreFixture> {};

TEST_P(RowRewrittenBeforeTheRun, ItsHeldFileIsListedWithWhereItStaysAndWhy)
{
    const std::string db = dbFile().string();
    const fs::path backup = db + ".001";
    purge.chooseDatabase(db);
    ASSERT_TRUE(purge.databaseOpen());
    executeDirect(dbFile(), "UPDATE \"Docindx\" SET rowid = rowid + 100000 WHERE docid = 1");
    items.comboText = "ACME";
    items.flag = false;
    purge.purgeAccount(items.runRequest());
    ASSERT_EQ(purge.lastRun()->outcome, run::RunOutcome::Completed);
    purge.closeDatabase();
    const std::string source = "ScanDocs/ACME/C0001-letter.pdf";
    const fs::path held = run::heldFolderOf(backup) / source;
    ASSERT_TRUE(fs::exists(held));

    const run::RestoreSummary s = restore.restore(backup.string(), db, "ACME");

    EXPECT_EQ(s.outcome, run::RestoreOutcome::Listed) << s.failure;
    std::vector<run::ListedItem> files;
    for (const run::ListedItem& l : s.listed) {
        if (l.kind == "file")
            files.push_back(l);
    }
    ASSERT_EQ(files.size(), 1u);
    EXPECT_EQ(files[0].table, "Docindx");
    EXPECT_EQ(files[0].name, source);
    EXPECT_TRUE(files[0].reason.starts_with("its row was rewritten after the backup was made")) << files[0].reason;
    EXPECT_TRUE(files[0].reason.ends_with("it stays at " + dbFile().filename().string() + ".001.files/" + source))
        << files[0].reason;
    EXPECT_TRUE(fs::exists(held)) << "left where the backup holds it";
    EXPECT_FALSE(fs::exists(dataFolder / source));
    const std::string audit = fileBytes(dataFolder / run::kRestoreAuditName);
    EXPECT_NE(audit.find("Docindx: " + source + " Not moved back: " + files[0].reason), std::string::npos) << audit;
    EXPECT_NE(audit.find("Restore Completed, "), std::string::npos) << audit;
}

INSTANTIATE_TEST_SUITE_P(FileEngine, RowRewrittenBeforeTheRun, ::testing::Values(Engine::File), engineTestName);

} // namespace

namespace {

// A record names a row by its key's texts: two keys never give one text, none leaves its field, and
// a key whose texts hold no "/", "\", tab or line end gives the text records written before gave it.
TEST(RecordKeyText, TellsEveryTwoKeysApartAndKeepsThePlainOnesAsTheyWere)
{
    const std::vector<std::vector<std::string>> keys = {
        {"a/b"}, {"a", "b"}, {"a\\", "b"}, {"a\\/b"}, {"a\\\\", "b"}, {"a", "/b"}, {"a/", "b"}, {"", "a/b"}, {"/a", "b"},
        {"a\tb"}, {"a\\tb"}, {"a\nb"}, {"a\\nb"}, {"a\rb"}, {"a\\rb"}, {"a\r\nb"}, {"a\\", "tb"},
    };
    std::set<std::string> texts;
    for (const auto& key : keys) {
        const std::string text = db::recordKeyText(key);
        EXPECT_TRUE(texts.insert(text).second) << testing::PrintToString(key);
        // The record's fields are apart by tabs and its lines by line ends.
        EXPECT_EQ(text.find_first_of("\t\r\n"), std::string::npos) << testing::PrintToString(key);
    }
    EXPECT_EQ(db::recordKeyText({"42"}), "42");
    EXPECT_EQ(db::recordKeyText({"ACME", "7", "x y"}), "ACME/7/x y");
    EXPECT_EQ(db::recordKeyText({"a/b", "c\\d"}), "a\\/b/c\\\\d");
}

} // namespace

namespace {

// Whether the file engine knows generated columns: before 3.31 it has none.
bool fileEngineHasGeneratedColumns(const fs::path& db)
{
    const std::string version = scalar(db, "SELECT sqlite_version()");
    const auto dot = version.find('.');
    const int major = std::stoi(version.substr(0, dot));
    const int minor = std::stoi(version.substr(dot + 1));
    return major > 3 || (major == 3 && minor >= 31);
}

// Letters with columns the database fills in itself, and where its key's sequence stands.
struct FilledIn {
    const char* name;
    bool flagOnly;
    bool identity;  // the key GENERATED ALWAYS AS IDENTITY (a server's), its sequence at 5000
    // After the run: the sequence set back to the highest key left, behind the account's rows.
    bool sequenceBehind;
};

void PrintTo(const FilledIn& c, std::ostream* os) { *os << c.name; }

class FilledInColumns : public OnEachEngineWith<RestoreFixture, FilledIn> {};

const char* const kLettersSequence = "pg_catalog.pg_get_serial_sequence('\"Letters\"', 'id')";

// A generated column is left to the database, which computes it again; an identity key takes its
// stored value, and its sequence never hands out a value a row put back holds, nor goes back.
TEST_P(FilledInColumns, TakeTheStoredValuesAndLeaveTheSequencePastThem)
{
    const FilledIn& c = testCase();
    if (engine() == Engine::File && !fileEngineHasGeneratedColumns(dbFile()))
        GTEST_SKIP() << "the file engine " << scalar(dbFile(), "SELECT sqlite_version()")
                     << " has no generated columns";
    // The account's keys above every other account's, so a sequence behind them is behind no one else.
    executeDirect(dbFile(), "UPDATE \"Letters\" SET id = id + 1000 WHERE upper(account) = 'ACME'");
    executeDirect(dbFile(),
                  onEngine<std::string>("ALTER TABLE \"Letters\" ADD COLUMN shown TEXT GENERATED ALWAYS AS"
                                        " (upper(description) || '!') VIRTUAL",
                                        "ALTER TABLE \"Letters\" ADD COLUMN shown text GENERATED ALWAYS AS"
                                        " (upper(description) || '!') STORED"));
    if (c.identity)
        executeDirect(dbFile(), "ALTER TABLE \"Letters\" ALTER COLUMN id ADD GENERATED ALWAYS AS IDENTITY;"
                                " SELECT pg_catalog.setval(" + std::string(kLettersSequence) + ", 5000)");
    const std::string db = dbFile().string();
    const auto before = snapshot();
    const std::string highestOfTheAccount =
        scalar(dbFile(), "SELECT max(id) FROM \"Letters\" WHERE upper(account) = 'ACME'");
    ASSERT_NO_FATAL_FAILURE(runAccount(c.flagOnly));
    if (c.sequenceBehind)
        executeDirect(dbFile(), "SELECT pg_catalog.setval(" + std::string(kLettersSequence)
                                    + ", (SELECT max(id) FROM \"Letters\"))");

    const run::RestoreSummary s = restore.restore(db + ".001", db, "ACME");

    EXPECT_EQ(s.outcome, run::RestoreOutcome::Completed) << (s.listed.empty() ? s.failure : s.listed[0].reason);
    EXPECT_EQ(snapshot(), before);
    if (!c.identity)
        return;
    // Another user's row after the restore takes the sequence's next value.
    executeDirect(dbFile(), "INSERT INTO \"Letters\" (account, opstatus, description) VALUES ('LATER', ' ', 'x')");
    EXPECT_EQ(scalar(dbFile(), "SELECT id FROM \"Letters\" WHERE account = 'LATER'"),
              c.sequenceBehind ? std::to_string(std::stol(highestOfTheAccount) + 1) : "5001");
}

const FilledIn kGenerated[] = {
    {"GeneratedFlagOnly", true, false, false},
    {"GeneratedDelete", false, false, false},
};
const FilledIn kIdentity[] = {
    {"IdentityFlagOnly", true, true, false},
    {"IdentitySequenceAheadDelete", false, true, false},
    {"IdentitySequenceBehindDelete", false, true, true},
};

// The file engine has no identity columns; a key of its own sequence (AUTOINCREMENT) is moved on
// by the engine itself past a key inserted, so a later row never takes a key put back.
class FileAutoincrement : public RestoreFixture {
protected:
    FileAutoincrement() : RestoreFixture(Engine::File) {}
};

TEST_F(FileAutoincrement, KeyIsNeverHandedOutAgainAfterTheRestore)
{
    executeDirect(dbFile(), "UPDATE \"Letters\" SET id = id + 1000 WHERE upper(account) = 'ACME';"
                            " CREATE TABLE \"L2\" (\"id\" INTEGER PRIMARY KEY AUTOINCREMENT, \"account\" TEXT,"
                            " \"opstatus\" TEXT, \"compref\" TEXT, \"letterref\" TEXT, \"description\" TEXT,"
                            " \"changed\" TEXT); INSERT INTO \"L2\" SELECT * FROM \"Letters\"; DROP TABLE \"Letters\";"
                            " ALTER TABLE \"L2\" RENAME TO \"Letters\"");
    const std::string db = dbFile().string();
    const auto before = snapshot();
    const std::string highestOfTheAccount =
        scalar(dbFile(), "SELECT max(id) FROM \"Letters\" WHERE upper(account) = 'ACME'");
    ASSERT_NO_FATAL_FAILURE(runAccount(false));
    executeDirect(dbFile(), "UPDATE sqlite_sequence SET seq = (SELECT max(id) FROM \"Letters\") WHERE name = 'Letters'");

    const run::RestoreSummary s = restore.restore(db + ".001", db, "ACME");

    EXPECT_EQ(s.outcome, run::RestoreOutcome::Completed) << (s.listed.empty() ? s.failure : s.listed[0].reason);
    for (const auto& [table, rows] : before)
        EXPECT_EQ(sorted(snapshot().at(table)), sorted(rows)) << table;
    executeDirect(dbFile(), "INSERT INTO \"Letters\" (account, opstatus, description) VALUES ('LATER', ' ', 'x')");
    EXPECT_EQ(scalar(dbFile(), "SELECT id FROM \"Letters\" WHERE account = 'LATER'"),
              std::to_string(std::stol(highestOfTheAccount) + 1));
}

INSTANTIATE_TEST_SUITE_P(Generated, FilledInColumns,
                         ::testing::Combine(::testing::ValuesIn(kEngines), ::testing::ValuesIn(kGenerated)),
                         engineCaseTestName<FilledIn>);
INSTANTIATE_TEST_SUITE_P(Identity, FilledInColumns,
                         ::testing::Combine(::testing::Values(Engine::Server), ::testing::ValuesIn(kIdentity)),
                         engineCaseTestName<FilledIn>);

} // namespace

namespace {

// Docindx keyed by texts that hold what a record's key text escapes: "/", "\", a tab, a line feed
// and a carriage return. `control` names the engine's function of a character code.
struct OddKey {
    const char* name;
    bool flagOnly;
    bool twoColumns;  // keyed by (compref, docid), two of whose keys join alike when not escaped
};

void PrintTo(const OddKey& c, std::ostream* os) { *os << c.name; }

class OddKeys : public OnEachEngineWith<RestoreFixture, OddKey> {
protected:
    // The account's index rows given keys of those characters.
    std::string oddKeysSql(bool twoColumns) const
    {
        const std::string ch = onEngine<std::string>("char", "chr");
        const std::string tab = ch + "(9)";
        const std::string crlf = ch + "(13) || " + ch + "(10)";
        const std::string key = twoColumns ? "compref, docid" : "docid";
        std::string sql = onEngine<std::string>(
            "CREATE TABLE \"D2\" (\"docid\" TEXT, \"account\" TEXT, \"opstatus\" TEXT, \"compref\" TEXT,"
            " \"doctitle\" TEXT, \"docname\" TEXT, \"scanned\" TEXT, PRIMARY KEY (" + key + "));"
            " INSERT INTO \"D2\" SELECT * FROM \"Docindx\"; DROP TABLE \"Docindx\";"
            " ALTER TABLE \"D2\" RENAME TO \"Docindx\";",
            "ALTER TABLE \"Docindx\" ALTER COLUMN docid TYPE text; ALTER TABLE \"Docindx\" DROP CONSTRAINT"
            " \"Docindx_pkey\", ADD PRIMARY KEY (" + key + ");");
        if (twoColumns)
            return sql + " UPDATE \"Docindx\" SET docid = 'x' WHERE docid = '1';"
                         " UPDATE \"Docindx\" SET compref = 'C0001', docid = '06/x' WHERE docid = '2';"
                         " UPDATE \"Docindx\" SET docid = '\\' || " + tab + " || '/' WHERE docid = '3'";
        return sql + " UPDATE \"Docindx\" SET docid = '1/a' || " + tab + " || 'b' WHERE docid = '1';"
                     " UPDATE \"Docindx\" SET docid = '2\\c' || " + crlf + " || 'd' WHERE docid = '2';"
                     " UPDATE \"Docindx\" SET docid = '3\\/' || " + ch + "(10) WHERE docid = '3'";
    }
};

// The rows and their files come back by those keys, and Restore.Aud keeps each entry to its line.
TEST_P(OddKeys, BringRowsAndFilesBackAndKeepEachEntryToItsLine)
{
    const OddKey& c = testCase();
    executeDirect(dbFile(), oddKeysSql(c.twoColumns));
    const std::string db = dbFile().string();
    const auto before = snapshot();
    const std::vector<Held> files = accountFiles(before, dataFolder, "ACME");
    ASSERT_FALSE(files.empty());
    ASSERT_NO_FATAL_FAILURE(runAccount(c.flagOnly));
    if (!c.flagOnly) {
        for (const Held& f : files)
            ASSERT_FALSE(fs::exists(dataFolder / f.source)) << f.source;
    }

    const run::RestoreSummary s = restore.restore(db + ".001", db, "ACME");

    EXPECT_EQ(s.outcome, run::RestoreOutcome::Completed)
        << (s.listed.empty() ? s.failure : s.listed[0].name + ": " + s.listed[0].reason);
    // A row inserted again on a file has another row key, which orders the snapshot.
    const auto after = snapshot();
    for (const auto& [table, rows] : before)
        EXPECT_EQ(sorted(after.at(table)), sorted(rows)) << table;
    EXPECT_EQ(s.filesMovedBack, c.flagOnly ? 0u : files.size());
    for (const Held& f : files)
        EXPECT_TRUE(fs::exists(dataFolder / f.source)) << f.source;
    // Each entry is a line of its own, then an empty one.
    const std::string audit = fileBytes(dataFolder / run::kRestoreAuditName);
    std::size_t docEntries = 0;
    for (std::size_t from = 0, end; (end = audit.find("\r\n\r\n", from)) != std::string::npos; from = end + 4) {
        const std::string entry = audit.substr(from, end - from);
        EXPECT_EQ(entry.find_first_of("\r\n\t"), std::string::npos) << entry;
        docEntries += entry.starts_with("Docindx: ") && !entry.starts_with("Docindx: ScanDocs/") ? 1 : 0;
    }
    EXPECT_EQ(docEntries, 3u) << audit;
}

const OddKey kOddKeys[] = {
    {"OneColumnFlagOnly", true, false},
    {"OneColumnDelete", false, false},
    {"TwoColumnsFlagOnly", true, true},
    {"TwoColumnsDelete", false, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, OddKeys,
                         ::testing::Combine(::testing::ValuesIn(kEngines), ::testing::ValuesIn(kOddKeys)),
                         engineCaseTestName<OddKey>);

} // namespace

namespace {

class PutBackBatch : public OnEachEngine<RestoreFixture> {};

// A restore's batch owns its transaction: dropped without its commit it leaves nothing, and rows
// put back in it after its end are the caller's error, which changes nothing and is no DbError.
TEST_P(PutBackBatch, LeavesNothingUnlessCommittedAndRefusesUseAfterItsEnd)
{
    const std::string db = dbFile().string();
    ASSERT_NO_FATAL_FAILURE(runAccount(false));
    const auto removed = snapshot();
    db::Database d;
    d.Open(db, kTestPassword);
    const std::vector<db::StoredRows> stored = d.ReadStoredRows(db + ".001", kTestPassword, {"Letters"}, "ACME");
    ASSERT_EQ(stored.size(), 1u);
    const db::StoredRows& letters = stored[0];
    ASSERT_FALSE(letters.rows.empty());
    {
        db::Batch dropped = d.BeginPutBack();
        const std::vector<db::PutBack> outcomes = d.PutBackRows(dropped, letters, 0, letters.rows.size());
        EXPECT_EQ(std::count(outcomes.begin(), outcomes.end(), db::PutBack::Inserted),
                  static_cast<std::ptrdiff_t>(letters.rows.size()));
    }
    EXPECT_EQ(snapshot(), removed);

    db::Batch ended = d.BeginPutBack();
    ended.Commit();
    EXPECT_THROW(d.PutBackRows(ended, letters, 0, 1), std::logic_error);
    db::Batch rolledBack = d.BeginPutBack();
    rolledBack.Rollback();
    EXPECT_THROW(d.PutBackRows(rolledBack, letters, 0, 1), std::logic_error);
    EXPECT_EQ(snapshot(), removed);

    db::Batch saved = d.BeginPutBack();
    (void)d.PutBackRows(saved, letters, 0, letters.rows.size());
    saved.Commit();
    EXPECT_TRUE(saved.Committed());
    EXPECT_NE(snapshot().at("Letters"), removed.at("Letters"));
}

INSTANTIATE_TEST_SUITE_P(Engines, PutBackBatch, ::testing::ValuesIn(kEngines), engineTestName);

} // namespace
