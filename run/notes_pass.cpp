// The notes pass: removes the notes file of each of the account's complaints; no row changes.
#include "run/account_purge.h"
#include "run/note_name.h"
#include "run/pass_sources.h"
#include "run/record_pass.h"

namespace run {

std::optional<std::string> notesFileName(const db::Value& reference)
{
    if (db::isNull(reference))
        return std::nullopt;
    std::string name = db::textOf(reference);
    Get_Name(name);
    return name;
}

namespace {

constexpr FileRule kNotesFiles{"Notes", kComplaintTable, kReferenceColumn, kNotesFolder, db::NameKey::NotesName, &notesFileName, true};

} // namespace

const FileRule& notesFiles() { return kNotesFiles; }

bool AccountPurge::Notes()
{
    RecordPass pass;
    pass.openingEntry = "Notes Function entered ";
    pass.query = db::Query::accountRows(kNotesFiles.table, request().account, {kNotesFiles.fileColumn});
    pass.noRecords = {"Notes Function Exit -  No Records", std::nullopt};
    pass.closingEntry = "Notes Function Complete and Exit";
    pass.progressText = [](const db::Recordset& rs) {
        return "Deleting Notes Record: " + db::textOf(rs.Field(kReferenceColumn));
    };
    pass.rowEntry = [](const db::Recordset& rs) {
        return " Notes: " + db::textOf(rs.Field(kReferenceColumn)) + " Deleted";
    };
    pass.files = kNotesFiles.under(impFilePath);
    pass.treatsRows = false;
    return RunRecordPass(pass);
}

} // namespace run
