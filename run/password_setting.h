// Where the database password comes from: a deployment setting, never part of the program.
#pragma once

#include <stdexcept>
#include <string>

namespace run {

// No password is configured, or the place it is kept cannot be read. what() says which, and
// how an administrator configures one; it never holds a password.
class PasswordMissing : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

class PasswordSetting {
public:
    virtual ~PasswordSetting() = default;
    // Throws PasswordMissing.
    virtual std::string databasePassword() = 0;
};

} // namespace run
