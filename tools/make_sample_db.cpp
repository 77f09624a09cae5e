// Writes the sample database: make_sample_db FOLDER [--server CONNECTION_FILE] [--bulk-rows N]
// [--bulk-accounts N] [--no-files]. Password from PURGEWELL_DB_PASSWORD.
#include "tools/sample_database.h"

#include "db/core_dumps.h"
#include "db/db_error.h"

#include <charconv>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>
#include <string_view>
#include <system_error>

int main(int argc, char** argv)
{
    // The password is in the environment from the start; no core file may hold it.
    if (const std::optional<std::string> refused = db::forbidCoreDumps()) {
        std::cerr << "make_sample_db: " << *refused << "\n";
        return 1;
    }
    if (argc < 2) {
        std::cerr << "usage: make_sample_db FOLDER [--server CONNECTION_FILE] [--bulk-rows N] [--bulk-accounts N]"
                     " [--no-files]\n";
        return 2;
    }
    const char* password = std::getenv("PURGEWELL_DB_PASSWORD");
    if (!password || !*password) {
        std::cerr << "make_sample_db: set PURGEWELL_DB_PASSWORD to the password the sample should have\n";
        return 2;
    }
    sample::Options options;
    for (int i = 2; i < argc; ++i) {
        const bool rows = std::strcmp(argv[i], "--bulk-rows") == 0;
        if ((rows || std::strcmp(argv[i], "--bulk-accounts") == 0) && i + 1 < argc) {
            const char* option = argv[i];
            long& count = rows ? options.bulkRows : options.bulkAccounts;
            const std::string_view n(argv[++i]);
            const auto [end, ec] = std::from_chars(n.data(), n.data() + n.size(), count);
            if (ec != std::errc() || end != n.data() + n.size() || count < 0) {
                std::cerr << "make_sample_db: " << option << " needs a whole number, not " << n << "\n";
                return 2;
            }
        } else if (std::strcmp(argv[i], "--server") == 0 && i + 1 < argc) {
            options.serverConnection = std::filesystem::absolute(argv[++i]);  // as the shell names it
        } else if (std::strcmp(argv[i], "--no-files") == 0) {
            options.withFiles = false;
        } else {
            std::cerr << "make_sample_db: unknown argument " << argv[i] << "\n";
            return 2;
        }
    }
    try {
        sample::write(argv[1], password, options);
    } catch (const std::exception& e) {
        std::cerr << "make_sample_db: " << e.what() << "\n";
        return 1;
    }
    std::cout << "wrote " << sample::databasePath(argv[1], options).string() << "\n";
    return 0;
}
