// The stored file name rule, the walk below a pass's folder and the removal built on it, apart from any pass.
#include "run/file_remover.h"
#include "run/stored_path.h"
#include "tests/support/file_tree.h"
#include "tests/support/hold_fault_device.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>
#include <optional>
#include <ostream>
#include <vector>

using namespace testing_support;
using run::StoredOutcome;
namespace fs = std::filesystem;

namespace run {

// So a failing case names its outcome.
void PrintTo(StoredOutcome outcome, std::ostream* os)
{
    static const char* const kNames[] = {"Removable",      "Missing",        "Climbing", "Absolute",
                                         "ThroughSymlink", "NotRegularFile", "NotAName"};
    *os << kNames[static_cast<int>(outcome)];
}

} // namespace run

namespace {

// The row every held file of these tests is recorded for.
const run::HeldRow kRow{"Docindx", "Docindx", "1"};

// A socket bound to a name, closed when the test is done with it.
class BoundSocket {
public:
    explicit BoundSocket(const fs::path& path) : fd_(::socket(AF_UNIX, SOCK_STREAM, 0))
    {
        sockaddr_un addr{};
        addr.sun_family = AF_UNIX;
        const std::string p = path.string();
        if (fd_ < 0 || p.size() >= sizeof addr.sun_path)
            return;
        std::memcpy(addr.sun_path, p.c_str(), p.size() + 1);
        bound_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    ~BoundSocket()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    BoundSocket(const BoundSocket&) = delete;
    BoundSocket& operator=(const BoundSocket&) = delete;
    bool bound() const { return bound_; }

private:
    int fd_;
    bool bound_ = false;
};

// The database folder's ScanDocs is a symlink to store/, where the documents are kept, as an
// administrator may set it up; beside it, decoys with the same names as the documents.
struct DocumentTree {
    explicit DocumentTree(const fs::path& top)
        : top(top), folder(top.string() + "/data/ScanDocs/")
    {
        const fs::path store = top / "store";
        plantFile(store / "kept.pdf", "kept\n");
        plantFile(store / "sub" / "deep.pdf", "deep document\n");
        plantFile(top / "elsewhere" / "x.pdf", "a decoy\n");
        plantFile(top / "elsewhere" / "deep.pdf", "a decoy\n");
        plantFile(top / "elsewhere" / "kept.pdf", "a decoy\n");
        plantFile(top / "above.pdf", "a decoy\n");
        fs::create_directories(top / "data");
        fs::create_directory_symlink("../store", top / "data" / "ScanDocs");
        fs::create_directory_symlink(top / "elsewhere", store / "out");
        fs::create_directory_symlink("sub", store / "inside");
        fs::create_symlink("../elsewhere/x.pdf", store / "alias.pdf");
        fs::create_symlink("kept.pdf", store / "kept-alias.pdf");
        fs::create_symlink("nowhere", store / "dangling.pdf");
        fs::create_symlink("loop", store / "loop");
        fs::create_directory(store / "folder.pdf");
        if (::mkfifo((store / "pipe.pdf").c_str(), 0600) != 0)
            ADD_FAILURE() << "cannot make a FIFO";
        socket.emplace(store / "socket");
        if (!socket->bound())
            ADD_FAILURE() << "cannot bind a socket";
    }

