// The bare side's server engine: the client library libpq with nothing between.
#pragma once

#include "bench/bare_engine.h"
#include "bench/server_databases.h"

#include <memory>

namespace bench {

// Connects, and finds each table's name, columns and primary key in the catalog, so none of that
// falls inside the timing (the controller's database is open before its run too). The server's
// durability settings are left as they are.
std::unique_ptr<BareEngine> openBareLibpq(const ServerAddress& address);

} // namespace bench
