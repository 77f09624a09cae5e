// purgewell_bench: the run and the database choice through the real window, beside the bare engine doing the same.
#include "bench/bare_libpq.h"
#include "bench/bare_purge.h"
#include "bench/bare_sqlcipher.h"
#include "bench/child_phase.h"
#include "bench/choice_reference.h"
#include "bench/display_server.h"
#include "bench/server_databases.h"
#include "bench/stand_in.h"
#include "bench/window_side.h"

#include "db/database.h"
#include "run/account_purge.h"
#include "run/account_report.h"
#include "tools/sample_database.h"

#include <sys/vfs.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;
using bench::BareScope;
using bench::PhaseOutcome;
using bench::PhaseReport;

// Times the account purge and the database choice through the window against plainer ways of doing
// the same work, and prints medians, ratios and targets. main builds a sample once; each timed
// purge or choice then gets a fresh copy from PhaseFolder and runs in a child process, which hands
// back a PhaseReport. A second child counts what a purge changed. summarise folds the repeats into
// one Summary per side, and Verdicts gathers the targets. Problems lead to exit status 1, while a
// missed target is only printed. With --server, serverBench makes the purge comparison on a
// database server instead.
constexpr const char* kPassword = "Bench07";
// With one bulk row in 99 going to the measured account, 20,000 rows give it about 202, and the
// million of --full about 10,101.
constexpr long kDefaultBulkRows = 20'000;
constexpr long kFullBulkRows = 1'000'000;
// Odd, so the account's bulk rows fall in every one of the sixteen tables, not in a few of them.
constexpr long kBulkEvery = 99;
// The total of live accounts, the sample's own included; main subtracts those before it asks for
// bulk accounts. listFill checks the listed number against this and also spells out "100,000" in
// two verdict texts, which have to change with it.
constexpr long kListAccounts = 100'000;

// What a person may wait for, beside the work the engine cannot avoid.
constexpr double kDiskRunRatioTarget = 1.10;
// Run ratios are the window's median over the bare side's, so with a bare median of 2.00 s the
// window meets this target up to 2.60 s.
constexpr double kTmpfsRunRatioTarget = 1.3;
constexpr double kChoiceRatioTarget = 1.5;
constexpr double kListSecondsTarget = 0.5;
// Compared with the result of megabytes, which divides by 1024, so the limit is 65,536 kB.
constexpr double kPeakTargetMb = 64;
constexpr double kServerRunRatioTarget = 1.15;

// The server's databases: the sample as built, and the copy each phase works on.
constexpr const char* kServerSample = "purgewell_bench_sample";
// One name serves the phases in turn: PhaseFolder makes this copy and drops it again, so two
// phases on the server must not overlap.
constexpr const char* kServerPhase = "purgewell_bench_phase";
// The connection file in the database folder, beside the account's files.
constexpr const char* kServiceFile = "complaints.pgservice";

double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

double megabytes(long kb) { return static_cast<double>(kb) / 1024.0; }

// On a memory file system every fsync is free, and only processor time counts.
bool inMemory(const fs::path& folder)
{
    constexpr long kTmpfsMagic = 0x01021994;
    struct statfs fsInfo{};
    // A statfs that fails counts as not in memory, so a folder that does not exist is never taken
    // for a tmpfs one.
    return ::statfs(folder.c_str(), &fsInfo) == 0 && static_cast<long>(fsInfo.f_type) == kTmpfsMagic;
}

// The targets met or missed, gathered for the closing lines.
struct Verdicts {
    std::vector<std::string> lines;
    // Returns the word for the line being printed and stores the same verdict for the closing
    // list, so it must be called once per target. The callers do so inside the printf arguments.
    const char* judge(bool met, const std::string& what)
    {
        // Both words are padded to eight characters, so that the texts after them line up in the
        // closing list.
        lines.push_back(std::string(met ? "met     " : "MISSED  ") + what);
        return met ? "met" : "MISSED";
    }
};

// The format string must hold conversions for exactly these two doubles, in this order. A text of
// 160 characters or more is cut to fit.
std::string format(const char* f, double a, double b)
{
    char text[160];
    (void)std::snprintf(text, sizeof text, f, a, b);
    return text;
}

enum class Side { Window, StandIn, Bare };
constexpr std::array<Side, 3> kSides = {Side::Window, Side::StandIn, Side::Bare};

const char* sideName(Side side, bool server = false)
{
    switch (side) {
    case Side::Window:
        return "window";
    case Side::StandIn:
        return "stand-in";
    case Side::Bare:
        // The bare side is the one whose name depends on the engine, so it leaves the switch and
        // is named below.
        break;
    }
    return server ? "bare libpq" : "bare C";
}

// One phase's database: the file in its folder, or the server database its connection file names.
struct Subject {
    fs::path folder;
    fs::path database;
    // Its presence alone decides which engine openBare picks; the database path is then not used
    // for the bare side.
    std::optional<bench::ServerAddress> server;
};

std::unique_ptr<bench::BareEngine> openBare(const Subject& subject)
{
    if (subject.server)
        return bench::openBareLibpq(*subject.server);
    return bench::openBareSqlcipher(subject.database, kPassword);
}

