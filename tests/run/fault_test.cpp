// Injected faults at every point of a whole run, in each mode: a disk that fails one write, sync or
// lock, and an audit file that fails one entry. The run ends in order and loses nothing.
#include "tests/support/audit_open_faults.h"
#include "tests/support/fault_vfs.h"
#include "tests/support/file_tree.h"
#include "tests/support/message_boxes.h"
#include "tests/support/run_fixture.h"
#include "tests/support/run_order.h"

#include <algorithm>
#include <fstream>
#include <functional>
#include <optional>
#include <set>

using namespace testing_support;
using run::MessageBox;

namespace {

// A raw key skips the key derivation, which costs tens of milliseconds on each of the thousands of
// opens below; pages are encrypted and checked exactly as with a password.
constexpr const char* kKey = "x'4661756c742074657374206b657920666f72207468652073616d706c65206462'";
static_assert(std::char_traits<char>::length(kKey) == 3 + 64, "a raw key is 32 bytes in hex, or it is a password");
// One row in each table the passes treat, so a whole run is short and reaches every pass.
constexpr const char* kAccount = "ACME2";
constexpr const char* kCompleted = "Account Deletion Completed";

// Every table's rows by key (the first column), each as the whole row's text.
using Rows = std::map<std::string, std::map<std::string, std::string>>;

std::size_t columnIndex(const std::string& table, const std::string& column)
{
    for (const auto& shape : sample::tableShapes()) {
        if (shape.name != table)
            continue;
        for (std::size_t i = 0; i < shape.columns.size(); ++i) {
            if (shape.columns[i] == column)
                return i;
        }
    }
    throw std::runtime_error("no column " + column + " in " + table);
}

bool isOpening(const std::string& entry) { return entry.find("Function entered") != std::string::npos; }

// How a pass's per-row entry names its row: the text of one column between a prefix and a suffix.
struct RowReport {
    std::string opening;
    std::string table;
    std::string column;
    std::string prefix;
    std::string suffix;
};

const std::vector<RowReport>& rowReports()
{
    static const std::vector<RowReport> reports = [] {
        std::vector<RowReport> r = {
            {passOpening("Docindx"), "Docindx", "docname", "Docindx: ", " Deleted"},
            {passOpening("PhotoIndx"), "PhotoIndx", "photoname", "PhotoIndex: ", " Deleted"},
            {passOpening("complain"), "complain", "compRef", "CompRef:", " Transfered"},
        };
        for (const auto& m : run::masterTables()) {
            const std::string t = m.name;
            const auto& shape = sample::tableShapes();
            const auto it = std::find_if(shape.begin(), shape.end(), [&](const auto& s) { return s.name == t; });
            r.push_back({passOpening(t), t,
                         it->columns.at(run::kMasterFieldKey), t + ": ", " Deleted"});
        }
        return r;
    }();
    return reports;
}

const RowReport* reportFor(const std::string& table)
{
    for (const auto& r : rowReports()) {
        if (r.table == table)
            return &r;
    }
    return nullptr;
}

// A per-row entry as the audit file has it.
struct Reported {
    std::string table;
    std::string value;
    std::size_t entry;       // its place among the entries
    bool errorFollows;       // the next entry of its pass is the error entry
};

std::vector<Reported> reportedRows(const std::vector<std::string>& entries)
{
    std::vector<Reported> rows;
    const RowReport* pass = nullptr;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const std::string& e = entries[i];
        if (isOpening(e)) {
            pass = nullptr;
            for (const auto& r : rowReports()) {
                if (e == r.opening)
                    pass = &r;
            }
            continue;
        }
        if (!pass)
            continue;
        if (e.rfind("Error Occured: ", 0) == 0) {
            if (!rows.empty() && rows.back().table == pass->table && rows.back().entry + 1 == i)
                rows.back().errorFollows = true;
            continue;
        }
        if (e.size() >= pass->prefix.size() + pass->suffix.size() && e.rfind(pass->prefix, 0) == 0
            && e.compare(e.size() - pass->suffix.size(), pass->suffix.size(), pass->suffix) == 0)
            rows.push_back({pass->table, e.substr(pass->prefix.size(), e.size() - pass->prefix.size() - pass->suffix.size()),
                            i, false});
    }
    return rows;
}

