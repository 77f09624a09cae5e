// The one error type of the database layer; what() is the engine's own message.
#pragma once

#include <stdexcept>
#include <string>

namespace db {

class DbError : public std::runtime_error {
public:
    explicit DbError(const std::string& message, int engineCode = 0, std::string stateCode = {});
    int engineCode() const noexcept { return engineCode_; }
    // The SQL standard's five-character state of the failure, where the engine gives one (a
    // server does, the file engine does not); empty otherwise. Not part of what(), which audit
    // entries hold as the engine words it.
    const std::string& stateCode() const noexcept { return stateCode_; }

private:
    int engineCode_;
    std::string stateCode_;
};

// The database asks for a password and none was given: on a server, neither the setting nor the
// client library's own files hold one for it. what() is the engine's message and where it looked.
class PasswordNeeded : public DbError {
public:
    using DbError::DbError;
};

// The connection was lost while the engine was saving a batch: whether the batch was saved is
// not known until the database is asked again.
class CommitInDoubt : public DbError {
public:
    using DbError::DbError;
};

// Message used wherever an operation needs an open database and there is none.
inline constexpr const char* kNoDatabaseOpen = "No database is open: choose the database file first.";

} // namespace db
