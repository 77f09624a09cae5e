// The notes pass: removes the notes file of each of the account's complaints; no row changes.
#include "run/account_purge.h"
#include "run/note_name.h"
#include "run/record_pass.h"
#include "run/stored_path.h"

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
    pass.removeFile = [this, folder = impFilePath + "Notes/"](const db::Recordset& rs) {
        const db::Value ref = rs.Field("compref");
        // A Null reference names no notes file; taken as empty it would name "--------.---",
        // which may well be another complaint's notes.
        if (db::isNull(ref))
            return;
        std::string name = db::textOf(ref);
        Get_Name(name);
        if (const auto path = resolveStoredName(folder, name))
            fileRemover.removeRegularFile(*path);
    };
    pass.treatsRows = false;
    return RunRecordPass(pass);
}

} // namespace run
