// Writes the sample database into a folder, with its files; make_sample_db --help says how.
#include "tools/sample_database.h"

#include "db/core_dumps.h"
#include "db/db_error.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <optional>
#include <string>
#include <string_view>
#include <system_error>

namespace {

constexpr const char* kUsage =
    "usage: make_sample_db [--server CONNECTION_FILE] [--bulk-rows N] [--bulk-every N] [--bulk-over-every-table]\n"
    "                      [--bulk-accounts N] [--no-files] [--] FOLDER\n"
    "\n"
    "Writes the sample complaint database into FOLDER (comp.mdb, or with --server the server database the\n"
    "connection file names), with its files under ScanDocs/, Photos/ and Notes/ beside it. The password\n"
    "is taken from PURGEWELL_DB_PASSWORD.\n"
    "\n"
    "  --server FILE            write into the empty server database FILE names; the files go beside it\n"
    "  --bulk-rows N            N more rows over the master-file tables, for benchmarks\n"
    "  --bulk-every N           every N-th bulk row is ACME's (default 100)\n"
    "  --bulk-over-every-table  the bulk rows over every table but the accounts table, ACME's in mixed\n"
    "                           case, each of its index rows and complaints with its file\n"
    "  --bulk-accounts N        N more live accounts\n"
    "  --no-files               no files beside the database\n"
    "  --help                   print this text\n";

// A whole number of at least `least`, or nothing.
std::optional<long> countOf(std::string_view text, long least)
{
    // The whole text must be the number. "12x" stops from_chars early and gives nothing, as do an
    // empty text and a value too large for long. "-1" parses but falls below a `least` of 0.
    long n = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), n);
    if (ec != std::errc() || end != text.data() + text.size() || n < least)
        return std::nullopt;
    return n;
}

} // namespace

// Arguments are read left to right, so the first bad one ends the run, and a repeated option keeps
// its last value. The exit status is 0 for a written sample or the help text, 1 when the work
// itself failed, and 2 for a wrong command line or a missing password.
int main(int argc, char** argv)
{
    // The password is in the environment from the start; no core file may hold it.
    if (const std::optional<std::string> refused = db::forbidCoreDumps()) {
        std::cerr << "make_sample_db: " << *refused << "\n";
        return 1;
    }
    sample::Options options;
    std::optional<std::string> folder;
    bool operandsOnly = false;
    const auto refuse = [](const std::string& why) {
        std::cerr << "make_sample_db: " << why << " (see make_sample_db --help)\n";
        return 2;
    };
    for (int i = 1; i < argc; ++i) {
        const std::string_view a = argv[i];
        const bool hasValue = i + 1 < argc;
        // An empty argument counts as an operand, and testing for it first keeps a[0] within the
        // text. After "--", a folder name may begin with a dash.
        if (operandsOnly || a.empty() || a[0] != '-') {
            if (folder)
                return refuse("takes one FOLDER, but was also given " + std::string(a));
            folder = std::string(a);
        } else if (a == "--") {
            operandsOnly = true;
        } else if (a == "--help" || a == "-h") {
            std::cout << kUsage;
            // Flushing here lets a failed write of the help text show in the exit status.
            return std::cout.flush() ? 0 : 1;
        } else if (a == "--bulk-rows" || a == "--bulk-accounts" || a == "--bulk-every") {
            if (!hasValue)
                return refuse(std::string(a) + " needs a value");
            const std::optional<long> n = countOf(argv[++i], a == "--bulk-every" ? 1 : 0);
            // The index has already moved to the value, so argv[i] in the message is the text that
            // was refused. The next argument is taken as the value even if it looks like an
            // option.
            if (!n)
                return refuse(std::string(a) + " needs a whole number" + (a == "--bulk-every" ? " from 1" : "")
                              + ", not " + argv[i]);
            (a == "--bulk-rows" ? options.bulkRows : a == "--bulk-every" ? options.bulkEvery : options.bulkAccounts) = *n;
        } else if (a == "--server") {
            if (!hasValue)
                return refuse("--server needs a connection file");
            // databasePath() would look for a relative name inside FOLDER. Run from /work,
            // "--server conn out" must mean /work/conn, not out/conn.
            options.serverConnection = std::filesystem::absolute(argv[++i]);  // as the shell names it
        } else if (a == "--bulk-over-every-table") {
            options.bulkOverEveryTable = true;
        } else if (a == "--no-files") {
            options.withFiles = false;
        } else {
            return refuse("unknown option " + std::string(a));
        }
    }
    if (!folder)
        return refuse("needs the FOLDER to write the sample into");
    const char* password = std::getenv("PURGEWELL_DB_PASSWORD");
    // An unset variable and an empty one are refused alike, before anything is created on disk.
    if (!password || !*password) {
        std::cerr << "make_sample_db: set PURGEWELL_DB_PASSWORD to the password the sample should have\n";
        return 2;
    }
    try {
        sample::write(*folder, password, options);
    } catch (const std::exception& e) {
        std::cerr << "make_sample_db: " << e.what() << "\n";
        return 1;
    }
    // The path comes from the function write() itself uses, so with --server this names the
    // connection file.
    std::cout << "wrote " << sample::databasePath(*folder, options).string() << "\n";
    return 0;
}
