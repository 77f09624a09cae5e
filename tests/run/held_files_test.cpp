// The files a delete run takes away: held beside its backup until the commit, back when a batch is not saved.
#include "tests/support/file_tree.h"
#include "tests/support/file_size_limit.h"
#include "tests/support/hold_fault_device.h"
#include "tests/support/temp_folder.h"
#include "run/file_remover.h"
#include "run/held_files.h"
#include "tests/support/run_fixture.h"

#include <sys/stat.h>

#include <algorithm>
#include <cstdlib>
#include <map>
#include <set>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

class HeldFiles : public OnEachEngine<PassFixture> {
protected:
    std::string backupName() const { return dbFile().filename().string() + ".001"; }
    std::string heldFolder() const { return backupName() + ".files/"; }
    std::string record() const { return fileBytes(dataFolder / (heldFolder() + "Held.log")); }
    std::set<std::string> held() const { return heldTree(dataFolder); }
    void expectBatchEndedAtTheSecondFile(const std::set<std::string>& files, const std::string& error);
};

// The record's lines after the one saying its keys are escaped, each file line without the
// identity of its file (both checked on their own).
std::vector<std::string> linesOf(const std::string& text)
{
    std::vector<std::string> lines;
    const std::string first = std::string(run::kEscapedKeysLine) + "\n";
    std::size_t from = text.starts_with(first) ? first.size() : 0;
    for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
        std::string line = text.substr(from, end - from);
        if (line.starts_with("file\t") && std::count(line.begin(), line.end(), '\t') == 7)
            line.erase(line.rfind('\t'));
        lines.push_back(std::move(line));
    }
    if (from != text.size())
        lines.push_back("<unended: " + text.substr(from) + ">");
    return lines;
}

// The record line of one held file, the row named by its key's text.
std::string fileLine(int batch, const std::string& pass, const std::string& table, const std::string& key,
                     const std::string& source, const std::string& held)
{
    return "file\t" + std::to_string(batch) + "\t" + pass + "\t" + table + "\t" + key + "\t" + source + "\t" + held;
}

// Each file line's held place and the identity it gives the file there.
std::map<std::string, std::string> identitiesOf(const std::string& text)
{
    std::map<std::string, std::string> ids;
    std::size_t from = 0;
    for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
        const std::string line = text.substr(from, end - from);
        if (!line.starts_with("file\t"))
            continue;
        const std::size_t last = line.rfind('\t');
        const std::size_t held = line.rfind('\t', last - 1);
        ids[line.substr(held + 1, last - held - 1)] = line.substr(last + 1);
    }
    return ids;
}

std::string identityOf(const fs::path& file)
{
    struct stat st {};
    return ::lstat(file.c_str(), &st) == 0 ? std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) : "<none>";
}

