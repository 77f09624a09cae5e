// Reads databases with the engine directly, so tests check the layer against something independent.
#pragma once

#include <filesystem>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

// Every row of a table as "col|col|..." (Null as "<null>"), in key order.
std::vector<std::string> tableRows(const std::filesystem::path& db, const std::string& table,
                                   const std::string& password = "Pw4Test");
// The first column of the first row a statement gives ("" when none).
std::string scalar(const std::filesystem::path& db, const std::string& sql,
                   const std::string& password = "Pw4Test");
// The rows of each of these tables that exists, through one connection.
std::map<std::string, std::vector<std::string>> tablesRows(const std::filesystem::path& db,
                                                           const std::vector<std::string>& tables,
                                                           const std::string& password = "Pw4Test");
// The result of the engine's integrity check ("ok" when sound).
std::string integrityCheck(const std::filesystem::path& db, const std::string& password = "Pw4Test");
// Runs SQL directly on the file (to damage, lock-free edits, and so on).
void executeDirect(const std::filesystem::path& db, const std::string& sql,
                   const std::string& password = "Pw4Test");

// Holds an exclusive lock on a database from a second connection until destroyed.
class ExclusiveLock {
public:
    ExclusiveLock(const std::filesystem::path& db, const std::string& password = "Pw4Test");
    ~ExclusiveLock();
    ExclusiveLock(const ExclusiveLock&) = delete;
    ExclusiveLock& operator=(const ExclusiveLock&) = delete;

private:
    void* handle_;
};

} // namespace testing_support
