// The account report: what a run would treat of one account, read without changing anything.
#pragma once

#include "db/database.h"
#include "run/check_found.h"
#include "run/stored_path.h"

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace run {

// The account's rows in one of the twenty tables.
struct ReportTable {
    std::string table;
    std::size_t live = 0;     // any status but "D"
    std::size_t flagged = 0;  // "D", from an earlier flag-only run
    std::size_t treated = 0;  // of them, the rows a run treats: all, but the account pass takes the first only
    // Its rows go by their physical place, for want of a key: another user's change of one of
    // the account's rows there stops a run.
    bool noKey = false;
    bool operator==(const ReportTable&) const = default;
};

// A file a delete run would remove: one per index row, one per complaint with a reference.
struct ReportFile {
    std::string pass;                      // Docindx, PhotoIndex or Notes
    std::string folder;                    // under the database folder, with its separator
    std::string name;                      // as stored, or the notes file name of the reference
    std::optional<std::string> reference;  // notes: the complaint reference the name comes from
    StoredOutcome outcome = StoredOutcome::Missing;  // what the path rule says of the name
    std::uintmax_t size = 0;               // of a present file
    // A present file an earlier row names as well: the run removes it there and finds it gone here.
    bool namedAbove = false;
    // A present file a live row of another account names too (that account, as stored): a run
    // leaves it where it is.
    std::optional<std::string> otherAccount{};

    bool present() const { return outcome == StoredOutcome::Removable && !namedAbove && !otherAccount; }
    bool refused() const { return outcome != StoredOutcome::Removable && outcome != StoredOutcome::Missing; }
};

struct ReportTotals {
    std::size_t live = 0;
    std::size_t flagged = 0;
    std::size_t present = 0;
    std::uintmax_t presentBytes = 0;
    std::size_t missing = 0;
    std::size_t refused = 0;
    std::size_t namedAbove = 0;
    std::size_t namedByAnother = 0;
};

struct AccountReport {
    std::string account;
    std::vector<ReportTable> tables;  // the twenty, in pass order
    std::vector<ReportFile> files;    // the index passes' files, then the notes files, in row order

    // Reads every table once, by the passes' own queries and matching rule, and looks at each
    // file by the passes' own path rule; opens nothing for writing and changes nothing.
    // `databaseFolder` ends in its separator, as the window's impFilePath. Throws db::DbError with
    // the engine's message (a missing table, a view, a damaged page), or FileError with the
    // system's when a folder or step is there but cannot be looked at.
    static AccountReport read(db::Database& database, const std::string& databaseFolder, const std::string& account);

    ReportTotals totals() const;
};

// Why the path rule refuses a name, in words; empty for a name it does not refuse.
std::string refusalText(StoredOutcome outcome);

// What a completed run has left of its account, by a report read after it: in flag-only mode the
// rows not flagged "D"; in delete mode every row and every present file (refused names are the
// rule, not something left). `kept` are the files of rows the run removed that it left where they
// are, and why: the run knows them, no report can find them once their rows are gone.
CheckFound leftoversIn(const AccountReport& report, bool flagOnly, std::vector<LeftFile> kept = {});
// The check after a run: what leftoversIn gives of a report read again, reading only what it
// needs of each table, once. Throws as AccountReport::read.
CheckFound checkAfterRun(db::Database& database, const std::string& databaseFolder, const std::string& account,
                         bool flagOnly, std::vector<LeftFile> kept = {});
// What the window tells the user of what the check found.
std::string checkMessage(const CheckFound& found, bool flagOnly);

} // namespace run
