// The notes pass and the note file name rule.
#include "run/note_name.h"
#include "tests/support/file_tree.h"
#include "tests/support/run_fixture.h"

#include <cstdint>
#include <set>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Checks how a complaint reference becomes a note file name, and how the notes pass uses that name
// to remove files. The pass tests plant files and rows, record both, set the account and mode in
// items, and run the pass by itself. They then compare the audit text, the file tree and, where it
// matters, the rows with what was recorded. Planting has to precede recording, so that decoys
// count among the files that must survive.
TEST(NoteName, KeepsOnlyAsciiLettersAndDigitsOfTheFirstElevenCharacters)
{
    // The first eleven characters are kept, padded with hyphens to eleven, and split eight and
    // three around a dot. "AB/12 3" has seven: the slash and the space become hyphens, one hyphen
    // fills the eighth place and three more form the extension.
    const std::pair<std::string, std::string> cases[] = {
        {"abc", "abc-----.---"},
        {"AB/12 3", "AB-12-3-.---"},
        {"abcdefghij", "abcdefgh.ij-"},     // ten: the last two go to the extension
        {"", "--------.---"},
        {"abcdefghijk", "abcdefgh.ijk"},    // eleven
        {"abcdefghijklmnop", "abcdefgh.ijk"},  // longer: named by its first eleven
        {"C0001/06", "C0001-06.---"},
        {"Müller", "M-ller--.---"},         // characters, not bytes
        {"éabcdefghi", "-abcdefg.hi-"},     // ten characters in eleven bytes
        {"café", "caf-----.---"},
        {"cafe\u0301", "cafe----.---"},     // a combining accent is a character of its own
        {"ΑΒΓ-12", "----12--.---"},         // Greek capitals look Latin but are not
        {"日本語123", "---123--.---"},
        {"１２３", "--------.---"},          // full-width digits are not digits here
        {"😀abcdefghij", "-abcdefg.hij"},   // beyond 16 bits: still one character
        {"a\tb.c", "a-b-c---.---"},
        {"\xE9t\xE9", "-t------.---"},      // bytes of a single-byte code page, not UTF-8
    };
    for (const auto& [reference, name] : cases) {
        // Get_Name rewrites its argument in place, so it works on a copy and the reference stays
        // available for the failure message.
        std::string conv = reference;
        run::Get_Name(conv);
        EXPECT_EQ(conv, name) << reference;
    }
}

// The data folder sits one level below the temporary folder, which leaves room for decoys above it
// and gives expected paths their "data/" prefix.
class NotesPassBase : public PassFixture {
protected:
    explicit NotesPassBase(Engine engine) : PassFixture(engine, "data") {}
    void addComplaint(const std::string& account, const db::Value& ref)
    {
        // The key is raised before use, so the first added row gets 1001. A null reference is
        // bound like any other value.
        purge.dbSource.Execute("INSERT INTO complain (compid, account, opstatus, \"compRef\") VALUES (?, ?, ' ', ?)",
                               {++lastKey_, account, ref});
    }
    fs::path notes() const { return dataFolder / "Notes"; }

private:
    std::int64_t lastKey_ = 1000;  // after the sample's own rows
};

class NotesPass : public OnEachEngine<NotesPassBase> {};

TEST_P(NotesPass, DeleteModeRemovesTheNotesFileOfEachComplaintAndChangesNoRow)
{
    // Decoys of the same names beside the folder and above the database folder.
    plantFile(dataFolder / "C0001-06.---");
    plantFile(tmp.path() / "C0002-06.---");
    const auto rowsBefore = snapshot();
    const auto filesBefore = fileTree(tmp.path());
    items.comboText = "acme";
    items.flag = false;

    EXPECT_TRUE(alone(purge, items).Notes());

    // All three complaints are logged as Deleted, although only two files leave the tree below:
    // the entry for c0003 06 does not depend on a file having been there.
    EXPECT_EQ(finish(), auditText({"Notes Function entered ", " Notes: C0002/06 Deleted", " Notes: C0001/06 Deleted",
                                   " Notes: c0003 06 Deleted", "Notes Function Complete and Exit"}));
    EXPECT_EQ(snapshot(), rowsBefore);
    auto expected = filesBefore;
    // An erase count of 1 proves the file existed before the run, so its absence afterwards is the
    // pass's doing.
    EXPECT_EQ(expected.erase("data/Notes/C0002-06.---"), 1u);
    EXPECT_EQ(expected.erase("data/Notes/C0001-06.---"), 1u);
    EXPECT_EQ(fileTree(tmp.path()), expected);
    EXPECT_EQ(items.progressHistory,
              (std::vector<std::string>{"Getting Source Recordset", "Deleting Notes Record: C0002/06",
                                        "Deleting Notes Record: C0001/06", "Deleting Notes Record: c0003 06"}));
    EXPECT_EQ(items.refreshes, 3);
}

