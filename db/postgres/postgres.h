// The server engine's entry points, for the one place that picks an engine by the database's kind.
#pragma once

#include <memory>
#include <string>

namespace db {
class Database;
struct OpenOptions;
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

} // namespace db::postgres
