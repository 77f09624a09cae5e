// purgewell_bench: the run and the database choice through the real window, beside the least work that gives the same.
#include "bench/bench_options.h"
#include "bench/bench_phases.h"
#include "bench/child_phase.h"
#include "bench/display_server.h"
#include "bench/large_account.h"
#include "bench/server_databases.h"
#include "bench/set_based_purge.h"
#include "bench/window_side.h"

#include "run/account_purge.h"
#include "tools/sample_database.h"

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace bench;

// Odd, so the account's bulk rows fall in every one of the sixteen tables, not in a few of them.
constexpr long kBulkEvery = 99;
// The same bulk with more of the account's rows, for how a run's time grows with them: about ten times the account's rows (a hundred thousand with --full); with --large-accounts also
// every bulk row the account's, about a hundred times (a million).
constexpr long kScaledEvery = 10;
constexpr long kAllTheAccounts = 1;

// With the default 20,000 bulk rows, a step of 99 gives the account about 202 of them, a step of
// 10 gives 2,000 and a step of 1 gives all 20,000. Both benches walk the steps in this order and
// remove one scaled database before they build the next, so the disk holds one of them at a time
// beside the first.
std::vector<long> scaledEvery(const Arguments& args)
{
    // --only-large-accounts sets largeAccounts too, so this one test answers for both options.
    if (args.largeAccounts)
        return {kScaledEvery, kAllTheAccounts};
    return {kScaledEvery};
}
// A prefix: serverBench appends the step, as in purgewell_bench_scaled_10, so two scaled databases
// never share a name.
constexpr const char* kServerScaled = "purgewell_bench_scaled";

// The steady clock keeps a change of the system's time out of the figure. It times the building of
// the databases; the phases have a PhaseTimer of their own.
double secondsSince(std::chrono::steady_clock::time_point start)
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Called once the phases are done, so the verdicts stand together at the end instead of being
// scattered among the tables.
void printTargets(const Verdicts& verdicts)
{
    std::printf("targets:\n");
    for (const std::string& line : verdicts.lines)
        std::printf("  %s\n", line.c_str());
}

// A new folder under `parent`, or nothing (with the reason printed).
std::optional<fs::path> newFolderIn(const fs::path& parent)
{
    // mkdtemp writes the name it chose over the six X's, so it needs a string it may change, and
    // the same string holds the finished path afterwards.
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
    // With --dir a folder of this name may be left from an earlier run, and the sample must not be
    // written over it. A folder that is not there is no error for remove_all.
    std::error_code ec;
    fs::remove_all(folder, ec);
    // The build has a process of its own, so the memory it takes goes with that child and does not
    // stay in the bench that starts the measured phases.
    const PhaseOutcome built = runInChild("bench-build", [&](PhaseReport& r) {
        sample::write(folder, kPassword, options);
        r.ok = true;
    });
    // Two things can go wrong: the child itself, told in failure, or the phase within it, told in
    // the report's message. An empty result means the database was built; r.ok is set last, after
    // the write has returned.
    if (!built.failure.empty())
        return built.failure;
    return built.report.ok ? std::string() : std::string(built.report.message);
}

// The account's rows and files in `subject`, into `tally`; false, with the reason printed, when
// they cannot be counted.
bool counted(const Subject& subject, Tally& tally)
{
    // The tally is assigned even when counting failed, so a caller must look at the result before
    // it uses the numbers.
    tally = tallyIn(subject);
    if (tally.failure.empty())
        return true;
    (void)std::fprintf(stderr, "purgewell_bench: counting: %s\n", tally.failure.c_str());
    return false;
}

// Builds the sample in server database `dbname`, its files and connection file in `folder`, and
// counts the account's rows there; false, with the reason printed, when it cannot.
bool buildOnServer(ServerDatabases& server, const char* dbname, const fs::path& folder, long bulkRows, long every,
                   Tally& tally)
{
    std::error_code ec;
    fs::remove_all(folder, ec);
    std::string failure;
    // The steps depend on each other: the folder must exist for the connection file, and the
    // database is created before its address is written down. What is thrown becomes the text in
    // failure, and each later stage runs only while that text is empty.
    try {
        fs::create_directories(folder);
        server.create(dbname);
        writeConnectionFile(folder / kServiceFile, server.address(dbname));
    } catch (const std::exception& e) {
        failure = e.what();
    }
    if (failure.empty()) {
        sample::Options options;
        options.bulkRows = bulkRows;
        options.bulkEvery = every;
        options.bulkOverEveryTable = true;
        // The connection file is given by its bare name, as it was written into the same folder
        // the sample goes to. It therefore has to exist before the child starts.
        options.serverConnection = kServiceFile;
        const PhaseOutcome built = runInChild("bench-build", [&](PhaseReport& r) {
            sample::write(folder, kPassword, options);
            r.ok = true;
        });
        // The child's own failure comes first, then success as an empty text, then the message the
        // phase reported.
        failure = !built.failure.empty() ? built.failure : built.report.ok ? "" : built.report.message;
    }
    // Vacuumed once here, before the counting and the copying. The server makes each phase's copy
    // from this database as a template, so the copies start from the vacuumed state without paying
    // for it again.
    if (failure.empty()) {
        try {
            server.settle(dbname);
        } catch (const std::exception& e) {
            failure = std::string("vacuuming: ") + e.what();
        }
    }
    if (!failure.empty()) {
        (void)std::fprintf(stderr, "purgewell_bench: building the server database: %s\n", failure.c_str());
        return false;
    }
    // For a server the connection file takes the place a database file has in fileBench, and the
    // address beside it makes openSetBased choose libpq.
    return counted({folder, folder / kServiceFile, server.address(dbname)}, tally);
}

