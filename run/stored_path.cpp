// The stored file name rule, shared by the index and notes passes.
#include "run/stored_path.h"

#include "run/file_remover.h"

#include <algorithm>
#include <string>
#include <system_error>

namespace run {

namespace fs = std::filesystem;

namespace {

bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

// The name as a relative path with '/' separators, or nothing when it is not one.
std::optional<std::string> relativeName(std::string_view stored)
{
    // A NUL would end the name early at the system call, so another file than the one stored.
    if (stored.empty() || stored.find('\0') != std::string_view::npos)
        return std::nullopt;
    std::string name(stored);
    for (char& c : name) {
        if (c == '\\')
            c = '/';
    }
    // A leading separator covers "\x", UNC "\\server\share" and device "\\?\", "\\.\" names.
    if (name.front() == '/')
        return std::nullopt;
    // "C:\x" and the drive-relative "C:x".
    if (name.size() >= 2 && isDriveLetter(name[0]) && name[1] == ':')
        return std::nullopt;
    std::size_t start = 0;
    while (start <= name.size()) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        if (name.compare(start, end - start, "..") == 0)
            return std::nullopt;
        start = end + 1;
    }
    return name;
}

bool isWithin(const fs::path& inner, const fs::path& outer)
{
    // Both canonical: compared step by step, so "/data/ScanDocs2" is not within "/data/ScanDocs".
    return std::mismatch(outer.begin(), outer.end(), inner.begin(), inner.end()).first == outer.end();
}

[[noreturn]] void fail(const std::error_code& ec) { throw FileError(ec.message()); }

} // namespace

std::optional<fs::path> resolveStoredName(const fs::path& folder, std::string_view storedName)
{
    const std::optional<std::string> name = relativeName(storedName);
    if (!name)
        return std::nullopt;

    const fs::path candidate = fs::path(folder) / *name;
    const fs::path leaf = candidate.filename();
    if (leaf.empty() || leaf == ".")
        return std::nullopt;  // names a folder

    std::error_code ec;
    const fs::path root = fs::canonical(folder, ec);
    if (ec) {
        if (meansNothingThere(ec))
            return std::nullopt;
        fail(ec);
    }
    const fs::path parent = fs::weakly_canonical(candidate.parent_path(), ec);
    if (ec) {
        if (meansNothingThere(ec))
            return std::nullopt;
        fail(ec);
    }
    if (!isWithin(parent, root))
        return std::nullopt;
    return parent / leaf;
}

} // namespace run
