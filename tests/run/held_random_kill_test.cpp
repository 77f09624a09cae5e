// The real purgewell-run killed at pseudo-random moments and at chosen ones: after the next choice
// has settled, the rows changed, the entries and the files held agree, and a second run completes.
#include "tests/run/held_record.h"
#include "tests/support/file_tree.h"
#include "tests/support/no_bus.h"
#include "tests/support/run_fixture.h"
#include "tests/support/sample_entries.h"

#include "run/file_remover.h"

#include <QProcess>

#include <random>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Far longer than any run of the sample takes: only a hang reaches it.
constexpr int kSafetyBoundMs = 60000;
// Pseudo-random kills a case makes, beside its chosen ones: seeded, so a failure comes back.
constexpr int kRandomKills = 4;
constexpr unsigned kSeed = 25;

struct Mode {
    const char* name;
    bool flagOnly;
};

void PrintTo(const Mode& m, std::ostream* os) { *os << m.name; }

const Mode kModes[] = {{"FlagOnly", true}, {"Delete", false}};

// A kill: the nth counted moment of the program's calls of `on` (of every counted call when empty).
struct Kill {
    std::string on;
    long nth = 0;
};

// The entries of a run's audit file that name a row, whatever the date after them.
std::size_t rowEntries(const std::string& audit)
{
    std::size_t n = 0;
    std::size_t from = 0;
    for (std::size_t end; (end = audit.find("\r\n\r\n", from)) != std::string::npos; from = end + 4) {
        const std::string e = audit.substr(from, end - from);
        const bool row = (e.find(" Deleted") != std::string::npos && !e.starts_with(" Notes: ")
                          && !e.starts_with("Account Deleted"))
                         || e.find(" Transfered") != std::string::npos;
        n += row ? 1 : 0;
    }
    return n;
}

class HeldRandomKill : public OnEachEngineWith<RunFixture, Mode> {
protected:
    // Runs purgewell-run on a fresh sample with the kill device loaded; its count of moments when
    // it ran to its end, or -1 when the kill ended it.
    long runKilledAt(const Kill& kill)
    {
        const fs::path counted = tmp.path() / "moments";
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        environment.insert("PURGEWELL_DB_PASSWORD", kTestPassword);
        environment.insert("DBUS_SESSION_BUS_ADDRESS", kNoBus);
        environment.insert("LD_PRELOAD", PURGEWELL_KILL_AT_EVENT);
        environment.insert("PURGEWELL_KILL_AT_EVENT", QString::number(kill.nth));
        environment.insert("PURGEWELL_KILL_ON", QString::fromStdString(kill.on));
        environment.insert("PURGEWELL_EVENT_COUNT", QString::fromStdString(counted.string()));
        environment.remove("DISPLAY");
        // In a sanitizer's build the device comes before its runtime in the program's libraries.
        environment.insert("ASAN_OPTIONS", environment.value("ASAN_OPTIONS") + ":verify_asan_link_order=0");
        QProcess run;
        run.setProcessEnvironment(environment);
        run.setStandardInputFile(QProcess::nullDevice());
        QStringList arguments{"--yes", "--quiet"};
        if (!testCase().flagOnly)
            arguments << "--delete";
        arguments << QString::fromStdString(dbFile().string()) << "ACME";
        run.start(PURGEWELL_RUN_COMMAND, arguments);
        if (!run.waitForFinished(kSafetyBoundMs)) {
            run.kill();
            run.waitForFinished(-1);
            ADD_FAILURE() << "purgewell-run did not end";
            return -1;
        }
        if (run.exitStatus() == QProcess::CrashExit)
            return -1;
        EXPECT_EQ(run.exitCode(), 0) << run.readAllStandardError().toStdString();
        return std::stol(fileBytes(counted));
    }

    void freshSample(int trial)
    {
        dataFolder = tmp.path() / ("trial-" + std::to_string(trial));
        dbFile_ = writeSample(dataFolder, {.withFiles = true});
    }

    fs::path recordOf(int backup) const
    {
        char number[8];
        std::snprintf(number, sizeof number, ".%03d", backup);
        return dataFolder / (dbFile().filename().string() + number + ".files") / "Held.log";
    }

