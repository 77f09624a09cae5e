// The record pass skeleton, written once for every pass that follows it.
#include "run/record_pass.h"

#include "run/account_purge.h"

#include <exception>

namespace run {

bool AccountPurge::RunRecordPass(const RecordPass& pass)
{
    bool result = false;
    try {
        nextFile.write(pass.openingEntry);
        items_.setProgressText("Getting Source Recordset");
        sqlSource.clear();
        rsSource = dbSource.OpenRecordset(pass.query);
        sqlSource = rsSource.Sql();

        if (rsSource.RecordCount() == 0 || (!pass.treatsRows && items_.flagOnly())) {
            if (pass.noRecords.secondText)
                nextFile.writeZoned(pass.noRecords.text, *pass.noRecords.secondText);
            else
                nextFile.write(pass.noRecords.text);
            return true;
        }

        rsSource.MoveFirst();
        while (!rsSource.Eof()) {
            items_.setProgressText(pass.progressText(rsSource));
            items_.refresh();
            if (!pass.treatsRows) {
                pass.removeFile(rsSource);
                nextFile.write(pass.rowEntry(rsSource));
            } else if (items_.flagOnly()) {
                rsSource.Edit();
                rsSource.SetField("opstatus", std::string("D"));
                rsSource.Update();
                nextFile.write(pass.rowEntry(rsSource));
            } else {
                // The entry is written before the row goes, so no row leaves unrecorded.
                const std::string entry = pass.rowEntry(rsSource);
                if (pass.removeFile)
                    pass.removeFile(rsSource);
                nextFile.write(entry);
                rsSource.Delete();
            }
            rsSource.MoveNext();
        }

        result = true;
        nextFile.write(pass.closingEntry);
        rsSource.Close();
        return true;
    } catch (const std::exception& e) {
        // The one error exit. Its own writes may fail too (a full disk); the audit file keeps
        // that failure and the controller reports it once the run has ended.
        try {
            nextFile.write(std::string("Error Occured: ") + e.what());
        } catch (const std::exception&) {
        }
        try {
            nextFile.write(pass.closingEntry);
        } catch (const std::exception&) {
        }
        return result;
    }
}

} // namespace run