TEST_P(HeldFiles, EachFileGoesIntoTheBackupsFolderUnderItsOwnPathAndTheRecordNamesItsRow)
{
    items.comboText = "ACME";
    items.flag = false;
    const auto files = fileTree(dataFolder);
    // A held place already taken (an earlier run of the same backup) is never overwritten.
    plantFile(dataFolder / (heldFolder() + "ScanDocs/C0002 scan.tif"), "held before\n");

    EXPECT_TRUE(alone(purge, items).Docindx());
    EXPECT_TRUE(alone(purge, items).Notes());
    EXPECT_EQ(purge.fileRemover.removed(), 2u) << "the notes files wait for their complaints' change";
    EXPECT_TRUE(alone(purge, items).ComplaintRecord());

    EXPECT_EQ(fileTree(dataFolder), withoutFiles(files, {"ScanDocs/ACME/C0001-letter.pdf", "ScanDocs/C0002 scan.tif",
                                                          "Notes/C0002-06.---", "Notes/C0001-06.---"}));
    const std::string h = heldFolder();
    EXPECT_EQ(held(), (std::set<std::string>{h + "Held.log", h + "ScanDocs/ACME/C0001-letter.pdf",
                                             h + "ScanDocs/C0002 scan.tif", h + "ScanDocs/C0002 scan.tif.~1~",
                                             h + "Notes/C0002-06.---", h + "Notes/C0001-06.---"}));
    EXPECT_EQ(fileBytes(dataFolder / (h + "ScanDocs/C0002 scan.tif")), "held before\n");
    EXPECT_TRUE(record().starts_with(std::string(run::kEscapedKeysLine) + "\n")) << record();
    EXPECT_EQ(linesOf(record()),
              (std::vector<std::string>{
                  "hold\t1",
                  fileLine(1, "Docindx", "Docindx", "1", "ScanDocs/ACME/C0001-letter.pdf",
                           h + "ScanDocs/ACME/C0001-letter.pdf"),
                  // Its place already taken, as its rename finds: the line taken back, and the next free name.
                  fileLine(1, "Docindx", "Docindx", "2", "ScanDocs/C0002 scan.tif", h + "ScanDocs/C0002 scan.tif"),
                  "void\t1\t" + h + "ScanDocs/C0002 scan.tif",
                  fileLine(1, "Docindx", "Docindx", "2", "ScanDocs/C0002 scan.tif", h + "ScanDocs/C0002 scan.tif.~1~"),
                  "entries\t1",
                  "commit\t1",
                  "hold\t2",
                  fileLine(2, "Notes", "complain", "1", "Notes/C0002-06.---", h + "Notes/C0002-06.---"),
                  fileLine(2, "Notes", "complain", "2", "Notes/C0001-06.---", h + "Notes/C0001-06.---"),
                  "entries\t2",
                  // The complaints' batch holds no file, and is in the record all the same.
                  "hold\t3",
                  "entries\t3",
                  "commit\t3",
                  "hold\t4",
                  fileLine(4, "Notes", "complain", "1", "Notes/C0002-06.---", h + "Notes/C0002-06.---"),
                  fileLine(4, "Notes", "complain", "2", "Notes/C0001-06.---", h + "Notes/C0001-06.---"),
                  "commit\t4",
                  "commit\t2",
              }));
    EXPECT_EQ(purge.fileRemover.removed(), 4u);
    // Each line names the very file it moved, so that settling never takes another at the same place.
    for (const auto& [place, identity] : identitiesOf(record())) {
        if (place == h + "ScanDocs/C0002 scan.tif")
            EXPECT_NE(identity, identityOf(dataFolder / place)) << "the file held before is not this line's";
        else
            EXPECT_EQ(identity, identityOf(dataFolder / place)) << place;
    }
}

TEST_P(HeldFiles, ANewRemoverOnTheSameBackupGoesOnWithTheBatchNumbers)
{
    items.comboText = "ACME";
    items.flag = false;
    EXPECT_TRUE(alone(purge, items).Docindx());
    run::FileRemover next;
    next.holdIn(dataFolder, dbFile().string() + ".001");
    purge.fileRemover.holdIn(dataFolder, dbFile().string() + ".002");
    purge.fileRemover.holdIn(dataFolder, dbFile().string() + ".001");
    EXPECT_TRUE(alone(purge, items).PhotoIndex());
    const std::vector<std::string> lines = linesOf(record());
    ASSERT_GE(lines.size(), 2u);
    EXPECT_EQ(lines.back(), "commit\t2") << record();
}

// A rule the database declares and checks at the commit: the rows stay, and so do their files.
TEST_P(HeldFiles, ABatchTheDatabaseRefusesAtItsCommitPutsItsFilesBack)
{
    items.comboText = "ACME";
    items.flag = false;
    executeDirect(dbFile(), "CREATE TABLE docref (docid integer REFERENCES \"Docindx\" (docid)"
                            " DEFERRABLE INITIALLY DEFERRED);"
                            " INSERT INTO docref VALUES (2)");
    if (engine() == Engine::File) {
        // The file engine's connection of the fixture was opened before the table was there.
        openDatabase();
    }
    const auto files = fileTree(dataFolder);
    const auto rows = tableRows(dbFile(), "Docindx");

    EXPECT_FALSE(alone(purge, items).Docindx());

    const std::vector<std::string> entries = entriesOf(finish());
    ASSERT_EQ(entries.size(), 3u) << testing::PrintToString(entries);
    EXPECT_EQ(entries[0], "Docindx Function entered ");
    EXPECT_TRUE(entries[1].starts_with("Error Occured: ")) << entries[1];
    EXPECT_NE(entries[1].find(onEngine<std::string>("FOREIGN KEY constraint failed", "docref")), std::string::npos)
        << entries[1];
    EXPECT_EQ(entries[2], "Docindx Function Complete and Exit");
    EXPECT_EQ(fileTree(dataFolder), files) << "every file of the batch is back";
    EXPECT_EQ(tableRows(dbFile(), "Docindx"), rows);
    const std::vector<std::string> lines = linesOf(record());
    ASSERT_EQ(lines.size(), 5u) << record();
    EXPECT_EQ(lines.front(), "hold\t1");
    EXPECT_EQ(lines[3], "entries\t1");
    EXPECT_EQ(lines.back(), "back\t1");
    EXPECT_EQ(held(), (std::set<std::string>{heldFolder() + "Held.log"}));
    EXPECT_EQ(purge.fileRemover.removed(), 0u);
}

