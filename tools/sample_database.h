// Writes a realistic complaint database, an encrypted file or a server's, with its document, photo and notes files.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace sample {

struct Options {
    bool withFiles = true;   // the files under ScanDocs/, Photos/ and Notes/
    // Bulk rows spread over the sixteen master-file tables, for the benchmark; every
    // `bulkEvery`-th of them belongs to kBulkAccount, the rest to filler accounts.
    long bulkRows = 0;
    long bulkEvery = 100;
    // The bulk rows over nineteen tables (all but the accounts table, whose first row of an
    // account is the one a run treats) as an account in service has them: kBulkAccount's in mixed
    // case, each of its index rows with its file and each of its complaints with notes, and every
    // 1000th row of another account with its file too.
    bool bulkOverEveryTable = false;
    // More live accounts, for the benchmark's account list: "BULK" and a number, some in lower
    // case, written in no order so the list's order is the engine's work.
    long bulkAccounts = 0;
    // A connection file naming an empty server database (relative: inside the folder) to write
    // the sample into, in place of a new comp.mdb; the files go beside the connection file.
    std::filesystem::path serverConnection{};
};

inline constexpr const char* kFileName = "comp.mdb";
inline constexpr const char* kBulkAccount = "ACME";

// The columns of every table in order; column 4 is the value the passes show.
struct TableShape {
    std::string name;
    std::vector<std::string> columns;
};
const std::vector<TableShape>& tableShapes();

// Live accounts as the account list shows them, in order.
std::vector<std::string> liveAccounts();

// The database the sample is written into: folder/comp.mdb, or the connection file.
std::filesystem::path databasePath(const std::filesystem::path& folder, const Options& options = {});

// Writes folder/comp.mdb (which must not exist), or into the server database the connection file
// names (which must hold no tables yet), and, with files, the folders beside it.
void write(const std::filesystem::path& folder, const std::string& password, const Options& options = {});

} // namespace sample
