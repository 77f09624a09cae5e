// A database choice failing at each write, sync or lock, or killed while its backup is made: a
// numbered name only ever holds a whole, checked copy, and the next choice finishes.
#include "db/backup.h"
#include "tests/support/backup_check.h"
#include "tests/support/fault_vfs.h"
#include "tests/support/run_fixture.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <optional>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// A raw key skips the key derivation, which each of the many choices below would pay three
// times; pages are encrypted and checked exactly as with a password.
constexpr const char* kKey = "x'43686f696365206661756c742074657374206b657920666f722073616d706c65'";
static_assert(std::char_traits<char>::length(kKey) == 3 + 64, "a raw key is 32 bytes in hex, or it is a password");

// A sample database and the routines on it, choosing it through the fault VFS.
class Choice {
public:
    Choice()
    {
        sample::write(tmp.path(), kKey, {.withFiles = false});
        before = namesIn(tmp.path());
        password.password = kKey;
        purge.passwordSetting = &password;
        purge.openOptions = {.busyTimeoutMs = 0, .vfs = FaultVfs::kName};
    }

    fs::path dbFile() const { return tmp.path() / sample::kFileName; }

    void choose()
    {
        items.shown.clear();
        items.fileChoices.push_back(dbFile().string());
        purge.cmdFindSourceDBFile_Click();
    }

    BackupsLeft left() const { return backupsBeside(dbFile(), before, kKey); }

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

    TempFolder tmp;
    std::set<std::string> before;
    ScriptedItems items;
    FixedClock clock;
    FixedPassword password;
    run::AccountPurge purge{items, clock, testLocale()};
};

// The calls of each kind one fault-free choice makes.
int callsOfAChoice(FaultOp op)
{
    static const std::map<FaultOp, int> calls = [] {
        Choice choice;
        FaultVfs::reset();
        choice.choose();
        if (!choice.purge.gDBOpen || !choice.items.shown.empty())
            throw std::runtime_error("the fault-free choice failed");
        std::map<FaultOp, int> counted;
        for (const FaultOp o : {FaultOp::Write, FaultOp::Sync, FaultOp::Lock, FaultOp::Delete})
            counted[o] = FaultVfs::calls(o);
        return counted;
    }();
    return calls.at(op);
}

struct FaultCase {
    const char* name;
    FaultOp op;
    FaultCode code;
};

std::ostream& operator<<(std::ostream& os, const FaultCase& c) { return os << c.name; }

class ChoiceFault : public ::testing::TestWithParam<FaultCase> {};

TEST_P(ChoiceFault, EveryPointOfTheChoiceLeavesOnlyWholeBackupsAndNoTemporaryCopy)
{
    const FaultCase& fault = GetParam();
    const int calls = callsOfAChoice(fault.op);
    ASSERT_GT(calls, 0) << "a choice makes no " << nameOf(fault.op) << " call";
    const std::string engine = FaultVfs::message(fault.code);
    Choice choice;
    for (int k = 1; k <= calls; ++k) {
        SCOPED_TRACE(std::string(nameOf(fault.op)) + " call " + std::to_string(k) + " of " + std::to_string(calls));
        FaultVfs::arm({fault.op, k, fault.code});
        choice.choose();
        ASSERT_TRUE(FaultVfs::fired());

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
            EXPECT_GE(text.size(), engine.size());
            EXPECT_EQ(text.substr(text.size() - std::min(text.size(), engine.size())), engine) << text;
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

INSTANTIATE_TEST_SUITE_P(Faults, ChoiceFault,
                         ::testing::Values(FaultCase{"DiskFullOnWrite", FaultOp::Write, FaultCode::DiskFull},
                                           FaultCase{"IoErrorOnWrite", FaultOp::Write, FaultCode::IoError},
                                           FaultCase{"IoErrorOnSync", FaultOp::Sync, FaultCode::IoError},
                                           FaultCase{"IoErrorOnLock", FaultOp::Lock, FaultCode::IoError}),
                         [](const auto& info) { return std::string(info.param.name); });

// Where the kill lands: at a call of the fault VFS (its first, middle or last of the choice), or
// just before a file step of the backup.
struct KillCase {
    const char* name;
    std::optional<FaultOp> op;
    double at;  // 0 the first call, 1 the last
    std::optional<db::BackupStep> step;
    std::set<std::string> numbered;  // the numbered names the kill leaves, each a whole copy
};

std::ostream& operator<<(std::ostream& os, const KillCase& c) { return os << c.name; }

class KilledChoice : public ::testing::TestWithParam<KillCase> {
protected:
    // Chooses in a child that kills itself with SIGKILL at the case's point.
    void chooseAndKill(Choice& choice)
    {
        const KillCase& c = GetParam();
        (void)std::fflush(nullptr);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            auto die = [] { (void)::raise(SIGKILL); };
            if (c.op) {
                const int calls = callsOfAChoice(*c.op);
                FaultVfs::arm({*c.op, 1 + static_cast<int>(c.at * (calls - 1)), FaultCode::IoError}, die);
            } else {
                FaultVfs::reset();
                db::setBackupStepHook([&](db::BackupStep step) {
                    if (step == *c.step)
                        die();
                    return 0;
                });
            }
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
    (void)callsOfAChoice(FaultOp::Write);  // counted before the fork, once for the children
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
    ::testing::Values(KillCase{"AtTheCopysFirstWrite", FaultOp::Write, 0, std::nullopt, {}},
                      KillCase{"AtAWriteInTheMiddleOfTheCopy", FaultOp::Write, 0.5, std::nullopt, {}},
                      KillCase{"AtTheCopysLastWrite", FaultOp::Write, 1, std::nullopt, {}},
                      KillCase{"AtTheCopysSync", FaultOp::Sync, 1, std::nullopt, {}},
                      KillCase{"BeforeTheNumberIsGiven", std::nullopt, 0, db::BackupStep::Link, {}},
                      KillCase{"BeforeTheTemporaryNameIsRemoved", std::nullopt, 0, db::BackupStep::RemoveTemporary,
                               {"comp.mdb.001"}},
                      KillCase{"BeforeTheFolderIsSynced", std::nullopt, 0, db::BackupStep::SyncFolder,
                               {"comp.mdb.001"}}),
    [](const auto& info) { return std::string(info.param.name); });

} // namespace
