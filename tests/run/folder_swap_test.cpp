// A delete run while someone keeps swapping a document subfolder for a symlink that leads outside.
#include "tests/support/file_tree.h"
#include "tests/support/run_fixture.h"

#include <fcntl.h>
#include <stdio.h>  // renameat2
#include <sys/stat.h>

#include <atomic>
#include <cerrno>
#include <set>
#include <system_error>
#include <thread>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

// Runs the Docindx pass over 1000 rows while a second thread keeps exchanging the folder that
// holds their files with a symlink to a folder of decoys. Both folders hold the same file names,
// so a path followed through the link would reach a decoy. The pass starts only after a first
// exchange has succeeded, and the thread is joined before the trees are compared. The decoys must
// all survive, while the audit text and the table rows must come out as for an undisturbed run.
constexpr int kRows = 1000;

std::string fileName(int i)
{
    // Pads to four digits, so 7 gives f0007.pdf and 1000 gives f1000.pdf, the same names as the
    // %04d in the test's INSERT. A number of five digits would make the zero count wrap around.
    const std::string number = std::to_string(i);
    return "f" + std::string(4 - number.size(), '0') + number + ".pdf";
}

// Exchanges two names over and over on its own thread until destroyed.
class SwapLoop {
public:
    SwapLoop(fs::path a, fs::path b) : a_(std::move(a)), b_(std::move(b)), thread_([this] { loop(); }) {}
    ~SwapLoop()
    {
        stop_ = true;
        // The join must follow the stop flag, or it would wait on a loop that has no reason to
        // end.
        thread_.join();
    }
    SwapLoop(const SwapLoop&) = delete;
    SwapLoop& operator=(const SwapLoop&) = delete;

    // Waits for the first exchange; false with the reason when the file system cannot exchange.
    bool started(std::string& refusal)
    {
        // One of the two counters must move: the loop either completes an exchange or stores its
        // errno and returns.
        while (swaps_ == 0 && error_ == 0)
            std::this_thread::yield();
        if (error_ != 0)
            refusal = std::error_code(error_, std::generic_category()).message();
        return error_ == 0;
    }

private:
    void loop()
    {
        while (!stop_) {
            // The exchange is atomic and needs both names to exist, so neither name is ever
            // missing in between.
            if (::renameat2(AT_FDCWD, a_.c_str(), AT_FDCWD, b_.c_str(), RENAME_EXCHANGE) != 0) {
                error_ = errno;
                return;
            }
            ++swaps_;
        }
    }

    fs::path a_;
    fs::path b_;
    std::atomic<bool> stop_{false};
    std::atomic<long> swaps_{0};
    std::atomic<int> error_{0};
    // Declared last because members are initialised in this order: the loop reads the paths and
    // atomics as soon as the thread starts.
    std::thread thread_;
};

class FolderSwap : public PassFixture {
protected:
    FolderSwap() : PassFixture("data") {}
};

TEST_F(FolderSwap, NoFileOutsideTheFolderIsRemovedWhileASubfolderIsSwappedForASymlink)
{
    const fs::path docs = dataFolder / "ScanDocs";
    const fs::path outside = tmp.path() / "outside";
    for (int i = 1; i <= kRows; ++i) {
        plantFile(docs / "sub" / fileName(i), "the run's\n");
        plantFile(outside / fileName(i), "a decoy\n");
    }
    fs::create_directory_symlink(outside, docs / "swap");
    purge.dbSource.Execute("INSERT INTO Docindx (account, opstatus, compref, doctitle, docname)"
                           " WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n WHERE i < "
                           + std::to_string(kRows)
                           + ") SELECT 'RACE', ' ', 'REF', 'row ' || i, printf('sub\\f%04d.pdf', i) FROM n");
    const auto decoys = fileTree(outside);
    const auto docsBefore = fileTree(docs);
    const auto rowsBefore = tableRows(dbFile(), "Docindx");
    items.comboText = "RACE";
    items.flag = false;

    bool passed = false;
    {
        SwapLoop swapping(docs / "sub", docs / "swap");
        std::string refusal;
        if (!swapping.started(refusal))
            GTEST_SKIP() << "cannot exchange names here: " << refusal;
        passed = alone(purge, items).Docindx();
    }
    // Back to the subfolder under its own name, whichever way the loop left it.
    if (fs::is_symlink(docs / "sub")) {
        ASSERT_EQ(::renameat2(AT_FDCWD, (docs / "sub").c_str(), AT_FDCWD, (docs / "swap").c_str(), RENAME_EXCHANGE), 0);
    }

    const auto decoysLeft = fileTree(outside);
    std::vector<std::string> lost;
    for (const std::string& decoy : decoys) {
        if (!decoysLeft.count(decoy))
            lost.push_back(decoy);
    }
    EXPECT_EQ(lost, std::vector<std::string>{}) << lost.size() << " decoys outside the folder removed";
    // Also catches anything added to the outside folder, which the list of lost names would miss.
    EXPECT_EQ(decoysLeft, decoys);
    EXPECT_TRUE(passed);
    std::vector<std::string> entries{"Docindx Function entered "};
    for (int i = 1; i <= kRows; ++i)
        entries.push_back("Docindx: sub\\" + fileName(i) + " Deleted");
    entries.push_back("Docindx Function Complete and Exit");
    EXPECT_EQ(finish(), auditText(entries));
    EXPECT_EQ(tableRows(dbFile(), "Docindx"), treatedRows(rowsBefore, "RACE", false));
    // The run's own files are gone or, where the swap stood in the way, left; nothing else changed.
    std::set<std::string> docsAfter = fileTree(docs);
    for (const std::string& entry : docsAfter)
        EXPECT_TRUE(docsBefore.count(entry)) << entry << " appeared";
    for (const std::string& entry : docsBefore) {
        // Searching from position 0 makes this a prefix test: sub/f0007.pdf may be gone, any other
        // entry must remain.
        if (entry.rfind("sub/f", 0) != 0) {
            EXPECT_TRUE(docsAfter.count(entry)) << entry << " is gone, though no row names it";
        }
    }
}

} // namespace