// The entry of the second row cannot be written: the first row is saved with its file held, the
// second keeps its file where it is.
TEST_P(HeldFiles, AFailedEntryKeepsItsRowsFileAndTheRowsBeforeItAreSavedWithTheirsHeld)
{
    items.comboText = "ACME";
    items.flag = false;
    auditFaults.failEntryNumber(3);
    ASSERT_TRUE(purge.nextFile.open(auditFile()));
    const auto files = fileTree(dataFolder);

    EXPECT_FALSE(alone(purge, items).Docindx());

    const std::vector<std::string> entries = entriesOf(finish());
    ASSERT_EQ(entries.size(), 4u) << testing::PrintToString(entries);
    EXPECT_EQ(entries[1], "Docindx: ACME\\C0001-letter.pdf Deleted");
    EXPECT_EQ(entries[2], "Error Occured: No space left on device");
    EXPECT_EQ(fileTree(dataFolder), withoutFiles(files, {"ScanDocs/ACME/C0001-letter.pdf"}));
    EXPECT_EQ(held(), (std::set<std::string>{heldFolder() + "Held.log", heldFolder() + "ScanDocs/ACME/C0001-letter.pdf"}));
    const std::vector<std::string> lines = linesOf(record());
    ASSERT_EQ(lines.size(), 4u) << record();
    EXPECT_EQ(lines.back(), "commit\t1");
    std::size_t acme = 0;
    for (const std::string& row : tableRows(dbFile(), "Docindx"))
        acme += rowOfAccount(row, "ACME") ? 1 : 0;
    EXPECT_EQ(acme, 2u);
}

// A power cut must never keep a rename whose line did not reach the disk: the batch's lines are
// written, the record synced once, and only then are the files moved.
TEST_P(HeldFiles, ABatchsLinesAreSyncedBeforeItsFirstRename)
{
    items.comboText = "ACME";
    items.flag = false;
    using Step = run::HoldStep;
    std::vector<Step> steps;
    std::string synced;
    fileFaults.atHoldStep = [&](Step step) {
        steps.push_back(step);
        if (step == Step::LinesSynced)
            synced = record();
    };

    EXPECT_TRUE(alone(purge, items).Docindx());

    EXPECT_EQ(steps, (std::vector<Step>{Step::NameChosen, Step::NameChosen, Step::LinesSynced, Step::Renamed, Step::Renamed}));
    const std::string h = heldFolder();
    EXPECT_EQ(linesOf(synced),
              (std::vector<std::string>{
                  "hold\t1",
                  fileLine(1, "Docindx", "Docindx", "1", "ScanDocs/ACME/C0001-letter.pdf", h + "ScanDocs/ACME/C0001-letter.pdf"),
                  fileLine(1, "Docindx", "Docindx", "2", "ScanDocs/C0002 scan.tif", h + "ScanDocs/C0002 scan.tif"),
              }));
    EXPECT_EQ(held(), (std::set<std::string>{h + "Held.log", h + "ScanDocs/ACME/C0001-letter.pdf", h + "ScanDocs/C0002 scan.tif"}));
}

// The batch ended at its second row, which failed with `error`: the first row is saved with its
// file held, the second row and its file stay, and the record takes that file's line back.
void HeldFiles::expectBatchEndedAtTheSecondFile(const std::set<std::string>& files, const std::string& error)
{
    const std::vector<std::string> entries = entriesOf(finish());
    ASSERT_EQ(entries.size(), 4u) << testing::PrintToString(entries);
    EXPECT_EQ(entries[1], "Docindx: ACME\\C0001-letter.pdf Deleted");
    EXPECT_EQ(entries[2], error);
    EXPECT_EQ(fileTree(dataFolder), withoutFiles(files, {"ScanDocs/ACME/C0001-letter.pdf"}));
    const std::string h = heldFolder();
    EXPECT_EQ(held(), (std::set<std::string>{h + "Held.log", h + "ScanDocs/ACME/C0001-letter.pdf"}));
    const std::vector<std::string> lines = linesOf(record());
    ASSERT_EQ(lines.size(), 6u) << record();
    EXPECT_EQ(lines[3], "void\t1\t" + h + "ScanDocs/C0002 scan.tif");
    EXPECT_EQ(lines.back(), "commit\t1");
    std::size_t acme = 0;
    for (const std::string& row : tableRows(dbFile(), "Docindx"))
        acme += rowOfAccount(row, "ACME") ? 1 : 0;
    EXPECT_EQ(acme, 2u);
}

