// Reads databases with the engine directly, so tests check the layer against something independent:
// an encrypted file with the file engine, a connection file's server database through libpq.
#pragma once

#include "tests/support/pg_server.h"

#include <filesystem>
#include <functional>
#include <map>
#include <string>
#include <vector>

namespace testing_support {

// Whether the path names a server's connection file (*.pgservice) rather than an encrypted file.
bool isConnectionFile(const std::filesystem::path& db);
// The server database a connection file names, reached with this password.
PgDatabase serverOf(const std::filesystem::path& connectionFile, const std::string& password = "Pw4Test");

// Every row of a table as "col|col|..." (Null as "<null>"), in key order (a server table without
// a key: by all its columns in turn).
std::vector<std::string> tableRows(const std::filesystem::path& db, const std::string& table,
                                   const std::string& password = "Pw4Test");
// The fields of such a row, "<null>" kept as it is.
std::vector<std::string> fieldsOf(const std::string& row);
// The first column of the first row a statement gives ("" when none, "<null>" for Null).
std::string scalar(const std::filesystem::path& db, const std::string& sql,
                   const std::string& password = "Pw4Test");
// The rows of each of these tables that exists, through one connection.
std::map<std::string, std::vector<std::string>> tablesRows(const std::filesystem::path& db,
                                                           const std::vector<std::string>& tables,
                                                           const std::string& password = "Pw4Test");
// The result of the file engine's integrity check ("ok" when sound); a file's own matter.
std::string integrityCheck(const std::filesystem::path& db, const std::string& password = "Pw4Test");
// The text of the engine's error `f` throws, or "no error".
std::string errorOf(const std::function<void()>& f);
// Runs SQL directly on the database (to damage, lock-free edits, and so on).
void executeDirect(const std::filesystem::path& db, const std::string& sql,
                   const std::string& password = "Pw4Test");

// Holds an exclusive lock on a database file from a second connection until destroyed.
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
