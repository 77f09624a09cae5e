// The link guard over the engine's default file layer: everything goes through unchanged except
// the opening of a side file (journal, log, shared memory) under a name that is a symbolic link.
#include "db/link_guard_vfs.h"

#include "db/db_error.h"

#include <sqlite3.h>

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

sqlite3_vfs* base(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

// Our file is the header; the default layer's file lives in the memory right after it.
struct alignas(8) GuardFile {
    sqlite3_file head;
    sqlite3_file* real;
    const char* databaseName;  // a main database's name, valid until close; else null
    bool sharedMemoryChecked;
};

GuardFile* guard(sqlite3_file* f) { return reinterpret_cast<GuardFile*>(f); }
sqlite3_file* real(sqlite3_file* f) { return guard(f)->real; }
const sqlite3_io_methods& io(sqlite3_file* f) { return *real(f)->pMethods; }

int fileClose(sqlite3_file* f) { return io(f).xClose(real(f)); }
int fileRead(sqlite3_file* f, void* buf, int n, sqlite3_int64 offset) { return io(f).xRead(real(f), buf, n, offset); }
int fileWrite(sqlite3_file* f, const void* buf, int n, sqlite3_int64 offset)
{
    return io(f).xWrite(real(f), buf, n, offset);
}
int fileTruncate(sqlite3_file* f, sqlite3_int64 size) { return io(f).xTruncate(real(f), size); }
int fileSync(sqlite3_file* f, int flags) { return io(f).xSync(real(f), flags); }
int fileSize(sqlite3_file* f, sqlite3_int64* size) { return io(f).xFileSize(real(f), size); }
int fileLock(sqlite3_file* f, int level) { return io(f).xLock(real(f), level); }
int fileUnlock(sqlite3_file* f, int level) { return io(f).xUnlock(real(f), level); }
int fileCheckReservedLock(sqlite3_file* f, int* out) { return io(f).xCheckReservedLock(real(f), out); }
int fileControl(sqlite3_file* f, int op, void* arg) { return io(f).xFileControl(real(f), op, arg); }
int fileSectorSize(sqlite3_file* f) { return io(f).xSectorSize(real(f)); }
int fileDeviceCharacteristics(sqlite3_file* f) { return io(f).xDeviceCharacteristics(real(f)); }

// The default layer opens the shared memory as the database's name with "-shm", following links.
int fileShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out)
{
    GuardFile* g = guard(f);
    if (!g->sharedMemoryChecked && g->databaseName) {
        if (const int rc = refusal(g->databaseName, "-shm"))
            return rc;
        g->sharedMemoryChecked = true;
    }
    return io(f).xShmMap(real(f), region, size, extend, out);
}
int fileShmLock(sqlite3_file* f, int offset, int n, int flags) { return io(f).xShmLock(real(f), offset, n, flags); }
void fileShmBarrier(sqlite3_file* f) { io(f).xShmBarrier(real(f)); }
int fileShmUnmap(sqlite3_file* f, int deleteFlag)
{
    guard(f)->sharedMemoryChecked = false;  // a later map opens the file again
    return io(f).xShmUnmap(real(f), deleteFlag);
}
int fileFetch(sqlite3_file* f, sqlite3_int64 offset, int n, void** out) { return io(f).xFetch(real(f), offset, n, out); }
int fileUnfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) { return io(f).xUnfetch(real(f), offset, p); }

const sqlite3_io_methods kFileMethods = {
    3,
    fileClose, fileRead, fileWrite, fileTruncate, fileSync, fileSize, fileLock, fileUnlock,
    fileCheckReservedLock, fileControl, fileSectorSize, fileDeviceCharacteristics,
    fileShmMap, fileShmLock, fileShmBarrier, fileShmUnmap, fileFetch, fileUnfetch,
};

int vfsOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags)
{
    GuardFile* g = guard(file);
    g->head.pMethods = nullptr;
    g->real = reinterpret_cast<sqlite3_file*>(g + 1);
    g->databaseName = (flags & SQLITE_OPEN_MAIN_DB) ? name : nullptr;
    g->sharedMemoryChecked = false;
    if (name && (flags & kSideFiles)) {
        if (const int rc = refusal(name))
            return rc;
    }
    const int rc = base(vfs)->xOpen(base(vfs), name, g->real, flags, outFlags);
    // Every method is forwarded as version 3; the default layer's files are version 3 here.
    const sqlite3_io_methods* methods = g->real->pMethods;
    if (methods && methods->iVersion < kFileMethods.iVersion) {
        methods->xClose(g->real);
        return SQLITE_CANTOPEN;
    }
    g->head.pMethods = methods ? &kFileMethods : nullptr;
    return rc;
}

int vfsDelete(sqlite3_vfs* vfs, const char* name, int syncDir) { return base(vfs)->xDelete(base(vfs), name, syncDir); }
int vfsAccess(sqlite3_vfs* vfs, const char* name, int flags, int* out)
{
    return base(vfs)->xAccess(base(vfs), name, flags, out);
}
int vfsFullPathname(sqlite3_vfs* vfs, const char* name, int n, char* out)
{
    return base(vfs)->xFullPathname(base(vfs), name, n, out);
}
void* vfsDlOpen(sqlite3_vfs* vfs, const char* name) { return base(vfs)->xDlOpen(base(vfs), name); }
void vfsDlError(sqlite3_vfs* vfs, int n, char* out) { base(vfs)->xDlError(base(vfs), n, out); }
void (*vfsDlSym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void)
{
    return base(vfs)->xDlSym(base(vfs), handle, symbol);
}
void vfsDlClose(sqlite3_vfs* vfs, void* handle) { base(vfs)->xDlClose(base(vfs), handle); }
int vfsRandomness(sqlite3_vfs* vfs, int n, char* out) { return base(vfs)->xRandomness(base(vfs), n, out); }
int vfsSleep(sqlite3_vfs* vfs, int microseconds) { return base(vfs)->xSleep(base(vfs), microseconds); }
int vfsCurrentTime(sqlite3_vfs* vfs, double* out) { return base(vfs)->xCurrentTime(base(vfs), out); }
int vfsGetLastError(sqlite3_vfs* vfs, int n, char* out) { return base(vfs)->xGetLastError(base(vfs), n, out); }
int vfsCurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out) { return base(vfs)->xCurrentTimeInt64(base(vfs), out); }
int vfsSetSystemCall(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr call)
{
    return base(vfs)->xSetSystemCall(base(vfs), name, call);
}
sqlite3_syscall_ptr vfsGetSystemCall(sqlite3_vfs* vfs, const char* name)
{
    return base(vfs)->xGetSystemCall(base(vfs), name);
}
const char* vfsNextSystemCall(sqlite3_vfs* vfs, const char* name) { return base(vfs)->xNextSystemCall(base(vfs), name); }

} // namespace

const char* linkGuardVfs()
{
    static const bool registered = [] {
        sqlite3_vfs* dflt = sqlite3_vfs_find(nullptr);
        if (!dflt || dflt->iVersion < 3)
            throw DbError("the engine has no version 3 default file layer to guard");
        static sqlite3_vfs vfs = {
            3, static_cast<int>(sizeof(GuardFile)) + dflt->szOsFile, dflt->mxPathname, nullptr, kName, dflt,
            vfsOpen, vfsDelete, vfsAccess, vfsFullPathname, vfsDlOpen, vfsDlError, vfsDlSym, vfsDlClose,
            vfsRandomness, vfsSleep, vfsCurrentTime, vfsGetLastError, vfsCurrentTimeInt64,
            vfsSetSystemCall, vfsGetSystemCall, vfsNextSystemCall,
        };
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
