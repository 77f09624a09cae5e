// The set-based reference on a server: the client library libpq with nothing between.
#pragma once

#include "bench/server_databases.h"
#include "bench/set_based_engine.h"

#include <memory>

namespace bench {

// Connects outside the timing (the controller's database is open before its run too). The
// server's durability settings are left as they are.
std::unique_ptr<SetBasedEngine> openSetBasedLibpq(const ServerAddress& address);

} // namespace bench
