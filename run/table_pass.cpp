// The table pass over one of the sixteen master-file tables.
#include "run/account_purge.h"
#include "run/record_pass.h"

namespace run {

// Fills in a RecordPass and hands back RunRecordPass's result as it is. FieldKey picks the column
// that names a row in the row entry only; the progress text reads kMasterFieldKey whatever the
// table.
bool AccountPurge::MasterFileRecord(const std::string& TableName, int FieldKey)
{
    RecordPass pass;
    pass.openingEntry = "MasterFileRecord Function entered for Table " + TableName;
    pass.query = db::Query::accountRows(TableName, request().account);
    pass.noRecords = {"MasterFileRecord Function Exit - Table " + TableName, "+ - No Records"};
    pass.closingEntry = "MasterFileRecord Function Complete and Exit";
    // Captures by value, so the texts hold their own copy of the table name.
    pass.progressText = [TableName](const db::Recordset& rs) {
        return "Deleting MasterFile " + TableName + " Record: " + db::textOf(rs.Field(kMasterFieldKey));
    };
    pass.rowEntry = [TableName, FieldKey](const db::Recordset& rs) {
        return TableName + ": " + db::textOf(rs.Field(FieldKey)) + " Deleted";
    };
    return RunRecordPass(pass);
}

} // namespace run
