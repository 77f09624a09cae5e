// Keeping the database password out of core files: core dumps off for the whole process.
#pragma once

#include <optional>
#include <string>

namespace db {

// Makes this process undumpable (no core, to a file or to a crash handler, and no reading of its
// memory by the user's other processes) and its core size limit zero, soft and hard, which the
// tools it starts keep across exec. Call it first in main: the password is in the environment
// from the start. Gives why it could not be done; a program then holds no password.
std::optional<std::string> forbidCoreDumps();

} // namespace db
