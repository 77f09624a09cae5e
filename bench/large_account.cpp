// Peak memory of passes over one large account on the server.
#include "bench/large_account.h"

#include "bench/child_phase.h"
#include "db/database.h"
#include "db/query.h"
#include "db/record_set.h"

#include <cstdio>
#include <string>

namespace bench {

namespace {

constexpr const char* kDatabase = "purgewell_bench_large";
constexpr std::size_t kBatchRows = 1024;  // the run's largest batch
// The bar for both passes; a peak of exactly 64 MB still meets it.
constexpr double kTargetMb = 64;

} // namespace

int compareLargeAccountPeaks(ServerDatabases& server, const std::filesystem::path& work, long rows,
                             Verdicts& verdicts)
{
    const std::filesystem::path connection = work / "large-account.pgservice";
    // Only puts the address together, so it can be taken before the database exists.
    const ServerAddress address = server.address(kDatabase);
    try {
        server.create(kDatabase);
        writeConnectionFile(connection, address);
        // Lives only inside the try block, so this connection object is gone before runInChild
        // forks and no child inherits it.
        db::Database d;
        d.Open(connection.string(), address.password);
        d.Execute("CREATE TABLE \"Bulk\" (id bigint PRIMARY KEY, account text, opstatus text, compref text)");
        // compref runs against id: with 1000 rows, id 1 gets C000000999 and id 1000 gets
        // C000000000. Sorting by compref therefore walks the table backwards, unlike the key
        // order. The padding to nine digits makes text order equal number order.
        d.Execute("INSERT INTO \"Bulk\" SELECT i, 'ACME', ' ', 'C' || lpad((" + std::to_string(rows)
                  + " - i)::text, 9, '0') FROM generate_series(1, " + std::to_string(rows) + ") AS i");
    } catch (const std::exception& e) {
        (void)std::fprintf(stderr, "purgewell_bench: the large account: %s\n", e.what());
        server.drop(kDatabase);
        return 1;
    }
    // The memory a forked child holds before doing any work. It is printed for comparison and not
    // subtracted from the peaks below.
    const PhaseOutcome idle = runInChild("bench-idle", [](PhaseReport& r) { r.ok = true; });
    std::printf("one account of %ld rows in one table of the server, flagged batch by batch through the engine "
                "(%zu rows a batch) as a pass does; a child that does nothing peaks at %.1f MB\n",
                rows, kBatchRows, megabytes(idle.peakKb));
    int problems = 0;
    // The order of the two passes matters, as the second finds its rows by the flag the first one
    // set.
    for (const bool ordered : {false, true}) {
        // Each pass flags the rows the one before left live.
        const std::string flag = ordered ? "E" : "D";
        // The key-order pass turns ' ' into D, the ordered pass D into E. If the first stops
        // halfway, the second finds too few rows and is reported as failed too.
        const std::string live = ordered ? "D" : " ";
        const PhaseOutcome out = runInChild("bench-large-account", [&](PhaseReport& r) {
            db::Database d;
            // Each child opens a connection of its own, so what the client side holds for the pass
            // counts towards that child's peak.
            d.Open(connection.string(), address.password);
            db::Query q = db::Query::accountRows("Bulk", "ACME", {}, ordered ? "compref" : "");
            q.where.push_back({"opstatus", live, false});
            db::Recordset rs = d.OpenRecordset(q);
            r.values[0] = static_cast<long>(rs.RecordCount());
            db::RowChange change;
            change.set.emplace_back("opstatus", flag);
            // Every batch is committed before the next is locked, so no transaction spans the
            // account. With full batches, 2500 rows take three rounds: 1024, 1024 and 452.
            while (rs.RowsLeft() > 0) {
                db::Batch batch = rs.LockBatch(kBatchRows, db::RowLock::ForChange);
                // Adds up the rows really changed; the parent compares the sum with `rows`.
                r.values[1] += static_cast<long>(batch.Change(change));
                batch.Commit();
            }
            r.ok = true;
        });
        const char* what = ordered ? "in an order of the client's" : "in key order";
        // A phase fails if the child died, if its work threw, or if it flagged a different number
        // of rows. Its peak is then not judged, since a pass that did less work could look better
        // than it is.
        if (!out.failure.empty() || !out.report.ok || out.report.values[1] != rows) {
            std::printf("** large account, %s: %s (%ld of %ld rows flagged)\n", what,
                        out.failure.empty() ? out.report.message : out.failure.c_str(), out.report.values[1], rows);
            ++problems;
            continue;
        }
        const double peak = megabytes(out.peakKb);
        // A missed target goes to the verdicts only; the returned count covers failed phases.
        const bool met = peak <= kTargetMb;
        const std::string line = std::string("large account on server, ") + what + ", peak "
                                 + format("%.1f MB (at most %.0f MB)", peak, kTargetMb);
        std::printf("server     large account of %ld rows, %s: peak %.1f MB (target at most %.0f MB: %s)\n", rows, what,
                    peak, kTargetMb, met ? "met" : "MISSED");
        (void)verdicts.judge(met, line);
    }
    std::printf("\n");
    server.drop(kDatabase);
    std::error_code ec;
    // With the error code passed in, a file that cannot be removed does not throw and the result
    // still reaches the caller.
    std::filesystem::remove(connection, ec);
    return problems;
}

} // namespace bench