// Between the row's reading and its file's move another user puts another file at its name: that
// file is not the row's, so it stays, and so does its row; the rows before it are saved.
TEST_P(HeldFiles, AFileReplacedBeforeItsMoveStaysWithItsRowAndTheRowsBeforeItAreSaved)
{
    items.comboText = "ACME";
    items.flag = false;
    const fs::path replaced = dataFolder / "ScanDocs/C0002 scan.tif";
    fileFaults.atHoldStep = [&](run::HoldStep step) {
        if (step != run::HoldStep::LinesSynced)
            return;
        // Written beside it first, so the new file cannot take the old one's inode.
        plantFile(dataFolder / "ScanDocs/new.tif", "another user's scan\n");
        fs::rename(dataFolder / "ScanDocs/new.tif", replaced);
    };
    const auto files = fileTree(dataFolder);

    EXPECT_FALSE(alone(purge, items).Docindx());

    expectBatchEndedAtTheSecondFile(files, "Error Occured: ScanDocs/C0002 scan.tif was replaced after its row was read.");
    EXPECT_EQ(fileBytes(replaced), "another user's scan\n");
}

// The second file of the batch cannot be renamed once the batch's lines are synced: the batch ends
// at its row, as if the row had failed there; the row before it is saved with its file held.
TEST_P(HeldFiles, AFileThatCannotBeRenamedEndsTheBatchAtItsRowAndTheRowsBeforeItAreSaved)
{
    items.comboText = "ACME";
    items.flag = false;
    fileFaults.failRemovalOf(dataFolder / "ScanDocs/C0002 scan.tif", std::make_error_code(std::errc::io_error),
                             run::HoldMove::Rename);
    const auto files = fileTree(dataFolder);

    EXPECT_FALSE(alone(purge, items).Docindx());

    expectBatchEndedAtTheSecondFile(files, "Error Occured: Input/output error");
}

// Another user gives a complaint to another account after the notes pass held its notes file: the
// complaint pass stops at it, and the file goes back with the run's end; the complaint saved before
// it keeps its file in the backup.
TEST_P(HeldFiles, ANotesFileFollowsItsComplaintGivenAwayBetweenTheTwoPasses)
{
    items.comboText = "ACME";
    items.flag = false;
    const auto files = fileTree(dataFolder);
    runClock.beforeBatch = [this](const std::string& table, std::size_t) {
        if (table == "complain" && purge.fileRemover.waiting())
            executeDirect(dbFile(), "UPDATE complain SET account = 'ZETA' WHERE \"compRef\" = 'C0002/06'");
    };

    purge.purgeAccount(items.runRequest());

    ASSERT_TRUE(purge.lastRun());
    EXPECT_EQ(purge.lastRun()->outcome, run::RunOutcome::Failed);
    EXPECT_EQ(purge.lastRun()->failedPass, "ComplaintRecord");
    const std::set<std::string> left = fileTree(dataFolder);
    EXPECT_EQ(left.count("Notes/C0002-06.---"), 1u) << "the given complaint's notes file is back";
    EXPECT_EQ(left.count("Notes/C0001-06.---"), 0u);
    EXPECT_EQ(held().count(heldFolder() + "Notes/C0001-06.---"), 1u);
    EXPECT_EQ(held().count(heldFolder() + "Notes/C0002-06.---"), 0u);
    const std::vector<std::string> lines = linesOf(record());
    ASSERT_GE(lines.size(), 7u) << record();
    const std::string h = heldFolder();
    // Every table pass's batch went before, each in the record.
    const int n = std::atoi(lines[lines.size() - 7].c_str() + 5);
    EXPECT_EQ(std::vector<std::string>(lines.end() - 7, lines.end()),
              (std::vector<std::string>{
                  "hold\t" + std::to_string(n),
                  fileLine(n, "Notes", "complain", "2", "Notes/C0001-06.---", h + "Notes/C0001-06.---"),
                  "commit\t" + std::to_string(n),
                  "hold\t" + std::to_string(n + 1),
                  fileLine(n + 1, "Notes", "complain", "1", "Notes/C0002-06.---", h + "Notes/C0002-06.---"),
                  "back\t" + std::to_string(n + 1),
                  "back\t3",
              }))
        << record();
}

