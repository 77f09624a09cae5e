// The one error type of the database layer.
#include "db/db_error.h"

namespace db {

DbError::DbError(const std::string& message, int engineCode) : std::runtime_error(message), engineCode_(engineCode)
{
}

} // namespace db