    fs::path top;
    std::string folder;
    std::optional<BoundSocket> socket;
};

struct NameCase {
    std::string name;
    StoredOutcome outcome;
    std::uintmax_t size;  // of a Removable file
    std::string gone;     // what removing it takes away, relative to the top
};

void PrintTo(const NameCase& c, std::ostream* os)
{
    *os << '"';
    for (const char ch : c.name)
        *os << (ch == '\0' ? std::string("\\0") : std::string(1, ch));
    *os << '"';
}

std::vector<NameCase> nameCases()
{
    return {
        {"kept.pdf", StoredOutcome::Removable, 5, "store/kept.pdf"},
        {"sub\\deep.pdf", StoredOutcome::Removable, 14, "store/sub/deep.pdf"},
        {"sub/deep.pdf", StoredOutcome::Removable, 14, "store/sub/deep.pdf"},
        {"sub\\\\deep.pdf", StoredOutcome::Removable, 14, "store/sub/deep.pdf"},
        {".\\sub\\.\\deep.pdf", StoredOutcome::Removable, 14, "store/sub/deep.pdf"},
        {"missing.pdf", StoredOutcome::Missing, 0, ""},
        {"KEPT.PDF", StoredOutcome::Missing, 0, ""},  // matched as the file system matches
        {"*.pdf", StoredOutcome::Missing, 0, ""},     // no wildcard
        {"?ept.pdf", StoredOutcome::Missing, 0, ""},
        {"absent\\kept.pdf", StoredOutcome::Missing, 0, ""},
        {"kept.pdf\\below", StoredOutcome::Missing, 0, ""},  // a file is no folder to go on in
        {std::string(300, 'n') + ".pdf", StoredOutcome::Missing, 0, ""},
        {"out\\x.pdf", StoredOutcome::ThroughSymlink, 0, ""},
        {"out\\kept.pdf", StoredOutcome::ThroughSymlink, 0, ""},
        {"inside\\deep.pdf", StoredOutcome::ThroughSymlink, 0, ""},  // even one that stays inside
        {"loop\\x.pdf", StoredOutcome::ThroughSymlink, 0, ""},
        {"alias.pdf", StoredOutcome::NotRegularFile, 0, ""},  // the link stays, and the file outside
        {"kept-alias.pdf", StoredOutcome::NotRegularFile, 0, ""},
        {"dangling.pdf", StoredOutcome::NotRegularFile, 0, ""},
        {"loop", StoredOutcome::NotRegularFile, 0, ""},
        {"folder.pdf", StoredOutcome::NotRegularFile, 0, ""},
        {"pipe.pdf", StoredOutcome::NotRegularFile, 0, ""},
        {"socket", StoredOutcome::NotRegularFile, 0, ""},
        {"sub", StoredOutcome::NotRegularFile, 0, ""},
        {"kept.pdf\\", StoredOutcome::NotRegularFile, 0, ""},  // a trailing separator names a folder
        {"sub\\.", StoredOutcome::NotRegularFile, 0, ""},
        {".", StoredOutcome::NotRegularFile, 0, ""},
        {"..", StoredOutcome::Climbing, 0, ""},
        {"..\\above.pdf", StoredOutcome::Climbing, 0, ""},
        {"..\\..\\above.pdf", StoredOutcome::Climbing, 0, ""},
        {"sub\\..\\kept.pdf", StoredOutcome::Climbing, 0, ""},  // any ".." step, even one that comes back
        {"sub/..", StoredOutcome::Climbing, 0, ""},
        {"\\", StoredOutcome::Absolute, 0, ""},
        {"\\above.pdf", StoredOutcome::Absolute, 0, ""},
        {"/above.pdf", StoredOutcome::Absolute, 0, ""},
        {"\\\\server\\share\\above.pdf", StoredOutcome::Absolute, 0, ""},
        {"\\\\?\\C:\\above.pdf", StoredOutcome::Absolute, 0, ""},
        {"\\\\.\\C:\\above.pdf", StoredOutcome::Absolute, 0, ""},
        {"C:\\kept.pdf", StoredOutcome::Absolute, 0, ""},
        {"c:kept.pdf", StoredOutcome::Absolute, 0, ""},  // drive-relative
        {"", StoredOutcome::NotAName, 0, ""},
        {std::string("kept.pdf\0.exe", 13), StoredOutcome::NotAName, 0, ""},  // a NUL would cut it short
    };
}

class StoredNameWalk : public ::testing::TestWithParam<NameCase> {};

TEST_P(StoredNameWalk, AreClassifiedAndOnlyARegularFileInsideTheFolderIsRemoved)
{
    const NameCase& c = GetParam();
    TempFolder tmp;
    const DocumentTree tree(tmp.path());
    const auto before = fileTree(tmp.path());

    run::StoredFolder folder(tree.folder);
    const run::StoredFile found = folder.classify(c.name);
    EXPECT_EQ(found.outcome, c.outcome);
    EXPECT_EQ(found.size, c.size);
    EXPECT_EQ(fileTree(tmp.path()), before) << "classifying changes nothing";

    run::FileRemover remover;
    remover.holdIn(tmp.path() / "data", tmp.path() / "data" / "comp.mdb.001");
    const run::StoredFile removed = remover.remove(folder, "ScanDocs/", c.name, kRow);
    remover.renameHeld();
    EXPECT_EQ(removed.outcome, c.outcome);
    EXPECT_EQ(removed.size, c.size);
    auto left = before;
    if (!c.gone.empty()) {
        EXPECT_EQ(left.erase(c.gone), 1u);
    }
    EXPECT_EQ(fileTree(tmp.path()), left);
}

INSTANTIATE_TEST_SUITE_P(OneFolder, StoredNameWalk, ::testing::ValuesIn(nameCases()),
                         [](const auto& info) { return "case" + std::to_string(info.index); });

TEST(StoredFolder, IsFollowedOnceAndHeldSoALaterChangeOfWhereItLeadsMovesNothing)
{
    TempFolder tmp;
    const DocumentTree tree(tmp.path());
    const fs::path link = tmp.path() / "data" / "ScanDocs";
    run::StoredFolder folder(tree.folder);
    run::FileRemover remover;
    remover.holdIn(tmp.path() / "data", tmp.path() / "data" / "comp.mdb.001");
    EXPECT_EQ(folder.classify("missing.pdf").outcome, StoredOutcome::Missing);

    // Repointed after the first walk: the walker stays in the folder it opened.
    fs::remove(link);
    fs::create_directory_symlink(tmp.path() / "elsewhere", link);
    EXPECT_EQ(folder.classify("x.pdf").outcome, StoredOutcome::Missing);
    EXPECT_EQ(remover.remove(folder, "ScanDocs/", "kept.pdf", kRow).outcome, StoredOutcome::Removable);
    remover.renameHeld();
    EXPECT_FALSE(fs::exists(tmp.path() / "store" / "kept.pdf"));
    EXPECT_TRUE(fs::exists(tmp.path() / "elsewhere" / "kept.pdf"));
    EXPECT_EQ(run::StoredFolder(tree.folder).classify("x.pdf").outcome, StoredOutcome::Removable)
        << "a new walker follows the folder anew";

    // A folder not there at the first walk is not there for that walker: every file is missing.
    const fs::path photos = tmp.path() / "data" / "Photos";
    run::StoredFolder absent(photos.string() + "/");
    EXPECT_EQ(absent.classify("p.jpg").outcome, StoredOutcome::Missing);
    plantFile(photos / "p.jpg");
    EXPECT_EQ(absent.classify("p.jpg").outcome, StoredOutcome::Missing);
    EXPECT_EQ(remover.remove(absent, "Photos/", "p.jpg", kRow).outcome, StoredOutcome::Missing);
    EXPECT_TRUE(fs::exists(photos / "p.jpg"));

    // Nor is a file in place of the folder.
    plantFile(tmp.path() / "data" / "Notes");
    EXPECT_EQ(run::StoredFolder(tmp.path() / "data" / "Notes").classify("n.txt").outcome, StoredOutcome::Missing);
}

TEST(FileRemover, TheFaultDeviceFailsOnlyItsFileAndOnlyWhenTheFileIsThere)
{
    TempFolder tmp;
    plantFile(tmp.path() / "a" / "stuck");
    plantFile(tmp.path() / "a" / "free");
    run::StoredFolder folder(tmp.path());
    run::FileRemover remover;
    HoldFaultDevice faults;
    remover.setFaults(&faults);
    remover.holdIn(tmp.path(), tmp.path() / "comp.mdb.001");
    // Named through a detour: the device holds the file, not the spelling.
    faults.failRemovalOf(tmp.path() / "a" / "." / "stuck", std::make_error_code(std::errc::device_or_resource_busy));
    try {
        remover.remove(folder, "", "a\\stuck", kRow);
        ADD_FAILURE() << "removed a file that cannot be removed";
    } catch (const run::FileError& e) {
        EXPECT_STREQ(e.what(), "Device or resource busy");
    }
    EXPECT_EQ(remover.remove(folder, "", "a\\free", kRow).outcome, StoredOutcome::Removable);
    EXPECT_TRUE(fs::exists(tmp.path() / "a" / "stuck"));
    EXPECT_EQ(folder.classify("a\\stuck").outcome, StoredOutcome::Removable) << "only its removal fails";
    fs::remove(tmp.path() / "a" / "stuck");
    EXPECT_EQ(remover.remove(folder, "", "a\\stuck", kRow).outcome, StoredOutcome::Missing);
    EXPECT_THROW(faults.failRemovalOf(tmp.path() / "a" / "stuck", std::make_error_code(std::errc::io_error)),
                 run::FileError);
}

} // namespace