// A batch left open is settled only once no live run holds its record; then a file a row still
// names goes back, one no row names stays, and the record says so.
TEST_P(HeldFiles, AnOpenBatchIsSettledFromWhatTheRowsStillNameOnceNoRunHoldsIt)
{
    const auto files = fileTree(dataFolder);
    run::StoredFolder scans(dataFolder / "ScanDocs");
    purge.fileRemover.remove(scans, "ScanDocs/", "ACME\\C0001-letter.pdf", {"Docindx", "Docindx", "1"});
    purge.fileRemover.remove(scans, "ScanDocs/", "C0002 scan.tif", {"Docindx", "Docindx", "2"});
    purge.fileRemover.syncFolders();
    const std::vector<fs::path> backups{dbFile().string() + ".001"};
    // The row of the first file is gone: its change was saved before the run died.
    const run::StillNamed stillNamed = [](const std::string& pass, const std::vector<std::string>& sources) {
        EXPECT_EQ(pass, "Docindx");
        std::vector<std::string> named;
        for (const std::string& s : sources) {
            if (s == "ScanDocs/C0002 scan.tif")
                named.push_back(s);
        }
        return named;
    };

    const run::SettledFiles whileHeld = run::settleOpenBatches(dataFolder, backups, stillNamed);
    EXPECT_TRUE(whileHeld.putBack.empty() && whileHeld.notBack.empty()) << "a live run's batch is its own";
    EXPECT_EQ(fileTree(dataFolder), withoutFiles(files, {"ScanDocs/ACME/C0001-letter.pdf", "ScanDocs/C0002 scan.tif"}));

    purge.fileRemover.leaveInDoubt();
    purge.fileRemover.holdIn(dataFolder, dbFile().string() + ".002");
    const run::SettledFiles settled = run::settleOpenBatches(dataFolder, backups, stillNamed);
    EXPECT_EQ(settled.putBack, (std::vector<std::string>{"ScanDocs/C0002 scan.tif"}));
    EXPECT_TRUE(settled.notBack.empty());
    EXPECT_EQ(settled.batchesInDoubt, 1u) << "its entries were written, and a row it changed is still there";
    EXPECT_EQ(fileTree(dataFolder), withoutFiles(files, {"ScanDocs/ACME/C0001-letter.pdf"}));
    const std::string h = heldFolder();
    EXPECT_EQ(held(), (std::set<std::string>{h + "Held.log", h + "ScanDocs/ACME/C0001-letter.pdf"}));
    EXPECT_EQ(linesOf(record()),
              (std::vector<std::string>{
                  "hold\t1",
                  fileLine(1, "Docindx", "Docindx", "1", "ScanDocs/ACME/C0001-letter.pdf", h + "ScanDocs/ACME/C0001-letter.pdf"),
                  fileLine(1, "Docindx", "Docindx", "2", "ScanDocs/C0002 scan.tif", h + "ScanDocs/C0002 scan.tif"),
                  "entries\t1",
                  "back\t1",
                  "hold\t2",
                  fileLine(2, "Docindx", "Docindx", "1", "ScanDocs/ACME/C0001-letter.pdf", h + "ScanDocs/ACME/C0001-letter.pdf"),
                  "commit\t2",
                  // For the next run's audit file, until one has written it.
                  std::string("warn\t") + run::kEndedBeforeCommitEntry + "; put back: ScanDocs/C0002 scan.tif",
              }));
    // Settled once: a second look finds nothing open.
    const run::SettledFiles again = run::settleOpenBatches(dataFolder, backups, stillNamed);
    EXPECT_TRUE(again.putBack.empty() && again.notBack.empty());
}

