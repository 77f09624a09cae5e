// Peak memory of a pass over one large account on the server: prints figures, asserts nothing.
//
//   purgewell_server_keys_memory SERVICE-FILE ROWS [ordered]
//
// Fills table Bulk with ROWS rows of account ACME (the password from PURGEWELL_TEST_PGPASSWORD),
// flags them all batch by batch as a run does, and prints the peak resident size before and after.
#include "db/database.h"
#include "db/db_error.h"

#include <sys/resource.h>

#include <cstdio>
#include <cstdlib>
#include <string>

namespace {

long peakKb()
{
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

} // namespace

int main(int argc, char** argv)
{
    if (argc < 3) {
        (void)std::fprintf(stderr, "usage: %s SERVICE-FILE ROWS [ordered]\n", argv[0]);
        return 2;
    }
    const char* password = std::getenv("PURGEWELL_TEST_PGPASSWORD");
    const bool ordered = argc > 3 && std::string(argv[3]) == "ordered";
    try {
        db::Database d;
        d.Open(argv[1], password ? password : "", db::OpenOptions{});
        d.Execute("DROP TABLE IF EXISTS \"Bulk\"");
        d.Execute("CREATE TABLE \"Bulk\" (id bigint PRIMARY KEY, account text, opstatus text, compref text)");
        d.Execute("INSERT INTO \"Bulk\" SELECT i, 'ACME', ' ', 'C' || lpad(i::text, 9, '0') FROM generate_series(1, "
                  + std::to_string(std::strtol(argv[2], nullptr, 10)) + ") AS i");
        const long before = peakKb();
        auto rs = d.OpenRecordset(db::Query::accountRows("Bulk", "ACME", {}, ordered ? "compref" : ""));
        const std::size_t count = rs.RecordCount();
        db::RowChange change;
        change.set.emplace_back("opstatus", std::string("D"));
        std::size_t changed = 0;
        while (rs.RowsLeft() > 0) {
            changed += rs.ChangeRows(rs.LockRows(256, db::RowLock::ForChange), change);
            rs.CommitRows();
        }
        std::printf("rows %zu changed %zu%s: peak before the pass %ld kB, after %ld kB\n", count, changed,
                    ordered ? " (ordered)" : "", before, peakKb());
    } catch (const db::DbError& e) {
        (void)std::fprintf(stderr, "%s\n", e.what());
        return 1;
    }
    return 0;
}
