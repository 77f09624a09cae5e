// The yardstick of the server database's choice: pg_dump alone, at a compression level of the bench's choosing.
#pragma once

#include "bench/server_databases.h"

#include <filesystem>
#include <string>

namespace bench {

// Runs `pg_dump -Fc` of `address`'s database into the new file `out`, with `-Z level` when `level`
// is not empty (else pg_dump's own default), then syncs the dump and its folder, as a backup is
// made durable. Gives the dump's size in bytes; throws std::runtime_error when pg_dump failed.
long long pgDumpTo(const ServerAddress& address, const std::string& level, const std::filesystem::path& out);

} // namespace bench
