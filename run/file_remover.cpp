// Removing the files an index or notes row names.
#include "run/file_remover.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace run {

namespace {

std::string systemMessage(int error) { return std::error_code(error, std::system_category()).message(); }

} // namespace

bool meansNothingThere(const std::error_code& ec) noexcept
{
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory
           || ec == std::errc::filename_too_long || ec == std::errc::too_many_symbolic_link_levels;
}

StoredFile FileRemover::remove(StoredFolder& folder, std::string_view storedName)
{
    return folder.walk(storedName, [this](const FoundFile& file) {
        if (fault_ && fault_->device == file.device && fault_->inode == file.inode)
            throw FileError(fault_->code.message());
        // Flags 0: a folder put under the name since the walk looked is never removed.
        if (::unlinkat(file.folder, file.name, 0) == 0) {
            ++removed_;
            return StoredOutcome::Removable;
        }
        const int error = errno;
        if (error == EISDIR)
            return StoredOutcome::NotRegularFile;
        if (meansNothingThere(std::error_code(error, std::system_category())))
            return StoredOutcome::Missing;  // gone in the meantime
        throw FileError(systemMessage(error));
    });
}

void FileRemover::failRemovalOf(const std::filesystem::path& file, std::error_code code)
{
    struct stat st {};
    if (::stat(file.c_str(), &st) != 0)
        throw FileError(systemMessage(errno));
    fault_ = Fault{st.st_dev, st.st_ino, code};
}

} // namespace run
