// The notes pass: removes the notes file of each of the account's complaints; no row changes.
#include "run/account_purge.h"
#include "run/note_name.h"
#include "run/record_pass.h"
#include "run/stored_path.h"

#include <memory>

namespace run {

bool AccountPurge::Notes()
{
    RecordPass pass;
    pass.openingEntry = "Notes Function entered ";
    pass.query = db::Query::accountRows("complain", items_.chosenAccount(), {"compref"});
    pass.noRecords = {"Notes Function Exit -  No Records", std::nullopt};
    pass.closingEntry = "Notes Function Complete and Exit";
    pass.progressText = [](const db::Recordset& rs) {
        return "Deleting Notes Record: " + db::textOf(rs.Field("compref"));
    };
    pass.rowEntry = [](const db::Recordset& rs) {
        return " Notes: " + db::textOf(rs.Field("compref")) + " Deleted";
    };
    // One folder per pass: followed once, at the pass's first removal, and held to the pass's end.
    auto folder = std::make_shared<StoredFolder>(impFilePath + "Notes/");
    pass.removeFile = [this, folder](const db::Recordset& rs) {
        const db::Value ref = rs.Field("compref");
        // A Null reference names no notes file; taken as empty it would name "--------.---",
        // which may well be another complaint's notes.
        if (db::isNull(ref))
            return;
        std::string name = db::textOf(ref);
        Get_Name(name);
        fileRemover.remove(*folder, name);
    };
    pass.treatsRows = false;
    return RunRecordPass(pass);
}

} // namespace run