// The pass row whose opening entry is the last one among these entries.
const run::PassRow* passOf(const std::vector<std::string>& entries)
{
    const auto n = static_cast<std::size_t>(std::count_if(entries.begin(), entries.end(), isOpening));
    return n == 0 || n > run::passTable().size() ? nullptr : &run::passTable()[n - 1];
}

std::set<std::string> filesBelow(const std::filesystem::path& folder)
{
    std::set<std::string> files;
    for (const auto& f : std::filesystem::recursive_directory_iterator(folder)) {
        if (f.is_regular_file() && !f.path().filename().string().starts_with("Import.Aud"))
            files.insert(std::filesystem::relative(f.path(), folder).string());
    }
    return files;
}

// The sample, written once; every run works on its own copy.
const std::filesystem::path& pristineFolder()
{
    static const TempFolder folder;
    static const bool written = [] {
        sample::write(folder.path(), kKey);
        return true;
    }();
    (void)written;
    return folder.path();
}

// What a run left behind, as the next user of the file finds it.
struct Outcome {
    Rows rows;
    std::set<std::string> files;
    std::string integrity;
    std::vector<std::string> entries;
    std::vector<MessageBox> shown;
    bool auditOpen = false;
};

// One copy of the sample with the routines on it, opened through the fault VFS as a database choice leaves it.
class Copy {
public:
    explicit Copy(bool flagOnly)
    {
        std::filesystem::copy(pristineFolder(), tmp.path(), std::filesystem::copy_options::recursive);
        items.flag = flagOnly;
        items.dbFile = dbFile().string();
        purge.impFilePath = tmp.withSeparator();
        purge.nextFile.setFaults(&auditFaults);
        FaultVfs::reset();
        purge.dbSource.Open(dbFile().string(), kKey, {.vfs = FaultVfs::kName});
        purge.gDBOpen = true;
        purge.fileRemover.holdIn(tmp.path(), dbFile().string() + ".001");
        // The faulted runs make their calls where the fault-free one made them, however fast the
        // machine: no batch is cut short by the time it took.
        purge.setWaitClock(runClock);
    }

    std::filesystem::path dbFile() const { return tmp.path() / sample::kFileName; }
    std::filesystem::path auditFile() const { return tmp.path() / "Import.Aud"; }

    // One click of "Go Ahead and Delete" on the account, answering Yes twice.
    Outcome run()
    {
        items.comboText = kAccount;
        items.shown.clear();
        purge.purgeAccount(items.runRequest());
        return look();
    }

    Outcome look() const
    {
        Outcome o;
        std::vector<std::string> names;
        for (const auto& t : sample::tableShapes())
            names.push_back(t.name);
        for (const auto& [table, rows] : tablesRows(dbFile(), names, kKey)) {
            auto& byKey = o.rows[table];
            for (const std::string& r : rows)
                byKey[r.substr(0, r.find('|'))] = r;
        }
        o.files = filesBelow(tmp.path());
        o.integrity = integrityCheck(dbFile(), kKey);
        o.entries = entriesOf(readAudit());
        o.shown = items.shown;
        o.auditOpen = purge.nextFile.isOpen();
        return o;
    }

    std::string readAudit() const { return fileBytes(auditFile()); }

    TempFolder tmp;
    ScriptedItems items;
    FixedClock clock;
    SteppedWaitClock runClock;
    AuditFaultDevice auditFaults;
    run::AccountPurge purge{items, clock, testLocale()};
};

// A fault-free run from the sample: what the job is, and how many calls of each kind it makes.
struct Reference {
    Outcome before;
    Outcome after;
    std::map<FaultOp, int> calls;
};

const Reference& reference(bool flagOnly)
{
    static std::map<bool, Reference> cache;
    auto it = cache.find(flagOnly);
    if (it != cache.end())
        return it->second;
    Reference ref;
    Copy copy(flagOnly);
    ref.before = copy.look();
    FaultVfs::reset();
    ref.after = copy.run();
    for (const FaultOp op : {FaultOp::Write, FaultOp::Sync, FaultOp::Lock, FaultOp::Delete})
        ref.calls[op] = FaultVfs::calls(op);
    return cache.emplace(flagOnly, std::move(ref)).first->second;
}

