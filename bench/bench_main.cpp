// purgewell_bench: times a run through the real controller beside the bare engine doing the same work.
#include "bench/bare_purge.h"
#include "bench/child_phase.h"

#include "run/account_purge.h"
#include "run/clock.h"
#include "run/shared_items.h"
#include "tools/sample_database.h"

#include <sys/vfs.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;
using bench::BareScope;
using bench::PhaseOutcome;
using bench::PhaseReport;

constexpr const char* kPassword = "Bench07";
constexpr long kDefaultBulkRows = 20'000;
constexpr long kFullBulkRows = 1'000'000;
// Odd, so the account's bulk rows fall in every one of the sixteen tables, not in a few of them.
constexpr long kBulkEvery = 99;
constexpr double kRatioTarget = 1.15;
constexpr double kPeakTargetMb = 64;

// The window's stand-in: Yes to both questions, nothing painted, the last box remembered.
class BenchItems final : public run::SharedItems {
public:
    BenchItems(std::string account, bool flagOnly) : account_(std::move(account)), flagOnly_(flagOnly) {}

    void setProgressText(const std::string& text) override { progress_ = text; }
    std::string progressText() const override { return progress_; }
    std::string chosenAccount() const override { return account_; }
    bool flagOnly() const override { return flagOnly_; }
    void clearAccountList() override { accounts_ = 0; }
    void setAccountList(std::vector<std::string> accounts) override { accounts_ = static_cast<int>(accounts.size()); }
    std::string dbFileName() const override { return dbFile_; }
    void setDbFileName(const std::string& path) override { dbFile_ = path; }
    run::Answer showMessage(const run::MessageBox& box) override
    {
        if (box.buttons == run::Buttons::YesNo)
            return run::Answer::Yes;
        if (box.icon == run::Icon::Exclamation)
            warning = box.text;
        lastMessage = box.text;
        return run::Answer::Ok;
    }
    void refresh() override {}
    std::optional<std::string> chooseFile(const run::FileDialogSetup&) override { return std::nullopt; }

    std::string lastMessage;
    std::string warning;

private:
    std::string account_;
    bool flagOnly_;
    std::string progress_;
    std::string dbFile_;
    int accounts_ = 0;
};

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

fs::path databaseOf(const fs::path& folder) { return folder / sample::kFileName; }

void controllerPhase(const fs::path& folder, bool flagOnly, PhaseReport& report)
{
    BenchItems items(sample::kBulkAccount, flagOnly);
    run::SystemClock clock;
    run::AccountPurge purge(items, clock);
    // As a database choice leaves it: the folder with its separator, the database open.
    items.setDbFileName(databaseOf(folder).string());
    purge.impFilePath = folder.string() + "/";
    purge.dbSource.Open(databaseOf(folder).string(), kPassword);
    purge.gDBOpen = true;

    const bench::PhaseTimer timer;
    purge.cmdImport_Click();
    timer.stop(report);
    report.ok = items.lastMessage == "Account Deletion Completed" && items.warning.empty();
    if (!report.ok)
        bench::setMessage(report, items.warning.empty() ? items.lastMessage : items.warning);
}

void barePhase(const fs::path& folder, bool flagOnly, BareScope scope, PhaseReport& report)
{
    bench::BarePurge bare(folder, kPassword);
    const bench::PhaseTimer timer;
    const bench::BareCounts counts = bare.run(sample::kBulkAccount, flagOnly, scope);
    timer.stop(report);
    report.values[0] = counts.rows;
    report.values[1] = counts.files;
    report.ok = true;
}

long filesUnder(const fs::path& folder)
{
    long n = 0;
    for (const char* dir : {"ScanDocs", "Photos", "Notes"}) {
        std::error_code ec;
        for (fs::recursive_directory_iterator it(folder / dir, ec), end; !ec && it != end; it.increment(ec)) {
            if (it->is_regular_file(ec))
                ++n;
        }
    }
    return n;
}

// The account's rows (all, flagged) and the files beside the database, counted in a child of their own.
struct Tally {
    long rows = 0;
    long flagged = 0;
    long files = 0;
    std::string failure;
};

Tally tallyOf(const fs::path& folder, BareScope scope)
{
    const PhaseOutcome o = bench::runInChild("bench-count", [&](PhaseReport& r) {
        bench::BarePurge counter(folder, kPassword);
        const bench::AccountTally t = counter.tally(sample::kBulkAccount, scope);
        r.values[0] = t.rows;
        r.values[1] = t.flagged;
        r.values[2] = filesUnder(folder);
        r.ok = true;
    });
    Tally t;
    if (!o.failure.empty() || !o.report.ok)
        t.failure = o.failure.empty() ? o.report.message : o.failure;
    t.rows = o.report.values[0];
    t.flagged = o.report.values[1];
    t.files = o.report.values[2];
    return t;
}

struct PhaseFigures {
    double seconds = 0;
    double userSeconds = 0;
    double systemSeconds = 0;
    double peakMb = 0;
    long rows = 0;
    long files = 0;
    std::string problem;
};

