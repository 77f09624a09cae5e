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
    // (`rows`, ForReading: whether they lock them for reading at once, without changing them.)
    void expectOthersLockAtOnce(const db::Query& rows = accountsRows(), db::RowLock lock = db::RowLock::ForChange) const
    {
        db::OpenOptions atOnce;
        atOnce.busyTimeoutMs = 1;
        db::Database other;
        other.Open(file.string(), kTestPassword, atOnce);
        db::Recordset theirs = other.OpenRecordset(rows);
        EXPECT_EQ(errorOf([&] {
                      db::Batch batch = theirs.LockBatch(16, lock);
                      EXPECT_EQ(lock == db::RowLock::ForChange ? batch.Change(flagged()) : batch.Rows(),
                                theirs.RecordCount());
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

// A batch changed by the statement that locks its rows: when every row comes back the account's it
// is all one step; when one does not (another user moved it, past the rule where the server's
// narrowing still lets it through; a trigger kept it), nothing of that step stays and the batch
// ends as its locked read and change make it end.
struct Meanwhile {
    const char* name;
    const char* fileSql;    // by another session, after the keys were taken
    const char* serverSql;
    const char* flagsAfter;  // the rows left flagged ("D") or removed ("-") once the batch is saved
    const char* error;       // the start of what the commit throws, or "no error"
};
void PrintTo(const Meanwhile& c, std::ostream* os) { *os << c.name; }

class BatchChangedWithItsRead : public OnEachEngineWith<ThreeRows, std::tuple<Meanwhile, bool>> {
protected:
    const Meanwhile& meanwhile() const { return std::get<0>(testCase()); }
    bool removing() const { return std::get<1>(testCase()); }
    db::RowChange change() const
    {
        if (!removing())
            return flagged();
        db::RowChange remove;
        remove.remove = true;
        return remove;
    }
    // Each of the four rows by id: its opstatus, or "-" once removed.
    std::string state() const
    {
        std::string text;
        const std::vector<std::string> rows = tableRows(file, "Letters");
        for (int id = 1; id <= 4; ++id) {
            char mark = '-';
            for (const std::string& row : rows) {
                if (fieldsOf(row)[0] == std::to_string(id))
                    mark = fieldsOf(row)[2][0];
            }
            text += mark;
        }
        return text;
    }
};

TEST_P(BatchChangedWithItsRead, ChangesOnlyRowsStillTheAccountsAndEndsAtTheFirstOtherAsItsLockedReadWould)
{
    // An account whose S and I the server's narrowing cannot tell from other letters.
    executeDirect(file, "UPDATE \"Letters\" SET account = CASE id WHEN 1 THEN 'SIS' WHEN 2 THEN 'sis' WHEN 3 THEN"
                        " 'Sis' ELSE 'other' END");
    rs = d.OpenRecordset(db::Query::accountRows("Letters", "SIS", {}, "id"));
    const bool server = std::get<0>(GetParam()) == Engine::Server;
    if (const char* sql = server ? meanwhile().serverSql : meanwhile().fileSql; *sql)
        executeDirect(file, sql);
    std::string error = "no error";
    std::string firstAsRead;
    std::size_t rows = 0;
    {
        db::Batch batch = rs.ChangeBatch(16, change());
        rows = batch.Rows();
        firstAsRead = db::textOf(rs.Field("opstatus"));
        EXPECT_THROW((void)batch.Change(change()), std::logic_error);
        error = errorOf([&] { batch.Commit(); });
        EXPECT_TRUE(batch.Committed());
    }
    std::string expected = meanwhile().flagsAfter;
    if (removing())
        std::replace(expected.begin(), expected.end(), 'D', '-');
    EXPECT_EQ(state(), expected);
    EXPECT_EQ(rows, static_cast<std::size_t>(std::count(expected.begin(), expected.end(), removing() ? '-' : 'D')));
    // The row as the change left it: flagged, or removed with its values as they were.
    EXPECT_EQ(firstAsRead, removing() ? " " : "D");
    EXPECT_EQ(error.substr(0, std::string(meanwhile().error).size()), meanwhile().error);
    db::Query everyRow;
    everyRow.table = "Letters";
    expectOthersLockAtOnce(everyRow, db::RowLock::ForReading);
}

const Meanwhile kMeanwhile[] = {
    {"NobodyElse", "", "", "DDD ", "no error"},
    {"RowGivenToAnotherAccount", "UPDATE \"Letters\" SET account = 'other' WHERE id = 2",
     "UPDATE \"Letters\" SET account = 'other' WHERE id = 2", "D   ",
     "The row with key 2 of table Letters was removed or changed by another user."},
    // Of the same length, so the server's narrowing still lets it through; not the account by our rule.
    {"RowGivenPastTheRule", "UPDATE \"Letters\" SET account = 's s' WHERE id = 2",
     "UPDATE \"Letters\" SET account = 's s' WHERE id = 2", "D   ",
     "The row with key 2 of table Letters was removed or changed by another user."},
    {"RowKeptByATrigger",
     "CREATE TRIGGER keep_two BEFORE UPDATE ON \"Letters\" WHEN old.id = 2 BEGIN SELECT RAISE(IGNORE); END;"
     " CREATE TRIGGER keep_two_too BEFORE DELETE ON \"Letters\" WHEN old.id = 2 BEGIN SELECT RAISE(IGNORE); END",
     "CREATE FUNCTION keep_two() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN IF OLD.id = 2 THEN RETURN NULL;"
     " END IF; IF TG_OP = 'DELETE' THEN RETURN OLD; END IF; RETURN NEW; END $$;"
     " CREATE TRIGGER keep_two BEFORE UPDATE OR DELETE ON \"Letters\" FOR EACH ROW EXECUTE FUNCTION keep_two()",
     "D   ", "The database refused the change of the row with key 2 of table Letters"},
};

std::string changedWithItsReadName(const ::testing::TestParamInfo<std::tuple<Engine, std::tuple<Meanwhile, bool>>>& info)
{
    const auto& [meanwhile, removing] = std::get<1>(info.param);
    return engineName(std::get<0>(info.param)) + "_" + meanwhile.name + (removing ? "Removed" : "Flagged");
}

// Cut short after its change: the rows kept are saved as they were changed, the others as they were.
TEST_P(BatchCommitted, KeepsFewerRowsOfABatchChangedWithItsRead)
{
    {
        db::Batch batch = rs.ChangeBatch(testCase().maxRows, flagged());
        if (testCase().kept)
            batch.Keep(*testCase().kept);
        batch.Commit();
    }
    EXPECT_EQ(flags(), std::string(testCase().flagsAfter));
    expectOthersLockAtOnce();
}

class BatchUnderATrigger : public OnEachEngine<ThreeRows> {};

// A trigger that writes each changed row its own way: a batch cut short after its change keeps its
// first rows all the same, as a batch read under its lock and then changed does.
TEST_P(BatchUnderATrigger, CutShortKeepsItsFirstRowsThoughEachChangeWritesTheRowAnew)
{
    const bool server = GetParam() == Engine::Server;
    executeDirect(file, "ALTER TABLE \"Letters\" ADD COLUMN stamp INTEGER DEFAULT 0");
    executeDirect(file, server ? "CREATE FUNCTION stamp() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN"
                                 " NEW.stamp := floor(random() * 1000000000); RETURN NEW; END $$;"
                                 " CREATE TRIGGER stamp BEFORE UPDATE ON \"Letters\" FOR EACH ROW EXECUTE FUNCTION stamp()"
                               : "CREATE TRIGGER stamp AFTER UPDATE OF opstatus ON \"Letters\" BEGIN"
                                 " UPDATE \"Letters\" SET stamp = random() WHERE id = new.id; END");
    rs = d.OpenRecordset(accountsRows());
    {
        db::Batch batch = rs.ChangeBatch(16, flagged());
        EXPECT_EQ(batch.Rows(), 3u);
        batch.Keep(1);
        EXPECT_EQ(errorOf([&] { batch.Commit(); }), "no error");
    }
    EXPECT_EQ(flags(), "D   ");
    EXPECT_EQ(rs.RowsLeft(), 2u);
}

} // namespace

INSTANTIATE_TEST_SUITE_P(Engines, BatchUnderATrigger, ::testing::ValuesIn(kEngines), engineTestName);
INSTANTIATE_TEST_SUITE_P(Meanwhile, BatchChangedWithItsRead,
                         ::testing::Combine(::testing::ValuesIn(kEngines),
                                            ::testing::Combine(::testing::ValuesIn(kMeanwhile), ::testing::Bool())),
                         changedWithItsReadName);
INSTANTIATE_TEST_SUITE_P(Ends, BatchNotCommitted,
                         ::testing::Combine(::testing::ValuesIn(kEngines), ::testing::ValuesIn(kUncommitted)),
                         engineCaseTestName<Uncommitted>);
INSTANTIATE_TEST_SUITE_P(Commits, BatchCommitted,
                         ::testing::Combine(::testing::ValuesIn(kEngines), ::testing::ValuesIn(kCommitted)),
                         engineCaseTestName<Committed>);
INSTANTIATE_TEST_SUITE_P(Misuses, BatchMisused,
                         ::testing::Combine(::testing::ValuesIn(kEngines), ::testing::ValuesIn(kMisuses)),
                         engineCaseTestName<Misuse>);