// A link in place of a backup's held folder or of its record leads to what no run of this
// backup wrote: neither the settling at a choice nor the reader of the record follows it, and the
// choice says so.
TEST_P(HeldFiles, ALinkInPlaceOfTheHeldFolderOrItsRecordIsNotFollowed)
{
    struct LinkCase {
        const char* name;
        bool folderIsTheLink;  // else the record is
    };
    const LinkCase cases[] = {{"the held folder", true}, {"the record", false}};
    const fs::path backup = dbFile().string() + ".001";
    const fs::path elsewhere = tmp.path() / "elsewhere";
    for (const LinkCase& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(elsewhere);
        const fs::path heldPath = dataFolder / (backupName() + ".files");
        fs::remove_all(heldPath);
        // An open batch that would move a file from elsewhere into the scans, were it followed.
        plantFile(elsewhere / "ScanDocs/planted.pdf", "planted\n");
        const std::string openBatch = "hold\t1\nfile\t1\tDocindx\tDocindx\t9\tScanDocs/planted.pdf\t" + heldFolder()
                                      + "ScanDocs/planted.pdf\nentries\t1\n";
        plantFile(elsewhere / "Held.log", openBatch);
        if (c.folderIsTheLink) {
            fs::create_directory_symlink(elsewhere, heldPath);
        } else {
            fs::create_directories(heldPath);
            fs::create_symlink(elsewhere / "Held.log", heldPath / "Held.log");
        }
        const auto files = fileTree(dataFolder);

        const run::SettledFiles settled = run::settleOpenBatches(
            dataFolder, {backup}, [](const std::string&, const std::vector<std::string>& sources) { return sources; });
        EXPECT_TRUE(settled.putBack.empty());
        EXPECT_EQ(settled.batchesInDoubt, 0u);
        ASSERT_EQ(settled.refused.size(), 1u);
        EXPECT_NE(settled.refused[0].find("is a symbolic link"), std::string::npos) << settled.refused[0];
        EXPECT_EQ(fileBytes(elsewhere / "Held.log"), openBatch) << "nothing written through the link";
        EXPECT_EQ(fileTree(dataFolder), files);
        EXPECT_THROW(run::readHeldManifest(backup), std::runtime_error);

        // The choice of the database says so, and leaves everything where it was.
        FixedPassword password;
        purge.setPasswordSetting(password);
        items.shown.clear();
        items.fileChoices.push_back(dbFile().string());
        purge.cmdFindSourceDBFile_Click();
        ASSERT_EQ(items.shown.size(), 1u);
        EXPECT_NE(items.shown[0].text.find("A record of held files was not settled: " + backup.string() + ".files/Held.log: "),
                  std::string::npos)
            << items.shown[0].text;
        EXPECT_EQ(fileBytes(elsewhere / "Held.log"), openBatch);
        EXPECT_TRUE(fs::exists(elsewhere / "ScanDocs/planted.pdf"));
        fs::remove(dataFolder / (dbFile().filename().string() + ".002"));
    }
}

// A folder of the system's shared memory, on a file system of its own, removed at the end.
class OtherFileSystemFolder {
public:
    OtherFileSystemFolder()
    {
        std::string name = "/dev/shm/purgewell-test-XXXXXX";
        if (::mkdtemp(name.data()))
            path_ = name;
    }
    ~OtherFileSystemFolder()
    {
        std::error_code ec;
        if (!path_.empty())
            fs::remove_all(path_, ec);
    }
    OtherFileSystemFolder(const OtherFileSystemFolder&) = delete;
    OtherFileSystemFolder& operator=(const OtherFileSystemFolder&) = delete;
    const fs::path& path() const noexcept { return path_; }

private:
    fs::path path_;
};