TEST_P(NotesPass, FlagOnlyOrNoComplaintsLeavesAtTheNoRecordsEntry)
{
    struct Case {
        const char* account;
        bool flagOnly;
    };
    // ACME has complaints but the mode stops the pass; ZETA with the flag off stops because no
    // complaint is found. Both reasons lead to the same entry.
    const Case cases[] = {{"ACME", true}, {"ZETA", true}, {"ZETA", false}};
    const auto files = fileTree(dataFolder);
    std::vector<std::string> expected;
    for (const Case& c : cases) {
        items.comboText = c.account;
        items.flag = c.flagOnly;
        EXPECT_TRUE(alone(purge, items).Notes()) << c.account;
        expected.insert(expected.end(), {"Notes Function entered ", "Notes Function Exit -  No Records"});
    }
    EXPECT_EQ(finish(), auditText(expected));
    EXPECT_EQ(fileTree(dataFolder), files);
    EXPECT_EQ(items.refreshes, 0);
}

TEST_P(NotesPass, EveryReferenceIsLoggedAndOnlyARegularFileOfItsNameGoes)
{
    // A reference maps to its file as in the name test: "Müller/07" has nine characters, so eight
    // give M-ller-0 and the last gives the extension 7--.
    const std::vector<db::Value> refs = {
        "ABCDEFGHIJKLMNOP",  // removes ABCDEFGH.IJK
        "Müller/07",         // removes M-ller-0.7--
        db::Null(),          // removes nothing, though --------.--- is there
        "SYM1",              // a symlink of that name: left, and its target
        "DIR1",              // a folder of that name: left
        "GONE1",             // no file
    };
    plantFile(notes() / "ABCDEFGH.IJK");
    plantFile(notes() / "M-ller-0.7--");
    plantFile(notes() / "--------.---");
    plantFile(dataFolder / "secret.txt");
    // The link target is relative to the Notes folder, so it resolves to the secret.txt planted in
    // the data folder.
    fs::create_symlink("../secret.txt", notes() / "SYM1----.---");
    fs::create_directory(notes() / "DIR1----.---");
    plantFile(dataFolder / "ABCDEFGH.IJK");  // decoys beside and above
    plantFile(tmp.path() / "M-ller-0.7--");
    for (const db::Value& r : refs)
        addComplaint("NOTES", r);
    const auto rowsBefore = snapshot();
    const auto filesBefore = fileTree(tmp.path());
    items.comboText = "Notes";
    items.flag = false;

    EXPECT_TRUE(alone(purge, items).Notes());

    std::vector<std::string> expected{"Notes Function entered "};
    // The entry is expected for each reference, in the order added, whether or not a file was
    // removed.
    for (const db::Value& r : refs)
        expected.push_back(" Notes: " + db::textOf(r) + " Deleted");
    expected.push_back("Notes Function Complete and Exit");
    EXPECT_EQ(finish(), auditText(expected));
    auto left = filesBefore;
    EXPECT_EQ(left.erase("data/Notes/ABCDEFGH.IJK"), 1u);
    EXPECT_EQ(left.erase("data/Notes/M-ller-0.7--"), 1u);
    EXPECT_EQ(fileTree(tmp.path()), left);
    EXPECT_EQ(snapshot(), rowsBefore);
}

TEST_P(NotesPass, ANotesFileThatCannotBeRemovedStopsThePassAndEarlierFilesStayRemoved)
{
    items.comboText = "ACME";
    items.flag = false;
    // C0002/06 comes first and succeeds, then this removal fails. The expected log has no Deleted
    // entry for C0001/06 and nothing for c0003 06, so the pass stops there without restoring the
    // earlier file.
    fileFaults.failRemovalOf(notes() / "C0001-06.---", std::make_error_code(std::errc::read_only_file_system));
    EXPECT_FALSE(alone(purge, items).Notes());
    EXPECT_EQ(finish(), auditText({"Notes Function entered ", " Notes: C0002/06 Deleted",
                                   "Error Occured: Read-only file system", "Notes Function Complete and Exit"}));
    EXPECT_FALSE(fs::exists(notes() / "C0002-06.---"));
    EXPECT_TRUE(fs::exists(notes() / "C0001-06.---"));
    // The progress text is set before the removal is tried, so it names the file that failed.
    EXPECT_EQ(items.progress, "Deleting Notes Record: C0001/06");
}

TEST_P(NotesPass, AnEngineFailureTakesTheErrorExit)
{
    executeDirect(dbFile(), "DROP TABLE complain");
    purge.dbSource.Open(dbFile().string(), kTestPassword);
    items.comboText = "ACME";
    items.flag = true;  // the selection comes before the flag-only exit
    EXPECT_FALSE(alone(purge, items).Notes());
    // The error entry replaces the No Records one, and the closing entry is still written.
    EXPECT_EQ(finish(), auditText({"Notes Function entered ", "Error Occured: " + noSuchTable("complain"),
                                   "Notes Function Complete and Exit"}));
}

INSTANTIATE_TEST_SUITE_P(Engines, NotesPass, ::testing::ValuesIn(kEngines), engineTestName);

} // namespace
