// The database password as the deployment supplies it: the environment, else the credential store.
#pragma once

#include "run/password_setting.h"

#include <string>

// Where an administrator puts the password.
inline constexpr const char* kPasswordVariable = "PURGEWELL_DB_PASSWORD";
inline constexpr const char* kKeychainService = "Purgewell";
inline constexpr const char* kKeychainKey = "database-password";

class DeploymentPassword final : public run::PasswordSetting {
public:
    // Nothing from the environment: the credential store only.
    DeploymentPassword() = default;
    ~DeploymentPassword() override;
    DeploymentPassword(const DeploymentPassword&) = delete;
    DeploymentPassword& operator=(const DeploymentPassword&) = delete;

    // Takes the password out of the environment, so that no child process inherits it, and wipes
    // it there; it is then kept in this object only. Call it before anything can start a child
    // (Qt starts a bus helper while it sets up). An empty or unset variable leaves the store.
    static DeploymentPassword takeFromEnvironment();

    // Throws run::PasswordMissing, saying how to configure one.
    std::string databasePassword() override;

private:
    struct FromEnvironment {};
    explicit DeploymentPassword(FromEnvironment);

    std::string fromEnvironment_;
};

// What the administrator is told when no password is found.
std::string howToConfigurePassword();

// Where the password comes from, for each command's --help: lines of at most 96 characters.
std::string passwordHelp();
