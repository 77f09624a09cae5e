// Removing the files an index or notes row names.
#include "run/file_remover.h"
#include "db/system_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace run {

bool meansNothingThere(const std::error_code& ec) noexcept
{
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory
           || ec == std::errc::filename_too_long || ec == std::errc::too_many_symbolic_link_levels;
}

StoredFile FileRemover::remove(StoredFolder& folder, std::string_view storedName,
                               const std::function<bool(const FoundFile&)>& keep)
{
    return folder.walk(storedName, [this, &keep](const FoundFile& file) {
        if (keep && keep(file))
            return StoredOutcome::Removable;
        if (fault_ && fault_->device == file.device && fault_->inode == file.inode)
            throw FileError(fault_->code.message());
        struct stat at {};
        if (::fstat(file.folder, &at) != 0)
            throw FileError(db::systemMessage(errno));
        // Flags 0: a folder put under the name since the walk looked is never removed.
        if (::unlinkat(file.folder, file.name, 0) == 0) {
            ++removed_;
            const bool known = std::any_of(touched_.begin(), touched_.end(), [&at](const Touched& t) {
                return t.device == at.st_dev && t.inode == at.st_ino;
            });
            if (!known) {
                db::FileDescriptor kept(::fcntl(file.folder, F_DUPFD_CLOEXEC, 0));
                if (!kept.isOpen())
                    throw FileError(db::systemMessage(errno));
                touched_.push_back({at.st_dev, at.st_ino, std::move(kept)});
            }
            return StoredOutcome::Removable;
        }
        const int error = errno;
        if (error == EISDIR)
            return StoredOutcome::NotRegularFile;
        if (meansNothingThere(std::error_code(error, std::system_category())))
            return StoredOutcome::Missing;  // gone in the meantime
        throw FileError(db::systemMessage(error));
    });
}

void FileRemover::syncFolders()
{
    std::vector<Touched> touched = std::move(touched_);
    touched_.clear();
    for (const Touched& t : touched) {
        if (::fsync(t.folder.get()) != 0)
            throw FileError(db::systemMessage(errno));
    }
}

void FileRemover::failRemovalOf(const std::filesystem::path& file, std::error_code code)
{
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        throw FileError(db::systemMessage(errno));
    fault_ = Fault{st.st_dev, st.st_ino, code};
}

} // namespace run
