// Reads the database password from the environment or, failing that, the credential store.
#include "app/deployment_password.h"

#include <qt6keychain/keychain.h>

#include <QEventLoop>

#include <cstdlib>

std::string howToConfigurePassword()
{
    return std::string("set the environment variable ") + kPasswordVariable
           + ", or store the password in the credential store under the service \"" + kKeychainService
           + "\" and the key \"" + kKeychainKey + "\" (on Linux: secret-tool store --label=\"Purgewell database password\" server "
           + kKeychainService + " user " + kKeychainKey + " type plaintext)";
}

std::string DeploymentPassword::databasePassword()
{
    if (const char* fromEnvironment = std::getenv(kPasswordVariable); fromEnvironment && *fromEnvironment)
        return fromEnvironment;

    QKeychain::ReadPasswordJob job(QString::fromUtf8(kKeychainService));
    job.setAutoDelete(false);
    job.setKey(QString::fromUtf8(kKeychainKey));
    // Never a clear-text copy in the settings when no store is there.
    job.setInsecureFallback(false);
    QEventLoop wait;
    bool finished = false;
    QObject::connect(&job, &QKeychain::Job::finished, &wait, [&] {
        finished = true;
        wait.quit();
    });
    job.start();
    if (!finished)
        wait.exec();

    if (job.error() == QKeychain::NoError && !job.textData().isEmpty())
        return job.textData().toStdString();
    if (job.error() == QKeychain::NoError || job.error() == QKeychain::EntryNotFound)
        throw run::PasswordMissing("no database password is configured: " + howToConfigurePassword());
    throw run::PasswordMissing("no database password could be read from the credential store ("
                               + job.errorString().toStdString() + "): " + howToConfigurePassword());
}
