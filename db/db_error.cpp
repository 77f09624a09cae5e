// The one error type of the database layer.
#include "db/db_error.h"

#include <utility>

namespace db {

DbError::DbError(const std::string& message, int engineCode, std::string stateCode)
    : std::runtime_error(message), engineCode_(engineCode), stateCode_(std::move(stateCode))
{
}

} // namespace db
