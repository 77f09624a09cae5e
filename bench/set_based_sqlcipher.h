// The set-based reference on an encrypted file: the SQLCipher C API with nothing between.
#pragma once

#include "bench/set_based_engine.h"

#include <filesystem>
#include <memory>
#include <string>

namespace bench {

// Opens `database`, proves the key, sets synchronous FULL and registers the upper-case rule, so
// none of that falls inside the timing (the controller's database is open before its run too).
std::unique_ptr<SetBasedEngine> openSetBasedSqlcipher(const std::filesystem::path& database,
                                                      const std::string& password);

} // namespace bench
