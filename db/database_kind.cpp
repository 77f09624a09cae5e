// Telling a database server's connection file from an encrypted database file by its first bytes.
#include "db/database_kind.h"

#include "db/file_descriptor.h"
#include "db/unicode_upper.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string_view>

namespace db {

namespace {

// Enough for any comment block above the first section; a database file's first page decides sooner.
constexpr std::size_t kHeadSize = 4096;

constexpr std::string_view kExtension = ".pgservice";

bool hasConnectionFileName(std::string_view path)
{
    if (path.size() < kExtension.size())
        return false;
    const std::string_view tail = path.substr(path.size() - kExtension.size());
    for (std::size_t i = 0; i < tail.size(); ++i) {
        const char c = tail[i];
        if ((c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c) != kExtension[i])
            return false;
    }
    return true;
}

// Text through and through, and its first line that is neither blank nor a comment opens a
// section. An encrypted database file is random bytes from its first: a page of them is never
// text, while one byte in 256 of them would open a section.
bool readsAsConnectionFile(std::string_view text)
{
    for (const char c : text) {
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 && c != '\t' && c != '\n' && c != '\r')
            return false;
        if (b == 0x7f)
            return false;
    }
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t start = at;
        if (!decodeUtf8(text, at)) {
            // A head cut off in the middle of a character is still text.
            if (text.size() != kHeadSize || text.size() - start >= 4)
                return false;
            text = text.substr(0, start);
        }
    }
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        std::string_view line = text.substr(0, end);
        text = end == std::string_view::npos ? std::string_view() : text.substr(end + 1);
        const std::size_t first = line.find_first_not_of(" \t\r");
        if (first == std::string_view::npos)
            continue;
        line.remove_prefix(first);
        if (line.front() == '#')
            continue;
        const std::size_t last = line.find_last_not_of(" \t\r");
        return line.front() == '[' && line[last] == ']';
    }
    return false;
}

} // namespace

DatabaseKind kindOfDatabase(const std::string& path)
{
    // Named as one, it is read as one, so what is wrong with it is said in those terms.
    if (hasConnectionFileName(path))
        return DatabaseKind::ServerConnection;
    // Not blocking: a named pipe in the database's place must not hang the window.
    const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    struct stat st {};
    if (file.get() < 0 || ::fstat(file.get(), &st) != 0 || !S_ISREG(st.st_mode))
        return DatabaseKind::EncryptedFile;  // its engine says what is wrong with it
    char head[kHeadSize];
    const ssize_t n = ::pread(file.get(), head, sizeof head, 0);
    if (n < 0)
        return DatabaseKind::EncryptedFile;
    const std::string_view text(head, static_cast<std::size_t>(n));
    return readsAsConnectionFile(text) ? DatabaseKind::ServerConnection : DatabaseKind::EncryptedFile;
}

const std::vector<DatabaseFileFilter>& databaseFileFilters()
{
    // The database file's name and pattern are the ones its users have always seen.
    static const std::vector<DatabaseFileFilter> filters = {
        {"DB Files", "*.MDB"},
        {"Server connections", "*" + std::string(kExtension)},
    };
    return filters;
}

} // namespace db
