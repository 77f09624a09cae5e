// The notes pass: removes the notes file of each of the account's complaints; no row changes.
#include "run/account_purge.h"
#include "run/note_name.h"
#include "run/pass_sources.h"
#include "run/record_pass.h"
#include "run/stored_path.h"

#include <memory>

namespace run {

std::optional<std::string> notesFileName(const db::Value& reference)
{
    if (db::isNull(reference))
        return std::nullopt;
    std::string name = db::textOf(reference);
    Get_Name(name);
    return name;
}

bool AccountPurge::Notes()
{
    RecordPass pass;
    pass.openingEntry = "Notes Function entered ";
    pass.query = db::Query::accountRows(kComplaintTable, request().account, {kReferenceColumn});
    pass.noRecords = {"Notes Function Exit -  No Records", std::nullopt};
    pass.closingEntry = "Notes Function Complete and Exit";
    pass.progressText = [](const db::Recordset& rs) {
        return "Deleting Notes Record: " + db::textOf(rs.Field(kReferenceColumn));
    };
    pass.rowEntry = [](const db::Recordset& rs) {
        return " Notes: " + db::textOf(rs.Field(kReferenceColumn)) + " Deleted";
    };
    pass.files = RowFiles{"Notes", kNotesFolder, std::make_shared<StoredFolder>(impFilePath + kNotesFolder), kComplaintTable,
                          kReferenceColumn, db::NameKey::NotesName, &notesFileName};
    pass.treatsRows = false;
    return RunRecordPass(pass);
}

} // namespace run
