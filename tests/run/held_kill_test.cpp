// A run killed at a chosen row: the rows saved, their entries and the files held agree, and the next choice and run finish the job.
#include "tests/support/file_tree.h"
#include "tests/support/run_fixture.h"
#include "tests/support/sample_entries.h"
#include "tests/run/held_record.h"

#include "run/file_remover.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <map>
#include <set>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Where the run dies: at the refresh of a pass's row, or at a step of holding a file or of
// putting a batch's entries on the disk, each counted from the run's start.
enum class KillAt { RowRefresh, HeldNameChosen, LinesSynced, FileRenamed, EntriesSynced };

struct KillPoint {
    const char* name;
    KillAt at;
    const char* progress;  // RowRefresh: the progress text of the pass's rows
    int nth;               // killed at the nth such moment
    bool flagOnly;
    bool placeTaken = false;   // an earlier run's file already holds the held place of "C0002 scan.tif"
    std::size_t unsaved = 0;  // entries the dead run's audit file holds for rows whose change was not saved
    bool notesWaiting = false;  // the notes pass's saved batch waits for its complaints, its entries written
};

void PrintTo(const KillPoint& k, std::ostream* os) { *os << k.name; }

const KillPoint kKills[] = {
    {"DocindxDelete", KillAt::RowRefresh, "Deleting Docindx Record: ", 2, false},
    {"DocindxFlagOnly", KillAt::RowRefresh, "Deleting Docindx Record: ", 2, true},
    {"PhotoIndexDelete", KillAt::RowRefresh, "Deleting PhotoIndex Record: ", 1, false},
    {"NotesDelete", KillAt::RowRefresh, "Deleting Notes Record: ", 2, false},
    {"LettersDelete", KillAt::RowRefresh, "Deleting MasterFile Letters Record: ", 1, false, false, 0, true},
    {"LettersFlagOnly", KillAt::RowRefresh, "Deleting MasterFile Letters Record: ", 1, true},
    {"ComplaintsDelete", KillAt::RowRefresh, "Deleting Complaint Record: ", 2, false, false, 0, true},
    {"ComplaintsFlagOnly", KillAt::RowRefresh, "Deleting Complaint Record: ", 2, true},
    // A file's held name chosen and its line queued, nothing of the batch on the disk; just after a rename.
    {"BeforeTheFirstRename", KillAt::HeldNameChosen, "", 1, false},
    {"AfterTheSecondRename", KillAt::FileRenamed, "", 2, false},
    // Every line of the batch on the disk, no file moved yet.
    {"AfterTheLinesSyncBeforeAnyRename", KillAt::LinesSynced, "", 1, false},
    {"AfterTheThirdRenameANotesFile", KillAt::FileRenamed, "", 5, false},
    // The line on the disk names a place an earlier run's file holds: settling leaves that file
    // alone. Then the line of the next free name synced, its rename not made.
    {"BeforeARenameToATakenPlace", KillAt::LinesSynced, "", 1, false, true},
    {"BeforeTheRenameToTheNextFreeName", KillAt::LinesSynced, "", 2, false, true},
    // The batch's entries are on the disk, its commit is not: the next run's audit file says so.
    {"AfterDocindxEntriesDelete", KillAt::EntriesSynced, "", 1, false, false, 3},
    {"AfterDocindxEntriesFlagOnly", KillAt::EntriesSynced, "", 1, true, false, 3},
    {"AfterLettersEntriesFlagOnly", KillAt::EntriesSynced, "", 3, true, false, 1},
};

class HeldKill : public OnEachEngineWith<RunFixture, KillPoint> {
protected:
    void SetUp() override
    {
        dataFolder = tmp.path() / "data";
        dbFile_ = writeSample(dataFolder, {.withFiles = true});
        if (testCase().placeTaken)
            plantFile(takenPlace(), kEarlierFile);
    }

    static constexpr const char* kEarlierFile = "an earlier run's file\n";
    fs::path takenPlace() const { return dataFolder / (dbFile().filename().string() + ".001.files/ScanDocs/C0002 scan.tif"); }