// On a memory file system every fsync is free, and the ratio says nothing about a real disk.
bool inMemory(const fs::path& folder)
{
    constexpr long kTmpfsMagic = 0x01021994;
    struct statfs fsInfo{};
    return ::statfs(folder.c_str(), &fsInfo) == 0 && static_cast<long>(fsInfo.f_type) == kTmpfsMagic;
}

double megabytes(long kb) { return static_cast<double>(kb) / 1024.0; }

// One timed phase on a fresh copy of the database and its files.
PhaseFigures timedPhase(const fs::path& work, const fs::path& original, const Tally& before, bool flagOnly,
                        bool controller, BareScope scope)
{
    PhaseFigures f;
    const fs::path folder = work / "phase";
    std::error_code ec;
    fs::remove_all(folder, ec);
    fs::copy(original, folder, fs::copy_options::recursive, ec);
    if (ec) {
        f.problem = "copying the database: " + ec.message();
        return f;
    }
    const char* name = controller ? (flagOnly ? "ctl-flag" : "ctl-delete") : (flagOnly ? "bare-flag" : "bare-delete");
    const PhaseOutcome o = bench::runInChild(name, [&](PhaseReport& r) {
        if (controller)
            controllerPhase(folder, flagOnly, r);
        else
            barePhase(folder, flagOnly, scope, r);
    });
    f.seconds = o.report.seconds;
    f.userSeconds = o.report.userSeconds;
    f.systemSeconds = o.report.systemSeconds;
    f.peakMb = megabytes(o.peakKb);
    if (!o.failure.empty())
        f.problem = o.failure;
    else if (!o.report.ok)
        f.problem = o.report.message;

    const Tally after = tallyOf(folder, scope);
    if (!after.failure.empty() && f.problem.empty())
        f.problem = "counting: " + after.failure;
    f.rows = flagOnly ? after.flagged - before.flagged : before.rows - after.rows;
    f.files = before.files - after.files;
    fs::remove_all(folder, ec);
    return f;
}

// One side's phases in one mode: the median time, the highest peak, and whether every repeat agreed.
struct Summary {
    long rows = 0;
    long files = 0;
    double seconds = 0;
    double userSeconds = 0;
    double systemSeconds = 0;
    double peakMb = 0;
    bool sameWork = true;
    std::vector<std::string> problems;
};

double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

Summary summarise(const std::vector<PhaseFigures>& runs)
{
    Summary s;
    std::vector<double> seconds, user, system;
    for (const PhaseFigures& f : runs) {
        if (&f == &runs.front()) {
            s.rows = f.rows;
            s.files = f.files;
        }
        s.sameWork = s.sameWork && f.rows == s.rows && f.files == s.files;
        seconds.push_back(f.seconds);
        user.push_back(f.userSeconds);
        system.push_back(f.systemSeconds);
        s.peakMb = std::max(s.peakMb, f.peakMb);
        if (!f.problem.empty())
            s.problems.push_back(f.problem);
    }
    s.seconds = median(seconds);
    s.userSeconds = median(user);
    s.systemSeconds = median(system);
    return s;
}

struct Arguments {
    int repeat = 3;
    long bulkRows = kDefaultBulkRows;
    std::optional<BareScope> scope;
    fs::path dir;
};

// A whole non-negative number, or -1 for anything else.
long countOf(const char* text)
{
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(text, &end, 10);
    return (errno != 0 || end == text || *end != '\0' || n < 0) ? -1 : n;
}

std::optional<Arguments> parse(int argc, char** argv)
{
    Arguments a;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--full")
            a.bulkRows = kFullBulkRows;
        else if (arg == "--bulk-rows" && i + 1 < argc && countOf(argv[i + 1]) >= 0)
            a.bulkRows = countOf(argv[++i]);
        else if (arg == "--repeat" && i + 1 < argc && countOf(argv[i + 1]) > 0)
            a.repeat = static_cast<int>(countOf(argv[++i]));
        else if (arg == "--tables-only")
            a.scope = BareScope::MasterTables;
        else if (arg == "--whole-run")
            a.scope = BareScope::WholeRun;
        else if (arg == "--dir" && i + 1 < argc)
            a.dir = argv[++i];
        else
            return std::nullopt;
    }
    return a;
}

} // namespace