    // The trial: killed, settled by the next choice, checked, and completed by a second run.
    void trial(int number, const Kill& kill)
    {
        SCOPED_TRACE("trial " + std::to_string(number) + ": moment " + std::to_string(kill.nth) + " of "
                     + (kill.on.empty() ? std::string("every counted call") : kill.on));
        freshSample(number);
        const bool flagOnly = testCase().flagOnly;
        const auto rowsBefore = snapshot();
        const auto filesBefore = fileTree(dataFolder);
        if (runKilledAt(kill) >= 0)
            ADD_FAILURE() << "the run ended before its kill";
        const std::size_t entries = rowEntries(fileBytes(auditFile()));

        purge.setPasswordSetting(password);
        items.shown.clear();
        items.fileChoices.push_back(dbFile().string());
        purge.cmdFindSourceDBFile_Click();
        ASSERT_TRUE(purge.gDBOpen);

        const auto rowsAfter = snapshot();
        const std::size_t changed = rowsChanged(rowsBefore, rowsAfter);
        expectFilesAgreeWithTheRowsSaved(dataFolder, filesBefore, savedFiles(recordOf(1)), rowsBefore, rowsAfter, flagOnly);

        items.comboText = "ACME";
        items.flag = flagOnly;
        items.shown.clear();
        // The second run keeps the dead run's audit file, if it got as far as one, under a number.
        const bool deadRunsAudit = fs::exists(dataFolder / "Import.Aud");
        purge.purgeAccount(items.runRequest());
        ASSERT_FALSE(items.shown.empty());
        EXPECT_EQ(items.shown.back().text, "Account Deletion Completed");
        // A batch whose entries were written and whose commit is not known is the one way the dead
        // run's entries may outnumber its rows changed; the second run's audit file says so first.
        const std::vector<std::string> second = entriesOf(audit());
        ASSERT_GE(second.size(), 2u);
        if (second[1].starts_with(run::kEndedBeforeCommitEntry)) {
            EXPECT_GE(entries, changed);
        } else {
            EXPECT_EQ(entries, changed) << "rows changed and their entries";
        }
        auto expected = filesBefore;
        expected.insert({"Import.Aud", dbFile().filename().string() + ".001", dbFile().filename().string() + ".002"});
        if (deadRunsAudit)
            expected.insert("Import.Aud.001");
        if (!flagOnly)
            expected = withoutFiles(expected, acmeFiles());
        EXPECT_EQ(fileTree(dataFolder), expected);
        std::map<std::string, std::string> all = savedFiles(recordOf(2));
        all.merge(savedFiles(recordOf(1)));
        EXPECT_EQ(all.size(), flagOnly ? 0 : acmeFiles().size());
        purge.closeDatabase();
    }

    FixedPassword password;
};

TEST_P(HeldRandomKill, AtEveryMomentTheRowsChangedTheirEntriesAndTheFilesHeldAgreeAndASecondRunCompletes)
{
    // A whole run first, to learn how many moments a run of this sample has.
    freshSample(0);
    const long moments = runKilledAt({"", 0});
    ASSERT_GT(moments, 0);
    purge.closeDatabase();

    std::vector<Kill> kills;
    std::mt19937 pick(kSeed + (engine() == Engine::Server ? 2 : 0) + (testCase().flagOnly ? 1 : 0));
    std::uniform_int_distribution<long> anyMoment(1, moments);
    for (int i = 0; i < kRandomKills; ++i)
        kills.push_back({"", anyMoment(pick)});
    // Chosen ones: just before and just after a batch's first sync, and in delete mode just before
    // and just after a file's rename.
    kills.push_back({"fdatasync", 1});
    kills.push_back({"fdatasync", 6});
    if (!testCase().flagOnly) {
        kills.push_back({"renameat2", 3});
        kills.push_back({"renameat2", 8});
    }
    int number = 1;
    for (const Kill& kill : kills)
        trial(number++, kill);
}

INSTANTIATE_TEST_SUITE_P(Modes, HeldRandomKill, ::testing::Combine(::testing::ValuesIn(kEngines), ::testing::ValuesIn(kModes)),
                         engineCaseTestName<Mode>);

} // namespace