// After the faulted run, a second click completes the job exactly as a fault-free run does.
void expectSecondRunCompletesAfterFault(Copy& copy, const Reference& ref)
{
    FaultVfs::reset();
    copy.auditFaults.failEntryNumber(0);
    copy.auditFaults.failOpenStep(std::nullopt);
    const Outcome o = copy.run();
    std::vector<MessageBox> shown = o.shown;
    // A faulted run that got through every row leaves the second nothing of the account to find.
    if (shown.size() == 4 && shown.back() == exclamation(run::kNothingFoundText))
        shown.pop_back();
    EXPECT_EQ(shown, (std::vector<MessageBox>{firstQuestion(), lastChance(), critical(kCompleted)}));
    EXPECT_EQ(o.rows, ref.after.rows);
    EXPECT_EQ(o.files, ref.after.files);
    EXPECT_EQ(o.integrity, "ok");
    ASSERT_FALSE(o.entries.empty());
    EXPECT_EQ(o.entries.back(), kCompleted);
}

struct FaultCase {
    const char* name;
    bool flagOnly;
    std::optional<FaultOp> op;  // none: the audit file fails instead
    FaultCode code = FaultCode::IoError;
};

std::ostream& operator<<(std::ostream& os, const FaultCase& c) { return os << c.name; }

class FaultRun : public ::testing::TestWithParam<FaultCase> {
protected:
    const FaultCase& fault() const { return GetParam(); }
    const Reference& ref() const { return reference(fault().flagOnly); }

    // Every row is as the sample had it, or as the fault-free run leaves it; nothing else is touched.
    void expectNoRowHalfChanged(const Outcome& o) const
    {
        for (const auto& [table, rows] : ref().before.rows) {
            const auto& now = o.rows.at(table);
            const auto& done = ref().after.rows.at(table);
            for (const auto& [key, row] : rows) {
                const auto n = now.find(key);
                const auto d = done.find(key);
                if (n == now.end()) {
                    EXPECT_TRUE(d == done.end()) << table << " row " << key << " is gone, the run keeps it";
                } else {
                    EXPECT_TRUE(n->second == row || (d != done.end() && n->second == d->second))
                        << table << " row half-changed or not the account's: " << n->second;
                }
            }
            for (const auto& [key, row] : now) {
                if (!rows.count(key))
                    ADD_FAILURE() << table << " has a row the sample did not: " << row;
            }
        }
        // Files too: only those the run removes may be gone.
        for (const std::string& f : ref().before.files) {
            if (!o.files.count(f)) {
                EXPECT_FALSE(ref().after.files.count(f)) << f << " removed, the run keeps it";
            }
        }
        EXPECT_EQ(o.integrity, "ok");
    }

    bool treated(const Outcome& o, const std::string& table, const std::string& key) const
    {
        const auto& now = o.rows.at(table);
        const auto n = now.find(key);
        return n == now.end() || n->second != ref().before.rows.at(table).at(key);
    }

    // The account's row of the table whose reported column reads `value`.
    std::string keyOf(const std::string& table, const std::string& value) const
    {
        const RowReport* report = reportFor(table);
        const std::size_t column = columnIndex(table, report->column);
        std::vector<std::string> keys;
        for (const auto& [key, row] : ref().before.rows.at(table)) {
            const auto& done = ref().after.rows.at(table);
            const bool theRunTreatsIt = !done.count(key) || done.at(key) != row;
            // A Null column is reported as nothing.
            const std::string field = fieldsOf(row).at(column);
            if (theRunTreatsIt && (field == "<null>" ? std::string() : field) == value)
                keys.push_back(key);
        }
        EXPECT_EQ(keys.size(), 1u) << table << ": the entry naming " << value << " must name one row of the account";
        return keys.empty() ? std::string() : keys.front();
    }

