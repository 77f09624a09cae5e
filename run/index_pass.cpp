// The document and photo index passes: the skeleton over an index table, removing each indexed file.
#include "run/account_purge.h"
#include "run/pass_sources.h"
#include "run/record_pass.h"

namespace run {

namespace {

// The index tables show their column index 4 in the progress text, as the master-file tables do.
constexpr int kShownColumn = 4;

// An index row's file is named by the stored text as it is.
std::optional<std::string> storedName(const db::Value& name) { return db::textOf(name); }

constexpr FileRule kDocumentFiles{"Docindx", "Docindx", "docname", "ScanDocs/", db::NameKey::LastStep, &storedName, false};
constexpr FileRule kPhotoFiles{"PhotoIndex", "PhotoIndx", "photoname", "Photos/", db::NameKey::LastStep, &storedName, false};

// What tells the two index passes apart.
struct IndexTexts {
    const FileRule& files;
    const char* openingEntry;
    const char* noRecordsEntry;
    const char* progressPrefix;
    const char* rowPrefix;
    const char* rowSuffix;
    const char* closingEntry;
};

const IndexTexts kDocuments{
    kDocumentFiles,
    "Docindx Function entered ",
    "Docindx Function Exit -  No Records",
    "Deleting Docindx Record: ",
    "Docindx: ",
    " Deleted",
    "Docindx Function Complete and Exit",
};

const IndexTexts kPhotos{
    kPhotoFiles,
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
    pass.query = db::Query::accountRows(t.files.table, purge.request().account);
    pass.noRecords = {t.noRecordsEntry, std::nullopt};
    pass.closingEntry = t.closingEntry;
    pass.progressText = [&t](const db::Recordset& rs) {
        return t.progressPrefix + db::textOf(rs.Field(kShownColumn));
    };
    pass.rowEntry = [&t](const db::Recordset& rs) {
        return t.rowPrefix + db::textOf(rs.Field(t.files.fileColumn)) + t.rowSuffix;
    };
    pass.files = t.files.under(purge.impFilePath);
    return pass;
}

} // namespace

const FileRule& documentIndex() { return kDocumentFiles; }

const FileRule& photoIndex() { return kPhotoFiles; }

bool AccountPurge::Docindx() { return RunRecordPass(indexPass(*this, kDocuments)); }

bool AccountPurge::PhotoIndex() { return RunRecordPass(indexPass(*this, kPhotos)); }

} // namespace run