void barePhase(const Subject& subject, bool flagOnly, BareScope scope, PhaseReport& report)
{
    // Opened before the timer starts, so connecting, keying and catalog reads stay out of the
    // measured time. The engine is closed after timer.stop and is left out as well.
    const std::unique_ptr<bench::BareEngine> bare = openBare(subject);
    const bench::PhaseTimer timer;
    // The time covers more than the passes: barePurge also counts the account's rows again and
    // rereads the account list before it returns.
    const bench::BareCounts counts = bench::barePurge(*bare, subject.folder, sample::kBulkAccount, flagOnly, scope);
    timer.stop(report);
    report.values[0] = counts.rows;
    report.values[1] = counts.files;
    report.ok = true;
}

// The account report over the database as built: what purgewell-report reads, read-only.
void reportPhase(const fs::path& folder, PhaseReport& report)
{
    db::Database database;
    // The database is opened outside the timing here too, and read-only, which is what lets main
    // run every repeat on the one original without a copy.
    database.Open((folder / sample::kFileName).string(), kPassword, {.readOnly = true});
    const bench::PhaseTimer timer;
    const run::AccountReport read = run::AccountReport::read(database, folder.string() + "/", sample::kBulkAccount);
    timer.stop(report);
    const run::ReportTotals t = read.totals();
    // The first value is rows, live and flagged together, and the second is files present; main
    // reads them back by these positions.
    report.values[0] = static_cast<long>(t.live + t.flagged);
    report.values[1] = static_cast<long>(t.present);
    report.ok = true;
}

