// Reading a backup's held files' record as the kill tests check it.
#pragma once

#include "tests/support/file_tree.h"
#include "tests/support/run_fixture.h"

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <set>
#include <cstddef>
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

using TableRows = std::map<std::string, std::vector<std::string>>;

// The rows of `before` that `after` no longer holds as they were.
inline std::size_t rowsChanged(const TableRows& before, const TableRows& after)
{
    std::size_t changed = 0;
    for (const auto& [table, rows] : before) {
        const std::set<std::string> now(after.at(table).begin(), after.at(table).end());
        for (const std::string& row : rows)
            changed += now.count(row) ? 0 : 1;
    }
    return changed;
}

// After a killed run is settled: every file is in its place or held by a saved batch, never both,
// never neither; no held file lies outside a saved batch (but `heldNotOfTheRun`, planted by the
// test); and the index passes' saved files are those of the account's rows that went.
inline void expectFilesAgreeWithTheRowsSaved(const std::filesystem::path& dataFolder, const std::set<std::string>& filesBefore,
                                             const std::map<std::string, std::string>& saved, const TableRows& rowsBefore,
                                             const TableRows& rowsAfter, bool flagOnly, std::size_t heldNotOfTheRun = 0)
{
    const std::set<std::string> held = heldTree(dataFolder);
    const std::set<std::string> inPlace = fileTree(dataFolder);
    for (const std::string& f : filesBefore) {
        if (f.ends_with("/") || f == "Import.Aud")
            continue;
        const auto s = saved.find(f);
        EXPECT_NE(inPlace.count(f) == 1, s != saved.end()) << f;
        if (s != saved.end()) {
            EXPECT_EQ(held.count(s->second), 1u) << f;
        }
    }
    if (flagOnly) {
        EXPECT_TRUE(saved.empty());
    }
    std::size_t heldFiles = 0;
    for (const std::string& h : held)
        heldFiles += h.ends_with("/Held.log") ? 0 : 1;
    EXPECT_EQ(heldFiles - heldNotOfTheRun, saved.size()) << "no held file outside a saved batch";
    std::size_t indexFiles = 0;
    for (const auto& [source, where] : saved)
        indexFiles += source.starts_with("Notes/") ? 0 : 1;
    std::size_t indexRowsGone = 0;
    for (const std::string table : {"Docindx", "PhotoIndx"}) {
        const std::set<std::string> after(rowsAfter.at(table).begin(), rowsAfter.at(table).end());
        for (const std::string& row : rowsBefore.at(table))
            indexRowsGone += rowOfAccount(row, "ACME") && !after.count(row) && row.find("missing") == std::string::npos;
    }
    EXPECT_EQ(indexFiles, flagOnly ? 0 : indexRowsGone) << "the files held are those of the rows changed";
}

} // namespace testing_support
