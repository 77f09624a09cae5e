// The complaint pass: the skeleton over the account's complaints, in reference order.
#include "run/account_purge.h"
#include "run/pass_sources.h"
#include "run/record_pass.h"

namespace run {

// Describes the pass as data, a query with fixed entries and two text callbacks, and leaves the
// work to RunRecordPass, whose result it returns unchanged.
bool AccountPurge::ComplaintRecord()
{
    RecordPass pass;
    pass.openingEntry = "ComplaintRecord Function entered";
    pass.query = db::Query::accountRows(kComplaintTable, request().account, {}, kReferenceColumn);
    pass.noRecords = {"ComplaintRecord Function Exit - No Records", std::nullopt};
    pass.closingEntry = "ComplaintRecord Function Complete and Exit";
    // Captures nothing: the reference is read from the recordset handed in at each call.
    pass.progressText = [](const db::Recordset& rs) {
        return "Deleting Complaint Record: " + db::textOf(rs.Field(kReferenceColumn));
    };
    // A reference whose text is 1042 gives "CompRef:1042 Transfered".
    pass.rowEntry = [](const db::Recordset& rs) {
        return "CompRef:" + db::textOf(rs.Field(kReferenceColumn)) + " Transfered";
    };
    return RunRecordPass(pass);
}

} // namespace run