    // No row is treated unreported, and every row the audit file reports is treated but those of
    // the batch the fault undid: the entries come before the commit, so the rows reported last
    // before the error entry may be as they were. `lostRow` is the one row whose entry was lost
    // with the audit file.
    void expectReportsMatchRows(const Outcome& o, const std::optional<std::string>& lostRow = {}) const
    {
        std::set<std::pair<std::string, std::string>> reported;
        const std::vector<Reported> rows = reportedRows(o.entries);
        bool undone = false;  // a reported row was not treated: so are the ones after it, to the error
        for (std::size_t i = 0; i < rows.size(); ++i) {
            const Reported& r = rows[i];
            const std::string key = keyOf(r.table, r.value);
            reported.insert({r.table, key});
            const bool isTreated = treated(o, r.table, key);
            if (undone) {
                EXPECT_FALSE(isTreated) << r.table << ": " << r.value << " treated after an undone row of its batch";
            } else if (!isTreated) {
                undone = true;
                bool errorAhead = false;
                for (std::size_t j = i; j < rows.size() && rows[j].table == r.table; ++j)
                    errorAhead = errorAhead || rows[j].errorFollows;
                EXPECT_TRUE(errorAhead) << r.table << ": " << r.value << " reported but not treated, and no error follows";
            }
            if (r.errorFollows)
                undone = false;
        }
        for (const auto& [table, rows] : ref().before.rows) {
            if (!reportFor(table))
                continue;
            for (const auto& [key, row] : rows) {
                if (treated(o, table, key) && !reported.count({table, key}) && lostRow != table + "|" + key)
                    ADD_FAILURE() << table << " row treated without its entry: " << row;
            }
        }
    }

    // The summary counts the rows of each table whose change was saved, and the files that left.
    void expectSummaryCountsWhatIsSaved(const Copy& copy, const Outcome& o) const
    {
        ASSERT_TRUE(copy.purge.lastRun());
        const run::RunSummary& summary = *copy.purge.lastRun();
        for (const run::TableCount& t : summary.tables) {
            std::size_t saved = 0;
            for (const auto& [key, row] : ref().before.rows.at(t.table))
                saved += treated(o, t.table, key) ? 1 : 0;
            EXPECT_EQ(t.rows, saved) << t.table;
        }
        std::size_t gone = 0;
        for (const std::string& f : ref().before.files)
            gone += o.files.count(f) ? 0 : 1;
        EXPECT_EQ(summary.filesRemoved, gone);
    }

    void expectSecondRunCompletes(Copy& copy) const { expectSecondRunCompletesAfterFault(copy, ref()); }
};

