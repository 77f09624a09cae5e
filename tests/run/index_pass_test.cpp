// The document and photo index passes: rows, entries, and which files go and which stay.
#include "tests/support/file_tree.h"
#include "tests/support/run_fixture.h"

#include <sys/ioctl.h>
#include <sys/stat.h>
#include <fcntl.h>
#include <linux/fs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <set>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// What tells the two passes apart, as the tests see them.
struct IndexPass {
    const char* routine;
    bool (run::AccountPurge::*pass)();
    const char* table;
    const char* folder;
    const char* name;  // the routine's name in its texts
};

const IndexPass kPasses[] = {
    {"Docindx", &run::AccountPurge::Docindx, "Docindx", "ScanDocs", "Docindx"},
    {"PhotoIndex", &run::AccountPurge::PhotoIndex, "PhotoIndx", "Photos", "PhotoIndex"},
};

std::vector<std::string> entriesFor(const IndexPass& p, const std::vector<std::string>& names)
{
    const std::string n = p.name;
    std::vector<std::string> e{n + " Function entered "};
    if (names.empty()) {
        e.push_back(n + " Function Exit -  No Records");
        return e;
    }
    for (const std::string& name : names)
        e.push_back(n + ": " + name + " Deleted");
    e.push_back(n + " Function Complete and Exit");
    return e;
}

std::set<std::string> without(std::set<std::string> tree, const std::vector<std::string>& gone)
{
    for (const std::string& g : gone)
        EXPECT_EQ(tree.erase(g), 1u) << g << " was not there to begin with";
    return tree;
}

// The database sits in data/ under the temporary folder, so decoys can sit beside and above it.
class IndexPassBase : public PassFixture {
protected:
    explicit IndexPassBase(Engine engine) : PassFixture(engine, "data") {}
    void addIndexRow(const IndexPass& p, const std::string& account, const db::Value& name,
                     const std::string& title = "title")
    {
        const bool docs = p.table == std::string("Docindx");
        const std::string key = docs ? "docid" : "photoid";
        const std::string column = docs ? "docname" : "photoname";
        const std::string title4 = docs ? "doctitle" : "phototitle";
        purge.dbSource.Execute("INSERT INTO \"" + std::string(p.table) + "\" (" + key + ", account, opstatus, compref, "
                                   + title4 + ", " + column + ") VALUES (?, ?, ' ', 'REF', ?, ?)",
                               {++lastKey_, account, title, name});
    }

private:
    std::int64_t lastKey_ = 1000;  // after the sample's own rows
};

class IndexPassFixture : public OnEachEngine<IndexPassBase> {};

struct SampleCase {
    const IndexPass* pass;
    bool flagOnly;
    std::vector<std::string> names;     // the per-row entries' names, in row order
    std::vector<std::string> titles;    // column 4, shown in the progress text
    std::vector<std::string> removed;   // files gone, relative to the database folder
};

const std::vector<std::string> kDocs{"ACME\\C0001-letter.pdf", "C0002 scan.tif", "missing.pdf"};
const std::vector<std::string> kDocTitles{"Customer letter", "Till receipt", "Missing scan"};
const std::vector<std::string> kPhotos{"ACME\\damage-1.jpg", "damage-2.jpg"};
const std::vector<std::string> kPhotoTitles{"Damaged box", "Label"};

const SampleCase kSampleCases[] = {
    {&kPasses[0], true, kDocs, kDocTitles, {}},
    {&kPasses[1], true, kPhotos, kPhotoTitles, {}},
    {&kPasses[0], false, kDocs, kDocTitles, {"ScanDocs/ACME/C0001-letter.pdf", "ScanDocs/C0002 scan.tif"}},
    {&kPasses[1], false, kPhotos, kPhotoTitles, {"Photos/ACME/damage-1.jpg", "Photos/damage-2.jpg"}},
};

class SampleAccount : public OnEachEngineWith<IndexPassBase, SampleCase> {};

