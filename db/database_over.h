// Internal to the database layer: a Database over a connection an engine opened itself.
#pragma once

#include "db/database.h"

#include <memory>
#include <utility>

namespace db::detail {

// Callers above the layer open a database by its path only; an engine's backup, which connects
// before it copies, hands over the connection it made.
struct DatabaseOver {
    static Database connection(std::shared_ptr<Engine> engine) noexcept { return Database(std::move(engine)); }
};

} // namespace db::detail