TEST_P(FaultRun, EveryPointOfTheRunEndsInOrderAndLosesNothing)
{
    const Reference& r = ref();
    ASSERT_EQ(r.after.shown, (std::vector<MessageBox>{firstQuestion(), lastChance(), critical(kCompleted)}));
    ASSERT_NE(r.before.rows, r.after.rows) << "the fault-free run must have work to do";

    if (fault().op) {
        const int calls = r.calls.at(*fault().op);
        ASSERT_GT(calls, 0) << "a run makes no " << nameOf(*fault().op) << " call";
        for (int k = 1; k <= calls; ++k) {
            SCOPED_TRACE(std::string(nameOf(*fault().op)) + " call " + std::to_string(k) + " of " + std::to_string(calls));
            Copy copy(fault().flagOnly);
            std::vector<std::string> entriesAtFault;
            std::size_t boxesAtFault = 0;
            FaultVfs::arm({*fault().op, k, fault().code}, [&] {
                entriesAtFault = entriesOf(copy.readAudit());
                boxesAtFault = copy.items.shown.size();
            });
            const Outcome o = copy.run();
            ASSERT_TRUE(FaultVfs::fired());

            // The right way out: the failing pass's message and entry, or completion when the
            // fault met the check after the run or the reloading of the list, with its one box.
            const std::string engine = FaultVfs::message(fault().code);
            // Or, when it met the check of the tables before the run, nothing done and no audit file.
            const std::string notStarted = "The run was not started, nothing was changed: ";
            if (o.shown.size() == 3 && o.shown[2].text.starts_with(notStarted)) {
                EXPECT_EQ(o.shown, (std::vector<MessageBox>{firstQuestion(), lastChance(),
                                                            critical(notStarted + engine)}));
                EXPECT_EQ(o.rows, r.before.rows);
                EXPECT_EQ(o.files, r.before.files);
                expectSecondRunCompletes(copy);
                if (HasFailure())
                    return;
                continue;
            }
            const run::PassRow* pass = passOf(entriesAtFault);
            ASSERT_NE(pass, nullptr) << "the fault came before any pass";
            EXPECT_FALSE(o.auditOpen);
            ASSERT_FALSE(o.entries.empty());
            if (boxesAtFault > 2) {
                const MessageBox list = exclamation("The account list could not be read: " + engine);
                const MessageBox check =
                    exclamation("After the run, the account could not be checked for anything left: " + engine);
                ASSERT_EQ(o.shown.size(), 4u);
                EXPECT_EQ(std::vector<MessageBox>(o.shown.begin(), o.shown.begin() + 3),
                          (std::vector<MessageBox>{firstQuestion(), lastChance(), critical(kCompleted)}));
                EXPECT_TRUE(o.shown[3] == list || o.shown[3] == check) << o.shown[3].text;
                EXPECT_EQ(o.entries.back(), kCompleted);
            } else {
                EXPECT_EQ(o.shown, (std::vector<MessageBox>{firstQuestion(), lastChance(), critical(pass->failureMessage)}));
                EXPECT_EQ(o.entries.back(), pass->failureEntry);
                EXPECT_EQ(std::count(o.entries.begin(), o.entries.end(), "Error Occured: " + engine), 1)
                    << "the error entry carries the engine's message";
            }
            expectNoRowHalfChanged(o);
            expectReportsMatchRows(o);
            expectSummaryCountsWhatIsSaved(copy, o);
            expectSecondRunCompletes(copy);
            if (HasFailure())
                return;
        }
        return;
    }

    // The audit file fails its k-th entry as on a full disk, for every entry of the run.
    const std::vector<std::string>& full = r.after.entries;
    const auto reported = reportedRows(full);
    for (std::size_t k = 1; k <= full.size(); ++k) {
        const std::string& lost = full[k - 1];
        SCOPED_TRACE("audit entry " + std::to_string(k) + " of " + std::to_string(full.size()) + ": " + lost);
        Copy copy(fault().flagOnly);
        FaultVfs::reset();
        copy.auditFaults.failEntryNumber(static_cast<int>(k));
        const Outcome o = copy.run();

        // A lost closing entry comes after the pass's rows are done: the error exit writes its two
        // entries and the pass still succeeds. The controller's own entries stop nothing.
        const std::vector<std::string> upTo(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(k));
        const run::PassRow* pass = passOf(upTo);
        const std::string closing = "Complete and Exit";
        const bool closingLost = lost.size() >= closing.size()
                                 && lost.compare(lost.size() - closing.size(), closing.size(), closing) == 0;
        // The account pass's last two entries come after its row is treated: their loss is ignored.
        const bool afterAccountRow = lost == "Account Deleted" || lost == "NewAccount Function Exit";
        const bool passFails =
            pass && lost != kCompleted && !closingLost && !afterAccountRow;
        const MessageBox incomplete = exclamation("The audit file " + copy.auditFile().string()
                                                  + " is incomplete: No space left on device");
        std::vector<std::string> expected(full.begin(), full.begin() + static_cast<std::ptrdiff_t>(k - 1));
        if (passFails) {
            EXPECT_EQ(o.shown, (std::vector<MessageBox>{firstQuestion(), lastChance(), critical(pass->failureMessage),
                                                          incomplete}));
            ASSERT_EQ(o.entries.size(), expected.size() + 3) << "the error entry, the closing entry, the failure entry";
            EXPECT_EQ(std::vector<std::string>(o.entries.begin(), o.entries.begin() + static_cast<std::ptrdiff_t>(k - 1)),
                      expected);
            EXPECT_EQ(o.entries[k - 1], "Error Occured: No space left on device");
            EXPECT_EQ(o.entries.back(), pass->failureEntry);
        } else {
            EXPECT_EQ(o.shown, (std::vector<MessageBox>{firstQuestion(), lastChance(), critical(kCompleted), incomplete}));
            if (closingLost && pass)
                expected.insert(expected.end(), {"Error Occured: No space left on device", lost});
            expected.insert(expected.end(), full.begin() + static_cast<std::ptrdiff_t>(k), full.end());
            EXPECT_EQ(o.entries, expected) << "everything but the lost entry is there";
        }
        EXPECT_FALSE(o.auditOpen);
        expectNoRowHalfChanged(o);
        // In flag-only mode the row is saved before its entry is written: the one row whose entry was
        // lost may be treated. In delete mode the entry comes first, so that row must still be there.
        std::optional<std::string> lostRow;
        for (const Reported& rep : reported) {
            if (rep.entry == k - 1 && fault().flagOnly)
                lostRow = rep.table + "|" + keyOf(rep.table, rep.value);
        }
        expectReportsMatchRows(o, lostRow);
        expectSummaryCountsWhatIsSaved(copy, o);
        expectSecondRunCompletes(copy);
        if (HasFailure())
            return;
    }
}

