// Reads the database password from the environment or, failing that, the credential store.
#include "app/deployment_password.h"

#include <qt6keychain/keychain.h>

#include <QEventLoop>

#include <unistd.h>

#include <cstdlib>
#include <cstring>

namespace {

// explicit_bzero is a write the compiler may not drop, though the bytes are never read again, as
// in the destructor below.
void wipe(char* bytes, std::size_t size) noexcept { ::explicit_bzero(bytes, size); }

} // namespace

std::string howToConfigurePassword()
{
    return std::string("set the environment variable ") + kPasswordVariable
           + ", or store the password in the credential store under the service \"" + kKeychainService
           + "\" and the key \"" + kKeychainKey + "\" (on Linux: secret-tool store --label=\"Purgewell database password\" server "
           + kKeychainService + " user " + kKeychainKey + " type plaintext)";
}

std::string passwordHelp()
{
    return std::string("password: from the environment variable ") + kPasswordVariable
           + ", else from the credential store\nunder the service \"" + kKeychainService + "\" and the key \""
           + kKeychainKey
           + "\". An encrypted database file\n"
             "needs it. For a server's connection file, when neither holds one, libpq's own files apply: its\n"
             "password file (PGPASSFILE, else ~/.pgpass) and a service PGSERVICE names (in PGSERVICEFILE,\n"
             "else ~/.pg_service.conf), which may give the password and settings the connection file leaves\n"
             "out, never the host, host address or port; the connection file's own settings come first.\n";
}

DeploymentPassword::DeploymentPassword(FromEnvironment)
{
    // The "=" keeps a longer name from matching: an entry PURGEWELL_DB_PASSWORD_X=abc is passed
    // over.
    const std::string prefix = std::string(kPasswordVariable) + "=";
    bool taken = false;
    // The first entry is the one a lookup by name finds. Every entry is wiped where it stands:
    // the process's starting environment, which other processes of the user can read, would keep
    // it after the name is gone.
    for (char** entry = environ; entry && *entry; ++entry) {
        if (std::strncmp(*entry, prefix.c_str(), prefix.size()) != 0)
            continue;
        // Points into the environment entry itself, so the length and the copy must both be taken
        // before the wipe: afterwards the value reads as empty.
        char* value = *entry + prefix.size();
        const std::size_t size = std::strlen(value);
        // A flag, not a test for an empty string: with a first entry "NAME=" and a second
        // "NAME=abc", the empty one counts and abc is only wiped.
        if (!taken)
            fromEnvironment_.assign(value, size);
        taken = true;
        wipe(value, size);
    }
    ::unsetenv(kPasswordVariable);
}

// The result is built straight in the caller's object, which is why this compiles with the copy
// constructor deleted.
DeploymentPassword DeploymentPassword::takeFromEnvironment() { return DeploymentPassword(FromEnvironment{}); }

// Runs before the string member frees its buffer, while the bytes can still be reached.
DeploymentPassword::~DeploymentPassword() { wipe(fromEnvironment_.data(), fromEnvironment_.size()); }

// A store password is not kept here, so each call without an environment password asks the store
// again. That wait runs an event loop, in which the caller's other events are handled.
std::string DeploymentPassword::databasePassword()
{
    if (!fromEnvironment_.empty())
        return fromEnvironment_;

    QKeychain::ReadPasswordJob job(QString::fromUtf8(kKeychainService));
    // The job lives on the stack, so it must not delete itself when it finishes.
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
    // If the job finishes inside start(), quit() comes before the loop runs and has no effect;
    // exec() would then wait for good.
    if (!finished)
        wait.exec();

    // An empty stored password counts as none and falls through to the first throw.
    if (job.error() == QKeychain::NoError && !job.textData().isEmpty())
        return job.textData().toStdString();
    if (job.error() == QKeychain::NoError || job.error() == QKeychain::EntryNotFound)
        throw run::PasswordMissing("no database password is configured: " + howToConfigurePassword());
    throw run::PasswordMissing("no database password could be read from the credential store ("
                               + job.errorString().toStdString() + "): " + howToConfigurePassword());
}