TEST_P(SampleAccount, TreatsTheAccountsIndexRowsAndRemovesTheirFilesOnlyInDeleteMode)
{
    const SampleCase& c = testCase();
    const auto rowsBefore = snapshot();
    const auto filesBefore = fileTree(dataFolder);
    items.comboText = "Acme";  // stored as ACME, Acme and acme
    items.flag = c.flagOnly;

    EXPECT_TRUE(alone(purge, items).call(c.pass->pass));

    EXPECT_EQ(finish(), auditText(entriesFor(*c.pass, c.names)));
    const auto rowsAfter = snapshot();
    for (const auto& [table, rows] : rowsBefore) {
        const auto expected = table == c.pass->table ? treatedRows(rows, "ACME", c.flagOnly) : rows;
        EXPECT_EQ(rowsAfter.at(table), expected) << table;
    }
    EXPECT_EQ(fileTree(dataFolder), without(filesBefore, c.removed));
    std::vector<std::string> progress{"Getting Source Recordset"};
    for (const std::string& t : c.titles)
        progress.push_back(std::string("Deleting ") + c.pass->name + " Record: " + t);
    EXPECT_EQ(items.progressHistory, progress);
    EXPECT_EQ(items.refreshes, static_cast<int>(c.titles.size()));
}

INSTANTIATE_TEST_SUITE_P(BothPassesBothModes, SampleAccount,
                         ::testing::Combine(::testing::ValuesIn(kEngines), ::testing::ValuesIn(kSampleCases)),
                         [](const auto& info) {
                             const SampleCase& c = std::get<1>(info.param);
                             return engineName(std::get<0>(info.param)) + "_" + c.pass->routine +
                                    (c.flagOnly ? "FlagOnly" : "Delete");
                         });

TEST_P(IndexPassFixture, WithNoRowsItWritesThePlainNoRecordsEntryInEitherMode)
{
    const auto before = snapshot();
    const auto files = fileTree(dataFolder);
    std::vector<std::string> expected;
    for (const bool flagOnly : {true, false}) {
        items.flag = flagOnly;
        items.comboText = "ZETA";
        for (const IndexPass& p : kPasses) {
            EXPECT_TRUE(alone(purge, items).call(p.pass)) << p.routine;
            const auto e = entriesFor(p, {});
            expected.insert(expected.end(), e.begin(), e.end());
        }
    }
    EXPECT_EQ(finish(), auditText(expected));
    EXPECT_EQ(snapshot(), before);
    EXPECT_EQ(fileTree(dataFolder), files);
}

// One row per stored name, for both passes at once; only the three names that lead to a regular
// file inside the pass's folder remove anything, and nothing beside or above the folder is touched.
class StoredNames : public OnEachEngineWith<IndexPassBase, bool> {};

