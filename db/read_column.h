// One column of every row a query selects, read front to back by a single statement.
#pragma once

#include "db/database.h"
#include "db/query.h"
#include "db/value.h"

#include <vector>

namespace db {

// The values of the query's one column in every row it selects, in the query's order (the order a
// record set over the same query goes through them), read by one statement in one read of the
// database, where a record set reads each row by its key in a read of its own. Nothing stays open
// afterwards. Throws DbError with the engine's message.
std::vector<Value> readColumn(const Database& database, const Query& query);

} // namespace db
