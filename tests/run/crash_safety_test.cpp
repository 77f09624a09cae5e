// A run killed in the middle of a pass: the file stays sound, the audit file whole, and a second run finishes.
#include "tests/support/run_fixture.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <map>
#include <optional>

using namespace testing_support;

namespace {

namespace fs = std::filesystem;

// The sample spreads bulk rows round the sixteen tables in turn, so every 16th one falls in
// Letters: 1000 rows of the account there make the first table pass a long one.
constexpr long kBulkRows = 16 * 1000;
constexpr long kBulkEvery = 16;
// The child tells the parent at this row of Letters and carries on, so the kill lands wherever
// the run happens to be, mid-write included; it waits at the second row so the kill always
// comes before the pass ends.
constexpr int kSignalAtRow = 300;
constexpr int kWaitAtRow = 700;
constexpr const char* kAccount = "ACME";
constexpr const char* kKilledTable = "Letters";

struct Case {
    const char* name;
    bool flagOnly;
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

std::string flagged(const std::string& row)
{
    std::vector<std::string> f = fieldsOf(row);
    f.at(2) = "D";
    std::string out;
    for (std::size_t i = 0; i < f.size(); ++i)
        out += (i ? "|" : "") + f[i];
    return out;
}

// The value a pass shows for a row: its column 4, Null adding nothing.
std::string shown(const std::string& row)
{
    const std::string v = fieldsOf(row).at(4);
    return v == "<null>" ? std::string() : v;
}

bool isMaster(const std::string& table)
{
    for (const auto& m : run::masterTables()) {
        if (table == m.name)
            return true;
    }
    return false;
}

using Snapshot = std::map<std::string, std::vector<std::string>>;

std::vector<std::string> accountRows(const Snapshot& s, const std::string& table)
{
    std::vector<std::string> rows;
    for (const std::string& r : s.at(table)) {
        if (rowOfAccount(r, kAccount))
            rows.push_back(r);
    }
    return rows;
}

std::string rowEntry(const std::string& table, const std::string& row) { return table + ": " + shown(row) + " Deleted"; }

// The entries of the sixteen table passes over what the snapshot holds for the account. The
// rows come in key order: the passes select without an order, and the engine then scans by key.
std::vector<std::string> masterEntries(const Snapshot& s)
{
    std::vector<std::string> e;
    for (const auto& m : run::masterTables()) {
        const std::string table = m.name;
        e.push_back("MasterFileRecord Function entered for Table " + table);
        const auto rows = accountRows(s, table);
        if (rows.empty()) {
            std::string first = "MasterFileRecord Function Exit - Table " + table;
            e.push_back(first + std::string(56 - first.size(), ' ') + "+ - No Records");
            continue;
        }
        for (const std::string& r : rows)
            e.push_back(rowEntry(table, r));
        e.push_back("MasterFileRecord Function Complete and Exit");
    }
    return e;
}

const std::string kEntryEnd = std::string(kStamp) + "\r\n\r\n";

struct AuditEntries {
    std::vector<std::string> texts;  // each complete entry, without its date-time and line ends
    std::string torn;                // what a write cut off by the kill left after them
    bool wellFormed = true;
};

AuditEntries parseAudit(const std::string& text)
{
    AuditEntries a;
    std::size_t start = 0;
    for (std::size_t end; (end = text.find("\r\n\r\n", start)) != std::string::npos; start = end + 4) {
        const std::string entry = text.substr(start, end + 4 - start);
        if (entry.size() < kEntryEnd.size() || entry.compare(entry.size() - kEntryEnd.size(), kEntryEnd.size(), kEntryEnd))
            a.wellFormed = false;
        else
            a.texts.push_back(entry.substr(0, entry.size() - kEntryEnd.size()));
    }
    a.torn = text.substr(start);
    return a;
}

std::size_t indexOf(const std::vector<std::string>& v, const std::string& s)
{
    for (std::size_t i = 0; i < v.size(); ++i) {
        if (v[i] == s)
            return i;
    }
    return v.size();
}

std::map<std::string, std::string> byKey(const std::vector<std::string>& rows)
{
    std::map<std::string, std::string> m;
    for (const std::string& r : rows)
        m[fieldsOf(r).at(0)] = r;
    return m;
}

enum class RowState { Untouched, Treated, Damaged };

RowState stateOf(const std::string& before, const std::map<std::string, std::string>& after, bool flagOnly)
{
    const auto it = after.find(fieldsOf(before).at(0));
    if (it == after.end())
        return flagOnly ? RowState::Damaged : RowState::Treated;
    if (it->second == before)
        return RowState::Untouched;
    return flagOnly && it->second == flagged(before) ? RowState::Treated : RowState::Damaged;
}

class CrashSafety : public OnEachEngineWith<RunFixture, Case> {
protected:
    void SetUp() override
    {
        // The fixture's sample is the small one; this test needs the large one beside it.
        dataFolder = tmp.path() / "large";
        dbFile_ = writeSample(dataFolder, {.withFiles = true, .bulkRows = kBulkRows, .bulkEvery = kBulkEvery});
        before = snapshot();
        ASSERT_GT(accountRows(before, kKilledTable).size(), static_cast<std::size_t>(kWaitAtRow));
    }