TEST_P(StoredNames, OnlyARegularFileInsideItsFolderIsEverRemoved)
{
    const bool flagOnly = testCase();
    const fs::path top = tmp.path();
    plantFile(top / "above.pdf");
    plantFile(top / "outside" / "victim.pdf");
    plantFile(dataFolder / "beside.pdf");
    const std::string absoluteDecoy = (top / "above.pdf").string();
    std::string backslashedDecoy = absoluteDecoy;
    for (char& c : backslashedDecoy) {
        if (c == '/')
            c = '\\';
    }
    const std::string climbToTop = "..\\..\\..\\" + top.filename().string() + "\\above.pdf";

    for (const IndexPass& p : kPasses) {
        const fs::path f = dataFolder / p.folder;
        const std::string sibling = std::string(p.folder) + "2";
        for (const char* name : {"plain.pdf", "sub/inner.pdf", "x?.pdf", "xa.pdf", "a.pdf", "b.pdf", "Case.pdf",
                                 "keep.pdf", "up.pdf", "C:/above.pdf", "C:above.pdf", "trail/kept.pdf", "folder.pdf/in.pdf"})
            plantFile(f / name);
        plantFile(dataFolder / sibling / "plain.pdf");
        fs::create_directory_symlink(top / "outside", f / "link");
        fs::create_directory_symlink("../" + sibling, f / "sibling");
        fs::create_symlink("../beside.pdf", f / "alias.pdf");
        fs::create_symlink("keep.pdf", f / "keep-alias.pdf");
        ASSERT_EQ(::mkfifo((f / "pipe.pdf").c_str(), 0600), 0);
    }

    const std::vector<db::Value> names = {
        "plain.pdf",                    // removed
        "sub\\inner.pdf",               // removed: a subfolder
        "x?.pdf",                       // removed: the file of that very name, not xa.pdf
        "*.pdf",                        // wildcards are literal: nothing
        "?.pdf",                        //   nor a.pdf and b.pdf
        "CASE.PDF",                     // matched as the file system matches: not Case.pdf
        "missing.pdf",                  // nothing there
        "",                             // empty
        db::Null(),                     // Null
        "..\\beside.pdf",               // climbs out beside the folder
        "..\\..\\above.pdf",            // and above the database folder
        climbToTop,                     // and back into the temporary folder
        "sub\\..\\up.pdf",              // any ".." step, even one that comes back
        "sibling\\plain.pdf",           // a symlinked folder that leads beside the folder
        "link\\victim.pdf",             // a symlinked folder that leads right outside
        "alias.pdf",                    // a symlink to a file outside: the link is left too
        "keep-alias.pdf",               // a symlink to a file inside: both stay
        "folder.pdf",                   // a folder
        "pipe.pdf",                     // a FIFO
        "C:\\above.pdf",                // a drive letter
        "C:above.pdf",                  // a drive-relative name
        "\\above.pdf",                  // a leading separator
        "\\\\server\\share\\above.pdf", // UNC
        "\\\\?\\C:\\above.pdf",         // device prefixes
        "\\\\.\\C:\\above.pdf",
        absoluteDecoy,                  // absolute, either separator
        backslashedDecoy,
        (dataFolder / "ScanDocs" / "keep.pdf").string(),  // absolute, even into the folder
        (dataFolder / "Photos" / "keep.pdf").string(),
        "trail\\",                      // names a folder
        ".",
    };
    for (const IndexPass& p : kPasses) {
        for (std::size_t i = 0; i < names.size(); ++i)
            addIndexRow(p, "FILES", names[i], "row " + std::to_string(i));
    }
    const auto filesBefore = fileTree(top);
    const auto rowsBefore = snapshot();
    items.comboText = "files";
    items.flag = flagOnly;

    std::vector<std::string> expected;
    for (const IndexPass& p : kPasses) {
        EXPECT_TRUE(alone(purge, items).call(p.pass)) << p.routine;
        std::vector<std::string> texts;
        for (const db::Value& n : names)
            texts.push_back(db::textOf(n));
        const auto e = entriesFor(p, texts);
        expected.insert(expected.end(), e.begin(), e.end());
    }
    EXPECT_EQ(finish(), auditText(expected));

    std::vector<std::string> removed;
    if (!flagOnly) {
        for (const IndexPass& p : kPasses) {
            for (const char* gone : {"plain.pdf", "sub/inner.pdf", "x?.pdf"})
                removed.push_back("data/" + std::string(p.folder) + "/" + gone);
        }
    }
    EXPECT_EQ(fileTree(top), without(filesBefore, removed));
    const auto rowsAfter = snapshot();
    for (const auto& [table, rows] : rowsBefore) {
        const bool indexTable = table == "Docindx" || table == "PhotoIndx";
        EXPECT_EQ(rowsAfter.at(table), indexTable ? treatedRows(rows, "FILES", flagOnly) : rows) << table;
    }
}

INSTANTIATE_TEST_SUITE_P(BothModes, StoredNames,
                         ::testing::Combine(::testing::ValuesIn(kEngines), ::testing::Values(true, false)),
                         [](const auto& info) {
                             return engineName(std::get<0>(info.param)) + (std::get<1>(info.param) ? "_FlagOnly" : "_Delete");
                         });

