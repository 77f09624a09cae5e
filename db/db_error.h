// The one error type of the database layer; what() is the engine's own message.
#pragma once

#include <stdexcept>
#include <string>

namespace db {

class DbError : public std::runtime_error {
public:
    explicit DbError(const std::string& message, int engineCode = 0);
    int engineCode() const noexcept { return engineCode_; }

private:
    int engineCode_;
};

// Message used wherever an operation needs an open database and there is none.
inline constexpr const char* kNoDatabaseOpen = "No database is open: choose the database file first.";

} // namespace db