bool sameFileSystem(const fs::path& a, const fs::path& b)
{
    struct stat sa {};
    struct stat sb {};
    return ::stat(a.c_str(), &sa) == 0 && ::stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

// The scans on another disk, reached through a link: a rename never crosses file systems, so
// they are held on their own disk, under a folder named after the backup; a batch not saved puts
// them back from there.
TEST_P(HeldFiles, AFolderOnAnotherFileSystemHoldsItsFilesOnItsOwnDisk)
{
    const OtherFileSystemFolder other;
    if (other.path().empty() || sameFileSystem(other.path(), dataFolder))
        GTEST_SKIP() << "no second file system to hold files on";
    fs::copy(dataFolder / "ScanDocs", other.path() / "ScanDocs", fs::copy_options::recursive);
    fs::remove_all(dataFolder / "ScanDocs");
    fs::create_directory_symlink(other.path() / "ScanDocs", dataFolder / "ScanDocs");
    items.comboText = "ACME";
    items.flag = false;
    const auto scans = fileTree(other.path());

    // First refused at the commit: back on their disk, where they were.
    executeDirect(dbFile(), "CREATE TABLE docref (docid integer REFERENCES \"Docindx\" (docid)"
                            " DEFERRABLE INITIALLY DEFERRED); INSERT INTO docref VALUES (2)");
    if (engine() == Engine::File)
        openDatabase();
    EXPECT_FALSE(alone(purge, items).Docindx());
    EXPECT_EQ(fileTree(other.path()), scans);
    executeDirect(dbFile(), "DROP TABLE docref");
    if (engine() == Engine::File)
        openDatabase();

    EXPECT_TRUE(alone(purge, items).Docindx());

    const std::string own = "ScanDocs/.purgewell-held/" + backupName() + "/";
    EXPECT_EQ(fileTree(other.path()), withoutFiles(scans, {"ScanDocs/ACME/C0001-letter.pdf", "ScanDocs/C0002 scan.tif"}));
    EXPECT_EQ(heldTree(other.path()),
              (std::set<std::string>{own + "ACME/C0001-letter.pdf", own + "C0002 scan.tif"}));
    const std::vector<std::string> lines = linesOf(record());
    ASSERT_GE(lines.size(), 5u) << record();
    EXPECT_EQ(std::vector<std::string>(lines.end() - 5, lines.end()),
              (std::vector<std::string>{
                  "hold\t2",
                  fileLine(2, "Docindx", "Docindx", "1", "ScanDocs/ACME/C0001-letter.pdf", own + "ACME/C0001-letter.pdf"),
                  fileLine(2, "Docindx", "Docindx", "2", "ScanDocs/C0002 scan.tif", own + "C0002 scan.tif"),
                  "entries\t2",
                  "commit\t2",
              }));
}

// A row may give the remover more than one file. When one of them cannot be moved, the row stays,
// so its files moved before that one go back too; the rows before it keep theirs held.
struct SeveralFilesCase {
    const char* name;
    bool replacedAfterTheSync;  // another user's file takes the second file's name; else a fault at its rename
    bool firstFilesPlaceTaken;  // another user's file takes the first file's name once it moved
};

void PrintTo(const SeveralFilesCase& c, std::ostream* os) { *os << c.name; }

// Four files in a pass's folder, and a remover holding files in a backup beside them.
class RemoverFiles : public ::testing::Test {
protected:
    void SetUp() override
    {
        for (const char* name : {"r1.pdf", "r2a.pdf", "r2b.pdf", "r3.pdf"})
            plantFile(scans() / name, std::string(name) + "\n");
        remover.setFaults(&faults);
        remover.holdIn(tmp.path(), backup());
    }
    fs::path scans() const { return tmp.path() / "ScanDocs"; }
    fs::path backup() const { return tmp.path() / "comp.mdb.001"; }
    std::string record() const { return fileBytes(tmp.path() / "comp.mdb.001.files/Held.log"); }

    TempFolder tmp;
    HoldFaultDevice faults;
    run::FileRemover remover;
};

class RowOfSeveralFiles : public RemoverFiles, public ::testing::WithParamInterface<SeveralFilesCase> {};

TEST_P(RowOfSeveralFiles, WhoseSecondFileCannotGoKeepsItsFirstWhereItWas)
{
    const SeveralFilesCase& c = GetParam();
    run::StoredFolder folder(scans());
    const std::vector<std::pair<std::string, std::string>> files = {
        {"r1.pdf", "1"}, {"r2a.pdf", "2"}, {"r2b.pdf", "2"}, {"r3.pdf", "3"}};
    for (const auto& [name, key] : files)
        ASSERT_EQ(remover.remove(folder, "ScanDocs/", name, {"Docindx", "Docindx", key}).outcome,
                  run::StoredOutcome::Removable);
    if (!c.replacedAfterTheSync)
        faults.failRemovalOf(scans() / "r2b.pdf", std::make_error_code(std::errc::io_error), run::HoldMove::Rename);
    int renamed = 0;
    faults.atHoldStep = [&](run::HoldStep step) {
        if (step == run::HoldStep::LinesSynced && c.replacedAfterTheSync) {
            plantFile(scans() / "new.pdf", "another user's\n");
            fs::rename(scans() / "new.pdf", scans() / "r2b.pdf");
        }
        if (step == run::HoldStep::Renamed && ++renamed == 2 && c.firstFilesPlaceTaken)
            plantFile(scans() / "r2a.pdf", "another user's\n");
    };
    const std::string h = "comp.mdb.001.files/ScanDocs/";
    const std::string why = c.replacedAfterTheSync ? "ScanDocs/r2b.pdf was replaced after its row was read."
                                                   : "Input/output error";

    if (c.firstFilesPlaceTaken) {
        // Its row cannot be kept as it was: nothing of the batch is saved, and its end says where the file stays.
        try {
            remover.renameHeld();
            ADD_FAILURE() << "the batch went on with a row's file held and the row kept";
        } catch (const run::HeldMoveFailed&) {
            ADD_FAILURE() << "the rows before it were to be saved";
        } catch (const run::FileError& e) {
            EXPECT_EQ(std::string(e.what()), "ScanDocs/r2a.pdf could not go back after ScanDocs/r2b.pdf of the same row"
                                             " could not be moved (" + why + "): its place is taken");
        }
        EXPECT_THROW(remover.syncFolders(), run::FileError);
        EXPECT_EQ(remover.moveBack(), (std::vector<std::string>{h + "r2a.pdf: its place is taken"}));
        EXPECT_EQ(fileBytes(scans() / "r1.pdf"), "r1.pdf\n");
        EXPECT_EQ(fileBytes(scans() / "r2a.pdf"), "another user's\n");
        EXPECT_EQ(fileBytes(tmp.path() / h / "r2a.pdf"), "r2a.pdf\n");
        EXPECT_TRUE(run::readHeldManifest(backup()).files.empty());
        return;
    }
    try {
        remover.renameHeld();
        ADD_FAILURE() << "a file that cannot go was taken for held";
    } catch (const run::HeldMoveFailed& e) {
        EXPECT_EQ(e.failedAt, 1u) << "the batch ends at the first file of the row";
        EXPECT_EQ(std::string(e.what()), why);
    }
    remover.syncFolders();
    remover.committed();

    EXPECT_EQ(fileTree(scans()), (std::set<std::string>{"r2a.pdf", "r2b.pdf", "r3.pdf"}));
    EXPECT_EQ(fileBytes(scans() / "r2a.pdf"), "r2a.pdf\n");
    EXPECT_EQ(fileBytes(scans() / "r2b.pdf"), c.replacedAfterTheSync ? "another user's\n" : "r2b.pdf\n");
    EXPECT_EQ(heldTree(tmp.path()), (std::set<std::string>{"comp.mdb.001.files/Held.log", h + "r1.pdf"}));
    const std::vector<std::string> lines = linesOf(record());
    EXPECT_EQ(std::vector<std::string>(lines.begin() + 5, lines.end()),
              (std::vector<std::string>{"void\t1\t" + h + "r2a.pdf", "void\t1\t" + h + "r2b.pdf", "void\t1\t" + h + "r3.pdf",
                                        "entries\t1", "commit\t1"}))
        << record();
    const run::HeldManifest manifest = run::readHeldManifest(backup());
    ASSERT_EQ(manifest.files.size(), 1u);
    EXPECT_EQ(manifest.files[0].source, "ScanDocs/r1.pdf");
}

// The batch's lines go to the record in one write before its sync; a disk that takes only part of
// them leaves the record at its last whole line, no file moved, and the batch not to be saved,
// with the system's own message.
TEST_F(RemoverFiles, ABatchWhoseLinesCannotBeWrittenMovesNoFileAndIsNotSaved)
{
    run::StoredFolder folder(scans());
    ASSERT_EQ(remover.remove(folder, "ScanDocs/", "r1.pdf", {"Docindx", "Docindx", "1"}).outcome,
              run::StoredOutcome::Removable);
    ASSERT_EQ(remover.remove(folder, "ScanDocs/", "r2a.pdf", {"Docindx", "Docindx", "2"}).outcome,
              run::StoredOutcome::Removable);
    const std::string before = record();
    ASSERT_EQ(before, std::string(run::kEscapedKeysLine) + "\n") << "the lines wait for the batch's one write";
    const auto files = fileTree(scans());
    {
        const FileSizeLimit full(before.size() + 20);
        try {
            remover.renameHeld();
            ADD_FAILURE() << "the batch's lines were taken for written";
        } catch (const run::HeldMoveFailed&) {
            ADD_FAILURE() << "the rows before a file were to be saved";
        } catch (const run::FileError& e) {
            EXPECT_EQ(std::string(e.what()), "Held.log: File too large");
        }
        EXPECT_EQ(record(), before) << "cut back to its last whole line";
        try {
            remover.syncFolders();
            ADD_FAILURE() << "a batch whose lines are not on the disk was to be saved";
        } catch (const run::FileError& e) {
            EXPECT_EQ(std::string(e.what()), "Held.log: File too large");
        }
    }
    EXPECT_TRUE(remover.moveBack().empty());
    EXPECT_EQ(fileTree(scans()), files);
    EXPECT_EQ(linesOf(record()), (std::vector<std::string>{"back\t1"}));
    EXPECT_TRUE(run::readHeldManifest(backup()).files.empty());
}

const SeveralFilesCase kSeveralFiles[] = {
    {"AFaultAtTheSecondFilesRename", false, false},
    {"TheSecondFileReplacedAfterTheLinesSync", true, false},
    {"TheFirstFilesPlaceTakenOnceItMoved", false, true},
};

INSTANTIATE_TEST_SUITE_P(Cases, RowOfSeveralFiles, ::testing::ValuesIn(kSeveralFiles),
                         [](const auto& info) { return std::string(info.param.name); });

INSTANTIATE_TEST_SUITE_P(Engines, HeldFiles, ::testing::ValuesIn(kEngines), engineTestName);

} // namespace
