// Listing and planting files for the file passes' tests.
#include "tests/support/file_tree.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

namespace fs = std::filesystem;

namespace {

// Looks at the entry's own status, so a symlink to a held folder does not count as one. The size
// test asks for something before the six characters of ".files": "backup.files" is held, a folder
// named just ".files" is an ordinary one.
bool isHeldFolder(const fs::directory_entry& e)
{
    if (!fs::is_directory(e.symlink_status()))
        return false;
    const std::string name = e.path().filename().string();
    return name == ".purgewell-held" || (name.size() > 6 && name.ends_with(".files"));
}

} // namespace

std::set<std::string> heldTree(const fs::path& root)
{
    std::set<std::string> held;
    for (auto e = fs::recursive_directory_iterator(root); e != fs::recursive_directory_iterator(); ++e) {
        if (!isHeldFolder(*e))
            continue;
        // This inner walk goes all the way down, so a held folder inside another is covered here
        // too. Names are taken relative to root, not to the held folder, so that they compare with
        // those of fileTree.
        for (const fs::directory_entry& f : fs::recursive_directory_iterator(e->path())) {
            if (fs::is_regular_file(f.symlink_status()))
                held.insert(f.path().lexically_relative(root).generic_string());
        }
        // The inner walk has already listed everything below, so the outer one must not go in
        // again.
        e.disable_recursion_pending();
    }
    return held;
}

std::set<std::string> fileTree(const fs::path& root)
{
    std::set<std::string> tree;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it) {
        const fs::directory_entry& e = *it;
        if (isHeldFolder(e)) {
            // Without this, continue would drop only the folder's own name and the walk would
            // still list what is in it.
            it.disable_recursion_pending();
            continue;
        }
        // Lexically: a symlink is listed where it is, not where it leads.
        std::string name = e.path().lexically_relative(root).generic_string();
        // Not status(), which follows links: a link to a folder would then be marked '/' instead
        // of '@'.
        const fs::file_status st = e.symlink_status();
        if (fs::is_symlink(st))
            name += '@';
        else if (fs::is_directory(st))
            name += '/';
        else if (!fs::is_regular_file(st))
            name += '|';
        tree.insert(name);
    }
    return tree;
}

std::set<std::string> withoutFiles(std::set<std::string> tree, const std::vector<std::string>& gone)
{
    // Names must carry their mark, as "sub/" for a folder. One that is absent, or given twice,
    // erases nothing and fails the test, which still goes on to the other names.
    for (const std::string& g : gone)
        EXPECT_EQ(tree.erase(g), 1u) << g;
    return tree;
}

std::string fileBytes(const fs::path& file)
{
    std::ifstream in(file, std::ios::binary);
    std::stringstream bytes;
    bytes << in.rdbuf();
    return bytes.str();
}

void plantFile(const fs::path& file, const std::string& content)
{
    fs::create_directories(file.parent_path());
    std::ofstream out(file, std::ios::binary);
    out << content;
    if (!out)
        throw std::runtime_error("cannot write " + file.string());
}

} // namespace testing_support
