// Reading a backup's held files' record as the kill tests check it.
#pragma once

#include "tests/support/file_tree.h"

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <string>
#include <vector>

namespace testing_support {

inline std::vector<std::vector<std::string>> recordLines(const std::filesystem::path& record)
{
    std::vector<std::vector<std::string>> lines;
    const std::string text = fileBytes(record);
    std::size_t from = 0;
    for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
        std::vector<std::string> fields;
        const std::string line = text.substr(from, end - from);
        std::size_t f = 0;
        for (std::size_t tab; (tab = line.find('\t', f)) != std::string::npos; f = tab + 1)
            fields.push_back(line.substr(f, tab - f));
        fields.push_back(line.substr(f));
        lines.push_back(std::move(fields));
    }
    return lines;
}

// How many files the record's batches left open hold: those at their held place, which is the
// file the line moved (a line is written before its rename, so the file may not have gone).
inline std::size_t openFiles(const std::filesystem::path& dataFolder, const std::filesystem::path& record)
{
    const auto lines = recordLines(record);
    std::set<std::string> ended;
    for (const auto& l : lines) {
        if (l.at(0) == "commit" || l.at(0) == "back")
            ended.insert(l.at(1));
    }
    std::size_t n = 0;
    for (const auto& l : lines) {
        if (l.at(0) != "file" || ended.count(l.at(1)))
            continue;
        struct stat st {};
        if (::lstat((dataFolder / l.at(6)).c_str(), &st) == 0
            && std::to_string(st.st_dev) + ":" + std::to_string(st.st_ino) == l.at(7))
            ++n;
    }
    return n;
}

// Whether a batch the record left open may have written its entries to the audit file.
inline bool entriesLeftOpen(const std::filesystem::path& record)
{
    const auto lines = recordLines(record);
    std::set<std::string> ended;
    for (const auto& l : lines) {
        if (l.at(0) == "commit" || l.at(0) == "back")
            ended.insert(l.at(1));
    }
    for (const auto& l : lines) {
        if (l.at(0) == "entries" && !ended.count(l.at(1)))
            return true;
    }
    return false;
}

// The held files of the record's saved batches, each by its source.
inline std::map<std::string, std::string> savedFiles(const std::filesystem::path& record)
{
    const auto lines = recordLines(record);
    std::set<std::string> saved;
    for (const auto& l : lines) {
        if (l.at(0) == "commit")
            saved.insert(l.at(1));
    }
    std::map<std::string, std::string> files;
    for (const auto& l : lines) {
        if (l.at(0) == "file" && saved.count(l.at(1)))
            files[l.at(5)] = l.at(6);
    }
    return files;
}

} // namespace testing_support