// The run on a database server: the sample written there once, each phase on a copy of it made
// by the server, the files folder copied as for a database file.
int serverBench(const Arguments& args, const fs::path& work)
{
    // Declared outside the try block because the server object has to last through all the phases
    // below.
    std::unique_ptr<ServerDatabases> server;
    try {
        server = std::make_unique<ServerDatabases>(kPassword);
    } catch (const std::exception& e) {
        (void)std::fprintf(stderr, "purgewell_bench: --server: %s\n", e.what());
        return 1;
    }
    // These settings decide what a commit costs: with fsync off, or the data on tmpfs, no commit
    // waits for a disk. They are printed so that the seconds can be read against them.
    std::printf("server: PostgreSQL %s, its data in %s (%s); fsync %s, synchronous_commit %s, wal_sync_method %s "
                "(the server's own settings)\n",
                server->setting("server_version").c_str(), server->setting("data_directory").c_str(),
                inMemory(server->setting("data_directory")) ? "tmpfs" : "not tmpfs", server->setting("fsync").c_str(),
                server->setting("synchronous_commit").c_str(), server->setting("wal_sync_method").c_str());

    const auto buildStart = std::chrono::steady_clock::now();
    const fs::path original = work / "server-sample";
    Tally before;
    // buildOnServer has already printed the reason, so nothing is added here.
    if (!buildOnServer(*server, kServerSample, original, args.bulkRows, kBulkEvery, before))
        return 1;
    std::printf("server database built and vacuumed in %.1f s: %.1f MB, %ld rows of the account in the run's tables, "
                "%ld files beside it\n",
                secondsSince(buildStart), static_cast<double>(server->sizeOf(kServerSample)) / 1e6, before.rows,
                before.files);
    std::printf("each phase runs %d times on a copy the server makes of it (CREATE DATABASE ... TEMPLATE), the sides "
                "taking turns to go first, each but the window's after the same pre-read as the window's backup; "
                "seconds are medians, peaks maxima; the server's memory is not counted\n\n",
                args.repeats());

    const Place place{"server", work, original, server.get()};
    Verdicts verdicts;
    // Stays zero when compareRuns is skipped; compareScale takes a zero as having no first run to
    // scale by.
    RunSeconds runs{};
    int problems = 0;
    // compareRuns has to come before the scaled runs below, since it fills in the seconds they are
    // compared with.
    if (!args.onlyLargeAccounts) {
        problems += compareRuns(place, before, args.repeats(), verdicts, runs);
        problems += comparePooled(place, before, args.repeats(), verdicts);
        problems += compareRestore(place, args.repeats(), verdicts);
        std::printf("choosing the server database through the window (dialog answered; pg_dump backup, open, account "
                    "list, painted) beside pg_dump alone at three compression levels\n");
        problems += compareServerChoices(place, args.repeats(), verdicts);
        // The keys of a million rows, as the memory target names them; a tenth of that otherwise.
        problems += compareLargeAccountPeaks(*server, work, args.bulkRows >= kFullBulkRows ? 1'000'000 : 100'000, verdicts);
    }

    std::error_code ec;
    for (const long every : scaledEvery(args)) {
        // The step goes into both names: for a step of 10 the database ends in _10 and its files
        // lie in server-scaled-10.
        const std::string name = std::string(kServerScaled) + "_" + std::to_string(every);
        const fs::path scaled = work / ("server-scaled-" + std::to_string(every));
        Tally scaledBefore;
        if (!buildOnServer(*server, name.c_str(), scaled, args.bulkRows, every, scaledBefore))
            return 1;
        // This place names its database as well, because the copies must be made from the scaled
        // one and not from the first sample. Both tallies are passed: the scaled one to count what
        // a run did, the first one for the ratio of the rows.
        problems += compareScale({"server", work, scaled, server.get(), name.c_str()}, scaledBefore, before, args.repeats(),
                                 runs, verdicts);
        // Dropped before the next step is built, together with the folder that holds its files.
        server->drop(name.c_str());
        fs::remove_all(scaled, ec);
    }
    printTargets(verdicts);
    fs::remove_all(original, ec);
    // Problems are phases that failed or sides that did unequal work. A missed target shows in the
    // printed list but leaves the exit status at 0.
    return problems ? 1 : 0;
}

// The run, the report, the choice and the account list on a database file, on disk and on tmpfs.
int fileBench(const Arguments& args, const fs::path& work, const fs::path& memoryWork)
{
    const auto buildStart = std::chrono::steady_clock::now();
    const fs::path original = work / "sample";
    sample::Options options;
    options.bulkRows = args.bulkRows;
    options.bulkEvery = kBulkEvery;
    options.bulkOverEveryTable = true;
    std::string failure = build(original, options);
    const fs::path accounts = work / "accounts";
    // The second database is built only after the first succeeded, so failure keeps the first
    // reason.
    if (failure.empty()) {
        sample::Options many;
        // This database serves the account list alone, which needs no scanned files beside it.
        many.withFiles = false;
        // The sample's own live accounts count towards the total, so they are taken off the number
        // to add. listFill reports a problem when the window lists any other number than
        // kListAccounts.
        many.bulkAccounts = kListAccounts - static_cast<long>(sample::liveAccounts().size());
        failure = build(accounts, many);
    }
    if (!failure.empty()) {
        (void)std::fprintf(stderr, "purgewell_bench: building the databases: %s\n", failure.c_str());
        return 1;
    }
    Tally before;
    // No server address in this subject, so the count goes through the set-based SQLCipher engine.
    if (!counted({original, original / sample::kFileName, std::nullopt}, before))
        return 1;
    std::error_code ec;
    const double databaseMb = static_cast<double>(fs::file_size(original / sample::kFileName, ec)) / 1e6;
    // The least a child can peak at, measured with no work in it. The peaks of the phases contain
    // this much too and can be read against it.
    const PhaseOutcome idle = runInChild("bench-idle", [](PhaseReport& r) { r.ok = true; });
    std::printf("databases built in %.1f s: %.1f MB, %ld rows of the account in the run's tables, %ld files beside "
                "it; and one of %ld live accounts\n",
                secondsSince(buildStart), databaseMb, before.rows, before.files, kListAccounts);
    std::printf("a child that does nothing peaks at %.1f MB\n", megabytes(idle.peakKb));

    // The disk comes first, and the code below relies on that: places.front() is taken as the disk
    // for the restore and for the seconds kept in diskRuns.
    std::vector<Place> places = {{"disk", work, original}};
    if (!memoryWork.empty()) {
        // Copied and not built again, so both places hold the same rows and files and the one
        // tally in before is right for both. If the copy fails the bench goes on with the disk
        // alone.
        fs::copy(original, memoryWork / "sample", fs::copy_options::recursive, ec);
        if (ec)
            std::printf("** no runs on tmpfs: copying the database to %s: %s\n", memoryWork.c_str(),
                        ec.message().c_str());
        else
            places.push_back({"tmpfs", memoryWork, memoryWork / "sample"});
    }
    std::printf("each phase runs %d times on a fresh copy synced to its disk, the sides taking turns to go first; "
                "seconds are medians, peaks maxima\n\n",
                args.repeats());

    Verdicts verdicts;
    int problems = 0;
    RunSeconds diskRuns{};
    for (const Place& place : places) {
        if (args.onlyLargeAccounts)
            break;
        RunSeconds runs{};
        problems += compareRuns(place, before, args.repeats(), verdicts, runs);
        problems += compareHeldFiles(place, args.repeats(), verdicts);
        // The loop variable is a reference into the vector, so equal addresses mean the first
        // place. The report and the scaled runs are measured on disk, so the seconds from tmpfs
        // must not replace these.
        if (&place == &places.front())
            diskRuns = runs;
    }
    if (!args.onlyLargeAccounts) {
        problems += reportShare(original, args.repeats(), diskRuns);
        problems += compareRestore(places.front(), args.repeats(), verdicts);
    }

    for (const long every : scaledEvery(args)) {
        const fs::path scaled = work / ("scaled-" + std::to_string(every));
        // Everything but the step is as in the first database, so the two differ in how many of
        // the same number of bulk rows belong to the account.
        sample::Options more = options;
        more.bulkEvery = every;
        if (const std::string built = build(scaled, more); !built.empty()) {
            (void)std::fprintf(stderr, "purgewell_bench: building the databases: %s\n", built.c_str());
            return 1;
        }
        Tally scaledBefore;
        if (!counted({scaled, scaled / sample::kFileName, std::nullopt}, scaledBefore))
            return 1;
        problems += compareScale({"disk", work, scaled}, scaledBefore, before, args.repeats(), diskRuns, verdicts);
        fs::remove_all(scaled, ec);
    }

    if (!args.onlyLargeAccounts) {
        std::printf("choosing the %.1f MB database: through the window (dialog answered; backup, open, account list, "
                    "painted) beside cp + fsync + quick check of the copy (key derivation included)\n",
                    databaseMb);
        // Printed once for both places, because compareChoices prints its rows without a heading
        // of its own.
        printHeading();
        for (const Place& place : places)
            problems += compareChoices(place, args.repeats(), verdicts);
        problems += listFill({"disk", work, accounts}, args.repeats(), verdicts);
    }
    printTargets(verdicts);
    // A folder given with --dir belongs to the user, so what was built in it is removed by name. A
    // folder the bench made is removed whole at the end of main.
    if (!args.dir.empty()) {
        for (const char* made : {"sample", "accounts"})
            fs::remove_all(work / made, ec);
    }
    return problems ? 1 : 0;
}

} // namespace

