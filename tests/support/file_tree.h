// What a folder holds, so a test can compare the files left with the files expected.
#pragma once

#include <filesystem>
#include <set>
#include <string>
#include <vector>

namespace testing_support {

// Every entry under `root`, as its path relative to root with '/' separators and a mark of its
// kind: "name" for a regular file, "name/" for a folder, "name@" for a symlink (not followed),
// "name|" for anything else. The folders where runs keep the files they took away (a backup's
// "….files" folder, a source folder's ".purgewell-held") are left out: heldTree lists them.
std::set<std::string> fileTree(const std::filesystem::path& root);

// What the runs under `root` hold of the files they took away: each regular file in a backup's
// folder of held files or a source folder's held folder, as fileTree names it.
std::set<std::string> heldTree(const std::filesystem::path& root);

// The tree without these files, each of which it must hold.
std::set<std::string> withoutFiles(std::set<std::string> tree, const std::vector<std::string>& gone);

// What a file holds, byte for byte; empty when there is none.
std::string fileBytes(const std::filesystem::path& file);

// Writes a small file, making its folders.
void plantFile(const std::filesystem::path& file, const std::string& content = "keep me\n");

} // namespace testing_support
