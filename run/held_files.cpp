// Reading a backup's manifest of held files, and the rename that brings one back.
#include "run/held_files.h"

#include "db/system_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <iterator>
#include <sstream>
#include <map>
#include <set>
#include <stdexcept>

namespace run {

namespace {

std::vector<std::string> split(const std::string& text, char by)
{
    std::vector<std::string> parts;
    std::size_t from = 0;
    for (std::size_t at; (at = text.find(by, from)) != std::string::npos; from = at + 1)
        parts.push_back(text.substr(from, at - from));
    parts.push_back(text.substr(from));
    return parts;
}

// A path the run wrote: relative, '/'-separated, no empty step, no "." or "..", no zero byte and
// no backslash; anything else could climb out of the database folder.
std::optional<std::vector<std::string>> stepsOf(const std::string& path)
{
    if (path.empty() || path.find('\0') != std::string::npos || path.find('\\') != std::string::npos)
        return std::nullopt;
    std::vector<std::string> steps = split(path, '/');
    for (const std::string& s : steps) {
        if (s.empty() || s == "." || s == "..")
            return std::nullopt;
    }
    return steps;
}

const char* folderOfPass(const std::string& pass)
{
    if (pass == "Docindx")
        return "ScanDocs";
    if (pass == "PhotoIndex")
        return "Photos";
    if (pass == "Notes")
        return "Notes";
    return nullptr;
}

// Why `file` is not taken, or nothing: its source lies in its pass's folder, and its held place
// in the backup's folder or in the held folder of a folder on the source's way.
std::optional<std::string> refusalOf(const HeldFile& file, const std::string& backupName)
{
    const char* folder = folderOfPass(file.pass);
    if (!folder)
        return "an unknown pass";
    const auto source = stepsOf(file.source);
    const auto held = stepsOf(file.held);
    if (!source || !held)
        return "a path that is not a plain relative path";
    if (source->size() < 2 || (*source)[0] != folder)
        return std::string("a source outside ") + folder + "/";
    if (held->size() >= 2 && (*held)[0] == backupName + ".files") {
        // The manifest is the backup's record, never a file to move anywhere.
        if (held->size() == 2 && (*held)[1] == kHeldManifest)
            return "a held place that is the manifest itself";
        return std::nullopt;
    }
    // <a folder on the source's way>/.purgewell-held/<backup>/...
    for (std::size_t i = 1; i + 2 < held->size() && i < source->size(); ++i) {
        if ((*held)[i] != kOtherFileSystemFolder || (*held)[i + 1] != backupName)
            continue;
        bool onTheWay = true;
        for (std::size_t j = 0; j < i; ++j)
            onTheWay = onTheWay && (*held)[j] == (*source)[j];
        if (onTheWay)
            return std::nullopt;
    }
    return "a held place outside the backup's held folders";
}

// Whether each folder from the database folder down to the last step's is a real folder, none
// of them a symbolic link.
bool plainFolders(const std::filesystem::path& databaseFolder, const std::string& path, bool& missing)
{
    std::filesystem::path at = databaseFolder;
    const std::vector<std::string> steps = split(path, '/');
    for (std::size_t i = 0; i + 1 < steps.size(); ++i) {
        at /= steps[i];
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0) {
            missing = errno == ENOENT;
            return false;
        }
        if (!S_ISDIR(st.st_mode))
            return false;
    }
    return true;
}

} // namespace

int syncFolder(const std::filesystem::path& folder)
{
    const int fd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return errno;
    const int rc = ::fsync(fd) == 0 ? 0 : errno;
    (void)::close(fd);
    return rc;
}

std::filesystem::path heldFolderOf(const std::filesystem::path& backup)
{
    return std::filesystem::path(backup.string() + ".files");
}