int main(int argc, char** argv)
{
    const std::optional<Arguments> args = parse(argc, argv);
    if (!args) {
        std::cerr << "usage: purgewell_bench [--full | --bulk-rows N] [--repeat N] [--tables-only | --whole-run]"
                     " [--dir FOLDER]\n";
        return 2;
    }

    // The bare side does what the controller's pass table covers: the sixteen table passes
    // alone today, the whole run once the index, notes, complaint and account passes are in.
    const std::size_t passes = run::passTable().size();
    const std::size_t masters = run::masterTables().size();
    const BareScope scope = args->scope.value_or(passes > masters ? BareScope::WholeRun : BareScope::MasterTables);
    const bool likeForLike = scope == BareScope::WholeRun ? passes == masters + 5 : passes == masters;

    fs::path work = args->dir;
    bool ownWork = false;
    if (work.empty()) {
        std::string templ = (fs::temp_directory_path() / "purgewell-bench-XXXXXX").string();
        if (!::mkdtemp(templ.data())) {
            std::perror("purgewell_bench: mkdtemp");
            return 1;
        }
        work = templ;
        ownWork = true;
    }
    const fs::path original = work / "sample";
    std::error_code ec;
    fs::remove_all(original, ec);

    std::printf("purgewell_bench: %ld bulk rows (every %ld-th of account %s), in %s\n", args->bulkRows, kBulkEvery,
                sample::kBulkAccount, work.c_str());
    std::printf("pass table: %zu rows; bare side: %s%s\n", passes,
                scope == BareScope::WholeRun ? "the whole run (index tables and files, notes, sixteen tables, "
                                               "complain, ccaccnts)"
                                             : "the sixteen table passes",
                likeForLike ? "" : "  ** not what the pass table covers: the ratio is not like for like **");

    const auto buildStart = std::chrono::steady_clock::now();
    const PhaseOutcome built = bench::runInChild("bench-build", [&](PhaseReport& r) {
        sample::Options options;
        options.bulkRows = args->bulkRows;
        options.bulkEvery = kBulkEvery;
        sample::write(original, kPassword, options);
        r.ok = true;
    });
    if (!built.failure.empty() || !built.report.ok) {
        (void)std::fprintf(stderr, "purgewell_bench: building the database: %s\n",
                     built.failure.empty() ? built.report.message : built.failure.c_str());
        return 1;
    }
    const Tally before = tallyOf(original, scope);
    if (!before.failure.empty()) {
        (void)std::fprintf(stderr, "purgewell_bench: counting: %s\n", before.failure.c_str());
        return 1;
    }
    const PhaseOutcome idle = bench::runInChild("bench-idle", [](PhaseReport& r) { r.ok = true; });
    std::printf("database built in %.1f s: %ld rows of the account in the covered tables, %ld files beside it\n",
                secondsSince(buildStart), before.rows, before.files);
    std::printf("a child that does nothing peaks at %.1f MB\n", megabytes(idle.peakKb));
    if (inMemory(work))
        std::printf("** %s is on tmpfs: durable writes cost nothing there; use --dir on a real disk\n", work.c_str());
    std::printf("\n");

    std::printf("each phase runs %d times, the sides taking turns to go first; seconds are medians, peaks maxima\n\n",
                args->repeat);
    std::printf("%-10s %-11s %12s %13s %9s %9s %9s %8s\n", "mode", "side", "rows treated", "files removed",
                "seconds", "user s", "system s", "peak MB");
    int problems = 0;
    for (const bool flagOnly : {true, false}) {
        const char* mode = flagOnly ? "flag-only" : "delete";
        std::vector<PhaseFigures> runs[2];
        // Each phase leaves the file system busier for the next (on ext4 without a journal, fresh
        // inodes skip those freed in the last minute), so the sides swap who goes first each time.
        for (int i = 0; i < args->repeat; ++i) {
            for (const bool controller : {i % 2 == 0, i % 2 != 0})
                runs[controller ? 0 : 1].push_back(timedPhase(work, original, before, flagOnly, controller, scope));
        }
        Summary sides[2];
        for (int side = 0; side < 2; ++side) {
            sides[side] = summarise(runs[side]);
            const Summary& f = sides[side];
            std::printf("%-10s %-11s %12ld %13ld %9.2f %9.2f %9.2f %8.1f\n", mode,
                        side == 0 ? "controller" : "bare C", f.rows, f.files, f.seconds, f.userSeconds,
                        f.systemSeconds, f.peakMb);
            for (const std::string& p : f.problems) {
                std::printf("    ** %s\n", p.c_str());
                ++problems;
            }
        }
        if (!sides[0].sameWork || !sides[1].sameWork || sides[0].rows != sides[1].rows
            || sides[0].files != sides[1].files) {
            std::printf("    ** the two sides did not treat the same rows and files\n");
            ++problems;
        }
        const double ratio = sides[1].seconds > 0 ? sides[0].seconds / sides[1].seconds : 0;
        const double peak = std::max(sides[0].peakMb, sides[1].peakMb);
        std::printf("%-10s ratio controller / bare C %.3f (target at most %.2f: %s); peak %.1f MB (target at most "
                    "%.0f MB: %s)\n\n",
                    mode, ratio, kRatioTarget, ratio <= kRatioTarget ? "met" : "MISSED", peak, kPeakTargetMb,
                    peak <= kPeakTargetMb ? "met" : "MISSED");
    }

    if (ownWork)
        fs::remove_all(work, ec);
    else
        fs::remove_all(original, ec);
    return problems ? 1 : 0;
}
