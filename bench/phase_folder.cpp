// Each phase's fresh copy, made durable before the phase, and gone after it.
#include "bench/phase_folder.h"

#include "tools/sample_database.h"

#include <fcntl.h>
#include <sys/vfs.h>
#include <unistd.h>

#include <cerrno>

namespace bench {

namespace fs = std::filesystem;

namespace {

// Returns the error instead of throwing, so that the PhaseFolder constructor can keep it for
// problem(). The errno of fsync is saved before close can change it.
std::error_code syncOne(const fs::path& path, int flags)
{
    const int fd = ::open(path.c_str(), flags | O_CLOEXEC);
    if (fd < 0)
        return {errno, std::system_category()};
    const int synced = ::fsync(fd);
    const int error = errno;
    (void)::close(fd);
    return synced == 0 ? std::error_code() : std::error_code(error, std::system_category());
}

// Every file and folder under `root`, and `root` itself, on the disk.
std::error_code syncTree(const fs::path& root)
{
    std::error_code ec;
    // An error while walking ends the loop through `ec`, which is why it is checked again
    // afterwards.
    for (fs::recursive_directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
        // Does not follow links: a symbolic link is neither a regular file nor a folder here and
        // is skipped, so nothing outside the tree is synced through one.
        const fs::file_status s = it->symlink_status(ec);
        if (ec)
            return ec;
        if (fs::is_regular_file(s) || fs::is_directory(s)) {
            if (const std::error_code synced = syncOne(it->path(), fs::is_directory(s) ? O_RDONLY | O_DIRECTORY : O_RDONLY))
                return synced;
        }
    }
    if (ec)
        return ec;
    // The iterator does not yield `root` itself, so it is synced separately; its parent follows,
    // because that holds the entry naming `root`.
    if (const std::error_code synced = syncOne(root, O_RDONLY | O_DIRECTORY))
        return synced;
    return syncOne(root.parent_path(), O_RDONLY | O_DIRECTORY);
}

} // namespace

// Gives false when statfs fails, so a folder that cannot be examined counts as a disk.
bool inMemory(const fs::path& folder)
{
    constexpr long kTmpfsMagic = 0x01021994;
    struct statfs fsInfo{};
    return ::statfs(folder.c_str(), &fsInfo) == 0 && static_cast<long>(fsInfo.f_type) == kTmpfsMagic;
}

// Failures of the copying are kept rather than thrown, so the caller has to ask problem() before
// starting a phase.
PhaseFolder::PhaseFolder(const Place& place)
    : path_(place.work / "phase"), server_(place.server), serverSample_(place.serverSample), pooled_(place.pooled)
{
    // Clears what an earlier phase may have left. Its error is dropped because a file still in the
    // way makes the copy fail, as the copy does not overwrite.
    fs::remove_all(path_, error_);
    error_.clear();
    fs::copy(place.original, path_, fs::copy_options::recursive, error_);
    if (error_)
        return;
    if (server_) {
        try {
            // The database is copied before the connection file naming it is written, and both
            // come before syncTree, so that file is on the disk too when the phase starts.
            server_->copy(serverSample_, kServerPhase);
            writeConnectionFile(database(), pooled_ ? server_->pooledAddress(kServerPhase)
                                                    : server_->address(kServerPhase));
        } catch (const std::exception& e) {
            serverProblem_ = e.what();
        }
    }
    error_ = syncTree(path_);
}

PhaseFolder::~PhaseFolder()
{
    if (server_)
        server_->drop(kServerPhase);
    // The error is ignored, as a destructor must not throw.
    std::error_code ec;
    fs::remove_all(path_, ec);
}

fs::path PhaseFolder::database() const { return path_ / (server_ ? kServiceFile : sample::kFileName); }

Subject PhaseFolder::subject() const
{
    Subject s{path_, database(), std::nullopt};
    // This is the direct address even when `pooled_` is set; only the connection file leads
    // through the pooler.
    if (server_)
        s.server = server_->address(kServerPhase);
    return s;
}

std::string PhaseFolder::problem() const
{
    // A failure on the file side is reported first; the server's is given only when the folder is
    // in order.
    if (error_)
        return "copying the database: " + error_.message();
    return serverProblem_.empty() ? std::string() : "copying the server database: " + serverProblem_;
}

} // namespace bench
