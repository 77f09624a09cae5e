// The stored file name rule and the walk below a pass's folder, shared by the index and notes passes.
#include "run/stored_path.h"

#include "db/system_error.h"
#include "run/file_remover.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <optional>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

namespace run {

namespace {

bool isDriveLetter(char c) { return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'); }

bool isSeparator(char c) { return c == '/' || c == '\\'; }

// The steps of a stored name, or why the name is refused before anything on disk is looked at.
struct Steps {
    std::optional<StoredOutcome> refusal;
    std::vector<std::string> names;  // without "." and empty steps; the last one is the file's
};

Steps stepsOf(std::string_view stored)
{
    if (stored.empty() || stored.find('\0') != std::string_view::npos)
        return {StoredOutcome::NotAName, {}};
    // A leading separator covers "\x", UNC "\\server\share" and device "\\?\", "\\.\" names.
    if (isSeparator(stored.front()))
        return {StoredOutcome::Absolute, {}};
    // "C:\x" and the drive-relative "C:x".
    if (stored.size() >= 2 && isDriveLetter(stored[0]) && stored[1] == ':')
        return {StoredOutcome::Absolute, {}};
    Steps steps;
    bool namesFolder = false;
    std::size_t start = 0;
    for (;;) {
        std::size_t end = start;
        while (end < stored.size() && !isSeparator(stored[end]))
            ++end;
        const std::string_view step = stored.substr(start, end - start);
        if (step == "..")
            return {StoredOutcome::Climbing, {}};
        namesFolder = step.empty() || step == ".";
        if (!namesFolder)
            steps.names.emplace_back(step);
        if (end == stored.size())
            break;
        start = end + 1;
    }
    if (namesFolder)
        return {StoredOutcome::NotRegularFile, {}};
    return steps;
}

bool nothingThere(int error) { return meansNothingThere(std::error_code(error, std::system_category())); }

[[noreturn]] void fail(int error) { throw FileError(db::systemMessage(error)); }

// Why a step that was not opened as a folder stops the walk. Nothing is followed either way.
StoredOutcome refusedStep(int folder, const char* step)
{
    struct stat st {};
    if (::fstatat(folder, step, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
        return StoredOutcome::ThroughSymlink;
    return StoredOutcome::Missing;
}

} // namespace

StoredFolder::StoredFolder(std::filesystem::path folder) : path_(std::move(folder)) {}

int StoredFolder::openedFolder()
{
    if (!opened_) {
        // The one place a symlink is followed: the folder itself, as the administrator set it up.
        db::FileDescriptor folder(::open(path_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!folder.isOpen()) {
            const int error = errno;
            if (!nothingThere(error))
                fail(error);
        }
        folder_ = std::move(folder);
        opened_ = true;
    }
    return folder_.get();
}

StoredFile StoredFolder::classify(std::string_view storedName) { return walk(storedName, {}); }

StoredFile StoredFolder::walk(std::string_view storedName,
                              const std::function<StoredOutcome(const FoundFile&)>& act)
{
    const Steps steps = stepsOf(storedName);
    if (steps.refusal)
        return {*steps.refusal, 0};
    const int top = openedFolder();
    if (top < 0)
        return {StoredOutcome::Missing, 0};

    // Each step is opened from the handle of the one before and never followed, so whatever is
    // swapped in under a name meanwhile, the walk stays in folders it has itself entered.
    db::FileDescriptor held;
    int at = top;
    for (std::size_t i = 0; i + 1 < steps.names.size(); ++i) {
        const char* step = steps.names[i].c_str();
        db::FileDescriptor next(::openat(at, step, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!next.isOpen()) {
            const int error = errno;
            if (!nothingThere(error))
                fail(error);
            return {refusedStep(at, step), 0};
        }
        held = std::move(next);
        at = held.get();
    }

    const std::string& leaf = steps.names.back();
    struct stat st {};
    if (::fstatat(at, leaf.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        const int error = errno;
        if (!nothingThere(error))
            fail(error);
        return {StoredOutcome::Missing, 0};
    }
    if (!S_ISREG(st.st_mode))
        return {StoredOutcome::NotRegularFile, 0};
    const auto size = static_cast<std::uintmax_t>(st.st_size);
    if (!act)
        return {StoredOutcome::Removable, size};
    std::string relative;
    for (const std::string& step : steps.names)
        relative += (relative.empty() ? "" : "/") + step;
    const StoredOutcome outcome = act(FoundFile{at, leaf.c_str(), size, st.st_dev, st.st_ino, std::move(relative)});
    return {outcome, outcome == StoredOutcome::Removable ? size : 0};
}

} // namespace run
