// Finding the server's client tools and asking pg_dump its version.
#include "db/postgres/dump_tools.h"

#include "db/db_error.h"
#include "db/postgres/tool_process.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <sstream>
#include <system_error>

namespace db::postgres {

namespace fs = std::filesystem;

namespace {

constexpr const char* kDebianRoot = "/usr/lib/postgresql";

bool isProgram(const fs::path& path)
{
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::optional<fs::path> newestDebianDump()
{
    std::optional<fs::path> found;
    int newest = -1;
    std::error_code ec;
    for (fs::directory_iterator it(kDebianRoot, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.empty() || name.size() > 4 || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        const fs::path dump = it->path() / "bin" / "pg_dump";
        if (std::stoi(name) > newest && isProgram(dump)) {
            newest = std::stoi(name);
            found = dump;
        }
    }
    return found;
}

std::optional<fs::path> dumpOnPath()
{
    const char* path = std::getenv("PATH");  // NOLINT(concurrency-mt-unsafe): read once, never set by us
    std::istringstream folders(path ? path : "");
    std::string folder;
    while (std::getline(folders, folder, ':')) {
        if (folder.empty())
            continue;  // the current folder is no place to take a tool from
        const fs::path dump = fs::path(folder) / "pg_dump";
        if (isProgram(dump))
            return dump;
    }
    return std::nullopt;
}

// The major version pg_dump says it is, or the reason it says none.
int askVersion(const fs::path& dump, std::string& failure, const std::function<void()>& tick)
{
    std::string out;
    ToolProcess tool(ToolRun{{dump.string(), "--version"}, environmentWith({}, {}), -1, -1});
    tool.finish(
        [&](const char* data, std::size_t size) {
            if (out.size() < 4096)
                out.append(data, size);
        },
        tick);
    if (!tool.succeeded()) {
        failure = dump.string() + " --version failed (" + tool.howItEnded() + ")"
                  + (tool.errors().empty() ? "" : ": " + tool.errors());
        return 0;
    }
    const int major = majorVersionOf(out.substr(0, out.find('\n')));
    if (major == 0)
        failure = dump.string() + " --version gave no version: " + out.substr(0, out.find('\n'));
    return major;
}

} // namespace

int majorVersionOf(const std::string& versionLine)
{
    // The first number after the program's name: "(PostgreSQL)" or a packager's word may come between.
    const auto space = versionLine.find(' ');
    if (space == std::string::npos)
        return 0;
    for (std::size_t i = space; i < versionLine.size(); ++i) {
        if (std::isdigit(static_cast<unsigned char>(versionLine[i])) == 0)
            continue;
        if (std::isspace(static_cast<unsigned char>(versionLine[i - 1])) == 0)
            return 0;
        int major = 0;
        for (; i < versionLine.size() && std::isdigit(static_cast<unsigned char>(versionLine[i])) != 0; ++i) {
            major = major * 10 + (versionLine[i] - '0');
            if (major > 9999)
                return 0;
        }
        return major;
    }
    return 0;
}

DumpTools findDumpTools(int serverVersion, const std::function<void()>& tick)
{
    // From 10 on the major version is the first number; before, the first two, which only a dump of
    // 9.x could fall short of, and none of those is still made.
    const int serverMajor = serverVersion / 10000;
    const std::string needed = "The database server runs PostgreSQL " + std::to_string(serverMajor)
                               + ", and the backup needs its pg_dump " + std::to_string(serverMajor) + " or newer; ";

    std::optional<fs::path> dump;
    std::string where;
    const char* folder = std::getenv(kToolFolderVariable);  // NOLINT(concurrency-mt-unsafe): as above
    if (folder && *folder) {
        where = std::string("in ") + folder + " (" + kToolFolderVariable + ")";
        if (isProgram(fs::path(folder) / "pg_dump"))
            dump = fs::path(folder) / "pg_dump";
    } else {
        where = std::string("in ") + kDebianRoot + "/<version>/bin or on PATH";
        dump = newestDebianDump();
        if (!dump)
            dump = dumpOnPath();
    }
    if (!dump)
        throw DbError(needed + "found no pg_dump " + where);

    std::string failure;
    const int major = askVersion(*dump, failure, tick);
    if (major == 0)
        throw DbError(needed + failure);
    if (major < serverMajor)
        throw DbError(needed + "found pg_dump " + std::to_string(major) + " at " + dump->string());

    const fs::path restore = dump->parent_path() / "pg_restore";
    if (!isProgram(restore))
        throw DbError("The backup is checked with the pg_restore beside " + dump->string() + ", and there is none");
    return DumpTools{dump->string(), restore.string()};
}

} // namespace db::postgres
