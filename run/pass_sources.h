// What the passes read: their tables, the columns that name files, the folders the files lie in.
#pragma once

#include "db/query.h"
#include "db/value.h"
#include "run/row_files.h"

#include <optional>
#include <string>

namespace run {

// Which files a pass's rows name and where they lie, said once for the run, the report and the
// settling of held files alike.
struct FileRule {
    const char* pass;        // the pass as the run's texts and the held files' record name it
    const char* table;       // the table whose rows name the files
    const char* fileColumn;  // the column naming each row's file
    const char* folder;      // under the database folder, with its trailing separator
    db::NameKey key;         // how other rows' names are narrowed to the ones that may be the same
    // The stored name a value of that column gives; none when it names no file.
    std::optional<std::string> (*nameOf)(const db::Value&);
    // The name is made from the value (a notes file from its reference), so the report shows both.
    bool nameMadeFromValue;

    // The rule at a database folder (ending in its separator); the folder is followed at the first name.
    RowFiles under(const std::string& databaseFolder) const;
};

// The key by which the engine narrows, by `key`, the rows that may name the stored name `name`;
// none when the name cannot be read as the key reads it.
std::optional<std::string> storedNameKey(db::NameKey key, const std::string& name);

const FileRule& documentIndex();  // Docindx
const FileRule& photoIndex();     // PhotoIndex
const FileRule& notesFiles();     // Notes

// The complaints: the notes pass reads their references, the complaint pass treats them.
inline constexpr const char* kComplaintTable = "complain";
inline constexpr const char* kReferenceColumn = "compRef";
inline constexpr const char* kNotesFolder = "Notes/";
// The accounts: the account pass treats the first of the account's rows, last of all.
inline constexpr const char* kAccountTable = "ccaccnts";

// The notes file a complaint's reference names; none for a Null reference, which names no file
// (taken as empty it would name "--------.---", which may well be another complaint's notes).
std::optional<std::string> notesFileName(const db::Value& reference);

} // namespace run