INSTANTIATE_TEST_SUITE_P(
    Faults, FaultRun,
    ::testing::Values(FaultCase{"FlagOnlyDiskFullOnWrite", true, FaultOp::Write, FaultCode::DiskFull},
                      FaultCase{"FlagOnlyIoErrorOnWrite", true, FaultOp::Write},
                      FaultCase{"FlagOnlyIoErrorOnSync", true, FaultOp::Sync},
                      FaultCase{"FlagOnlyIoErrorOnLock", true, FaultOp::Lock},
                      FaultCase{"FlagOnlyIoErrorOnDelete", true, FaultOp::Delete},
                      FaultCase{"FlagOnlyAuditFileFull", true, std::nullopt},
                      FaultCase{"DeleteDiskFullOnWrite", false, FaultOp::Write, FaultCode::DiskFull},
                      FaultCase{"DeleteIoErrorOnWrite", false, FaultOp::Write},
                      FaultCase{"DeleteIoErrorOnSync", false, FaultOp::Sync},
                      FaultCase{"DeleteIoErrorOnLock", false, FaultOp::Lock},
                      FaultCase{"DeleteIoErrorOnDelete", false, FaultOp::Delete},
                      FaultCase{"DeleteAuditFileFull", false, std::nullopt}),
    [](const auto& info) { return std::string(info.param.name); });

// The audit file fails one step of its opening: the run ends before any pass, with the two boxes,
// and neither the database, its folders nor the last run's audit file are touched.
TEST(AuditOpenFault, EachStepOfTheAuditFilesOpeningEndsTheRunBeforeAnyPass)
{
    const std::string lastRun = "the last run's entries\r\n\r\n";
    for (const bool flagOnly : {true, false}) {
        const Reference& ref = reference(flagOnly);
        for (const AuditOpenFault& c : auditOpenFaults()) {
            SCOPED_TRACE((flagOnly ? "flag-only, " : "delete, ") + c.reason);
            Copy copy(flagOnly);
            { std::ofstream(copy.auditFile(), std::ios::binary) << lastRun; }
            FaultVfs::reset();
            copy.auditFaults.failOpenStep(c.step, c.error);
            const Outcome o = copy.run();
            EXPECT_EQ(o.shown, (std::vector<MessageBox>{firstQuestion(), lastChance(),
                                                          critical("unable to Open Audit Box. Import Cancelled"),
                                                          exclamation("The audit file " + copy.auditFile().string()
                                                                      + " could not be opened: " + c.reason)}));
            EXPECT_EQ(o.rows, ref.before.rows);
            EXPECT_EQ(o.files, ref.before.files);
            EXPECT_EQ(o.integrity, "ok");
            EXPECT_FALSE(o.auditOpen);
            // Kept under its number before the fresh file's open failed.
            EXPECT_EQ(fileBytes(copy.auditFile().string() + ".001"), lastRun);
            EXPECT_EQ(FaultVfs::calls(FaultOp::Write), 0) << "no pass ran";
            expectSecondRunCompletesAfterFault(copy, ref);
            if (::testing::Test::HasFailure())
                return;
        }
    }
}

} // namespace
