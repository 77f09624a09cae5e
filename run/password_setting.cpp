// Which password a chosen database is opened with, by the kind of database it is.
#include "run/password_setting.h"

#include "db/database_kind.h"

namespace run {

std::string ChosenPassword::refusal(const db::PasswordNeeded& e) const { return e.what() + ("; " + whyNone); }

ChosenPassword passwordFor(PasswordSetting* setting, const std::string& path)
{
    ChosenPassword chosen;
    try {
        if (!setting)
            throw PasswordMissing("no database password is configured");
        chosen.password = setting->databasePassword();
    } catch (const PasswordMissing& e) {
        if (db::kindOfDatabase(path) == db::DatabaseKind::EncryptedFile)
            throw PasswordMissing(std::string("an encrypted database file opens only with the database password, and ")
                                  + e.what());
        chosen.whyNone = e.what();
    }
    return chosen;
}

} // namespace run