long filesUnder(const fs::path& folder)
{
    long n = 0;
    for (const char* dir : {"ScanDocs", "Photos", "Notes"}) {
        std::error_code ec;
        // The error_code forms do not throw. A folder that is missing sets ec and gives an end
        // iterator, so it counts as zero files, and an error on the way ends the count of that
        // folder.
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

Tally tallyOf(const Subject& subject, BareScope scope)
{
    const PhaseOutcome o = bench::runInChild("bench-count", [&](PhaseReport& r) {
        // The engine is a temporary that lives to the end of this statement, so it stays open for
        // the whole count and is closed before the files are counted.
        const bench::AccountTally t = bench::bareTally(*openBare(subject), sample::kBulkAccount, scope);
        r.values[0] = t.rows;
        r.values[1] = t.flagged;
        r.values[2] = filesUnder(subject.folder);
        r.ok = true;
    });
    Tally t;
    // A failure of the child itself comes before the message in its report. The numbers below are
    // copied either way, so callers have to look at failure before they rely on them.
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
    // figuresOf leaves rows and files at zero; timedRun fills them from the counts before and
    // after the run, not from what the side reported.
    long rows = 0;
    long files = 0;
    // Must have room for every element of PhaseReport's values, because figuresOf copies by the
    // length of the source.
    long values[8] = {};
    std::string problem;
};

PhaseFigures figuresOf(const PhaseOutcome& o)
{
    PhaseFigures f;
    f.seconds = o.report.seconds;
    f.userSeconds = o.report.userSeconds;
    f.systemSeconds = o.report.systemSeconds;
    f.peakMb = megabytes(o.peakKb);
    std::copy(std::begin(o.report.values), std::end(o.report.values), std::begin(f.values));
    if (!o.failure.empty())
        f.problem = o.failure;
    else if (!o.report.ok)
        f.problem = o.report.message;
    return f;
}

// A place to work: the disk folder, a tmpfs folder beside it, or a server beside the disk folder.
struct Place {
    const char* name;  // "disk", "tmpfs" or "server"
    // Phases are copied into work, under the name "phase"; original is the database folder as
    // built, which the phases leave untouched.
    fs::path work;
    fs::path original;
    // The highest window / bare ratio that counts as met in compareRuns. listFill does not read
    // it, so main passes 0 there.
    double runTarget;
    // The server that holds the database, and the database as built there; none for a file.
    bench::ServerDatabases* server = nullptr;
};

// A fresh copy of the database and its files for one phase; the copy goes when the phase has ended.
// On a server the database is copied there whole from the one as built, and the connection file
// in the copied folder names the copy.
class PhaseFolder {
public:
    explicit PhaseFolder(const Place& place) : path_(place.work / "phase"), server_(place.server)
    {
        fs::remove_all(path_, error_);
        // A leftover folder that could not be removed is not reported by itself; problem() speaks
        // only of the copy that follows.
        error_.clear();
        fs::copy(place.original, path_, fs::copy_options::recursive, error_);
        if (error_ || !server_)
            return;
        // The failure is kept as text and not thrown on: an exception leaving the constructor
        // would skip the destructor, and a copy already made on the server and on disk would stay
        // behind.
        try {
            server_->copy(kServerSample, kServerPhase);
            // The copied folder still holds the connection file of the sample. Unless it is
            // overwritten with the copy's address, the phase would change the sample that all
            // later phases start from.
            bench::writeConnectionFile(database(), server_->address(kServerPhase));
        } catch (const std::exception& e) {
            serverProblem_ = e.what();
        }
    }
    ~PhaseFolder()
    {
        // Frees the database name for the next phase, whose constructor asks the server for a copy
        // under the same name.
        if (server_)
            server_->drop(kServerPhase);
        std::error_code ec;
        fs::remove_all(path_, ec);
    }
    // A second object for the same folder would remove the folder and drop the database while the
    // first one still uses them.
    PhaseFolder(const PhaseFolder&) = delete;
    PhaseFolder& operator=(const PhaseFolder&) = delete;

    const fs::path& path() const noexcept { return path_; }
    fs::path database() const { return path_ / (server_ ? kServiceFile : sample::kFileName); }
    Subject subject() const
    {
        Subject s{path_, database(), std::nullopt};
        if (server_)
            s.server = server_->address(kServerPhase);
        return s;
    }
    // Empty when the copy is ready. Callers have to ask before they start a phase, since the
    // constructor does not throw for a copy that failed.
    std::string problem() const
    {
        if (error_)
            return "copying the database: " + error_.message();
        return serverProblem_.empty() ? std::string() : "copying the server database: " + serverProblem_;
    }

private:
    fs::path path_;
    std::error_code error_;
    bench::ServerDatabases* server_;
    std::string serverProblem_;
};

// One timed run on a fresh copy, and what it did by the bare side's own count.
PhaseFigures timedRun(const Place& place, const Tally& before, bool flagOnly, Side side, BareScope scope)
{
    // Lives to the end of the function, because the count after the run has to read the same copy
    // that the run changed.
    const PhaseFolder phase(place);
    if (!phase.problem().empty()) {
        PhaseFigures f;
        f.problem = phase.problem();
        return f;
    }
    const fs::path database = phase.database();
    // The child's name, by which a profiler tells the phases apart.
    const char* shortName = side == Side::Window ? "window" : side == Side::StandIn ? "standin" : "bare";
    // Gives names such as "window-flag" and "standin-delete".
    const std::string name = std::string(shortName) + (flagOnly ? "-flag" : "-delete");
    PhaseFigures f = figuresOf(bench::runInChild(name.c_str(), [&](PhaseReport& r) {
        switch (side) {
        case Side::Window:
            bench::windowRunPhase(database, kPassword, sample::kBulkAccount, flagOnly, r);
            break;
        case Side::StandIn:
            bench::standInRunPhase(database, kPassword, sample::kBulkAccount, flagOnly, r);
            break;
        case Side::Bare:
            barePhase(phase.subject(), flagOnly, scope, r);
            break;
        }
    }));
    // Counted by the bare engine in a child of its own, whichever side ran, so the three sides are
    // measured by one rule and the count adds nothing to the run's time or peak.
    const Tally after = tallyOf(phase.subject(), scope);
    // The first problem is kept, as a failed run is likely to explain a failed count.
    if (!after.failure.empty() && f.problem.empty())
        f.problem = "counting: " + after.failure;
    // A flag-only run leaves the rows in place and raises the flagged number; a delete run lowers
    // the row number. With 202 rows and none flagged before, flagging them all gives 202 - 0 and
    // deleting them all gives 202 - 0 as well.
    f.rows = flagOnly ? after.flagged - before.flagged : before.rows - after.rows;
    f.files = before.files - after.files;
    return f;
}

// One side's phases: the median time, the highest peak, and whether every repeat did the same.
struct Summary {
    long rows = 0;
    long files = 0;
    double seconds = 0;
    double userSeconds = 0;
    double systemSeconds = 0;
    double peakMb = 0;
    // True when every repeat changed as many rows and files as the first. It says nothing about
    // the other sides; compareRuns checks those separately.
    bool sameWork = true;
    std::vector<std::string> problems;
    // The first reported value of each repeat; listFill reads it as the number of accounts listed.
    std::vector<long> values0;
    std::vector<double> eachSeconds;  // in the order taken
};

// Takes its own copy, so that sorting does not disturb the caller's order.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    // An even count takes the mean of the middle two: 1, 2, 3, 4 gives 2.5, and 1, 2, 3 gives 2.
    // No values at all give 0.
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

Summary summarise(const std::vector<PhaseFigures>& runs)
{
    Summary s;
    std::vector<double> seconds, user, system;
    for (const PhaseFigures& f : runs) {
        // Comparing addresses finds the first repeat, whose rows and files become the measure for
        // the others. With no runs the loop is skipped and the zeros stay.
        if (&f == &runs.front()) {
            s.rows = f.rows;
            s.files = f.files;
        }
        s.sameWork = s.sameWork && f.rows == s.rows && f.files == s.files;
        seconds.push_back(f.seconds);
        s.eachSeconds.push_back(f.seconds);
        user.push_back(f.userSeconds);
        system.push_back(f.systemSeconds);
        s.values0.push_back(f.values[0]);
        s.peakMb = std::max(s.peakMb, f.peakMb);
        if (!f.problem.empty())
            s.problems.push_back(f.problem);
    }
    s.seconds = median(seconds);
    s.userSeconds = median(user);
    s.systemSeconds = median(system);
    return s;
}

// Returns how many it printed, which the callers add to the total that decides the exit status.
int printProblems(const Summary& s)
{
    for (const std::string& p : s.problems)
        std::printf("    ** %s\n", p.c_str());
    return static_cast<int>(s.problems.size());
}

void printRow(const char* first, const char* side, const Summary& f, bool counts)
{
    // Phases without row and file counts leave those two columns blank and show a third decimal,
    // in the same column widths as the heading.
    if (counts)
        std::printf("%-10s %-24s %8ld %6ld %9.2f %8.2f %8.2f %8.1f\n", first, side, f.rows, f.files, f.seconds,
                    f.userSeconds, f.systemSeconds, f.peakMb);
    else
        std::printf("%-10s %-24s %8s %6s %9.3f %8.3f %8.3f %8.1f\n", first, side, "", "", f.seconds, f.userSeconds,
                    f.systemSeconds, f.peakMb);
}

// A median hides how far the runs swing; the disk's flushes make them swing.
void printEachRun(const Summary& s)
{
    // A single run is its own median, already printed in the row above.
    if (s.eachSeconds.size() < 2)
        return;
    std::printf("%-10s   each run, in the order taken:", "");
    for (const double seconds : s.eachSeconds)
        std::printf(" %.2f", seconds);
    std::printf("\n");
}

void printHeading()
{
    std::printf("%-10s %-24s %8s %6s %9s %8s %8s %8s\n", "", "side", "rows", "files", "seconds", "user s", "system s",
                "peak MB");
}

// The window's median run, flag-only then delete, for the report's share.
using RunSeconds = std::array<double, 2>;

// The three sides of a run in each mode, the sides taking turns to go first.
int compareRuns(const Place& place, const Tally& before, int repeat, BareScope scope, Verdicts& verdicts,
                RunSeconds& windowSeconds)
{
    int problems = 0;
    std::printf("runs on %s (%s)\n", place.name, place.work.c_str());
    printHeading();
    for (const bool flagOnly : {true, false}) {
        const char* mode = flagOnly ? "flag-only" : "delete";
        std::vector<PhaseFigures> runs[kSides.size()];
        // Each phase leaves the file system busier for the next (on ext4 without a journal, fresh
        // inodes skip those freed in the last minute), so no side always goes first.
        for (int i = 0; i < repeat; ++i) {
            for (std::size_t k = 0; k < kSides.size(); ++k) {
                // Repeat 0 runs the sides in the order 0, 1, 2, repeat 1 in the order 1, 2, 0 and
                // repeat 2 in the order 2, 0, 1. With three repeats each side goes first once.
                const std::size_t side = (static_cast<std::size_t>(i) + k) % kSides.size();
                runs[side].push_back(timedRun(place, before, flagOnly, kSides[side], scope));
            }
        }
        Summary sides[kSides.size()];
        for (std::size_t side = 0; side < kSides.size(); ++side) {
            sides[side] = summarise(runs[side]);
            printRow(mode, sideName(kSides[side], place.server != nullptr), sides[side], true);
            printEachRun(sides[side]);
            problems += printProblems(sides[side]);
        }
        for (const Summary& s : sides) {
            // Every side is held against the bare one at index 2, and against its own repeats.
            // Times for different work cannot be compared, so this counts as a problem, once per
            // mode.
            if (!s.sameWork || s.rows != sides[2].rows || s.files != sides[2].files) {
                std::printf("    ** the sides did not treat the same rows and files\n");
                ++problems;
                break;
            }
        }
        const Summary& window = sides[0];
        const Summary& bare = sides[2];
        // Index 0 is the flag-only run and 1 the delete run; main reads them in that order for the
        // report's share.
        windowSeconds[flagOnly ? 0 : 1] = window.seconds;
        const double ratio = bare.seconds > 0 ? window.seconds / bare.seconds : 0;
        // Printed for information only; just the window's ratio and peak are judged.
        const double standIn = bare.seconds > 0 ? sides[1].seconds / bare.seconds : 0;
        const char* bareName = sideName(Side::Bare, place.server != nullptr);
        const std::string what = std::string(mode) + " run on " + place.name + ", window / " + bareName + " "
                                 + format("%.3f (at most %.2f)", ratio, place.runTarget);
        std::printf("%-10s window / %s %.3f (target at most %.2f: %s); stand-in / %s %.3f\n", mode, bareName, ratio,
                    place.runTarget, verdicts.judge(ratio <= place.runTarget, what), bareName, standIn);
        if (place.server) {
            // Milliseconds per row: 202 rows in 1.01 s give 5 ms. A side that treated no rows
            // shows 0 and does not divide by zero.
            auto perRow = [](const Summary& s) { return s.rows > 0 ? 1e3 * s.seconds / static_cast<double>(s.rows) : 0; };
            std::printf("%-10s per row treated on this machine: window %.3f ms, stand-in %.3f ms, %s %.3f ms\n", mode,
                        perRow(window), perRow(sides[1]), bareName, perRow(bare));
        }
        const std::string peak = std::string(mode) + " run on " + place.name + ", peak of the window "
                                 + format("%.1f MB (at most %.0f MB)", window.peakMb, kPeakTargetMb);
        std::printf("%-10s peak: window %.1f MB (target at most %.0f MB: %s), stand-in %.1f MB, %s %.1f MB\n\n",
                    mode, window.peakMb, kPeakTargetMb, verdicts.judge(window.peakMb <= kPeakTargetMb, peak),
                    sides[1].peakMb, bareName, bare.peakMb);
    }
    return problems;
}

// The choice through the window beside cp + fsync + the quick check of the copy, taking turns.
int compareChoices(const Place& place, int repeat, Verdicts& verdicts)
{
    // Index 0 holds the window's phases and 1 the reference's, whichever of them goes first in a
    // repeat.
    std::vector<PhaseFigures> runs[2];
    for (int i = 0; i < repeat; ++i) {
        // Even repeats take the window first and odd ones the reference.
        for (const bool window : {i % 2 == 0, i % 2 != 0}) {
            const PhaseFolder phase(place);
            if (!phase.problem().empty()) {
                // A copy that failed is entered as a run with a problem, so printProblems shows it
                // and the exit status reflects it.
                runs[window ? 0 : 1].push_back({.problem = phase.problem()});
                continue;
            }
            const fs::path database = phase.database();
            runs[window ? 0 : 1].push_back(figuresOf(bench::runInChild(window ? "window-choice" : "cp-check",
                                                                        [&](PhaseReport& r) {
                // The window's phase gets the report to fill by itself, so this branch must return
                // before the reference's timing below.
                if (window) {
                    bench::windowChoicePhase(database, kPassword, r);
                    return;
                }
                const bench::PhaseTimer timer;
                // The copy is written beside the database inside the phase folder and goes away
                // with it.
                const bench::CheckedCopy copy = bench::copyAndCheck(database, database.string() + ".001", kPassword);
                timer.stop(r);
                // "ok" is the single answer of SQLite's quick check when it finds nothing wrong;
                // any other text becomes the phase's message.
                r.ok = copy.check == "ok";
                r.values[0] = static_cast<long>(copy.bytes);
                if (!r.ok)
                    bench::setMessage(r, "quick check: " + copy.check);
            })));
        }
    }
    const Summary window = summarise(runs[0]);
    const Summary reference = summarise(runs[1]);
    int problems = 0;
    printRow(place.name, "window: Find DB File", window, false);
    problems += printProblems(window);
    printRow(place.name, "cp + fsync + quick check", reference, false);
    problems += printProblems(reference);
    const double ratio = reference.seconds > 0 ? window.seconds / reference.seconds : 0;
    const std::string what = std::string("choice on ") + place.name + ", window / reference "
                             + format("%.2f (at most %.1f)", ratio, kChoiceRatioTarget);
    std::printf("%-10s window / reference %.2f (target at most %.1f: %s)\n\n", place.name, ratio, kChoiceRatioTarget,
                verdicts.judge(ratio <= kChoiceRatioTarget, what));
    return problems;
}

// One window phase `repeat` times, each in a child named `name` on a fresh copy.
std::vector<PhaseFigures> windowPhases(const Place& place, int repeat, const char* name,
                                       void (*phase)(const fs::path&, const std::string&, PhaseReport&))
{
    // Problems with a copy take the place of that repeat's run, so the result holds one entry per
    // repeat. The copy lasts for one turn of the loop and is gone before the next is made.
    std::vector<PhaseFigures> runs;
    for (int i = 0; i < repeat; ++i) {
        const PhaseFolder copy(place);
        if (!copy.problem().empty()) {
            runs.push_back({.problem = copy.problem()});
            continue;
        }
        const fs::path database = copy.database();
        runs.push_back(figuresOf(bench::runInChild(name, [&](PhaseReport& r) { phase(database, kPassword, r); })));
    }
    return runs;
}

// The account list of a database with many live accounts, read again into the window.
int listFill(const Place& place, int repeat, Verdicts& verdicts)
{
    const std::vector<PhaseFigures> runs = windowPhases(place, repeat, "window-list", &bench::windowListPhase);
    const Summary s = summarise(runs);
    std::vector<double> choices;
    choices.reserve(runs.size());
    // The phase reports the time of the choice as a whole number of microseconds in its second
    // value: 1,500,000 becomes 1.5 s.
    for (const PhaseFigures& f : runs)
        choices.push_back(static_cast<double>(f.values[1]) / 1e6);
    int problems = printProblems(s);
    const long listed = s.values0.empty() ? 0 : s.values0.front();
    // A short list would make the fill time look better than it is, so a wrong number counts as a
    // problem. Only the first repeat's number is looked at.
    if (listed != kListAccounts) {
        std::printf("    ** the window listed %ld accounts, not %ld\n", listed, kListAccounts);
        ++problems;
    }
    std::printf("account list of %ld live accounts through the window, on %s\n", listed, place.name);
    std::printf("  choosing the database (backup, open, list): %.3f s\n", median(choices));
    const std::string fill = format("account list of 100,000 filled in %.3f s (at most %.1f s)", s.seconds,
                                    kListSecondsTarget);
    std::printf("  the list read again and painted:            %.3f s (user %.3f s; target at most %.1f s: %s)\n",
                s.seconds, s.userSeconds, kListSecondsTarget, verdicts.judge(s.seconds <= kListSecondsTarget, fill));
    const std::string peak =
        format("peak of the window with 100,000 accounts %.1f MB (at most %.0f MB)", s.peakMb, kPeakTargetMb);
    std::printf("  peak memory of the window:                  %.1f MB (target at most %.0f MB: %s)\n\n", s.peakMb,
                kPeakTargetMb, verdicts.judge(s.peakMb <= kPeakTargetMb, peak));
    return problems;
}

struct Arguments {
    // Phases per side. On a server each commit waits on the disk's flush, and the disk's flushes a
    // second swing by a fifth from one second to the next here, so a side's runs swing as much:
    // the server's medians are taken over more runs.
    int repeat = 0;  // unset: 3, on a server 5
    // A number given with --repeat wins, on a server as well; zero stands for not given, which is
    // why parse accepts only numbers above zero.
    int repeats() const { return repeat > 0 ? repeat : server ? 5 : 3; }
    long bulkRows = kDefaultBulkRows;
    // Left empty unless the command line names a scope; main then derives it from the pass table.
    std::optional<BareScope> scope;
    fs::path dir;
    fs::path tmpfs;
    bool noTmpfs = false;
    bool xvfb = false;
    bool server = false;
};

// A whole non-negative number, or -1 for anything else.
long countOf(const char* text)
{
    char* end = nullptr;
    errno = 0;
    const long n = std::strtol(text, &end, 10);
    // "12" gives 12, while "", "12x", "-5" and a number too large for long give -1. As -1 fails
    // both tests in parse, such an argument ends in the usage text.
    return (errno != 0 || end == text || *end != '\0' || n < 0) ? -1 : n;
}

std::optional<Arguments> parse(int argc, char** argv)
{
    Arguments a;
    for (int i = 1; i < argc; ++i) {
        // An option that takes a value is recognised only when another argument follows, and ++i
        // then steps over that value. Anything left over returns nothing, and main prints the
        // usage. When options overlap, such as --full and --bulk-rows, the later one counts.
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
        else if (arg == "--tmpfs" && i + 1 < argc)
            a.tmpfs = argv[++i];
        else if (arg == "--no-tmpfs")
            a.noTmpfs = true;
        else if (arg == "--xvfb")
            a.xvfb = true;
        else if (arg == "--server")
            a.server = true;
        else
            return std::nullopt;
    }
    return a;
}

// A new folder under `parent`, or nothing (with the reason printed).
std::optional<fs::path> newFolderIn(const fs::path& parent)
{
    // mkdtemp writes the final name over the six X characters, so the string must be writable and
    // holds the new folder's path afterwards.
    std::string templ = (parent / "purgewell-bench-XXXXXX").string();
    if (!::mkdtemp(templ.data())) {
        std::perror(("purgewell_bench: mkdtemp in " + parent.string()).c_str());
        return std::nullopt;
    }
    return fs::path(templ);
}

// Builds a database in a child: the sample with bulk rows, or with many live accounts.
std::string build(const fs::path& folder, const sample::Options& options)
{
    std::error_code ec;
    // A folder given with --dir may still hold the sample of an earlier run, which must not mix
    // with the new one.
    fs::remove_all(folder, ec);
    const PhaseOutcome built = bench::runInChild("bench-build", [&](PhaseReport& r) {
        sample::write(folder, kPassword, options);
        r.ok = true;
    });
    // An empty result means success; otherwise it is the child's failure or, if the child ended
    // normally, its own message.
    if (!built.failure.empty())
        return built.failure;
    return built.report.ok ? std::string() : std::string(built.report.message);
}

// The choice of the server database through the window: the dump first, then open and list.
int serverChoice(const Place& place, int repeat)
{
    const Summary s = summarise(windowPhases(place, repeat, "window-choice", &bench::windowChoicePhase));
    printHeading();
    printRow(place.name, "window: Find DB File", s, false);
    const int problems = printProblems(s);
    std::printf("%-10s (informative: no target; pg_dump's share included, its peak counted with the window's)\n\n",
                place.name);
    return problems;
}

// The run on a database server: the sample written there once, each phase on a copy of it made
// by the server, the files folder copied as for a database file.
int serverBench(const Arguments& args, const fs::path& work, BareScope scope)
{
    // Declared outside the try block, as the Place below keeps a plain pointer to it through all
    // the phases.
    std::unique_ptr<bench::ServerDatabases> server;
    try {
        server = std::make_unique<bench::ServerDatabases>(kPassword);
    } catch (const std::exception& e) {
        (void)std::fprintf(stderr, "purgewell_bench: --server: %s\n", e.what());
        return 1;
    }
    std::printf("server: PostgreSQL %s, its data in %s (%s); fsync %s, synchronous_commit %s, wal_sync_method %s "
                "(the server's own settings)\n",
                server->setting("server_version").c_str(), server->setting("data_directory").c_str(),
                inMemory(server->setting("data_directory")) ? "tmpfs" : "not tmpfs", server->setting("fsync").c_str(),
                server->setting("synchronous_commit").c_str(), server->setting("wal_sync_method").c_str());

    const auto buildStart = std::chrono::steady_clock::now();
    const fs::path original = work / "server-sample";
    std::error_code ec;
    fs::remove_all(original, ec);
    std::string failure;
    try {
        fs::create_directories(original);
        server->create(kServerSample);
        // Written before the sample is built, because the build is told to reach the server
        // through this file.
        bench::writeConnectionFile(original / kServiceFile, server->address(kServerSample));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    // Each step runs only while failure is empty, so the message printed at the end is that of the
    // first step that went wrong.
    if (failure.empty()) {
        sample::Options options;
        options.bulkRows = args.bulkRows;
        options.bulkEvery = kBulkEvery;
        options.serverConnection = kServiceFile;
        const PhaseOutcome built = bench::runInChild("bench-build", [&](PhaseReport& r) {
            sample::write(original, kPassword, options);
            r.ok = true;
        });
        failure = !built.failure.empty() ? built.failure : built.report.ok ? "" : built.report.message;
    }
    if (failure.empty()) {
        try {
            // Comes after the build and before the first copy, since a copy takes over the
            // database in the state it has at that moment.
            server->settle(kServerSample);
        } catch (const std::exception& e) {
            failure = std::string("vacuuming: ") + e.what();
        }
    }
    if (!failure.empty()) {
        (void)std::fprintf(stderr, "purgewell_bench: building the server database: %s\n", failure.c_str());
        return 1;
    }
    // One count of the original serves as the starting point for all runs, as each works on a copy
    // of it. Being made in a child, the count leaves no connection open here, and PostgreSQL
    // refuses to use a database as a template while others are connected to it.
    const Tally before = tallyOf({original, original / kServiceFile, server->address(kServerSample)}, scope);
    if (!before.failure.empty()) {
        (void)std::fprintf(stderr, "purgewell_bench: counting: %s\n", before.failure.c_str());
        return 1;
    }
    std::printf("server database built and vacuumed in %.1f s: %.1f MB, %ld rows of the account in the covered tables, %ld files "
                "beside it\n",
                secondsSince(buildStart), static_cast<double>(server->sizeOf(kServerSample)) / 1e6, before.rows,
                before.files);
    std::printf("each phase runs %d times on a copy the server makes of it (CREATE DATABASE ... TEMPLATE), the sides "
                "taking turns to go first; seconds are medians, peaks maxima; the server's memory is not counted\n\n",
                args.repeats());

    const Place place{"server", work, original, kServerRunRatioTarget, server.get()};
    Verdicts verdicts;
    RunSeconds runs{};
    int problems = compareRuns(place, before, args.repeats(), scope, verdicts, runs);
    std::printf("choosing the server database through the window (dialog answered; pg_dump backup, open, account "
                "list, painted)\n");
    problems += serverChoice(place, args.repeats());

    std::printf("targets:\n");
    for (const std::string& line : verdicts.lines)
        std::printf("  %s\n", line.c_str());
    fs::remove_all(original, ec);
    return problems ? 1 : 0;
}

} // namespace

int main(int argc, char** argv)
{
    const std::optional<Arguments> args = parse(argc, argv);
    if (!args) {
        std::cerr << "usage: purgewell_bench [--full | --bulk-rows N] [--repeat N] [--tables-only | --whole-run]"
                     " [--dir FOLDER] [--tmpfs FOLDER | --no-tmpfs] [--xvfb] [--server]\n";
        // Status 2 stands for a wrong command line, here and for a --tmpfs folder that is not on
        // tmpfs; 1 stands for a failure or for problems found while running.
        return 2;
    }

    // Held to the end of main, so that the display is there for every window phase.
    std::unique_ptr<bench::DisplayServer> display;
    if (args->xvfb) {
        try {
            display = std::make_unique<bench::DisplayServer>();
        } catch (const std::exception& e) {
            (void)std::fprintf(stderr, "purgewell_bench: --xvfb: %s\n", e.what());
            return 1;
        }
    }

    // The bare side does what the controller's pass table covers: the sixteen table passes
    // alone, or the whole run once the index, notes, complaint and account passes are in.
    const std::size_t passes = run::passTable().size();
    const std::size_t masters = run::masterTables().size();
    // A scope from the command line wins. Otherwise a pass table longer than the master tables
    // means the whole run: with sixteen masters, 16 passes select the tables alone and 17 or more
    // the whole run.
    const BareScope scope = args->scope.value_or(passes > masters ? BareScope::WholeRun : BareScope::MasterTables);
    // The five are the two index passes, notes, complaint and account, so sixteen masters call for
    // 21 passes. A mismatch does not stop the benchmark; it is printed beside the scope.
    const bool likeForLike = scope == BareScope::WholeRun ? passes == masters + 5 : passes == masters;

    std::error_code ec;
    // Only folders made here are listed, and these are removed whole at the end. A folder given
    // with --dir belongs to the user and loses just the subfolders the benchmark put in it.
    std::vector<fs::path> ownFolders;
    fs::path work = args->dir;
    if (work.empty()) {
        const auto made = newFolderIn(fs::temp_directory_path());
        if (!made)
            return 1;
        work = *made;
        ownFolders.push_back(work);
    }
    fs::path memoryWork;
    if (!args->noTmpfs && !args->server) {
        const fs::path parent = !args->tmpfs.empty() ? args->tmpfs : fs::path("/dev/shm");
        // Without --tmpfs, a /dev/shm that is not on tmpfs simply means no tmpfs runs; a folder
        // the user named must be on tmpfs, or the benchmark stops.
        if (inMemory(parent)) {
            if (const auto made = newFolderIn(parent)) {
                memoryWork = *made;
                ownFolders.push_back(memoryWork);
            }
        } else if (!args->tmpfs.empty()) {
            (void)std::fprintf(stderr, "purgewell_bench: %s is not on tmpfs\n", parent.c_str());
            return 2;
        }
    }

    // Qt wants a run-time folder of the user's; a bench of its own where there is none.
    if (std::getenv("XDG_RUNTIME_DIR") == nullptr) {
        // Set up before the first child starts, so that the children inherit the variable. Qt
        // expects this folder to be open to its owner alone, hence the permissions.
        const fs::path runtime = work / "runtime";
        fs::create_directories(runtime, ec);
        fs::permissions(runtime, fs::perms::owner_all, ec);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }

    std::printf("purgewell_bench: %ld bulk rows (every %ld-th of account %s), in %s\n", args->bulkRows, kBulkEvery,
                sample::kBulkAccount, work.c_str());
    std::printf("pass table: %zu rows; bare side: %s%s\n", passes,
                scope == BareScope::WholeRun ? "the whole run (index tables and files, notes, sixteen tables, "
                                               "complain, ccaccnts)"
                                             : "the sixteen table passes",
                likeForLike ? "" : "  ** not what the pass table covers: the ratio is not like for like **");
    const char* shown = std::getenv("DISPLAY");
    std::printf("window side: frmPurgewell on Qt's %s platform%s%s%s, the system clock and locale\n",
                bench::windowPlatform().c_str(), shown && *shown ? " (display " : "", shown ? shown : "",
                shown && *shown ? ")" : "");
    if (inMemory(work))
        std::printf("** %s is on tmpfs: durable writes cost nothing there; use --dir on a real disk\n", work.c_str());
    if (args->server) {
        const int status = serverBench(*args, work, scope);
        for (const fs::path& folder : ownFolders)
            fs::remove_all(folder, ec);
        // serverBench has removed its own sample folder by now, so in a --dir folder only the
        // run-time folder may be left.
        if (!args->dir.empty())
            fs::remove_all(work / "runtime", ec);
        return status;
    }

    const auto buildStart = std::chrono::steady_clock::now();
    const fs::path original = work / "sample";
    sample::Options options;
    options.bulkRows = args->bulkRows;
    options.bulkEvery = kBulkEvery;
    std::string failure = build(original, options);
    const fs::path accounts = work / "accounts";
    if (failure.empty()) {
        sample::Options many;
        many.withFiles = false;
        // The sample brings live accounts of its own, which count towards the total that listFill
        // expects. If it had 10, this would ask for 99,990.
        many.bulkAccounts = kListAccounts - static_cast<long>(sample::liveAccounts().size());
        failure = build(accounts, many);
    }
    if (!failure.empty()) {
        (void)std::fprintf(stderr, "purgewell_bench: building the databases: %s\n", failure.c_str());
        return 1;
    }
    const Tally before = tallyOf({original, original / sample::kFileName, std::nullopt}, scope);
    if (!before.failure.empty()) {
        (void)std::fprintf(stderr, "purgewell_bench: counting: %s\n", before.failure.c_str());
        return 1;
    }
    const double databaseMb = static_cast<double>(fs::file_size(original / sample::kFileName, ec)) / 1e6;
    // Shows how much of every peak below is the bare cost of a child process.
    const PhaseOutcome idle = bench::runInChild("bench-idle", [](PhaseReport& r) { r.ok = true; });
    std::printf("databases built in %.1f s: %.1f MB, %ld rows of the account in the covered tables, %ld files beside "
                "it; and one of %ld live accounts\n",
                secondsSince(buildStart), databaseMb, before.rows, before.files, kListAccounts);
    std::printf("a child that does nothing peaks at %.1f MB\n", megabytes(idle.peakKb));

    // The disk place has to stay first: the loop below recognises it by its position and keeps its
    // times for the report's share.
    std::vector<Place> places = {{"disk", work, original, kDiskRunRatioTarget}};
    if (!memoryWork.empty()) {
        // The tmpfs phases copy from a sample that is itself in memory. If it does not fit there,
        // those runs are left out with a notice and the disk runs go on.
        fs::copy(original, memoryWork / "sample", fs::copy_options::recursive, ec);
        if (ec)
            std::printf("** no runs on tmpfs: copying the database to %s: %s\n", memoryWork.c_str(),
                        ec.message().c_str());
        else
            places.push_back({"tmpfs", memoryWork, memoryWork / "sample", kTmpfsRunRatioTarget});
    }
    std::printf("each phase runs %d times, the sides taking turns to go first; seconds are medians, peaks maxima\n\n",
                args->repeats());

    Verdicts verdicts;
    int problems = 0;
    RunSeconds diskRuns{};
    for (const Place& place : places) {
        RunSeconds runs{};
        problems += compareRuns(place, before, args->repeats(), scope, verdicts, runs);
        // The report is read on disk, so only the disk's window times are a fitting measure for
        // it.
        if (&place == &places.front())
            diskRuns = runs;
    }

    // The report reads; it never changes the database, so every repeat reads the one as built.
    std::vector<double> reportSeconds;
    long reportRows = 0;
    long reportFiles = 0;
    for (int i = 0; i < args->repeats(); ++i) {
        const PhaseOutcome o = bench::runInChild("bench-report", [&](PhaseReport& r) { reportPhase(original, r); });
        // A repeat that failed is counted as a problem and kept out of the median.
        if (!o.failure.empty() || !o.report.ok) {
            std::printf("    ** account report: %s\n", o.failure.empty() ? o.report.message : o.failure.c_str());
            ++problems;
            continue;
        }
        reportSeconds.push_back(o.report.seconds);
        reportRows = o.report.values[0];
        reportFiles = o.report.values[1];
    }
    const double reportMedian = median(reportSeconds);
    // Percent of a run's median: a report of 0.05 s beside a run of 2 s gives 2.5. A run time of
    // zero gives 0.
    auto share = [&](double run) { return run > 0 ? 100.0 * reportMedian / run : 0; };
    std::printf("account report on disk: %ld rows, %ld files present, %.3f s; %.1f%% of a flag-only run, %.1f%% of a "
                "delete run through the window (which reads it once more after the run)\n\n",
                reportRows, reportFiles, reportMedian, share(diskRuns[0]), share(diskRuns[1]));

    std::printf("choosing the %.1f MB database: through the window (dialog answered; backup, open, account list, "
                "painted) beside cp + fsync + quick check of the copy (key derivation included)\n",
                databaseMb);
    printHeading();
    for (const Place& place : places)
        problems += compareChoices(place, args->repeats(), verdicts);

    // Works on copies of the database with many accounts, not on the sample, and on disk only.
    problems += listFill({"disk", work, accounts, 0}, args->repeats(), verdicts);

    std::printf("targets:\n");
    for (const std::string& line : verdicts.lines)
        std::printf("  %s\n", line.c_str());

    for (const fs::path& folder : ownFolders)
        fs::remove_all(folder, ec);
    if (!args->dir.empty()) {
        // Removes by name what the benchmark made in the user's folder; the folder itself and
        // anything else in it stay.
        for (const char* made : {"sample", "accounts", "runtime"})
            fs::remove_all(work / made, ec);
    }
    return problems ? 1 : 0;
}
