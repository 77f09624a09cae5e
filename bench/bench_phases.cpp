// The benchmark's phases run, compared side by side, and printed.
#include "bench/bench_phases.h"

#include "bench/pg_dump_reference.h"
#include "bench/set_based_libpq.h"
#include "bench/set_based_purge.h"
#include "bench/set_based_sqlcipher.h"
#include "bench/stand_in.h"
#include "bench/window_side.h"
#include "bench/choice_reference.h"

#include "db/database.h"
#include "run/account_report.h"
#include "run/file_remover.h"
#include "tools/sample_database.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <memory>
#include <stdexcept>
#include <vector>

namespace bench {

namespace fs = std::filesystem;

namespace {

enum class Side { Window, StandIn, SetBased };
constexpr std::array<Side, 3> kSides = {Side::Window, Side::StandIn, Side::SetBased};

const char* sideName(Side side)
{
    switch (side) {
    case Side::Window:
        return "window";
    case Side::StandIn:
        return "stand-in";
    case Side::SetBased:
        // Leaves the switch for the return below it, so the function has a value to return on
        // every path.
        break;
    }
    return "set-based";
}

// The address decides: a subject with one is on a server, a subject without one is an encrypted
// file opened with the bench's password.
std::unique_ptr<SetBasedEngine> openSetBased(const Subject& subject)
{
    if (subject.server)
        return openSetBasedLibpq(*subject.server);
    return openSetBasedSqlcipher(subject.database, kPassword);
}

void setBasedPhase(const Subject& subject, bool flagOnly, PhaseReport& report)
{
    // Opened before the timer starts, so connecting or deriving the key is not part of the
    // seconds.
    const std::unique_ptr<SetBasedEngine> engine = openSetBased(subject);
    const PhaseTimer timer;
    const SetBasedCounts counts = setBasedPurge(*engine, subject.folder, sample::kBulkAccount, flagOnly);
    // What a careful administrator runs next to see it done, as the window's check after its run
    // does: a count of the account's rows in each table.
    (void)tallyOf(*engine, sample::kBulkAccount);
    // Stopped after the count above, so the verification is in the seconds, as the window's check
    // after its run is in the window's.
    timer.stop(report);
    report.values[0] = counts.rows;
    report.values[1] = counts.files;
    report.ok = true;
}

// Counts what is left in the account folders on disk, independently of what a side claims to have
// removed. The difference between two calls is the number of files that went.
long filesUnder(const fs::path& folder)
{
    long n = 0;
    for (const char* dir : {"ScanDocs", "Photos", "Notes"}) {
        std::error_code ec;
        // A folder that does not exist sets ec and gives an iterator at its end, so it counts as
        // no files and nothing is thrown. The error code also ends the walk if a later step fails.
        for (fs::recursive_directory_iterator it(folder / dir, ec), end; !ec && it != end; it.increment(ec)) {
            // Held files are the backup's, not the folder's.
            if (it->path().filename() == run::kOtherFileSystemFolder) {
                // Without this the iterator would go down into the held files on its next step,
                // and files a delete run had moved away would count as still present.
                it.disable_recursion_pending();
                continue;
            }
            if (it->is_regular_file(ec))
                ++n;
        }
    }
    return n;
}

// What the window's choice reads before its run (its backup reads the whole database), read
// for the other sides too, so that no side finds the server's cache colder than another.
std::string preRead(const PhaseFolder& phase)
{
    const Subject s = phase.subject();
    // A database file needs no pre-read: the cache meant here is the server's.
    if (!s.server)
        return {};
    try {
        // The dump is thrown away at once; reading the whole database is what counts. It happens
        // before the child starts, so it is outside the timing.
        const fs::path dump = phase.path() / "pre-read.dump";
        (void)pgDumpTo(*s.server, "", dump);
        fs::remove(dump);
    } catch (const std::exception& e) {
        return std::string("pre-read: ") + e.what();
    }
    return {};
}

// One timed run on a fresh copy, and what it did by the bench's own count.
PhaseFigures timedRun(const Place& place, const Tally& before, bool flagOnly, Side side)
{
    // Lives to the end of the function on purpose, because the count after the run reads this same
    // copy.
    const PhaseFolder phase(place);
    std::string problem = phase.problem();
    // The window makes its own backup during the phase and so reads the database itself; a
    // pre-read here would give it a second one.
    if (problem.empty() && side != Side::Window)
        problem = preRead(phase);
    // Without a usable copy no child is started. The figures carry just the reason, which is
    // printed with the other problems of the side.
    if (!problem.empty()) {
        PhaseFigures f;
        f.problem = problem;
        return f;
    }
    const fs::path database = phase.database();
    // The child's name, by which a profiler tells the phases apart.
    const char* shortName = side == Side::Window ? "window" : side == Side::StandIn ? "standin" : "setbased";
    const std::string name = std::string(shortName) + (flagOnly ? "-flag" : "-delete");
    // The lambda runs in the child, so nothing it changes in memory comes back; what the phase has
    // to tell must go into the report. The database on disk is the child's other result, and it is
    // counted below.
    PhaseFigures f = figuresOf(runInChild(name.c_str(), [&](PhaseReport& r) {
        switch (side) {
        case Side::Window:
            windowRunPhase(database, kPassword, sample::kBulkAccount, flagOnly, r);
            break;
        case Side::StandIn:
            standInRunPhase(database, kPassword, sample::kBulkAccount, flagOnly, r);
            break;
        case Side::SetBased:
            setBasedPhase(phase.subject(), flagOnly, r);
            break;
        }
    }));
    // Counted by the same code for all three sides once the child has ended, so a side's own
    // figures cannot hide work left undone.
    const Tally after = tallyIn(phase.subject());
    // A failure of the run itself is kept, as it is most likely also why the counting failed.
    if (!after.failure.empty() && f.problem.empty())
        f.problem = "counting: " + after.failure;
    // A flag-only run leaves the number of rows as it was, so the growth of the flagged ones is
    // what it did. With 210 rows of which 10 were flagged, flagging the rest gives 210 - 10 = 200,
    // and a delete run gives 210 - 0 = 210.
    f.rows = flagOnly ? after.flagged - before.flagged : before.rows - after.rows;
    f.files = before.files - after.files;
    return f;
}

// One window phase `repeat` times, each in a child named `name` on a fresh copy.
std::vector<PhaseFigures> windowPhases(const Place& place, int repeat, const char* name,
                                       void (*phase)(const fs::path&, const std::string&, PhaseReport&))
{
    // The result has one entry for each repeat, also where the copy failed, so a missing run is
    // reported and not silently left out of the summary.
    std::vector<PhaseFigures> runs;
    for (int i = 0; i < repeat; ++i) {
        const PhaseFolder copy(place);
        if (!copy.problem().empty()) {
            runs.push_back({.problem = copy.problem()});
            continue;
        }
        // Taken out of the copy before the child starts; the folder object itself stays with the
        // parent and ends with this turn of the loop.
        const fs::path database = copy.database();
        runs.push_back(figuresOf(runInChild(name, [&](PhaseReport& r) { phase(database, kPassword, r); })));
    }
    return runs;
}

} // namespace

Tally tallyIn(const Subject& subject)
{
    // The count opens the database in a child, so neither the engine's memory nor an open
    // connection stays behind in the bench. The numbers come back through the report's values:
    // rows, flagged rows, files.
    const PhaseOutcome o = runInChild("bench-count", [&](PhaseReport& r) {
        // The engine is a temporary that lasts to the end of this statement, so the database is
        // closed again before the files are counted.
        const AccountTally t = tallyOf(*openSetBased(subject), sample::kBulkAccount);
        r.values[0] = t.rows;
        r.values[1] = t.flagged;
        r.values[2] = filesUnder(subject.folder);
        r.ok = true;
    });
    Tally t;
    // A child that failed gives its own reason, one that ended without ok the report's message.
    // The numbers below are filled in either way and mean something only while failure is empty.
    if (!o.failure.empty() || !o.report.ok)
        t.failure = o.failure.empty() ? o.report.message : o.failure;
    t.rows = o.report.values[0];
    t.flagged = o.report.values[1];
    t.files = o.report.values[2];
    return t;
}

// Returns the number of problems and leaves the window's median seconds in windowSeconds,
// flag-only at 0 and delete at 1. compareScale and reportShare read them from there, so this has
// to run first.
int compareRuns(const Place& place, const Tally& before, int repeat, Verdicts& verdicts, RunSeconds& windowSeconds)
{
    int problems = 0;
    std::printf("runs on %s (%s)\n", place.name, place.work.c_str());
    printHeading();
    for (const bool flagOnly : {true, false}) {
        const char* mode = flagOnly ? "flag-only" : "delete";
        // Remembered for each mode, so that a problem in the flag-only runs does not spoil the
        // verdicts on the delete runs.
        const int problemsBefore = problems;
        std::vector<PhaseFigures> runs[kSides.size()];
        // Each phase leaves the file system busier for the next (on ext4 without a journal, fresh
        // inodes skip those freed in the last minute), so no side always goes first.
        for (int i = 0; i < repeat; ++i) {
            for (std::size_t k = 0; k < kSides.size(); ++k) {
                // The first side moves on by one with each repeat: the order is 0 1 2, then 1 2 0,
                // then 2 0 1. With three repeats each side has gone first, second and last once.
                const std::size_t side = (static_cast<std::size_t>(i) + k) % kSides.size();
                runs[side].push_back(timedRun(place, before, flagOnly, kSides[side]));
            }
        }
        Summary sides[kSides.size()];
        for (std::size_t side = 0; side < kSides.size(); ++side) {
            sides[side] = summarise(runs[side]);
            printRow(mode, sideName(kSides[side]), sides[side], true);
            printEachRun(sides[side]);
            problems += printProblems(sides[side]);
        }
        // The set-based side is compared with itself too, which is how its own sameWork gets
        // tested. One message is enough for the mode, so the loop stops at the first difference.
        for (const Summary& s : sides) {
            if (!s.sameWork || s.rows != sides[2].rows || s.files != sides[2].files) {
                std::printf("    ** the sides did not treat the same rows and files\n");
                ++problems;
                break;
            }
        }
        const Summary& window = sides[0];
        const Summary& setBased = sides[2];
        // Stored even when a side failed; the problem is counted separately.
        windowSeconds[flagOnly ? 0 : 1] = window.seconds;
        // A phase that failed meets no target.
        const bool measured = problems == problemsBefore;
        // A ratio of 0 stands for no figure, because the set-based side has no seconds to divide
        // by. Being below the target it would pass, which is why the verdict asks for measured as
        // well.
        const double ratio = setBased.seconds > 0 ? window.seconds / setBased.seconds : 0;
        const double standIn = setBased.seconds > 0 ? sides[1].seconds / setBased.seconds : 0;
        const std::string what = std::string(mode) + " run on " + place.name + ", window / set-based "
                                 + format("%.2f (at most %.2f)", ratio, kSetBasedRatioTarget);
        std::printf("%-10s %s: window against the set-based side (target at most %.2f: %s; stand-in %.2f), ratio %.2f\n",
                    mode, place.name, kSetBasedRatioTarget, verdicts.judge(measured && ratio <= kSetBasedRatioTarget, what),
                    standIn, ratio);

        // The same ratio of whole runs is judged a second time against the target for held files.
        // This is done for the delete mode alone, where the window moves the files into its backup
        // while the set-based side unlinks them.
        if (!flagOnly) {
            const std::string held = std::string(mode) + " run on " + place.name
                                     + ", files held in the backup against the set-based side's unlinking "
                                     + format("%.2f (at most %.2f)", ratio, kHeldFilesRatioTarget);
            std::printf("%-10s %s: window holding its files against the set-based side removing them (target at most"
                        " %.2f: %s), ratio %.2f\n",
                        mode, place.name, kHeldFilesRatioTarget,
                        verdicts.judge(measured && ratio <= kHeldFilesRatioTarget, held), ratio);
        }

        // The check after the run, against the rest of the window's run.
        std::vector<double> checks;
        // values3 holds the microseconds the check took in each run, brought to seconds here to
        // match window.seconds.
        for (const long us : window.values3)
            checks.push_back(static_cast<double>(us) / 1e6);
        const double check = median(checks);
        // The window's seconds include the check, so it is taken off to get the run proper. With a
        // run of 2.5 s and a check of 0.5 s the rest is 2.0 s and the share 0.25; the target is
        // missed from a share of 1 on.
        const double rest = window.seconds - check;
        const double checkShare = rest > 0 ? check / rest : 0;
        const std::string checked = std::string(mode) + " run on " + place.name + ", check after the run "
                                    + format("%.3f s against the rest of the run %.3f s", check, rest);
        std::printf("%-10s %s: check after the run %.3f s against the rest of the window's run %.3f s (target less:"
                    " %s), share %.2f\n",
                    mode, place.name, check, rest, verdicts.judge(measured && checkShare < 1, checked), checkShare);

        // The longest hold of all the repeats and not a median, since a single long hold is enough
        // to keep other users of the database waiting. values2 is in microseconds, the target in
        // milliseconds.
        long holdUs = 0;
        for (const long us : window.values2)
            holdUs = std::max(holdUs, us);
        const double holdMs = static_cast<double>(holdUs) / 1e3;
        const std::string lock = std::string(mode) + " run on " + place.name + ", longest lock hold "
                                 + format("%.1f ms (at most %.0f ms)", holdMs, kLockTargetMs);
        std::printf("%-10s %s: longest lock hold of the window's batches %.1f ms (target at most %.0f ms: %s)\n", mode,
                    place.name, holdMs, kLockTargetMs, verdicts.judge(measured && holdMs <= kLockTargetMs, lock));

        // Judged for the window alone; the peaks of the other two sides are printed beside it for
        // comparison.
        const std::string peak = std::string(mode) + " run on " + place.name + ", peak of the window "
                                 + format("%.1f MB (at most %.0f MB)", window.peakMb, kPeakTargetMb);
        std::printf("%-10s peak: window %.1f MB (target at most %.0f MB: %s), stand-in %.1f MB, set-based %.1f MB\n\n",
                    mode, window.peakMb, kPeakTargetMb, verdicts.judge(measured && window.peakMb <= kPeakTargetMb, peak),
                    sides[1].peakMb, setBased.peakMb);
    }
    return problems;
}

// Both sides are the window doing the same run, so the difference between them is the way to the
// server. The same tally before serves both, as each run starts from a copy of the same database.
int comparePooled(const Place& place, const Tally& before, int repeat, Verdicts& verdicts)
{
    int problems = 0;
    // A copy with one field changed, so database, folder and server cannot differ between the two
    // sides.
    Place pooled = place;
    pooled.pooled = true;
    std::printf("runs on %s through a connection pooler (PgBouncer, transaction pooling, a pool of 2) and straight to"
                " the server\n", place.name);
    printHeading();
    for (const bool flagOnly : {true, false}) {
        const char* mode = flagOnly ? "flag-only" : "delete";
        const int problemsBefore = problems;
        std::vector<PhaseFigures> runs[2];
        for (int i = 0; i < repeat; ++i) {
            // Gives true then false on even repeats and false then true on odd ones, so the two
            // sides take turns to go first. The index does not depend on the order: 0 is through
            // the pooler, 1 is direct.
            for (const bool through : {i % 2 == 0, i % 2 != 0})
                runs[through ? 0 : 1].push_back(timedRun(through ? pooled : place, before, flagOnly, Side::Window));
        }
        const Summary through = summarise(runs[0]);
        const Summary direct = summarise(runs[1]);
        printRow(mode, "window, pooled", through, true);
        printEachRun(through);
        printRow(mode, "window, direct", direct, true);
        printEachRun(direct);
        problems += printProblems(through) + printProblems(direct);
        // Compared with each other and not with a fixed number: through the pooler the run must
        // change exactly what it changes without one.
        if (through.rows != direct.rows || through.files != direct.files) {
            std::printf("    ** the two did not treat the same rows and files\n");
            ++problems;
        }
        // Stays 0 when the direct side gave no seconds; the verdict below asks for a ratio above
        // 0, so that case does not count as a target met.
        const double ratio = direct.seconds > 0 ? through.seconds / direct.seconds : 0;
        const std::string what = std::string(mode) + " run on " + place.name + ", through a pooler / direct "
                                 + format("%.2f (at most %.2f)", ratio, kPooledRatioTarget);
        std::printf("%-10s %s: window through a pooler %.3f s against the window straight to the server %.3f s (target"
                    " at most %.2f: %s), ratio %.2f\n",
                    mode, place.name, through.seconds, direct.seconds, kPooledRatioTarget,
                    verdicts.judge(problems == problemsBefore && ratio > 0 && ratio <= kPooledRatioTarget, what), ratio);
    }
    std::printf("\n");
    return problems;
}

// Judges two things: how the window's time grows from the first database to this one, and how the
// window stands against the set-based side on the larger account. It needs the tallies of both
// databases, taken before any run.
int compareScale(const Place& scaled, const Tally& scaledBefore, const Tally& before, int repeat,
                 const RunSeconds& windowSeconds, Verdicts& verdicts)
{
    int problems = 0;
    // Also the limit for the growth in time: ten times the rows may take at most ten times as
    // long. With 200 rows at first and 2,000 here the ratio is 10.0.
    const double rowsRatio = before.rows > 0 ? static_cast<double>(scaledBefore.rows) / static_cast<double>(before.rows) : 0;
    std::printf("runs on %s with %ld rows of the account in the run's tables, %.1f times as many\n", scaled.name,
                scaledBefore.rows, rowsRatio);
    printHeading();
    for (const bool flagOnly : {true, false}) {
        const char* mode = flagOnly ? "flag-only" : "delete";
        const int problemsBefore = problems;
        std::vector<PhaseFigures> runs[2];
        for (int i = 0; i < repeat; ++i) {
            for (const bool window : {i % 2 == 0, i % 2 != 0})
                runs[window ? 0 : 1].push_back(timedRun(scaled, scaledBefore, flagOnly, window ? Side::Window : Side::SetBased));
        }
        const Summary window = summarise(runs[0]);
        const Summary setBased = summarise(runs[1]);
        printRow(mode, "window, more rows", window, true);
        printEachRun(window);
        problems += printProblems(window);
        printRow(mode, "set-based, more rows", setBased, true);
        printEachRun(setBased);
        problems += printProblems(setBased);
        // Rows flagged before the run do not add to the growth timedRun counts, so a flag-only run
        // is expected to change the others: of 2,000 rows with 20 flagged, 1,980. A delete run is
        // expected to remove all 2,000.
        if (window.rows != (flagOnly ? scaledBefore.rows - scaledBefore.flagged : scaledBefore.rows)) {
            std::printf("    ** the window treated %ld rows of %ld\n", window.rows, scaledBefore.rows);
            ++problems;
        }
        // The test above holds the window to the expected number of rows; this one holds the two
        // sides to each other, files included.
        if (!window.sameWork || !setBased.sameWork || window.rows != setBased.rows || window.files != setBased.files) {
            std::printf("    ** the sides did not treat the same rows and files\n");
            ++problems;
        }
        const bool measured = problems == problemsBefore;
        // The median of the same mode on the first database, and 0 when that was not run.
        const double first = windowSeconds[flagOnly ? 0 : 1];
        const double ratio = first > 0 ? window.seconds / first : 0;
        const std::string what = std::string(mode) + " run on " + scaled.name + ", "
                                 + format("%.1f times the rows took %.2f times as long", rowsRatio, ratio)
                                 + format(" (at most %.1f)", rowsRatio, 0);
        // Without the first database's run (only the large accounts asked for) there is nothing to scale by.
        if (first > 0)
            std::printf("%-10s %s: window on %.1f times the account's rows against the first database (target at most %.1f"
                        " times as long: %s), ratio %.2f\n",
                        mode, scaled.name, rowsRatio, rowsRatio,
                        verdicts.judge(measured && ratio > 0 && ratio <= rowsRatio, what), ratio);
        const double against = setBased.seconds > 0 ? window.seconds / setBased.seconds : 0;
        // The number of rows is part of these lines because more than one scaled database can be
        // judged in a run, and the list at the end shows them without their tables. The trailing 0
        // fills the second number format is given; a text with one place ignores it.
        const std::string large = std::string(mode) + " run on " + scaled.name + format(" with %.0f account rows", static_cast<double>(scaledBefore.rows), 0)
                                  + format(", window / set-based %.2f (at most %.2f)", against, kLargeAccountRatioTarget);
        std::printf("%-10s %s: large account of %ld rows, window against the set-based side with its verification"
                    " (target at most %.2f: %s), ratio %.2f\n",
                    mode, scaled.name, scaledBefore.rows, kLargeAccountRatioTarget,
                    verdicts.judge(measured && against > 0 && against <= kLargeAccountRatioTarget, large), against);
        // Taken over all repeats as in compareRuns, against the same limit: a batch must not hold
        // its locks longer because the account is larger.
        long holdUs = 0;
        for (const long us : window.values2)
            holdUs = std::max(holdUs, us);
        const double holdMs = static_cast<double>(holdUs) / 1e3;
        const std::string lock = std::string(mode) + " run on " + scaled.name
                                 + format(" with %.0f account rows, longest lock hold", static_cast<double>(scaledBefore.rows), 0)
                                 + format(" %.1f ms (at most %.0f ms)", holdMs, kLockTargetMs);
        std::printf("%-10s %s: large account of %ld rows, longest lock hold of the window's batches %.1f ms (target at"
                    " most %.0f ms: %s)\n",
                    mode, scaled.name, scaledBefore.rows, holdMs, kLockTargetMs,
                    verdicts.judge(measured && holdMs <= kLockTargetMs, lock));
        // The limit is the one for the small account too, so memory that grows with the number of
        // rows shows up here.
        const std::string peak = std::string(mode) + " run on " + scaled.name
                                 + format(" with %.0f account rows, peak of the window", static_cast<double>(scaledBefore.rows), 0)
                                 + format(" %.1f MB (at most %.0f MB)", window.peakMb, kPeakTargetMb);
        std::printf("%-10s peak: large account of %ld rows, window %.1f MB, the check after the run included (target at"
                    " most %.0f MB: %s), set-based %.1f MB\n",
                    mode, scaledBefore.rows, window.peakMb, kPeakTargetMb,
                    verdicts.judge(measured && window.peakMb <= kPeakTargetMb, peak), setBased.peakMb);
    }
    std::printf("\n");
    return problems;
}

int compareChoices(const Place& place, int repeat, Verdicts& verdicts)
{
    std::vector<PhaseFigures> runs[2];
    for (int i = 0; i < repeat; ++i) {
        for (const bool window : {i % 2 == 0, i % 2 != 0}) {
            // A new copy for each side and repeat, since both leave a backup beside the database
            // they were given.
            const PhaseFolder phase(place);
            if (!phase.problem().empty()) {
                runs[window ? 0 : 1].push_back({.problem = phase.problem()});
                continue;
            }
            const fs::path database = phase.database();
            runs[window ? 0 : 1].push_back(figuresOf(runInChild(window ? "window-choice" : "cp-check",
                                                                [&](PhaseReport& r) {
                if (window) {
                    // The window's phase is handed the report and fills it in itself; the timer
                    // further down belongs to the reference side.
                    windowChoicePhase(database, kPassword, r);
                    return;
                }
                // Started before the copy, so the seconds cover the copying, the flush to disk and
                // the check with its key derivation.
                const PhaseTimer timer;
                const CheckedCopy copy = copyAndCheck(database, database.string() + ".001", kPassword);
                timer.stop(r);
                // The quick check answers with the single word ok when it finds nothing wrong. Any
                // other answer makes the phase fail, and the text goes into the report as the
                // reason.
                r.ok = copy.check == "ok";
                r.values[0] = static_cast<long>(copy.bytes);
                if (!r.ok)
                    setMessage(r, "quick check: " + copy.check);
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
    // A side without seconds gives 0, and the verdict then rests on problems, which must be 0 for
    // the target to count as met.
    const double ratio = reference.seconds > 0 ? window.seconds / reference.seconds : 0;
    const std::string what = std::string("choice on ") + place.name + ", window / reference "
                             + format("%.2f (at most %.1f)", ratio, kChoiceRatioTarget);
    std::printf("%-10s choice through the window against cp + fsync + quick check (target at most %.1f: %s), ratio %.2f\n\n",
                place.name, kChoiceRatioTarget, verdicts.judge(problems == 0 && ratio <= kChoiceRatioTarget, what), ratio);
    return problems;
}

int compareServerChoices(const Place& place, int repeat, Verdicts& verdicts)
{
    // The window, then pg_dump at -Z0, -Z1 and its default; the sides taking turns to go first.
    struct DumpSide {
        const char* name;
        const char* level;
    };
    // The level also tells the sides apart: a null pointer marks the window, while an empty text
    // means pg_dump with its default compression. The order matters for the ratio below, which
    // divides side 0 by side 1, the dump without compression.
    constexpr std::array<DumpSide, 4> kChoiceSides
        = {{{"window: Find DB File", nullptr}, {"pg_dump -Fc -Z0", "0"}, {"pg_dump -Fc -Z1", "1"}, {"pg_dump -Fc", ""}}};
    std::vector<PhaseFigures> runs[kChoiceSides.size()];
    for (int i = 0; i < repeat; ++i) {
        for (std::size_t k = 0; k < kChoiceSides.size(); ++k) {
            // The same rotation as in compareRuns, over four sides. With five repeats the window
            // goes first twice, in the first and the fifth, and the others once each.
            const std::size_t side = (static_cast<std::size_t>(i) + k) % kChoiceSides.size();
            const PhaseFolder phase(place);
            if (!phase.problem().empty()) {
                runs[side].push_back({.problem = phase.problem()});
                continue;
            }
            const fs::path database = phase.database();
            // The address inside it is used without a test, so this function may be called for a
            // place on a server only.
            const Subject subject = phase.subject();
            const DumpSide& d = kChoiceSides[side];
            runs[side].push_back(figuresOf(runInChild(d.level ? "pg-dump" : "window-choice", [&](PhaseReport& r) {
                if (!d.level) {
                    windowChoicePhase(database, kPassword, r);
                    return;
                }
                const PhaseTimer timer;
                const long long bytes = pgDumpTo(*subject.server, d.level, phase.path() / "reference.dump");
                // Stopped before the report is filled in; the time is that of pg_dump writing the
                // finished file.
                timer.stop(r);
                r.values[0] = static_cast<long>(bytes);
                r.ok = true;
            })));
        }
    }
    int problems = 0;
    Summary sides[kChoiceSides.size()];
    printHeading();
    for (std::size_t side = 0; side < kChoiceSides.size(); ++side) {
        sides[side] = summarise(runs[side]);
        printRow(place.name, kChoiceSides[side].name, sides[side], false);
        printEachRun(sides[side]);
        problems += printProblems(sides[side]);
        // The size of the first run's dump stands for all of them, as the repeats dump copies of
        // the same database. The window has no level and so gets no such line.
        if (kChoiceSides[side].level && !sides[side].values0.empty())
            std::printf("%-10s   dump of %.1f MB\n", "", static_cast<double>(sides[side].values0.front()) / 1e6);
    }
    // Measured against the uncompressed dump; the other two levels are printed to show what
    // compression would cost, and no target is tied to them.
    const double ratio = sides[1].seconds > 0 ? sides[0].seconds / sides[1].seconds : 0;
    const std::string what = std::string("choice on ") + place.name + ", window / pg_dump -Fc -Z0 "
                             + format("%.2f (at most %.1f)", ratio, kChoiceRatioTarget);
    std::printf("%-10s choice through the window against pg_dump -Fc -Z0 alone (target at most %.1f: %s; pg_dump's "
                "peak counted with the window's), ratio %.2f\n\n",
                place.name, kChoiceRatioTarget, verdicts.judge(problems == 0 && ratio <= kChoiceRatioTarget, what), ratio);
    return problems;
}

int listFill(const Place& place, int repeat, Verdicts& verdicts)
{
    // Two times come from one phase: the report's seconds are for reading and painting the list
    // again, and values[1] holds the microseconds of choosing the database before that.
    const std::vector<PhaseFigures> runs = windowPhases(place, repeat, "window-list", &windowListPhase);
    const Summary s = summarise(runs);
    std::vector<double> choices;
    choices.reserve(runs.size());
    for (const PhaseFigures& f : runs)
        choices.push_back(static_cast<double>(f.values[1]) / 1e6);
    int problems = printProblems(s);
    const long listed = s.values0.empty() ? 0 : s.values0.front();
    // A list that is too short would be filled faster, so the number of accounts is checked before
    // the time is judged.
    if (listed != kListAccounts) {
        std::printf("    ** the window listed %ld accounts, not %ld\n", listed, kListAccounts);
        ++problems;
    }
    std::printf("account list of %ld live accounts through the window, on %s\n", listed, place.name);
    std::printf("  choosing the database (backup, open, list): %.3f s\n", median(choices));
    // The texts here and below spell out 100,000, so they have to be changed together with
    // kListAccounts.
    const std::string fill = format("account list of 100,000 filled in %.3f s (at most %.1f s)", s.seconds,
                                    kListSecondsTarget);
    std::printf("  the list read again and painted:            %.3f s (user %.3f s; target at most %.1f s: %s)\n",
                s.seconds, s.userSeconds, kListSecondsTarget, verdicts.judge(problems == 0 && s.seconds <= kListSecondsTarget, fill));
    const std::string peak =
        format("peak of the window with 100,000 accounts %.1f MB (at most %.0f MB)", s.peakMb, kPeakTargetMb);
    std::printf("  peak memory of the window:                  %.1f MB (target at most %.0f MB: %s)\n\n", s.peakMb,
                kPeakTargetMb, verdicts.judge(problems == 0 && s.peakMb <= kPeakTargetMb, peak));
    return problems;
}

// Gives the cost of the account report as a part of the window's runs on disk. There is no target
// for it, so it takes no verdicts and returns the failed repeats.
int reportShare(const fs::path& original, int repeat, const RunSeconds& windowSeconds)
{
    // The report reads; it never changes the database, so every repeat reads the one as built.
    std::vector<double> seconds;
    long rows = 0;
    long files = 0;
    int problems = 0;
    for (int i = 0; i < repeat; ++i) {
        const PhaseOutcome o = runInChild("bench-report", [&](PhaseReport& r) {
            db::Database database;
            // Opened before the timer, so the key derivation is not counted as part of the report.
            // Read-only also makes sure that no repeat can alter the database the later phases are
            // copied from.
            database.Open((original / sample::kFileName).string(), kPassword, {.readOnly = true});
            const PhaseTimer timer;
            // The folder is passed with a slash at its end, so that a stored name can be put
            // straight after it.
            const run::AccountReport read
                = run::AccountReport::read(database, original.string() + "/", sample::kBulkAccount);
            timer.stop(r);
            const run::ReportTotals t = read.totals();
            // Live and flagged rows together are all the account's rows; the files counted are
            // those the report found present.
            r.values[0] = static_cast<long>(t.live + t.flagged);
            r.values[1] = static_cast<long>(t.present);
            r.ok = true;
        });
        if (!o.failure.empty() || !o.report.ok) {
            std::printf("    ** account report: %s\n", o.failure.empty() ? o.report.message : o.failure.c_str());
            ++problems;
            // A failed repeat adds no time, so the median is taken over the ones that worked.
            continue;
        }
        seconds.push_back(o.report.seconds);
        rows = o.report.values[0];
        files = o.report.values[1];
    }
    const double reportMedian = median(seconds);
    // A percentage: a report of 0.5 s beside a run of 2 s gives 25. When the run was not measured
    // its seconds are 0 and so is the share.
    auto share = [&](double run) { return run > 0 ? 100.0 * reportMedian / run : 0; };
    std::printf("account report on disk: %ld rows, %ld files present, %.3f s; %.1f%% of a flag-only run, %.1f%% of a "
                "delete run through the window (which reads it once more after the run)\n\n",
                rows, files, reportMedian, share(windowSeconds[0]), share(windowSeconds[1]));
    return problems;
}

// Puts the time of a restore beside the time of the delete run it undoes. Both happen in the same
// child on the same copy, since a restore needs the backup that run has written.
int compareRestore(const Place& place, int repeat, Verdicts& verdicts)
{
    std::vector<double> runs;
    std::vector<double> restores;
    long putBack = 0;
    long stored = 0;
    int problems = 0;
    for (int i = 0; i < repeat; ++i) {
        const PhaseFolder folder(place);
        if (!folder.problem().empty()) {
            std::printf("    ** restore: %s\n", folder.problem().c_str());
            ++problems;
            continue;
        }
        const PhaseOutcome o = runInChild("bench-restore", [&](PhaseReport& r) {
            standInRestorePhase(folder.database(), kPassword, sample::kBulkAccount, r);
        });
        if (!o.failure.empty() || !o.report.ok) {
            std::printf("    ** restore: %s\n", o.failure.empty() ? o.report.message : o.failure.c_str());
            ++problems;
            continue;
        }
        // The delete run's time comes in values[0] in microseconds, the restore's as the report's
        // own seconds. Both are added together here, so the two medians rest on the same repeats.
        runs.push_back(static_cast<double>(o.report.values[0]) / 1e6);
        restores.push_back(o.report.seconds);
        putBack = o.report.values[1];
        stored = o.report.values[2];
    }
    // Fewer rows put back than the backup holds would make the restore look faster than it is, so
    // a difference counts as a problem. The numbers are those of the last repeat that worked.
    if (putBack != stored) {
        std::printf("    ** restore: %ld rows put back of the %ld the backup holds\n", putBack, stored);
        ++problems;
    }
    const double run = median(runs);
    const double restore = median(restores);
    const double ratio = run > 0 ? restore / run : 0;
    const std::string what = std::string("restore on ") + place.name + ": "
                             + format("%.2f (at most %.2f)", ratio, kRestoreRatioTarget);
    std::printf("delete     %s: restore of %ld rows against the delete run that removed them (each with its "
                "backup; target at most %.2f: %s; run %.3f s, restore %.3f s), ratio %.2f\n\n",
                place.name, putBack, kRestoreRatioTarget,
                verdicts.judge(!runs.empty() && ratio <= kRestoreRatioTarget, what), run, restore, ratio);
    return problems;
}

namespace {

// 2048 files in batches of 256 make eight batches, and so eight times the syncing that ends a
// batch.
constexpr int kHeldFiles = 2048;
constexpr std::size_t kHeldBatch = 256;

// How the files go: held as a delete run holds them, unlinked by name, or unlinked where the walk
// of their stored names finds them, as the rule every stored name goes through would have it.
enum class FilesGo { Held, Unlinked, UnlinkedAfterTheWalk };

// The seconds `kHeldFiles` files take to go from a fresh folder, in batches as a delete run's
// batches take them: moved into a backup's held folder with the record, or unlinked, each batch's
// folders synced.
double timedFiles(const fs::path& folder, FilesGo how)
{
    const bool hold = how == FilesGo::Held;
    std::error_code ec;
    // The same folder is used for every timing, so what an earlier one left, such as held files,
    // has to go before the new files are written.
    fs::remove_all(folder, ec);
    fs::create_directories(folder / "ScanDocs");
    std::vector<std::string> names;
    for (int i = 0; i < kHeldFiles; ++i) {
        // Names run from f0.pdf to f2047.pdf and are kept in a list, because the timed part goes
        // through them by index.
        names.push_back("f" + std::to_string(i) + ".pdf");
        std::ofstream file(folder / "ScanDocs" / names.back(), std::ios::binary);
        file << "a scanned page\n";
        if (!file)
            throw std::runtime_error("cannot write the bench's files in " + folder.string());
    }
    ::sync();
    // Set up for all three ways, although only the held one uses it, and before the clock starts.
    run::FileRemover remover;
    remover.holdIn(folder, folder / "comp.mdb.001");
    run::StoredFolder scans(folder / "ScanDocs");
    // One descriptor of the folder serves both plain ways: files are unlinked relative to it, and
    // it is what fsync is called on. Syncing the folder is what makes the removal of its names
    // durable.
    const int top = ::open((folder / "ScanDocs").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (top < 0)
        throw std::runtime_error("cannot open " + folder.string());
    // Started after the sync above, so writing the sample files out to disk does not fall into the
    // timed part.
    const auto start = std::chrono::steady_clock::now();
    for (std::size_t first = 0; first < names.size(); first += kHeldBatch) {
        // The last batch may be shorter when the number of files is not a multiple of the batch
        // size; min keeps the index within the list.
        const std::size_t end = std::min(names.size(), first + kHeldBatch);
        for (std::size_t i = first; i < end; ++i) {
            if (hold) {
                (void)remover.remove(scans, "ScanDocs/", names[i], {"Docindx", "Docindx", std::to_string(i)});
            } else if (how == FilesGo::UnlinkedAfterTheWalk) {
                // The walk looks for the stored name and calls the lambda with the folder and name
                // it found. The file is unlinked right there, and Removable is returned to say
                // that this worked, which is the outcome tested below.
                const run::StoredFile walked = scans.walk(names[i], [](const run::FoundFile& f) {
                    return ::unlinkat(f.folder, f.name, 0) == 0 ? run::StoredOutcome::Removable : run::StoredOutcome::Missing;
                });
                if (walked.outcome != run::StoredOutcome::Removable)
                    throw std::runtime_error("cannot unlink " + names[i]);
            } else if (::unlinkat(top, names[i].c_str(), 0) != 0)
                throw std::runtime_error("cannot unlink " + names[i]);
        }
        if (hold) {
            // The batch is closed in the order of a delete run: the moves and their record are
            // synced first, and only then is the remover told that the batch is committed.
            remover.syncFolders();
            remover.committed();
        } else if (::fsync(top) != 0) {
            throw std::runtime_error("cannot sync " + folder.string());
        }
    }
    // Read before the descriptor is closed and the folder cleared, as neither is part of what is
    // compared.
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    ::close(top);
    fs::remove_all(folder, ec);
    return seconds;
}

} // namespace

int compareHeldFiles(const Place& place, int repeat, Verdicts& verdicts)
{
    std::vector<double> held;
    std::vector<double> unlinked;
    std::vector<double> walked;
    // One try block around all the repeats: the first failure ends the comparison, counts as one
    // problem and leaves no verdict, since medians over uneven numbers of runs would not compare
    // like with like.
    try {
        for (int i = 0; i < repeat; ++i) {
            // Each side goes first in turn: a busier file system slows whichever follows.
            const FilesGo order[] = {FilesGo::Held, FilesGo::Unlinked, FilesGo::UnlinkedAfterTheWalk};
            // Starts with held, then unlinked, then walked, and moves on by one with each repeat,
            // as the sides do in compareRuns.
            for (int k = 0; k < 3; ++k) {
                const FilesGo how = order[(i + k) % 3];
                (how == FilesGo::Held ? held : how == FilesGo::Unlinked ? unlinked : walked)
                    .push_back(timedFiles(place.work / "held-files", how));
            }
        }
    } catch (const std::exception& e) {
        std::printf("  ** the held files' phase failed: %s\n", e.what());
        return 1;
    }
    // Held against plain unlinking is the ratio with the target. The walked times enter the second
    // line only, where they show how much of the difference is the walk and not the holding.
    const double ratio = median(unlinked) > 0 ? median(held) / median(unlinked) : 0;
    const std::string what = std::string("files on ") + place.name + ", held against unlinked "
                             + format("%.2f (at most %.2f)", ratio, kHeldFilesRatioTarget);
    std::printf("%-10s %s: %d files held (moved into the backup, record synced) %.3f s against unlinked %.3f s"
                " (target at most %.2f: %s), ratio %.2f\n",
                "files", place.name, kHeldFiles, median(held), median(unlinked), kHeldFilesRatioTarget,
                verdicts.judge(ratio > 0 && ratio <= kHeldFilesRatioTarget, what), ratio);
    // What holding costs beyond the walk every stored name goes through, whichever way its file goes.
    std::printf("%-10s %s: %d files held against the same unlinked where the walk of their stored names finds them"
                " %.3f s (no target), ratio %.2f\n\n",
                "files", place.name, kHeldFiles, median(walked), median(walked) > 0 ? median(held) / median(walked) : 0);
    // Reaching this point means that every timing worked. A missed target is told by the verdict
    // and is not a problem to count.
    return 0;
}

} // namespace bench
