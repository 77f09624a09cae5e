// The server engine's entry points, for the engine-free part of the layer.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace db {
class Database;
struct TableCheck;
struct RowChange;
struct OpenOptions;
struct RestoreShape;
struct StoredRows;
namespace detail {
class Engine;
}
} // namespace db

namespace db::postgres {

// `path` is the connection file.
std::shared_ptr<detail::Engine> open(const std::string& path, const std::string& password, const OpenOptions& options);
// The dump first, checked and numbered beside the connection file, then `database` left open on
// the server; see db::backUpAndOpen.
std::string backUpAndOpen(Database& database, const std::string& path, const std::string& password,
                          const OpenOptions& options);

// What a run needs of `table` (see Database::CheckTable); nothing when `engine` is not a server's.
std::optional<TableCheck> checkTable(detail::Engine& engine, const std::string& table,
                                     const std::vector<std::string>& matched, const std::optional<RowChange>& change);

// The account's rows of each of `shapes` in `backup`, the server's dump of the database `engine`
// is connected to, read with pg_restore; nothing when `engine` is not a server's.
std::optional<std::vector<StoredRows>> readStoredRows(detail::Engine& engine, const std::string& backup,
                                                      const std::vector<RestoreShape>& shapes,
                                                      const std::string& account);

} // namespace db::postgres
