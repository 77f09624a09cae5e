// A database choice failing at each write, sync or lock, or killed while its backup is made: a
// numbered name only ever holds a whole, checked copy, and the next choice finishes.
#include "db/backup.h"
#include "tests/support/backup_check.h"
#include "tests/support/backup_step_script.h"
#include "tests/support/fault_vfs.h"
#include "tests/support/run_fixture.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <functional>
#include <map>
#include <optional>
#include <system_error>
#include <tuple>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// A raw key skips the key derivation, which each of the many choices below would pay; pages are
// encrypted and checked exactly as with a password.
constexpr const char* kKey = "x'43686f696365206661756c742074657374206b657920666f722073616d706c65'";
static_assert(std::char_traits<char>::length(kKey) == 3 + 64, "a raw key is 32 bytes in hex, or it is a password");

// A sample database and the routines on it, choosing it through the fault VFS.
class Choice {
public:
    // In WAL mode the engine copies the database; otherwise the backup copies the file itself,
    // from rows enough that it writes several pieces, so a fault or a kill can meet the middle.
    explicit Choice(bool inWalMode = false) : wal(inWalMode)
    {
        sample::write(tmp.path(), kKey, {.withFiles = false, .bulkRows = wal ? 0 : 20'000});
        if (wal) {
            executeDirect(dbFile(), "PRAGMA journal_mode = WAL", kKey);
        }
        before = namesIn(tmp.path());
        password.password = kKey;
        purge.passwordSetting = &password;
        purge.openOptions = {.busyTimeoutMs = 0, .vfs = FaultVfs::kName, .backupFaults = &backupSteps};
    }

    fs::path dbFile() const { return tmp.path() / sample::kFileName; }

    void choose()
    {
        items.shown.clear();
        items.fileChoices.push_back(dbFile().string());
        purge.cmdFindSourceDBFile_Click();
    }

    BackupsLeft left() const
    {
        BackupsLeft left = backupsBeside(dbFile(), before, kKey);
        if (purge.gDBOpen) {
            // The log of the database left open, in WAL mode.
            left.others.erase("comp.mdb-wal");
            left.others.erase("comp.mdb-shm");
        }
        return left;
    }

    // Back to the folder as it was, for the next choice to meet.
    void clear()
    {
        purge.dbSource.Close();
        purge.gDBOpen = false;
        for (const std::string& name : namesIn(tmp.path())) {
            if (!before.count(name))
                fs::remove(tmp.path() / name);
        }
    }

    bool wal;
    TempFolder tmp;
    std::set<std::string> before;
    ScriptedItems items;
    FixedClock clock;
    FixedPassword password;
    // The backup's own file steps go through it.
    BackupStepScript backupSteps;
    run::AccountPurge purge{items, clock, testLocale()};
};

// The calls one fault-free choice makes: of each kind the fault VFS sees, and of each of the
// backup's own steps.
struct ChoiceCalls {
    std::map<FaultOp, int> engine;
    std::map<db::BackupStep, int> steps;
};

const ChoiceCalls& callsOfAChoice(bool wal = false)
{
    static std::map<bool, ChoiceCalls> counts;
    if (const auto found = counts.find(wal); found != counts.end())
        return found->second;
    Choice choice(wal);
    ChoiceCalls counted;
    FaultVfs::reset();
    choice.backupSteps.onStep = [&](db::BackupStep step) {
        ++counted.steps[step];
        return 0;
    };
    choice.choose();
    choice.backupSteps.onStep = nullptr;
    if (!choice.purge.gDBOpen || !choice.items.shown.empty())
        throw std::runtime_error("the fault-free choice failed");
    for (const FaultOp o : {FaultOp::Write, FaultOp::Sync, FaultOp::Lock, FaultOp::Delete})
        counted.engine[o] = FaultVfs::calls(o);
    return counts[wal] = counted;
}

int stepsOfAChoice(db::BackupStep step, bool wal = false)
{
    const auto& steps = callsOfAChoice(wal).steps;
    const auto found = steps.find(step);
    return found == steps.end() ? 0 : found->second;
}

// A kind of call that can fail: the engine's calls of it through the fault VFS, and the backup's
// own calls of it, which the engine never sees.
struct FaultCase {
    const char* name;
    FaultOp op;
    FaultCode code;
    std::optional<db::BackupStep> step;
    int error;  // the errno the backup's own call fails with
};

std::ostream& operator<<(std::ostream& os, const FaultCase& c) { return os << c.name; }

class ChoiceFault : public ::testing::TestWithParam<std::tuple<FaultCase, bool>> {};

TEST_P(ChoiceFault, EveryPointOfTheChoiceLeavesOnlyWholeBackupsAndNoTemporaryCopy)
{
    const FaultCase& fault = std::get<0>(GetParam());
    const bool wal = std::get<1>(GetParam());
    const int engineCalls = callsOfAChoice(wal).engine.at(fault.op);
    const int ownCalls = fault.step ? stepsOfAChoice(*fault.step, wal) : 0;
    ASSERT_GT(engineCalls + ownCalls, 0) << "a choice makes no " << nameOf(fault.op) << " call";
    Choice choice(wal);
    for (int k = 1; k <= engineCalls + ownCalls; ++k) {
        const bool engine = k <= engineCalls;
        SCOPED_TRACE(std::string(nameOf(fault.op)) + (engine ? " call " : " call of the backup's own ")
                     + std::to_string(engine ? k : k - engineCalls));
        bool fired = false;
        FaultVfs::reset();
        if (engine) {
            FaultVfs::arm({fault.op, k, fault.code});
        } else {
            choice.backupSteps.at(*fault.step, k - engineCalls, [&] {
                fired = true;
                return fault.error;
            });
        }
        choice.choose();
        choice.backupSteps.onStep = nullptr;
        ASSERT_TRUE(engine ? FaultVfs::fired() : fired);
        const std::string cause = engine ? FaultVfs::message(fault.code)
                                         : std::error_code(fault.error, std::system_category()).message();

        const BackupsLeft left = choice.left();
        EXPECT_EQ(left.problems, std::vector<std::string>{});
        EXPECT_EQ(left.others, std::set<std::string>{}) << "no temporary copy and no journal is left";
        const std::string notCopied = "The database " + choice.dbFile().string() + " could not be backed up";
        if (choice.purge.gDBOpen) {
            // The fault met the account list, after the backup and the open.
            EXPECT_EQ(left.whole, std::set<std::string>{"comp.mdb.001"});
        } else {
            ASSERT_EQ(choice.items.shown.size(), 1u);
            const std::string& text = choice.items.shown[0].text;
            EXPECT_GE(text.size(), cause.size());
            EXPECT_EQ(text.substr(text.size() - std::min(text.size(), cause.size())), cause) << text;
            if (text.rfind(notCopied, 0) == 0) {
                EXPECT_EQ(left.whole, std::set<std::string>{}) << text;
            } else {
                EXPECT_LE(left.whole.size(), 1u) << text;
            }
        }
        choice.clear();
        EXPECT_EQ(integrityCheck(choice.dbFile(), kKey), "ok");

        // The same choice again, without the fault, finishes.
        FaultVfs::reset();
        choice.choose();
        EXPECT_TRUE(choice.purge.gDBOpen);
        EXPECT_TRUE(choice.items.shown.empty());
        EXPECT_EQ(choice.left().whole, std::set<std::string>{"comp.mdb.001"});
        choice.clear();
        if (HasFailure())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, ChoiceFault,
    ::testing::Combine(
        ::testing::Values(
            FaultCase{"DiskFullOnWrite", FaultOp::Write, FaultCode::DiskFull, db::BackupStep::CopyWrite, ENOSPC},
            FaultCase{"IoErrorOnWrite", FaultOp::Write, FaultCode::IoError, db::BackupStep::CopyWrite, EIO},
            FaultCase{"IoErrorOnSync", FaultOp::Sync, FaultCode::IoError, db::BackupStep::CopySync, EIO},
            FaultCase{"IoErrorOnLock", FaultOp::Lock, FaultCode::IoError, std::nullopt, 0}),
        ::testing::Bool()),
    [](const auto& info) {
        return std::string(std::get<0>(info.param).name) + (std::get<1>(info.param) ? "InWalMode" : "");
    });

// Where the kill lands: just before a step of the backup, at the first time the choice comes to it,
// the last, or one in between.
struct KillCase {
    const char* name;
    db::BackupStep step;
    double at;  // 0 the first time, 1 the last
    std::set<std::string> numbered;  // the numbered names the kill leaves, each a whole copy
};

std::ostream& operator<<(std::ostream& os, const KillCase& c) { return os << c.name; }

class KilledChoice : public ::testing::TestWithParam<KillCase> {
protected:
    // Chooses in a child that kills itself with SIGKILL at the case's point.
    void chooseAndKill(Choice& choice)
    {
        const KillCase& c = GetParam();
        const int times = stepsOfAChoice(c.step);
        ASSERT_GT(times, 0);
        const int k = 1 + static_cast<int>(c.at * (times - 1));
        if (c.at > 0 && c.at < 1) {
            ASSERT_TRUE(k > 1 && k < times) << "no time in between the first and the last: " << times;
        }
        (void)std::fflush(nullptr);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            FaultVfs::reset();
            choice.backupSteps.at(c.step, k, [] { return ::raise(SIGKILL); });
            choice.choose();
            ::_exit(1);  // the choice ended: the kill never came
        }
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    }
};

TEST_P(KilledChoice, LeavesNoNumberedNameButAWholeCopyAndTheNextChoiceFinishes)
{
    (void)callsOfAChoice();  // counted before the fork, once for the children
    Choice choice;
    chooseAndKill(choice);
    if (HasFatalFailure())
        return;

    const BackupsLeft left = choice.left();
    EXPECT_EQ(left.problems, std::vector<std::string>{});
    EXPECT_EQ(left.whole, GetParam().numbered);
    // The kill may leave the temporary copy, under its own name, for the administrator to remove.
    for (const std::string& name : left.others)
        EXPECT_EQ(name.rfind("comp.mdb.purgewell-", 0), 0u) << "the kill left " << name;
    EXPECT_EQ(integrityCheck(choice.dbFile(), kKey), "ok");

    FaultVfs::reset();
    choice.choose();
    EXPECT_TRUE(choice.items.shown.empty());
    EXPECT_TRUE(choice.purge.gDBOpen);
    std::set<std::string> expected = GetParam().numbered;
    expected.insert(expected.empty() ? "comp.mdb.001" : "comp.mdb.002");
    EXPECT_EQ(choice.left().whole, expected);
}

INSTANTIATE_TEST_SUITE_P(
    Kills, KilledChoice,
    ::testing::Values(KillCase{"AtTheCopysFirstWrite", db::BackupStep::CopyWrite, 0, {}},
                      KillCase{"AtAWriteInTheMiddleOfTheCopy", db::BackupStep::CopyWrite, 0.5, {}},
                      KillCase{"AtTheCopysLastWrite", db::BackupStep::CopyWrite, 1, {}},
                      KillCase{"AtTheCopysSync", db::BackupStep::CopySync, 1, {}},
                      KillCase{"BeforeTheNumberIsGiven", db::BackupStep::Link, 0, {}},
                      KillCase{"BeforeTheTemporaryNameIsRemoved", db::BackupStep::RemoveTemporary, 0, {"comp.mdb.001"}},
                      KillCase{"BeforeTheFolderIsSynced", db::BackupStep::SyncFolder, 0, {"comp.mdb.001"}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
