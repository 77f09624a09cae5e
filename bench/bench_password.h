// The bench's password, as the deployment setting would give it.
#pragma once

#include "run/password_setting.h"

#include <string>
#include <utility>

namespace bench {

class BenchPassword final : public run::PasswordSetting {
public:
    explicit BenchPassword(std::string password) : password_(std::move(password)) {}
    std::string databasePassword() override { return password_; }

private:
    std::string password_;
};

} // namespace bench
