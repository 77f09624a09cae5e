// Reading a connection file the way the client library reads its service files, more strictly.
#include "db/postgres/service_file.h"

#include "db/db_error.h"
#include "db/file_descriptor.h"
#include "db/system_error.h"

#include <libpq-fe.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <set>
#include <sstream>
#include <system_error>

namespace db::postgres {

namespace {

// Larger than any connection file; a bigger one is something else.
constexpr off_t kMaxSize = off_t{64} * 1024;

// PQconninfoFree releases the whole option array with its strings, so whatever must outlive the
// pointer is copied out first.
struct DefaultsFree {
    void operator()(PQconninfoOption* o) const noexcept { PQconninfoFree(o); }
};

// The keys the client library accepts, asked of the library itself.
const std::set<std::string>& knownKeys()
{
    // Built on the first call and kept for the life of the process. Should PQconndefaults return
    // null, the set is empty and readServiceFile refuses every key.
    static const std::set<std::string> keys = [] {
        std::set<std::string> k;
        const std::unique_ptr<PQconninfoOption, DefaultsFree> defaults(PQconndefaults());
        for (const PQconninfoOption* o = defaults.get(); o && o->keyword; ++o)
            k.insert(o->keyword);
        return k;
    }();
    return keys;
}

// Dropping the carriage return lets files with Windows line ends read the same. Text of blanks
// alone comes back empty.
std::string trimmed(const std::string& s)
{
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos)
        return {};
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

std::string quoted(const std::string& key) { return '"' + key + '"'; }

// Builds the error and leaves the throwing to the caller. The value is shown in the message, which
// is fit for a host, address or port but would not be for a password.
DbError serverFromService(const std::string& path, const std::string& key, const std::string& service,
                          const std::string& value)
{
    return DbError("The connection file " + path + " leaves " + quoted(key) + " out, and the service "
                   + quoted(service) + " that PGSERVICE names sets it (" + key + "=" + value
                   + "): a connection file names its server itself, so set " + key + " in it, or unset PGSERVICE");
}

} // namespace

std::string ServiceFile::value(const std::string& key) const
{
    // A key set to nothing ("port=") gives the same answer as a missing one, and both callers
    // below rely on treating the two alike.
    for (const auto& [k, v] : settings) {
        if (k == key)
            return v;
    }
    return {};
}

ServiceFile readServiceFile(const std::string& path)
{
    const auto fail = [&](const std::string& why) -> DbError {
        return DbError("The file " + path + " is neither an encrypted database nor a readable connection file: "
                       + why);
    };
    // Reads errno when called, so it must come straight after the call that failed.
    const auto systemFailure = [&] { return fail(systemMessage(errno)); };
    // Not blocking, and only a plain file: a named pipe or a device must neither hang the window
    // nor be read from.
    const FileDescriptor in(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    if (in.get() < 0)
        throw systemFailure();
    // Asked of the open descriptor, not the path, so the file checked is the one that is read.
    struct stat st {};
    if (::fstat(in.get(), &st) != 0)
        throw systemFailure();
    if (!S_ISREG(st.st_mode))
        throw fail("it is not a regular file");
    if (st.st_size > kMaxSize)
        throw fail("it is larger than a connection file can be");
    // One byte over the limit tells a full file from one too large: 65536 bytes pass, while a
    // 65537th is read and refused below.
    std::string text(static_cast<std::size_t>(kMaxSize) + 1, '\0');
    std::size_t got = 0;
    while (got < text.size()) {
        const ssize_t n = ::read(in.get(), text.data() + got, text.size() - got);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            throw systemFailure();
        if (n == 0)
            break;
        got += static_cast<std::size_t>(n);
    }
    // Cut to what was read before the search for zero bytes, or the buffer's own filling would be
    // found.
    text.resize(got);
    // It may have grown since it was looked at.
    if (got > static_cast<std::size_t>(kMaxSize))
        throw fail("it is larger than a connection file can be");
    if (text.find('\0') != std::string::npos)
        throw fail("it is not text");

    ServiceFile file;
    bool inSection = false;
    std::set<std::string> seen;
    std::istringstream lines(text);
    std::string raw;
    // Counting in the loop header includes blank and comment lines, so the number matches what an
    // editor shows.
    for (int number = 1; std::getline(lines, raw); ++number) {
        const std::string line = trimmed(raw);
        const std::string where = "line " + std::to_string(number) + ": ";
        // A # starts a comment only at the front of a line; after a value it belongs to the value.
        if (line.empty() || line.front() == '#')
            continue;
        if (line.front() == '[') {
            // The length check refuses "[]", whose name would be empty.
            if (line.back() != ']' || line.size() < 3)
                throw fail(where + "a section name must stand between [ and ]");
            if (inSection)
                throw fail(where + "a connection file holds one section, and this is a second one");
            file.section = line.substr(1, line.size() - 2);
            inSection = true;
            continue;
        }
        if (!inSection)
            throw fail(where + "a setting before the section it belongs to");
        // Only the first = divides the line: "options=-c search_path=app" gives the key "options"
        // and the value "-c search_path=app".
        const auto eq = line.find('=');
        if (eq == std::string::npos)
            throw fail(where + "a setting must read key=value");
        std::string key = trimmed(line.substr(0, eq));
        std::string value = trimmed(line.substr(eq + 1));
        // This key and the next two are ones the library knows, so the knownKeys check would let
        // them through.
        if (key == "password")
            throw fail(where + "it holds a password, which must never be kept in a connection file; the password"
                               " comes from the database password setting, or the client library's password"
                               " file or service");
        if (key == "sslpassword")
            throw fail(where + "it holds the passphrase of an SSL key, which must never be kept in a connection"
                               " file and could reach pg_dump only on its command line");
        if (key == "service")
            throw fail(where + "a connection file cannot name another service");
        if (!knownKeys().contains(key))
            throw fail(where + quoted(key) + " is not a connection setting");
        // The set takes a copy of the key; the original is moved away only afterwards.
        if (!seen.insert(key).second)
            throw fail(where + quoted(key) + " is set twice");
        file.settings.emplace_back(std::move(key), std::move(value));
    }
    if (!inSection)
        throw fail("it holds no section");
    // Also refuses "dbname=" with nothing after it.
    if (file.value("dbname").empty())
        throw fail("it names no database (dbname)");
    return file;
}

void refuseServerFromService(const std::string& path, const ServiceFile& file)
{
    const char* service = std::getenv("PGSERVICE");
    if (!service || !*service)
        return;
    // The library's defaults as it would apply them: the service's settings, then the
    // environment's, then its own. A setting the service gives differs from what the other two
    // would; one the service does not find is left to the connection, which says so.
    const std::unique_ptr<PQconninfoOption, DefaultsFree> defaults(PQconndefaults());
    for (const PQconninfoOption* o = defaults.get(); o && o->keyword; ++o) {
        const std::string key = o->keyword;
        // A non-empty value in the file settles the matter, and a default without a value sets
        // nothing.
        if ((key != "host" && key != "hostaddr" && key != "port") || !file.value(key).empty() || !o->val)
            continue;
        const char* fromEnvironment = o->envvar ? std::getenv(o->envvar) : nullptr;
        const char* otherwise = fromEnvironment && *fromEnvironment ? fromEnvironment : o->compiled;
        // With a built-in port of 5432 and PGPORT unset, a service's 5433 differs and is refused;
        // with PGPORT=5433 it is equal and passes. Host normally has no built-in value, so without
        // PGHOST any host the service gives is refused.
        if (otherwise && std::strcmp(o->val, otherwise) == 0)
            continue;
        throw serverFromService(path, key, service, o->val);
    }
}

} // namespace db::postgres
