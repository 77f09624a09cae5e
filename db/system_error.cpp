// The system's message for an error number.
#include "db/system_error.h"

#include <system_error>

namespace db {

std::string systemMessage(int error) { return std::error_code(error, std::system_category()).message(); }

} // namespace db
