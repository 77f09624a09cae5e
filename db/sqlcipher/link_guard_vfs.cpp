// The link guard over the engine's default file layer: everything goes through unchanged except
// the opening of a side file (journal, log, shared memory) under a name that is a symbolic link.
#include "db/sqlcipher/link_guard_vfs.h"

#include "db/db_error.h"
#include "db/sqlcipher/vfs_forwarding.h"

#include <sys/stat.h>

#include <new>
#include <string>

namespace db {

namespace {

constexpr const char* kName = "purgewell-link-guard";

// The engine creates these beside the database by name, and would create them at a link's target.
constexpr int kSideFiles = SQLITE_OPEN_MAIN_JOURNAL | SQLITE_OPEN_WAL | SQLITE_OPEN_MASTER_JOURNAL
                           | SQLITE_OPEN_TEMP_JOURNAL | SQLITE_OPEN_SUBJOURNAL;

thread_local std::string lastRefusal;

// SQLITE_CANTOPEN, with the refusal noted, when the name is a symbolic link; else SQLITE_OK. A
// name that cannot be looked at is left to the default layer, which reports it as it does today.
int refusal(const char* name, const char* suffix = "") noexcept
{
    try {
        const std::string file = std::string(name) + suffix;
        struct stat st {};
        if (::lstat(file.c_str(), &st) != 0 || !S_ISLNK(st.st_mode))
            return SQLITE_OK;
        lastRefusal = file + " is a symbolic link; it is not followed";
        return SQLITE_CANTOPEN;
    } catch (const std::bad_alloc&) {
        return SQLITE_NOMEM;
    }
}

struct GuardFile {
    detail::ForwardedFile forwarded;
    const char* databaseName;  // a main database's name, valid until close; else null
    bool sharedMemoryChecked;
};

GuardFile* guard(sqlite3_file* f) { return reinterpret_cast<GuardFile*>(f); }

// The default layer opens the shared memory as the database's name with "-shm", following links.
int fileShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out)
{
    GuardFile* g = guard(f);
    if (!g->sharedMemoryChecked && g->databaseName) {
        if (const int rc = refusal(g->databaseName, "-shm"))
            return rc;
        g->sharedMemoryChecked = true;
    }
    return detail::realMethods(f).xShmMap(detail::realFile(f), region, size, extend, out);
}

int fileShmUnmap(sqlite3_file* f, int deleteFlag)
{
    guard(f)->sharedMemoryChecked = false;  // a later map opens the file again
    return detail::realMethods(f).xShmUnmap(detail::realFile(f), deleteFlag);
}

const sqlite3_io_methods& fileMethods()
{
    static const sqlite3_io_methods methods = [] {
        sqlite3_io_methods m = detail::forwardingFileMethods();
        m.xShmMap = fileShmMap;
        m.xShmUnmap = fileShmUnmap;
        return m;
    }();
    return methods;
}

int vfsOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags)
{
    GuardFile* g = guard(file);
    g->databaseName = (flags & SQLITE_OPEN_MAIN_DB) ? name : nullptr;
    g->sharedMemoryChecked = false;
    if (name && (flags & kSideFiles)) {
        if (const int rc = refusal(name)) {
            file->pMethods = nullptr;
            return rc;
        }
    }
    return detail::openForwarded(vfs, name, file, flags, outFlags, sizeof(GuardFile), &fileMethods());
}

} // namespace

const char* linkGuardVfs()
{
    static const bool registered = [] {
        static sqlite3_vfs vfs = detail::forwardingVfs(kName, sqlite3_vfs_find(nullptr), sizeof(GuardFile));
        vfs.xOpen = vfsOpen;
        if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK)
            throw DbError("the link guard file layer could not be registered");
        return true;
    }();
    (void)registered;
    return kName;
}

namespace detail {

std::string takeLinkRefusal()
{
    std::string taken;
    taken.swap(lastRefusal);
    return taken;
}

} // namespace detail

} // namespace db
