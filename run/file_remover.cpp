// Removing the files an index or notes row names.
#include "run/file_remover.h"

namespace run {

namespace fs = std::filesystem;

bool meansNothingThere(const std::error_code& ec) noexcept
{
    return ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory
           || ec == std::errc::filename_too_long || ec == std::errc::too_many_symbolic_link_levels;
}

bool FileRemover::removeRegularFile(const fs::path& path)
{
    std::error_code ec;
    // Not following a last-step symlink: the link is left alone, and so is whatever it points at.
    const fs::file_status st = fs::symlink_status(path, ec);
    if (st.type() == fs::file_type::not_found || (ec && meansNothingThere(ec)))
        return false;
    if (ec)
        throw FileError(ec.message());
    if (!fs::is_regular_file(st))
        return false;
    if (fault_ && fault_->path == path)
        throw FileError(fault_->code.message());
    if (!fs::remove(path, ec)) {
        if (ec && !meansNothingThere(ec))
            throw FileError(ec.message());
        return false;  // gone in the meantime
    }
    return true;
}

void FileRemover::failRemovalOf(const fs::path& path, std::error_code code)
{
    std::error_code ec;
    fs::path canonical = fs::weakly_canonical(path, ec);
    fault_ = Fault{ec ? path : canonical, code};
}

} // namespace run
