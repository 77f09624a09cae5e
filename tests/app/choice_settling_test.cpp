// The choice of a database settles what a run that died left held: each file by what the rows now name.
#include "tests/support/file_tree.h"
#include "tests/support/run_fixture.h"

#include <gtest/gtest.h>

#include <fstream>
#include <set>
#include <string>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

class ChoiceSettling : public OnEachEngine<RunFixture> {
protected:
    FixedPassword password;
};

// A run died in a batch of each file pass: the rows whose change was saved are gone, the others
// still name their files. The index passes' files are named by the stored text, the notes files by
// the complaint's reference through the note file name rule; a file goes back only where its row
// is still there.
TEST_P(ChoiceSettling, PutsBackTheFilesOfEachFilePassWhoseRowsAreStillThere)
{
    openDatabase();
    const auto files = fileTree(dataFolder);
    run::StoredFolder scans(dataFolder / "ScanDocs");
    run::StoredFolder photos(dataFolder / "Photos");
    run::StoredFolder notes(dataFolder / "Notes");
    purge.fileRemover.remove(scans, "ScanDocs/", "ACME\\C0001-letter.pdf", {"Docindx", "Docindx", "1"});
    purge.fileRemover.remove(scans, "ScanDocs/", "C0002 scan.tif", {"Docindx", "Docindx", "2"});
    purge.fileRemover.remove(photos, "Photos/", "ACME\\damage-1.jpg", {"PhotoIndex", "PhotoIndx", "1"});
    purge.fileRemover.remove(photos, "Photos/", "damage-2.jpg", {"PhotoIndex", "PhotoIndx", "2"});
    purge.fileRemover.remove(notes, "Notes/", "C0001-06.---", {"Notes", "complain", "1"});
    purge.fileRemover.remove(notes, "Notes/", "C0002-06.---", {"Notes", "complain", "2"});
    purge.fileRemover.syncFolders();
    purge.fileRemover.leaveInDoubt();
    purge.closeDatabase();
    executeDirect(dbFile(), "DELETE FROM \"Docindx\" WHERE docname = 'ACME\\C0001-letter.pdf'");
    executeDirect(dbFile(), "DELETE FROM \"PhotoIndx\" WHERE photoname = 'damage-2.jpg'");
    executeDirect(dbFile(), "DELETE FROM complain WHERE \"compRef\" = 'C0001/06'");
    // The dead run's backup is there: the choice makes the next one.
    std::ofstream(dbFile().string() + ".001") << "the dead run's backup";

    purge.setPasswordSetting(password);
    purge.chooseDatabase(dbFile().string());

    ASSERT_TRUE(purge.gDBOpen);
    EXPECT_EQ(purge.backupMade(), dbFile().string() + ".002");
    std::set<std::string> expected =
        withoutFiles(files, {"ScanDocs/ACME/C0001-letter.pdf", "Photos/damage-2.jpg", "Notes/C0001-06.---"});
    expected.insert({dbFile().filename().string() + ".001", dbFile().filename().string() + ".002"});
    EXPECT_EQ(fileTree(dataFolder), expected);
    ASSERT_EQ(items.shown.size(), 1u) << testing::PrintToString(items.shownTexts());
    EXPECT_EQ(items.shown[0].text, "A batch of an earlier run was not saved: the files it had moved aside for rows that"
                                   " are still there were put back where they were:\nScanDocs/C0002 scan.tif\n"
                                   "Photos/ACME/damage-1.jpg\nNotes/C0002-06.---");
}

INSTANTIATE_TEST_SUITE_P(Engines, ChoiceSettling, ::testing::ValuesIn(kEngines), engineTestName);

} // namespace
