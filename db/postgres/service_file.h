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
// key the client library knows, and never a password (that comes from the setting, or from the
// library's own password file). Throws DbError saying which line is wrong and why, as
// "The file <path> is neither an encrypted database nor a readable connection file: <why>".
ServiceFile readServiceFile(const std::string& path);

} // namespace db::postgres
