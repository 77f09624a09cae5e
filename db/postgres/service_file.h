// A database server's connection file: one section of a libpq connection service file.
#pragma once

#include <string>
#include <utility>
#include <vector>

namespace db::postgres {

struct ServiceFile {
    std::string section;
    // The section's settings in the file's order (host, port, dbname, user, sslmode, ...).
    std::vector<std::pair<std::string, std::string>> settings;

    // The value of `key`, or empty when the file does not set it.
    std::string value(const std::string& key) const;
};

// Reads and checks the connection file: text, exactly one section, each line "key=value" with a
// key the client library knows, and never a password or an SSL key's passphrase (the password
// comes from the setting, or from the library's own password file or service). Throws DbError saying which line is wrong and why, as
// "The file <path> is neither an encrypted database nor a readable connection file: <why>".
ServiceFile readServiceFile(const std::string& path);

// A service named by PGSERVICE (in PGSERVICEFILE, else ~/.pg_service.conf) fills in what a
// connection file leaves out: the library's rule, and how a user, an sslmode or a password may
// come from a service file. Where the database is stays the file's alone: its folder holds the
// backups and the audit file. Throws DbError, naming the service and the setting, when the
// service would set a host, host address or port that `file` leaves out.
void refuseServerFromService(const std::string& path, const ServiceFile& file);

} // namespace db::postgres
