// Listing and planting files for the file passes' tests.
#include "tests/support/file_tree.h"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>
#include <stdexcept>

namespace testing_support {

namespace fs = std::filesystem;

// Turns a folder into a sorted set of marked relative names, so that a test can plant files, act
// on the folder and compare trees as plain values.
std::set<std::string> fileTree(const fs::path& root)
{
    std::set<std::string> tree;
    for (const fs::directory_entry& e : fs::recursive_directory_iterator(root)) {
        // Lexically: a symlink is listed where it is, not where it leads.
        std::string name = e.path().lexically_relative(root).generic_string();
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
    // A name must carry its mark, as in "link@". Erasing an absent or repeated name gives 0, which
    // fails the test but lets the loop go on.
    for (const std::string& g : gone)
        EXPECT_EQ(tree.erase(g), 1u) << g;
    return tree;
}

std::string fileBytes(const fs::path& file)
{
    // A file that cannot be opened yields no bytes, so a missing file and an empty one look the
    // same here.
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