// A file that is there but cannot be removed: the pass stops with the file system's message, the
// rows and files before it stay treated, the row and files after it stay as they were.
TEST_P(IndexPassFixture, AFileThatCannotBeRemovedStopsThePassWithTheFileSystemsMessage)
{
    for (const IndexPass& p : kPasses) {
        SCOPED_TRACE(p.routine);
        const fs::path f = dataFolder / p.folder;
        for (const char* name : {"one.pdf", "two.pdf", "three.pdf"}) {
            plantFile(f / "fault" / name);
            addIndexRow(p, "FAULT", std::string("fault\\") + name, name);
        }
        fileFaults.failRemovalOf(f / "fault" / "two.pdf", std::make_error_code(std::errc::permission_denied));
        items.comboText = "FAULT";
        items.flag = false;
        EXPECT_FALSE(alone(purge, items).call(p.pass));
        EXPECT_EQ(fileTree(f / "fault"), (std::set<std::string>{"three.pdf", "two.pdf"}));
        std::vector<std::string> left;
        for (const std::string& r : tableRows(dbFile(), p.table)) {
            if (rowOfAccount(r, "FAULT"))
                left.push_back(r.substr(r.find("|fault\\")));
        }
        EXPECT_EQ(left, (std::vector<std::string>{"|fault\\two.pdf|<null>", "|fault\\three.pdf|<null>"}));
        EXPECT_EQ(items.progress, std::string("Deleting ") + p.name + " Record: two.pdf");
    }
    const std::string d = "Docindx", ph = "PhotoIndex";
    EXPECT_EQ(finish(), auditText({d + " Function entered ", d + ": fault\\one.pdf Deleted",
                                   "Error Occured: Permission denied", d + " Function Complete and Exit",
                                   ph + " Function entered ", ph + ": fault\\one.pdf Deleted",
                                   "Error Occured: Permission denied", ph + " Function Complete and Exit"}));
}

// Keeps a file immutable while it lives, so not even root can remove it.
class ImmutableFile {
public:
    explicit ImmutableFile(const fs::path& file) : fd_(::open(file.c_str(), O_RDONLY))
    {
        int flags = 0;
        if (fd_ < 0 || ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) != 0)
            return;
        flags |= FS_IMMUTABLE_FL;
        if (::ioctl(fd_, FS_IOC_SETFLAGS, &flags) == 0)
            set_ = true;
        else
            refusal_ = std::error_code(errno, std::generic_category()).message();
    }
    ~ImmutableFile()
    {
        int flags = 0;
        if (set_ && ::ioctl(fd_, FS_IOC_GETFLAGS, &flags) == 0) {
            flags &= ~FS_IMMUTABLE_FL;
            ::ioctl(fd_, FS_IOC_SETFLAGS, &flags);
        }
        if (fd_ >= 0)
            ::close(fd_);
    }
    ImmutableFile(const ImmutableFile&) = delete;
    ImmutableFile& operator=(const ImmutableFile&) = delete;
    bool isSet() const { return set_; }
    const std::string& refusal() const { return refusal_; }

private:
    int fd_;
    bool set_ = false;
    std::string refusal_ = "the file system has no such flag";
};

TEST_P(IndexPassFixture, AnImmutableFileStopsThePassEvenForRoot)
{
    const fs::path f = dataFolder / "ScanDocs";
    plantFile(f / "first.pdf");
    plantFile(f / "locked.pdf");
    addIndexRow(kPasses[0], "FAULT", "first.pdf");
    addIndexRow(kPasses[0], "FAULT", "locked.pdf");
    ImmutableFile locked(f / "locked.pdf");
    if (!locked.isSet())
        GTEST_SKIP() << "cannot make a file immutable here: " << locked.refusal();
    items.comboText = "FAULT";
    items.flag = false;
    EXPECT_FALSE(alone(purge, items).Docindx());
    EXPECT_FALSE(fs::exists(f / "first.pdf"));
    EXPECT_TRUE(fs::exists(f / "locked.pdf"));
    EXPECT_EQ(finish(), auditText({"Docindx Function entered ", "Docindx: first.pdf Deleted",
                                   "Error Occured: Operation not permitted", "Docindx Function Complete and Exit"}));
}

