// Temporary folders for tests.
#include "tests/support/temp_folder.h"

#include <cstdlib>
#include <stdexcept>
#include <string>
#include <system_error>

namespace testing_support {

TempFolder::TempFolder()
{
    std::string templ = (std::filesystem::temp_directory_path() / "purgewell-XXXXXX").string();
    if (!::mkdtemp(templ.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = templ;
}

TempFolder::~TempFolder()
{
    std::error_code ec;
    // Undo anything a test made unremovable before clearing up.
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
}

} // namespace testing_support
