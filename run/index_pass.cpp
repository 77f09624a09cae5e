// The document and photo index passes: the skeleton over an index table, removing each indexed file.
#include "run/account_purge.h"
#include "run/pass_sources.h"
#include "run/record_pass.h"
#include "run/stored_path.h"

#include <memory>

namespace run {

namespace {

// The index tables show their column index 4 in the progress text, as the master-file tables do.
constexpr int kShownColumn = 4;

const IndexSource kDocumentSource{"Docindx", "Docindx", "docname", "ScanDocs/"};
const IndexSource kPhotoSource{"PhotoIndex", "PhotoIndx", "photoname", "Photos/"};

// What tells the two index passes apart.
struct IndexTexts {
    const IndexSource& source;
    const char* openingEntry;
    const char* noRecordsEntry;
    const char* progressPrefix;
    const char* rowPrefix;
    const char* rowSuffix;
    const char* closingEntry;
};

const IndexTexts kDocuments{
    kDocumentSource,
    "Docindx Function entered ",
    "Docindx Function Exit -  No Records",
    "Deleting Docindx Record: ",
    "Docindx: ",
    " Deleted",
    "Docindx Function Complete and Exit",
};

const IndexTexts kPhotos{
    kPhotoSource,
    "PhotoIndex Function entered ",
    "PhotoIndex Function Exit -  No Records",
    "Deleting PhotoIndex Record: ",
    "PhotoIndex: ",
    " Deleted",
    "PhotoIndex Function Complete and Exit",
};

RecordPass indexPass(AccountPurge& purge, const IndexTexts& t)
{
    const IndexSource& source = t.source;
    RecordPass pass;
    pass.openingEntry = t.openingEntry;
    pass.query = db::Query::accountRows(source.table, purge.request().account);
    pass.noRecords = {t.noRecordsEntry, std::nullopt};
    pass.closingEntry = t.closingEntry;
    pass.progressText = [&t](const db::Recordset& rs) {
        return t.progressPrefix + db::textOf(rs.Field(kShownColumn));
    };
    pass.rowEntry = [&t](const db::Recordset& rs) {
        return t.rowPrefix + db::textOf(rs.Field(t.source.fileColumn)) + t.rowSuffix;
    };
    pass.files = RowFiles{source.pass, source.folder, std::make_shared<StoredFolder>(purge.impFilePath + source.folder),
                          source.table, source.fileColumn, db::NameKey::LastStep,
                          [](const db::Value& name) -> std::optional<std::string> { return db::textOf(name); }};
    return pass;
}

} // namespace

const IndexSource& documentIndex() { return kDocumentSource; }

const IndexSource& photoIndex() { return kPhotoSource; }

bool AccountPurge::Docindx() { return RunRecordPass(indexPass(*this, kDocuments)); }

bool AccountPurge::PhotoIndex() { return RunRecordPass(indexPass(*this, kPhotos)); }

} // namespace run
