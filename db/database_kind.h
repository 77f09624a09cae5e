// Which engine a chosen file is for: an encrypted database file or a database server's connection file.
#pragma once

#include <string>
#include <vector>

namespace db {

enum class DatabaseKind { EncryptedFile, ServerConnection };

// A file named *.pgservice (in any case) is a connection file, and so is a file whose first page
// is text (UTF-8, no control characters but tabs and line ends) and whose first line that is
// neither empty nor a comment opens a section ("[name]"); an encrypted database file is random
// bytes from its first and never reads so. Anything else, a file that cannot be read included, is
// taken for an encrypted database file, whose engine then says what is wrong with it.
DatabaseKind kindOfDatabase(const std::string& path);

// What a file dialog offers for each kind, in the order it offers them: the name it shows and
// the pattern of the files it lists.
struct DatabaseFileFilter {
    std::string name;
    std::string pattern;
    std::string text() const { return name + " (" + pattern + ")"; }
};
const std::vector<DatabaseFileFilter>& databaseFileFilters();

} // namespace db