TEST_P(IndexPassFixture, AnEngineFailureTakesTheErrorExitWithThePassesClosingEntry)
{
    executeDirect(dbFile(), "DROP TABLE \"PhotoIndx\"");
    executeDirect(dbFile(), "CREATE TABLE noname AS SELECT docid, account, opstatus, compref, doctitle FROM \"Docindx\";"
                            "DROP TABLE \"Docindx\"; ALTER TABLE noname RENAME TO \"Docindx\"");
    purge.dbSource.Open(dbFile().string(), kTestPassword);
    items.comboText = "ACME";
    items.flag = false;
    const auto files = fileTree(dataFolder);
    EXPECT_FALSE(alone(purge, items).Docindx());
    EXPECT_FALSE(alone(purge, items).PhotoIndex());
    EXPECT_EQ(finish(), auditText({"Docindx Function entered ",
                                   "Error Occured: " + noSuchColumn("Docindx", "docname"),
                                   "Docindx Function Complete and Exit", "PhotoIndex Function entered ",
                                   "Error Occured: " + noSuchTable("PhotoIndx"), "PhotoIndex Function Complete and Exit"}));
    EXPECT_EQ(fileTree(dataFolder), files) << "no file goes before its row's entry can be made";
}

// The file a row names is removed on what was read of that row when it was reached: a row another
// user gives to another account while the pass is at the row before keeps its file.
TEST_P(IndexPassFixture, ARowGivenToAnotherAccountDuringThePassKeepsItsFile)
{
    items.comboText = "ACME";
    items.flag = false;
    // After the keys are taken, before the batch that holds the rows: no one can come between a
    // row as its batch reads it and its change.
    int batches = 0;
    runClock.beforeBatch = [&](const std::string&, std::size_t) {
        if (++batches == 1)
            executeDirect(dbFile(), "UPDATE \"Docindx\" SET account = 'OTHER' WHERE docname = 'C0002 scan.tif'");
    };
    const auto files = fileTree(dataFolder);

    EXPECT_FALSE(alone(purge, items).Docindx());

    const std::vector<std::string> entries = entriesOf(finish());
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[1], "Docindx: ACME\\C0001-letter.pdf Deleted");
    EXPECT_TRUE(entries[2].starts_with("Error Occured: The row with key ")) << entries[2];
    EXPECT_TRUE(entries[2].ends_with(" of table Docindx was removed or changed by another user.")) << entries[2];
    EXPECT_EQ(fileTree(dataFolder), without(files, {"ScanDocs/ACME/C0001-letter.pdf"}));
}

// More files than one statement of the file engine takes names for: what other accounts name is
// still found among all of them, the last as the first.
TEST_P(IndexPassFixture, AnAccountWithManyFilesKeepsEachOneAnotherAccountNames)
{
    constexpr int kRows = 600;
    std::string rows;
    for (int i = 0; i < kRows; ++i) {
        rows += std::string(rows.empty() ? "" : ", ") + "(" + std::to_string(1000 + i) + ", 'Acme', ' ', 'Many', 'many/"
                + std::to_string(i) + ".pdf')";
        plantFile(dataFolder / "ScanDocs" / "many" / (std::to_string(i) + ".pdf"));
    }
    executeDirect(dbFile(), "INSERT INTO \"Docindx\" (docid, account, opstatus, doctitle, docname) VALUES " + rows
                                + ", (3000, 'ZETA', ' ', 'Shared', '0.pdf'), (3001, 'ZETA', ' ', 'Shared', 'many\\599.pdf')");
    plantFile(dataFolder / "ScanDocs" / "0.pdf");
    items.comboText = "ACME";
    items.flag = false;
    auto files = fileTree(dataFolder);

    EXPECT_TRUE(alone(purge, items).Docindx());

    finish();
    for (int i = 0; i < kRows - 1; ++i)
        files.erase("ScanDocs/many/" + std::to_string(i) + ".pdf");
    files.erase("ScanDocs/ACME/C0001-letter.pdf");
    files.erase("ScanDocs/C0002 scan.tif");
    EXPECT_EQ(fileTree(dataFolder), files) << "only the file another account names stays";
    EXPECT_EQ(purge.filesLeft, (std::vector<run::LeftFile>{{"ScanDocs/", "many/599.pdf", "account ZETA still names it"}}));
}

INSTANTIATE_TEST_SUITE_P(Engines, IndexPassFixture, ::testing::ValuesIn(kEngines), engineTestName);

} // namespace
