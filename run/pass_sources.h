// What the passes read: their tables, the columns that name files, the folders the files lie in.
#pragma once

#include "db/value.h"

#include <optional>
#include <string>

namespace run {

// An index pass's table, the column naming each row's file, and the folder under the database
// folder that the stored names are relative to.
struct IndexSource {
    const char* pass;        // the pass as the run's texts name it
    const char* table;
    const char* fileColumn;
    const char* folder;      // with its trailing separator
};

const IndexSource& documentIndex();  // Docindx
const IndexSource& photoIndex();     // PhotoIndex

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