db::FileDescriptor openHeldRecord(const std::filesystem::path& backup, int flags, std::string& why)
{
    why.clear();
    const std::filesystem::path parent = backup.has_parent_path() ? backup.parent_path() : std::filesystem::path(".");
    const std::string folderName = heldFolderOf(backup.filename()).string();
    db::FileDescriptor top(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!top.isOpen()) {
        if (errno != ENOENT)
            why = db::systemMessage(errno);
        return {};
    }
    db::FileDescriptor folder(::openat(top.get(), folderName.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder.isOpen()) {
        const int error = errno;
        struct stat st {};
        if (error == ENOENT)
            return {};
        if (::fstatat(top.get(), folderName.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            why = folderName + " is a symbolic link, not the backup's own folder; it was not followed";
        else if (error == ENOTDIR)
            why = folderName + " is not a folder";
        else
            why = db::systemMessage(error);
        return {};
    }
    db::FileDescriptor record(::openat(folder.get(), kHeldManifest, flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!record.isOpen()) {
        const int error = errno;
        struct stat st {};
        if (error == ENOENT)
            return {};
        if (::fstatat(folder.get(), kHeldManifest, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))
            why = std::string(kHeldManifest) + " is a symbolic link, not a record the run wrote; it was not followed";
        else
            why = db::systemMessage(error);
        return {};
    }
    struct stat st {};
    if (::fstat(record.get(), &st) != 0) {
        why = db::systemMessage(errno);
        return {};
    }
    if (!S_ISREG(st.st_mode)) {
        why = std::string(kHeldManifest) + " is not a regular file";
        return {};
    }
    return record;
}

HeldManifest readHeldManifest(const std::filesystem::path& backup)
{
    HeldManifest manifest;
    const std::filesystem::path path = heldFolderOf(backup) / kHeldManifest;
    std::string why;
    const db::FileDescriptor record = openHeldRecord(backup, O_RDONLY, why);
    if (!record.isOpen()) {
        if (why.empty())
            return manifest;
        throw std::runtime_error("The manifest " + path.string() + " could not be read: " + why);
    }
    std::string text;
    char buffer[8192];
    for (;;) {
        const ssize_t got = ::read(record.get(), buffer, sizeof buffer);
        if (got < 0 && errno == EINTR)
            continue;
        if (got < 0)
            throw std::runtime_error("The manifest " + path.string() + " could not be read: " + db::systemMessage(errno));
        if (got == 0)
            break;
        text.append(buffer, static_cast<std::size_t>(got));
    }
    std::istringstream in(text);
    manifest.found = true;
    const std::string backupName = backup.filename().string();
    std::vector<std::pair<std::string, HeldFile>> files;  // by batch
    std::vector<std::string> committed;
    std::vector<std::string> back;
    std::string line;
    std::size_t number = 0;
    while (std::getline(in, line)) {
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        if (line.empty())
            continue;
        const std::vector<std::string> f = split(line, '\t');
        if ((f[0] == "hold" || f[0] == "entries" || f[0] == "warn") && f.size() == 2)
            continue;
        if (f[0] == "said" && f.size() == 1)
            continue;
        if (line == kEscapedKeysLine) {
            manifest.keysEscaped = true;
            continue;
        }
        if (f[0] == "commit" && f.size() == 2) {
            committed.push_back(f[1]);
            continue;
        }
        if (f[0] == "back" && f.size() == 2) {
            back.push_back(f[1]);
            continue;
        }
        if (f[0] == "file" && (f.size() == 7 || f.size() == 8)) {
            HeldFile file{f[2], f[3], f[4], f[5], f[6], f.size() == 8 ? f[7] : std::string()};
            if (const std::optional<std::string> why = refusalOf(file, backupName))
                manifest.refused.push_back("line " + std::to_string(number) + ": " + *why);
            else
                files.emplace_back(f[1], std::move(file));
            continue;
        }
        if (f[0] == "void" && f.size() == 3) {
            // That line's rename never happened: the place holds some other file, or none.
            for (auto i = files.rbegin(); i != files.rend(); ++i) {
                if (i->first == f[1] && i->second.held == f[2]) {
                    files.erase(std::next(i).base());
                    break;
                }
            }
            continue;
        }
        // A line cut short by a crash while it was written is the one a run left last.
        manifest.refused.push_back("line " + std::to_string(number) + ": not a record of the manifest");
    }
    const auto has = [](const std::vector<std::string>& list, const std::string& batch) {
        for (const std::string& b : list) {
            if (b == batch)
                return true;
        }
        return false;
    };
    // A held place listed again (a notes file, listed by the Notes pass and again by the batch that
    // saved its complaint) is as its last batch left it.
    std::map<std::string, std::size_t> lastListing;
    for (std::size_t i = 0; i < files.size(); ++i)
        lastListing[files[i].second.held] = i;
    // Only a committed batch's files belong to the backup; a batch whose files went back has none.
    for (std::size_t i = 0; i < files.size(); ++i) {
        auto& [batch, file] = files[i];
        if (lastListing[file.held] == i && has(committed, batch) && !has(back, batch))
            manifest.files.push_back(std::move(file));
    }
    return manifest;
}

MoveBack moveBack(const std::filesystem::path& databaseFolder, const HeldFile& file, std::string& why,
                  std::set<std::filesystem::path>* unsynced)
{
    bool missing = false;
    if (!plainFolders(databaseFolder, file.held, missing))
        return missing ? MoveBack::NotHeld : MoveBack::Refused;
    struct stat held {};
    if (::lstat((databaseFolder / file.held).c_str(), &held) != 0)
        return MoveBack::NotHeld;
    if (!S_ISREG(held.st_mode)) {
        why = "the held place holds no regular file";
        return MoveBack::Refused;
    }
    missing = false;
    if (!plainFolders(databaseFolder, file.source, missing)) {
        if (missing)
            return MoveBack::FolderGone;
        why = "a folder on the way is a symbolic link or no folder";
        return MoveBack::Refused;
    }
    const std::filesystem::path from = databaseFolder / file.held;
    const std::filesystem::path to = databaseFolder / file.source;
    // Never over a file another user put at the place meanwhile, not even between a check and the rename.
    if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0) {
        if (errno == EEXIST)
            return MoveBack::PlaceTaken;
        why = db::systemMessage(errno);
        return MoveBack::Refused;
    }
    // The rename outlives a power cut only once both folders are on the disk.
    if (unsynced) {
        unsynced->insert(to.parent_path());
        unsynced->insert(from.parent_path());
        return MoveBack::Moved;
    }
    if (const int error = syncFolder(to.parent_path()); error != 0) {
        why = "moved back, but its folder could not be synced: " + db::systemMessage(error);
        return MoveBack::Moved;
    }
    if (const int error = syncFolder(from.parent_path()); error != 0)
        why = "moved back, but the held folder could not be synced: " + db::systemMessage(error);
    return MoveBack::Moved;
}

namespace {

std::string recordText(int fd)
{
    std::string text;
    char buffer[8192];
    for (off_t at = 0;;) {
        const ssize_t got = ::pread(fd, buffer, sizeof buffer, at);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return text;
        text.append(buffer, static_cast<std::size_t>(got));
        at += got;
    }
}

} // namespace

std::string storedNameSteps(const std::string& stored)
{
    std::string text;
    std::string step;
    const auto flush = [&] {
        if (!step.empty() && step != ".")
            text += (text.empty() ? "" : "/") + step;
        step.clear();
    };
    for (const char c : stored) {
        if (c == '/' || c == '\\')
            flush();
        else
            step += c;
    }
    flush();
    return text;
}

std::vector<UnsaidWarning> unsaidWarnings(const std::vector<std::filesystem::path>& backups)
{
    std::vector<UnsaidWarning> warnings;
    for (auto backup = backups.rbegin(); backup != backups.rend(); ++backup) {
        std::string why;
        const db::FileDescriptor record = openHeldRecord(*backup, O_RDONLY, why);
        if (!record.isOpen())
            continue;
        const std::string text = recordText(record.get());
        std::vector<std::string> pending;
        std::size_t from = 0;
        for (std::size_t end; (end = text.find('\n', from)) != std::string::npos; from = end + 1) {
            const std::string line = text.substr(from, end - from);
            if (line.starts_with("warn\t"))
                pending.push_back(line.substr(5));
            else if (line == "said")
                pending.clear();
        }
        for (std::string& t : pending)
            warnings.push_back({*backup, std::move(t)});
    }
    return warnings;
}

std::vector<std::string> markWarningsSaid(const std::vector<UnsaidWarning>& warnings) noexcept
{
    std::vector<std::string> failed;
    std::set<std::filesystem::path> done;
    for (const UnsaidWarning& w : warnings) {
        if (!done.insert(w.backup).second)
            continue;
        try {
            std::string why;
            const db::FileDescriptor record = openHeldRecord(w.backup, O_RDWR | O_APPEND, why);
            // A line ends each write, so the said line never runs into a line cut short before it.
            const std::string text = record.isOpen() ? recordText(record.get()) : std::string();
            const std::string line = std::string(!text.empty() && text.back() != '\n' ? "\n" : "") + "said\n";
            if (!record.isOpen()) {
                failed.push_back((heldFolderOf(w.backup) / kHeldManifest).string() + ": "
                                 + (why.empty() ? db::systemMessage(ENOENT) : why));
                continue;
            }
            if (::write(record.get(), line.data(), line.size()) != static_cast<ssize_t>(line.size()))
                failed.push_back((heldFolderOf(w.backup) / kHeldManifest).string() + ": "
                                 + db::systemMessage(errno ? errno : ENOSPC));
        } catch (const std::exception& e) {
            failed.emplace_back(e.what());
        }
    }
    return failed;
}

} // namespace run