// Exit status 2 means the command line cannot be used, 1 that something failed or the sides
// differed, 0 that the phases ran.
int main(int argc, char** argv)
{
    const std::optional<Arguments> args = parseArguments(argc, argv);
    if (!args) {
        (void)std::fputs(kUsage, stderr);
        return 2;
    }

    // Held here and not inside the block below, so that the display is there for the phases, which
    // open the real window.
    std::unique_ptr<DisplayServer> display;
    if (args->xvfb) {
        try {
            display = std::make_unique<DisplayServer>();
        } catch (const std::exception& e) {
            (void)std::fprintf(stderr, "purgewell_bench: --xvfb: %s\n", e.what());
            return 1;
        }
    }

    std::error_code ec;
    // Lists the folders made by this process. These are deleted whole at the end, which must not
    // happen to a folder the user named.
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
    // The server bench has no runs on tmpfs, as its data lies where the server keeps it.
    if (!args->noTmpfs && !args->server) {
        const fs::path parent = !args->tmpfs.empty() ? args->tmpfs : fs::path("/dev/shm");
        // The default folder is passed over quietly when it is not on tmpfs, and memoryWork stays
        // empty. A folder named with --tmpfs has to be on one, or the bench stops.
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
        const fs::path runtime = work / "runtime";
        fs::create_directories(runtime, ec);
        // Qt expects this folder to be open to its owner alone. The variable is set here, before a
        // child is started, so the children inherit it.
        fs::permissions(runtime, fs::perms::owner_all, ec);
        ::setenv("XDG_RUNTIME_DIR", runtime.c_str(), 1);
    }

    // The set-based side does the whole run; a pass table that covers less is not like for like.
    const bool likeForLike = run::passTable().size() == runTables().size() + 1;
    std::printf("purgewell_bench: %ld bulk rows (every %ld-th of account %s), in %s\n", args->bulkRows, kBulkEvery,
                sample::kBulkAccount, work.c_str());
    // The pass table needs one row more than there are tables, for the notes files: sixteen tables
    // go with seventeen rows. Otherwise the ratio is marked as not like for like, and the bench
    // still runs.
    std::printf("pass table: %zu rows; set-based side: one transaction over the %zu tables, the notes files too%s\n",
                run::passTable().size(), runTables().size(),
                likeForLike ? "" : "  ** not what the pass table covers: the ratio is not like for like **");
    // The variable may be missing or empty. Both print as no display, and a null pointer is never
    // handed to %s.
    const char* shown = std::getenv("DISPLAY");
    std::printf("window side: frmPurgewell on Qt's %s platform%s%s%s, the system clock and locale\n",
                windowPlatform().c_str(), shown && *shown ? " (display " : "", shown ? shown : "",
                shown && *shown ? ")" : "");
    if (inMemory(work))
        std::printf("** %s is on tmpfs: durable writes cost nothing there; use --dir on a real disk\n", work.c_str());

    // Kept in a variable so that the folders are cleared away before the status is returned,
    // whichever bench ran.
    const int status = args->server ? serverBench(*args, work) : fileBench(*args, work, memoryWork);
    for (const fs::path& folder : ownFolders)
        fs::remove_all(folder, ec);
    // The run-time folder may have been made inside the user's own folder, which the loop above
    // leaves alone.
    if (!args->dir.empty())
        fs::remove_all(work / "runtime", ec);
    return status;
}
