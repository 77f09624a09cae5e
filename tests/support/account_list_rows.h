// Accounts the account list must show exactly as stored, and the list read account by account.
#pragma once

#include "db/database.h"

#include <filesystem>
#include <string>
#include <vector>

namespace testing_support {

// Adds to ccaccnts a table of awkward accounts (bytes that are not UTF-8, look-alikes, Null, case
// variants, numbers, a blob, statuses that are not live) and `generated` more live ones in mixed
// case, written out of order, all in one transaction. A server's database takes only UTF-8 texts:
// it gets no rows of the three that are not, and the blob's text as text.
void addAccountListRows(const std::filesystem::path& db, int generated);

// The live accounts as a record set reads them, one account at a time: the reading the list had
// before it was read in one piece.
std::vector<std::string> accountsOneByOne(db::Database& database);

} // namespace testing_support