    // Runs the account's deletion in a child and kills it with SIGKILL in the middle of Letters.
    void runAndKill()
    {
        int ends[2];
        ASSERT_EQ(::pipe(ends), 0);
        std::fflush(nullptr);
        const pid_t pid = ::fork();
        ASSERT_GE(pid, 0);
        if (pid == 0) {
            ::close(ends[0]);
            childRun(ends[1]);
        }
        ::close(ends[1]);
        char byte = 0;
        ssize_t got;
        do {
            got = ::read(ends[0], &byte, 1);
        } while (got < 0 && errno == EINTR);
        if (got == 1)
            ::kill(pid, SIGKILL);
        ::close(ends[0]);
        int status = 0;
        ASSERT_EQ(::waitpid(pid, &status, 0), pid);
        ASSERT_EQ(got, 1) << "the child ended before the signalling row, status " << status;
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "status " << status;
    }

    [[noreturn]] void childRun(int signalFd)
    {
        try {
            openDatabase();
            items.comboText = kAccount;
            items.flag = testCase().flagOnly;
            int row = 0;
            const std::string prefix = std::string("Deleting MasterFile ") + kKilledTable + " Record: ";
            items.onRefresh = [&] {
                if (items.progress.rfind(prefix, 0) != 0)
                    return;
                if (++row == kSignalAtRow && ::write(signalFd, "k", 1) != 1)
                    ::_exit(3);
                if (row == kWaitAtRow) {
                    for (;;)
                        ::pause();
                }
            };
            purge.purgeAccount(items.runRequest());
        } catch (...) {
            ::_exit(2);
        }
        ::_exit(1);  // the run ended: the kill never came
    }

