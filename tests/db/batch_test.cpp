// A batch of a record set's rows on either engine: what it leaves when it ends without its commit,
// what its commit leaves, and that its steps out of order are the caller's error.
#include "db/database.h"
#include "db/db_error.h"
#include "tests/support/db_peek.h"
#include "tests/support/engines.h"
#include "tests/support/scripted_items.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <optional>
#include <ostream>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

using namespace testing_support;

namespace {

db::Query accountsRows() { return db::Query::accountRows("Letters", "ACME", {}, "id"); }

db::RowChange flagged()
{
    db::RowChange change;
    change.set.emplace_back("opstatus", std::string("D"));
    return change;
}

// Three rows of the account and one of another, on either engine.
class ThreeRows : public ::testing::Test {
protected:
    explicit ThreeRows(Engine engine) : engine_(engine) {}

    ~ThreeRows() override
    {
        d.Close();
        dropServerDatabases(serverDatabases_);
    }

    ThreeRows(const ThreeRows&) = delete;
    ThreeRows& operator=(const ThreeRows&) = delete;

    void SetUp() override
    {
        db::Database build;
        if (engine_ == Engine::File) {
            file = tmp.path() / "rows.mdb";
            build.Create(file.string(), kTestPassword);
        } else {
            file = tmp.path() / "rows.pgservice";
            serverDatabases_.push_back(emptyServerDatabase(file, kTestPassword));
            build.Open(file.string(), kTestPassword);
        }
        build.Execute("CREATE TABLE \"Letters\" (id INTEGER PRIMARY KEY, account TEXT, opstatus TEXT)");
        build.Execute("INSERT INTO \"Letters\" VALUES (1, 'ACME', ' '), (2, 'acme', ' '), (3, 'Acme', ' '),"
                      " (4, 'other', ' ')");
        build.Close();
        d.Open(file.string(), kTestPassword);
        rs = d.OpenRecordset(accountsRows());
    }

    // Each row's opstatus, by id, as another connection reads it.
    std::string flags() const
    {
        std::string text;
        for (const std::string& row : tableRows(file, "Letters"))
            text += fieldsOf(row)[2];
        return text;
    }

