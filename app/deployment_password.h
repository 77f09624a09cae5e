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
    // Throws run::PasswordMissing, saying how to configure one.
    std::string databasePassword() override;
};

// What the administrator is told when no password is found.
std::string howToConfigurePassword();
