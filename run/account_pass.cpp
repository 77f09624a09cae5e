// The account pass: flags or removes the account's own row, last of all.
#include "run/account_purge.h"
#include "run/pass_sources.h"
#include "run/record_pass.h"

namespace run {

// Not the skeleton: it treats one row and writes no per-row entry. Unlike the old routine it does
// not pass over a failed step: a live account row reported as "Account Deleted" would be a
// failure shown as success, so a failure up to the row's change takes its own error exit.
bool AccountPurge::NewAccount()
{
    // Outside a run there is no account to treat: refused before the pass writes anything.
    const RunRequest asked = request();
    try {
        nextFile.write("NewAccount Function entered");
        const db::Query query = db::Query::accountRows(kAccountTable, asked.account);
        rsSource = dbSource.OpenRecordset(query);
        // No account row is nothing to do, not a failure; of several only the first is treated.
        if (rsSource.RecordCount() > 0) {
            rsSource.MoveFirst();
            beginRow();
            const db::RowChange change = rowChangeOf(asked.flagOnly);
            if (change.remove) {
                rsSource.Delete();
            } else {
                rsSource.Edit();
                for (const auto& [column, value] : change.set)
                    rsSource.SetField(column, value);
                rsSource.Update();
            }
        }
    } catch (...) {
        writeEntry("Error Occured: " + runFailureText());
        writeEntry("NewAccount Function Exit");
        return false;
    }

    // The row is treated: what fails from here on is ignored, the audit file keeps the failure
    // and the controller reports it once the run has ended.
    rsSource.Close();
    writeEntry("Account Deleted");
    writeEntry("NewAccount Function Exit");
    return true;
}

} // namespace run
