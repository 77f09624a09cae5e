// The document and photo index passes: the skeleton over an index table, removing each indexed file.
#include "run/account_purge.h"
#include "run/record_pass.h"
#include "run/stored_path.h"

#include <memory>

namespace run {

namespace {

// The index tables show their column index 4 in the progress text, as the master-file tables do.
constexpr int kShownColumn = 4;

// What tells the two index passes apart.
struct IndexTexts {
    const char* table;
    const char* fileColumn;
    const char* folder;
    const char* openingEntry;
    const char* noRecordsEntry;
    const char* progressPrefix;
    const char* rowPrefix;
    const char* rowSuffix;
    const char* closingEntry;
};

const IndexTexts kDocuments{
    "Docindx",
    "docname",
    "ScanDocs/",
    "Docindx Function entered ",
    "Docindx Function Exit -  No Records",
    "Deleting Docindx Record: ",
    "Docindx: ",
    " Deleted",
    "Docindx Function Complete and Exit",
};

const IndexTexts kPhotos{
    "PhotoIndx",
    "photoname",
    "Photos/",
    "PhotoIndex Function entered ",
    "PhotoIndex Function Exit -  No Records",
    "Deleting PhotoIndex Record: ",
    "PhotoIndex: ",
    " Deleted",
    "PhotoIndex Function Complete and Exit",
};

RecordPass indexPass(AccountPurge& purge, const IndexTexts& t)
{
    RecordPass pass;
    pass.openingEntry = t.openingEntry;
    pass.query = db::Query::accountRows(t.table, purge.items().chosenAccount());
    pass.noRecords = {t.noRecordsEntry, std::nullopt};
    pass.closingEntry = t.closingEntry;
    pass.progressText = [&t](const db::Recordset& rs) {
        return t.progressPrefix + db::textOf(rs.Field(kShownColumn));
    };
    pass.rowEntry = [&t](const db::Recordset& rs) {
        return t.rowPrefix + db::textOf(rs.Field(t.fileColumn)) + t.rowSuffix;
    };
    // One folder per pass: followed once, at the pass's first removal, and held to the pass's end.
    auto folder = std::make_shared<StoredFolder>(purge.impFilePath + t.folder);
    pass.removeFile = [&purge, &t, folder](const db::Recordset& rs) {
        purge.fileRemover.remove(*folder, db::textOf(rs.Field(t.fileColumn)));
    };
    return pass;
}

} // namespace

bool AccountPurge::Docindx() { return RunRecordPass(indexPass(*this, kDocuments)); }

bool AccountPurge::PhotoIndex() { return RunRecordPass(indexPass(*this, kPhotos)); }

} // namespace run