    // The run in a child that kills itself at the chosen row, as a kill from outside would end it there.
    void runAndDie()
    {
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            try {
                openDatabase();
                items.comboText = "ACME";
                items.flag = testCase().flagOnly;
                const KillPoint& k = testCase();
                int seen = 0;
                const auto count = [&](KillAt at) {
                    if (at == k.at && ++seen == k.nth)
                        ::kill(::getpid(), SIGKILL);
                };
                items.onRefresh = [&] {
                    if (items.progress.rfind(k.progress, 0) == 0)
                        count(KillAt::RowRefresh);
                };
                fileFaults.atHoldStep = [&](run::HoldStep step) {
                    count(step == run::HoldStep::NameChosen    ? KillAt::HeldNameChosen
                          : step == run::HoldStep::LinesSynced ? KillAt::LinesSynced
                                                               : KillAt::FileRenamed);
                };
                auditFaults.afterSync = [&] { count(KillAt::EntriesSynced); };
                purge.purgeAccount(items.runRequest());
            } catch (...) {
                ::_exit(2);
            }
            ::_exit(1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    }

    fs::path record() const { return dataFolder / (dbFile().filename().string() + ".001.files") / "Held.log"; }
    FixedPassword password;
};

std::size_t rowEntries(const std::vector<std::string>& entries)
{
    std::size_t n = 0;
    for (const std::string& e : entries) {
        const bool row = (e.ends_with(" Deleted") && !e.starts_with(" Notes: ") && e != "Account Deleted")
                         || e.ends_with(" Transfered");
        n += row ? 1 : 0;
    }
    return n;
}

TEST_P(HeldKill, TheSavedRowsTheirEntriesAndTheFilesHeldAgreeAndASecondRunCompletes)
{
    const KillPoint& k = testCase();
    const auto rowsBefore = snapshot();
    const auto filesBefore = fileTree(dataFolder);
    runAndDie();
    if (HasFatalFailure())
        return;

    const std::size_t leftOpen = openFiles(dataFolder, record());
    const bool inDoubt = entriesLeftOpen(record());
    if (k.flagOnly) {
        EXPECT_EQ(leftOpen, 0u);
    }

    // The next choice settles what the dead run held.
    purge.setPasswordSetting(password);
    items.fileChoices.push_back(dbFile().string());
    purge.cmdFindSourceDBFile_Click();
    ASSERT_TRUE(purge.gDBOpen);
    EXPECT_EQ(items.shown.size(), leftOpen > 0 ? 1u : 0u) << "one message when files were put back";

    const auto rowsAfter = snapshot();
    const std::size_t changed = rowsChanged(rowsBefore, rowsAfter);
    const std::vector<std::string> entries = entriesOf(audit());
    EXPECT_EQ(rowEntries(entries), changed + k.unsaved) << testing::PrintToString(entries);
    if (k.placeTaken) {
        EXPECT_EQ(fileBytes(takenPlace()), kEarlierFile) << "the earlier run's file stays where it was";
    }
    for (const std::string& e : entries)
        EXPECT_FALSE(e.starts_with("<not an entry")) << e;

    expectFilesAgreeWithTheRowsSaved(dataFolder, filesBefore, savedFiles(record()), rowsBefore, rowsAfter, k.flagOnly,
                                     k.placeTaken ? 1 : 0);

    // The same account again: the job completes, every file of the account held.
    items.comboText = "ACME";
    items.flag = k.flagOnly;
    items.shown.clear();
    purge.purgeAccount(items.runRequest());
    ASSERT_FALSE(items.shown.empty());
    EXPECT_EQ(items.shown.back().text, "Account Deletion Completed");
    // Killed inside a batch that held files: the next run's audit file says what was put back; and
    // when a batch left open had written its entries (the notes pass's, waiting for its complaints),
    // that they may name what was not done.
    const std::vector<std::string> second = entriesOf(audit());
    ASSERT_GE(second.size(), 2u);
    const std::string putBack = inDoubt ? std::string(run::kEndedBeforeCommitEntry) + "; put back: "
                                        : "A batch of an earlier run was not saved; put back: ";
    EXPECT_EQ(second[1].starts_with(putBack), leftOpen > 0) << second[1];
    EXPECT_EQ(second[1].starts_with(run::kEndedBeforeCommitEntry), inDoubt) << second[1];
    EXPECT_EQ(inDoubt, k.unsaved > 0 || k.notesWaiting);
    auto expected = filesBefore;
    expected.insert({"Import.Aud", "Import.Aud.001", dbFile().filename().string() + ".001"});
    if (!k.flagOnly)
        expected = withoutFiles(expected, acmeFiles());
    EXPECT_EQ(fileTree(dataFolder), expected);
    const std::map<std::string, std::string> all = savedFiles(record());
    if (!k.flagOnly) {
        EXPECT_EQ(all.size(), acmeFiles().size());
    }
}

// What settling found is said by the next run's audit file once, however many times the database
// is chosen (and the window closed) in between, and not by the run after it.
class SettledWarning : public HeldKill {};

std::size_t settledWarnings(const std::vector<std::string>& entries)
{
    std::size_t n = 0;
    for (const std::string& e : entries)
        n += e.starts_with(run::kEndedBeforeCommitEntry) || e.starts_with("A batch of an earlier run was not saved; put back: ");
    return n;
}

TEST_P(SettledWarning, IsWrittenOnceByTheNextRunHoweverManyChoicesComeBetween)
{
    runAndDie();
    if (HasFatalFailure())
        return;
    purge.setPasswordSetting(password);
    // The first choice settles; each later one closes the database the first opened.
    for (int choice = 0; choice < 3; ++choice) {
        items.fileChoices.push_back(dbFile().string());
        purge.cmdFindSourceDBFile_Click();
        ASSERT_TRUE(purge.gDBOpen);
    }
    items.comboText = "ACME";
    items.flag = testCase().flagOnly;
    purge.purgeAccount(items.runRequest());
    const std::vector<std::string> first = entriesOf(audit());
    ASSERT_GE(first.size(), 2u);
    EXPECT_EQ(settledWarnings(first), 1u) << testing::PrintToString(first);
    EXPECT_EQ(settledWarnings({first[1]}), 1u) << first[1];

    items.fileChoices.push_back(dbFile().string());
    purge.cmdFindSourceDBFile_Click();
    ASSERT_TRUE(purge.gDBOpen);
    purge.purgeAccount(items.runRequest());
    const std::vector<std::string> second = entriesOf(audit());
    ASSERT_GE(second.size(), 2u);
    EXPECT_EQ(second[0], first[0]);
    EXPECT_EQ(settledWarnings(second), 0u) << testing::PrintToString(second);
}

// A power cut may keep the record's "said" line and lose the audit entry it speaks of, unless the
// line follows the sync that puts the entry on the disk. Failing that sync leaves the warning unsaid,
// for the next run to write again.
TEST_P(SettledWarning, IsMarkedSaidOnlyAfterTheSyncThatPutsItsEntryOnTheDisk)
{
    runAndDie();
    if (HasFatalFailure())
        return;
    purge.setPasswordSetting(password);
    const auto saidLines = [this] {
        std::size_t n = 0;
        for (const auto& line : recordLines(record()))
            n += line == std::vector<std::string>{"said"} ? 1 : 0;
        return n;
    };
    const auto runOnce = [this](int failingSync, std::vector<std::size_t>& saidAtSyncs, const auto& said) {
        items.fileChoices.push_back(dbFile().string());
        purge.cmdFindSourceDBFile_Click();
        EXPECT_TRUE(purge.gDBOpen);
        items.comboText = "ACME";
        items.flag = testCase().flagOnly;
        auditFaults.failSyncNumber(failingSync);
        auditFaults.afterSync = [&] { saidAtSyncs.push_back(said()); };
        purge.purgeAccount(items.runRequest());
        auditFaults.afterSync = {};
        auditFaults.failSyncNumber(0);
        return entriesOf(audit());
    };

    // The sync after the warning fails: the entry may never reach the disk, so nothing says it did.
    std::vector<std::size_t> saidAtSyncs;
    const std::vector<std::string> first = runOnce(1, saidAtSyncs, saidLines);
    ASSERT_GE(first.size(), 2u);
    EXPECT_EQ(settledWarnings({first[1]}), 1u) << first[1];
    EXPECT_EQ(saidLines(), 0u) << fileBytes(record());

    // So the next run writes it again, and marks it only after the sync that carries it.
    saidAtSyncs.clear();
    const std::vector<std::string> second = runOnce(0, saidAtSyncs, saidLines);
    ASSERT_GE(second.size(), 2u);
    EXPECT_EQ(settledWarnings(second), 1u) << testing::PrintToString(second);
    EXPECT_EQ(settledWarnings({second[1]}), 1u) << second[1];
    ASSERT_FALSE(saidAtSyncs.empty());
    EXPECT_EQ(saidAtSyncs.front(), 0u) << "marked before its entry was on the disk";
    EXPECT_EQ(saidLines(), 1u) << fileBytes(record());

    saidAtSyncs.clear();
    const std::vector<std::string> third = runOnce(0, saidAtSyncs, saidLines);
    EXPECT_EQ(settledWarnings(third), 0u) << testing::PrintToString(third);
}

std::vector<KillPoint> killsNamed(const std::set<std::string>& names)
{
    std::vector<KillPoint> kills;
    for (const KillPoint& k : kKills) {
        if (names.count(k.name))
            kills.push_back(k);
    }
    return kills;
}

INSTANTIATE_TEST_SUITE_P(Kills, SettledWarning,
                         ::testing::Combine(::testing::ValuesIn(kEngines),
                                            ::testing::ValuesIn(killsNamed({"AfterTheSecondRename", "AfterDocindxEntriesDelete",
                                                                            "AfterLettersEntriesFlagOnly"}))),
                         engineCaseTestName<KillPoint>);

INSTANTIATE_TEST_SUITE_P(Kills, HeldKill, ::testing::Combine(::testing::ValuesIn(kEngines), ::testing::ValuesIn(kKills)),
                         engineCaseTestName<KillPoint>);

} // namespace
