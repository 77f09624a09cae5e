// The stored file name rule and the removal of files, apart from any pass.
#include "run/file_remover.h"
#include "run/stored_path.h"
#include "tests/support/file_tree.h"
#include "tests/support/temp_folder.h"

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

using namespace testing_support;
namespace fs = std::filesystem;

namespace {

TEST(StoredPath, ANameIsActedOnOnlyWhereItsFolderLeads)
{
    TempFolder tmp;
    const fs::path data = tmp.path() / "data";
    // The documents folder itself may be a symlink to where they are kept: that is the folder.
    plantFile(tmp.path() / "store" / "kept.pdf");
    plantFile(tmp.path() / "store" / "sub" / "deep.pdf");
    plantFile(tmp.path() / "elsewhere" / "x.pdf");
    fs::create_directories(data);
    fs::create_directory_symlink("../store", data / "ScanDocs");
    fs::create_directory_symlink(tmp.path() / "elsewhere", tmp.path() / "store" / "out");
    const std::string folder = data.string() + "/ScanDocs/";
    const fs::path store = fs::canonical(tmp.path() / "store");

    const std::pair<std::string, std::optional<fs::path>> cases[] = {
        {"kept.pdf", store / "kept.pdf"},
        {"sub\\deep.pdf", store / "sub" / "deep.pdf"},
        {"sub\\\\deep.pdf", store / "sub" / "deep.pdf"},
        {".\\kept.pdf", store / "kept.pdf"},
        {"absent\\absent.pdf", store / "absent" / "absent.pdf"},
        {"out\\x.pdf", std::nullopt},
        {std::string("kept.pdf\0.exe", 13), std::nullopt},  // a NUL would cut the name short
        {"sub\\..\\kept.pdf", std::nullopt},
        {"..", std::nullopt},
        {"sub\\..", std::nullopt},
        {"", std::nullopt},
        {"sub\\", std::nullopt},
    };
    for (const auto& [name, expected] : cases)
        EXPECT_EQ(run::resolveStoredName(folder, name), expected) << name;

    EXPECT_EQ(run::resolveStoredName(data.string() + "/Photos/", "kept.pdf"), std::nullopt)
        << "no folder, nothing to act on";
}

TEST(FileRemover, RemovesARegularFileAndLeavesEveryOtherKind)
{
    TempFolder tmp;
    const fs::path f = tmp.path();
    plantFile(f / "regular");
    plantFile(f / "target");
    fs::create_symlink("target", f / "symlink");
    fs::create_symlink("nowhere", f / "dangling");
    fs::create_directory(f / "folder");
    ASSERT_EQ(::mkfifo((f / "fifo").c_str(), 0600), 0);
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    ASSERT_GE(sock, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string sockPath = (f / "socket").string();
    ASSERT_LT(sockPath.size(), sizeof addr.sun_path);
    std::memcpy(addr.sun_path, sockPath.c_str(), sockPath.size() + 1);
    ASSERT_EQ(::bind(sock, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

    run::FileRemover remover;
    EXPECT_TRUE(remover.removeRegularFile(f / "regular"));
    for (const char* name : {"regular", "symlink", "dangling", "folder", "fifo", "socket", "absent",
                             "regular/below"})
        EXPECT_FALSE(remover.removeRegularFile(f / name)) << name;
    ::close(sock);
    EXPECT_EQ(fileTree(f), (std::set<std::string>{"dangling@", "fifo|", "folder/", "socket|", "symlink@", "target"}));
}

TEST(FileRemover, TheFaultDeviceFailsOnlyItsFileAndOnlyWhenTheFileIsThere)
{
    TempFolder tmp;
    plantFile(tmp.path() / "a" / "stuck");
    plantFile(tmp.path() / "a" / "free");
    run::FileRemover remover;
    // Named through a detour: the device holds the file, not the spelling.
    remover.failRemovalOf(tmp.path() / "a" / "." / "stuck", std::make_error_code(std::errc::device_or_resource_busy));
    try {
        remover.removeRegularFile(tmp.path() / "a" / "stuck");
        ADD_FAILURE() << "removed a file that cannot be removed";
    } catch (const run::FileError& e) {
        EXPECT_STREQ(e.what(), "Device or resource busy");
    }
    EXPECT_TRUE(remover.removeRegularFile(tmp.path() / "a" / "free"));
    EXPECT_TRUE(fs::exists(tmp.path() / "a" / "stuck"));
    fs::remove(tmp.path() / "a" / "stuck");
    EXPECT_FALSE(remover.removeRegularFile(tmp.path() / "a" / "stuck"));
}

} // namespace