    Snapshot before;
};

TEST_P(CrashSafety, AKilledRunLeavesEveryRowWholeAndEveryEntryAndASecondRunFinishes)
{
    const bool flagOnly = testCase().flagOnly;
    runAndKill();
    if (HasFatalFailure())
        return;

    // The first opener after the kill (the server, at once) rolls back the batch it interrupted.
    if (engine() == Engine::File) {
        EXPECT_EQ(integrityCheck(dbFile()), "ok");
    }
    const Snapshot afterKill = snapshot();

    std::vector<RowState> killedPass;  // the account's rows of Letters, in the order the pass takes them
    for (const auto& [table, rows] : before) {
        const auto after = byKey(afterKill.at(table));
        EXPECT_LE(afterKill.at(table).size(), rows.size()) << table;
        for (const std::string& row : rows) {
            if (!rowOfAccount(row, kAccount)) {
                const auto it = after.find(fieldsOf(row).at(0));
                EXPECT_TRUE(it != after.end() && it->second == row) << table << " row of another account changed: " << row;
                continue;
            }
            const RowState state = stateOf(row, after, flagOnly);
            EXPECT_NE(state, RowState::Damaged) << table << ": " << row;
            if (table == kKilledTable) {
                killedPass.push_back(state);
            } else if (isMaster(table)) {
                EXPECT_EQ(state, RowState::Untouched) << table << " comes after the killed pass: " << row;
            }
        }
    }
    std::size_t treated = 0;
    while (treated < killedPass.size() && killedPass[treated] == RowState::Treated)
        ++treated;
    for (std::size_t i = treated; i < killedPass.size(); ++i)
        EXPECT_EQ(killedPass[i], RowState::Untouched) << "row " << i << " of Letters, after an untreated one";

    // Every entry written before the kill is there, in order, each matching its row.
    const AuditEntries audit = parseAudit(this->audit());
    EXPECT_TRUE(audit.wellFormed);
    ASSERT_FALSE(audit.texts.empty());
    EXPECT_EQ(audit.texts.front(), "Audit File Opened");
    const std::size_t opening = indexOf(audit.texts, std::string("MasterFileRecord Function entered for Table ") + kKilledTable);
    ASSERT_LT(opening, audit.texts.size());
    const auto lettersRows = accountRows(before, kKilledTable);
    const std::size_t entries = audit.texts.size() - opening - 1;
    ASSERT_LE(entries, lettersRows.size());
    for (std::size_t i = 0; i < entries; ++i)
        EXPECT_EQ(audit.texts[opening + 1 + i], rowEntry(kKilledTable, lettersRows[i]));
    if (!audit.torn.empty()) {
        const std::string next = rowEntry(kKilledTable, lettersRows.at(entries)) + kEntryEnd;
        EXPECT_EQ(next.compare(0, audit.torn.size(), audit.torn), 0) << "a torn entry that is not the next one";
    }
    EXPECT_LT(entries, static_cast<std::size_t>(kWaitAtRow));
    // A batch's entries reach the file together just before its commit: the kill inside a batch
    // leaves exactly the saved rows' entries.
    EXPECT_EQ(entries, treated) << "the entries are the saved rows'";
    EXPECT_EQ(audit.torn, "");
    EXPECT_LT(treated, static_cast<std::size_t>(kWaitAtRow)) << "the kill came inside a batch, before its commit";

    // The same account again, in this process: the job completes.
    openDatabase();
    items.comboText = kAccount;
    items.flag = flagOnly;
    purge.purgeAccount(items.runRequest());
    ASSERT_FALSE(items.shown.empty());
    EXPECT_EQ(items.shown.back(), (run::MessageBox{"Account Deletion Completed", run::Buttons::Ok, run::Answer::Ok,
                                                   run::Icon::Critical}));
    if (engine() == Engine::File) {
        EXPECT_EQ(integrityCheck(dbFile()), "ok");
    }
    const Snapshot done = snapshot();
    for (const auto& [table, rows] : before) {
        const auto after = byKey(done.at(table));
        for (const std::string& row : rows) {
            const RowState state = stateOf(row, after, flagOnly);
            if (!rowOfAccount(row, kAccount)) {
                EXPECT_EQ(state, RowState::Untouched) << table << ": " << row;
            } else if (isMaster(table)) {
                EXPECT_EQ(state, RowState::Treated) << table << ": " << row;
            } else {
                EXPECT_NE(state, RowState::Damaged) << table << ": " << row;
            }
        }
    }
    const AuditEntries second = parseAudit(this->audit());
    EXPECT_TRUE(second.wellFormed);
    EXPECT_EQ(second.torn, "");
    const std::vector<std::string> expected = masterEntries(afterKill);
    const std::size_t first = indexOf(second.texts, expected.front());
    ASSERT_LE(first + expected.size(), second.texts.size());
    EXPECT_EQ(std::vector<std::string>(second.texts.begin() + static_cast<std::ptrdiff_t>(first),
                                       second.texts.begin() + static_cast<std::ptrdiff_t>(first + expected.size())),
              expected);
    EXPECT_EQ(second.texts.back(), "Account Deletion Completed");
}

INSTANTIATE_TEST_SUITE_P(Modes, CrashSafety,
                         ::testing::Combine(::testing::ValuesIn(kEngines),
                                            ::testing::Values(Case{"FlagOnly", true}, Case{"Delete", false})),
                         engineCaseTestName<Case>);

} // namespace
