// The encrypted-file engine's entry points, for the one place that picks an engine by the database's kind.
#pragma once

#include <memory>
#include <string>
#include <vector>

namespace db {
class Database;
struct OpenOptions;
struct RestoreShape;
struct StoredRows;
namespace detail {
class Engine;
}
} // namespace db

namespace db::sqlcipher {

std::shared_ptr<detail::Engine> open(const std::string& path, const std::string& password, const OpenOptions& options);
std::shared_ptr<detail::Engine> create(const std::string& path, const std::string& password);
// The checked byte copy first, then `database` left open on the file; see db::backUpAndOpen.
std::string backUpAndOpen(Database& database, const std::string& databasePath, const std::string& password,
                          const OpenOptions& options);

// The account's rows of each of `shapes` in `backup`, a copy of the database file, opened
// read-only with `password`; see Connection::readStoredRows.
std::vector<StoredRows> readStoredRows(const std::string& backup, const std::string& password,
                                       const std::vector<RestoreShape>& shapes, const std::string& account);

} // namespace db::sqlcipher
