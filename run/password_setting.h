// Where the database password comes from: a deployment setting, never part of the program.
#pragma once

#include "db/db_error.h"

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

// The password a chosen database is opened with.
struct ChosenPassword {
    // Empty when none is set: a server's client library then looks in its own files.
    std::string password;
    // Then what the setting said, and how to configure one.
    std::string whyNone;

    // The server's refusal, with why the program had no password to give.
    std::string refusal(const db::PasswordNeeded& e) const;
};

// The setting's password for the database at `path`. An encrypted database file opens only with
// it: throws PasswordMissing saying so. A server's connection file may do without it (the
// client library's password file or service may hold one), so nothing set is no failure there;
// a credential store that cannot be read counts as nothing set, as on a machine without one.
// No setting at all is no password configured.
ChosenPassword passwordFor(PasswordSetting* setting, const std::string& path);

} // namespace run
