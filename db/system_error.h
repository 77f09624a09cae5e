// The system's own message for an error number, the one way every layer words it.
#pragma once

#include <string>

namespace db {

std::string systemMessage(int error);

} // namespace db
