// The bare side's encrypted-file engine: the SQLCipher C API with nothing between.
#pragma once

#include "bench/bare_engine.h"

#include <filesystem>
#include <memory>
#include <string>

namespace bench {

// Opens `database`, proves the key, sets synchronous FULL and registers the upper-case rule, so
// none of that falls inside the timing (the controller's database is open before its run too).
std::unique_ptr<BareEngine> openBareSqlcipher(const std::filesystem::path& database, const std::string& password);

} // namespace bench