    // Whether another session locks and changes the account's rows at once: its lock wait is too
    // short to outlast a lock this session still holds.
    void expectOthersLockAtOnce() const
    {
        db::OpenOptions atOnce;
        atOnce.busyTimeoutMs = 1;
        db::Database other;
        other.Open(file.string(), kTestPassword, atOnce);
        db::Recordset theirs = other.OpenRecordset(accountsRows());
        EXPECT_EQ(errorOf([&] {
                      db::Batch batch = theirs.LockBatch(16, db::RowLock::ForChange);
                      EXPECT_EQ(batch.Change(flagged()), 3u);
                  }),
                  "no error");
    }

private:
    Engine engine_;
    std::vector<std::string> serverDatabases_;

protected:
    TempFolder tmp;
    std::filesystem::path file;
    db::Database d;
    db::Recordset rs;
};

// Ways a batch ends without its commit.
struct Uncommitted {
    const char* name;
    std::function<void(db::Batch&, db::Recordset&)> steps;
    bool recordSetClosed;
};
void PrintTo(const Uncommitted& c, std::ostream* os) { *os << c.name; }

class BatchNotCommitted : public OnEachEngineWith<ThreeRows, Uncommitted> {};

TEST_P(BatchNotCommitted, LeavesNoChangeAndNoLockAndTheNextBatchStartsWhereItDid)
{
    {
        db::Batch batch = rs.LockBatch(16, db::RowLock::ForChange);
        ASSERT_EQ(batch.Rows(), 3u);
        testCase().steps(batch, rs);
        EXPECT_FALSE(batch.Committed());
    }
    EXPECT_EQ(flags(), "    ");
    expectOthersLockAtOnce();
    if (testCase().recordSetClosed)
        return;
    EXPECT_EQ(rs.RowsLeft(), 3u);
    db::Batch again = rs.LockBatch(16, db::RowLock::ForChange);
    EXPECT_EQ(again.Rows(), 3u);
    EXPECT_EQ(db::textOf(rs.Field("id")), "1");
}

const Uncommitted kUncommitted[] = {
    {"DroppedLocked", [](db::Batch&, db::Recordset&) {}, false},
    {"DroppedChanged", [](db::Batch& b, db::Recordset&) { b.Change(flagged()); }, false},
    {"DroppedKept",
     [](db::Batch& b, db::Recordset&) {
         b.Change(flagged());
         b.Keep(1);
     },
     false},
    {"RolledBack",
     [](db::Batch& b, db::Recordset&) {
         b.Change(flagged());
         b.Rollback();
     },
     false},
    {"RecordSetClosedUnderIt",
     [](db::Batch& b, db::Recordset& r) {
         b.Change(flagged());
         r.Close();
     },
     true},
};

// What a commit leaves, and that the batch's end after it changes nothing more.
struct Committed {
    const char* name;
    std::size_t maxRows;
    std::optional<std::size_t> kept;
    const char* flagsAfter;
};
void PrintTo(const Committed& c, std::ostream* os) { *os << c.name; }

class BatchCommitted : public OnEachEngineWith<ThreeRows, Committed> {};

TEST_P(BatchCommitted, SavesWhatItKeptAndItsEndThenDoesNothingMore)
{
    {
        db::Batch batch = rs.LockBatch(testCase().maxRows, db::RowLock::ForChange);
        batch.Change(flagged());
        if (testCase().kept)
            batch.Keep(*testCase().kept);
        batch.Commit();
        EXPECT_TRUE(batch.Committed());
        batch.Rollback();
        EXPECT_TRUE(batch.Committed());
    }
    const std::string after = testCase().flagsAfter;
    const auto saved = static_cast<std::size_t>(std::count(after.begin(), after.end(), 'D'));
    EXPECT_EQ(flags(), after);
    EXPECT_EQ(rs.RowsLeft(), 3u - saved);
    expectOthersLockAtOnce();
    if (saved == 3)
        return;
    // The next batch starts at the first row not saved.
    db::Batch next = rs.LockBatch(16, db::RowLock::ForReading);
    EXPECT_EQ(next.Rows(), 3u - saved);
    EXPECT_EQ(db::textOf(rs.Field("id")), std::to_string(saved + 1));
}

const Committed kCommitted[] = {
    {"AllRows", 16, std::nullopt, "DDD "},
    {"FewerThanLocked", 2, std::nullopt, "DD  "},
    {"KeptFewerThanChanged", 16, 1, "D   "},
};

// A step out of the batch's order: the caller's error, thrown as such, changing nothing.
struct Misuse {
    const char* name;
    db::RowLock lock;
    std::function<void(std::optional<db::Batch>&, db::Recordset&)> before;
    std::function<void(std::optional<db::Batch>&, db::Recordset&)> misuse;
    // Whether the batch, still under way after the misuse, is then committed.
    bool commitAfter;
    const char* flagsAfter;
};
void PrintTo(const Misuse& c, std::ostream* os) { *os << c.name; }

class BatchMisused : public OnEachEngineWith<ThreeRows, Misuse> {};

TEST_P(BatchMisused, IsTheCallersErrorAndNotTheEnginesAndChangesNothing)
{
    std::optional<db::Batch> batch;
    batch.emplace(rs.LockBatch(16, testCase().lock));
    testCase().before(batch, rs);
    std::string thrown = "nothing";
    try {
        testCase().misuse(batch, rs);
    } catch (const db::DbError& e) {
        thrown = std::string("the engine's error: ") + e.what();
    } catch (const std::logic_error& e) {
        thrown = "the caller's error";
        EXPECT_NE(std::string(e.what()), db::kNoCurrentRecord);
    }
    EXPECT_EQ(thrown, "the caller's error");
    if (testCase().commitAfter)
        batch->Commit();
    batch.reset();
    EXPECT_EQ(flags(), std::string(testCase().flagsAfter));
    expectOthersLockAtOnce();
}

using Step = std::function<void(std::optional<db::Batch>&, db::Recordset&)>;
const Step kNothing = [](std::optional<db::Batch>&, db::Recordset&) {};
const Step kChange = [](std::optional<db::Batch>& b, db::Recordset&) { b->Change(flagged()); };
const Step kChangeKeepOne = [](std::optional<db::Batch>& b, db::Recordset&) {
    b->Change(flagged());
    b->Keep(1);
};
const Step kChangeCommit = [](std::optional<db::Batch>& b, db::Recordset&) {
    b->Change(flagged());
    b->Commit();
};
const Step kCommit = [](std::optional<db::Batch>& b, db::Recordset&) { b->Commit(); };
const Step kKeepOne = [](std::optional<db::Batch>& b, db::Recordset&) { b->Keep(1); };
const Step kKeepTwo = [](std::optional<db::Batch>& b, db::Recordset&) { b->Keep(2); };
const Step kAnotherBatch = [](std::optional<db::Batch>&, db::Recordset& r) {
    (void)r.LockBatch(16, db::RowLock::ForChange);
};

const Misuse kMisuses[] = {
    {"ChangeTwice", db::RowLock::ForChange, kChange, kChange, true, "DDD "},
    {"ChangeAfterKeep", db::RowLock::ForChange, kChangeKeepOne, kChange, true, "D   "},
    {"ChangeAfterCommit", db::RowLock::ForChange, kChangeCommit, kChange, false, "DDD "},
    {"CommitTwice", db::RowLock::ForChange, kChangeCommit, kCommit, false, "DDD "},
    {"KeepAfterCommit", db::RowLock::ForChange, kChangeCommit, kKeepOne, false, "DDD "},
    {"KeepMoreThanKept", db::RowLock::ForChange, kChangeKeepOne, kKeepTwo, true, "D   "},
    {"ChangeOfRowsLockedForReading", db::RowLock::ForReading, kNothing, kChange, true, "    "},
    {"SecondBatchWhileOneIsUnderWay", db::RowLock::ForChange, kChange, kAnotherBatch, true, "DDD "},
    {"BatchWithNoRowsLeft", db::RowLock::ForChange, kChangeCommit, kAnotherBatch, false, "DDD "},
    {"ChangeAfterRollback", db::RowLock::ForChange,
     [](std::optional<db::Batch>& b, db::Recordset&) { b->Rollback(); }, kChange, false, "    "},
    {"CommitAfterTheRecordSetClosed", db::RowLock::ForChange,
     [](std::optional<db::Batch>& b, db::Recordset& r) {
         b->Change(flagged());
         r.Close();
     },
     kCommit, false, "    "},
    {"ChangeOfAMovedFromBatch", db::RowLock::ForChange,
     [](std::optional<db::Batch>& b, db::Recordset&) { db::Batch moved(std::move(*b)); }, kChange, false, "    "},
};

} // namespace

INSTANTIATE_TEST_SUITE_P(Ends, BatchNotCommitted,
                         ::testing::Combine(::testing::ValuesIn(kEngines), ::testing::ValuesIn(kUncommitted)),
                         engineCaseTestName<Uncommitted>);
INSTANTIATE_TEST_SUITE_P(Commits, BatchCommitted,
                         ::testing::Combine(::testing::ValuesIn(kEngines), ::testing::ValuesIn(kCommitted)),
                         engineCaseTestName<Committed>);
INSTANTIATE_TEST_SUITE_P(Misuses, BatchMisused,
                         ::testing::Combine(::testing::ValuesIn(kEngines), ::testing::ValuesIn(kMisuses)),
                         engineCaseTestName<Misuse>);
