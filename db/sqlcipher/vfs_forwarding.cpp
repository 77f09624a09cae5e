// The forwarding file layer that the link guard and the tests' fault layer are built on.
#include "db/sqlcipher/vfs_forwarding.h"

#include "db/db_error.h"

namespace db::detail {

namespace {

// Passes SQLite's file and VFS calls one to one to an underlying VFS. A wrapper takes its tables
// from forwardingFileMethods and forwardingVfs, swaps in its own entries and calls openForwarded
// from its xOpen. After that, a call on the file reaches the inner file through
// ForwardedFile::real, and a call on the VFS reaches the base through pAppData. The forwards test
// no pointer for null, so they rely on the version checks made when the VFS is built and when a
// file is opened.
int fileClose(sqlite3_file* f) { return realMethods(f).xClose(realFile(f)); }
int fileRead(sqlite3_file* f, void* buf, int n, sqlite3_int64 offset)
{
    return realMethods(f).xRead(realFile(f), buf, n, offset);
}
int fileWrite(sqlite3_file* f, const void* buf, int n, sqlite3_int64 offset)
{
    return realMethods(f).xWrite(realFile(f), buf, n, offset);
}
int fileTruncate(sqlite3_file* f, sqlite3_int64 size) { return realMethods(f).xTruncate(realFile(f), size); }
int fileSync(sqlite3_file* f, int flags) { return realMethods(f).xSync(realFile(f), flags); }
int fileSize(sqlite3_file* f, sqlite3_int64* size) { return realMethods(f).xFileSize(realFile(f), size); }
int fileLock(sqlite3_file* f, int level) { return realMethods(f).xLock(realFile(f), level); }
int fileUnlock(sqlite3_file* f, int level) { return realMethods(f).xUnlock(realFile(f), level); }
int fileCheckReservedLock(sqlite3_file* f, int* out) { return realMethods(f).xCheckReservedLock(realFile(f), out); }
int fileControl(sqlite3_file* f, int op, void* arg) { return realMethods(f).xFileControl(realFile(f), op, arg); }
int fileSectorSize(sqlite3_file* f) { return realMethods(f).xSectorSize(realFile(f)); }
int fileDeviceCharacteristics(sqlite3_file* f) { return realMethods(f).xDeviceCharacteristics(realFile(f)); }
// The shared-memory methods exist in sqlite3_io_methods only from version 2 on; in an older table
// this read would run past its end.
int fileShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out)
{
    return realMethods(f).xShmMap(realFile(f), region, size, extend, out);
}
int fileShmLock(sqlite3_file* f, int offset, int n, int flags)
{
    return realMethods(f).xShmLock(realFile(f), offset, n, flags);
}
void fileShmBarrier(sqlite3_file* f) { realMethods(f).xShmBarrier(realFile(f)); }
int fileShmUnmap(sqlite3_file* f, int deleteFlag) { return realMethods(f).xShmUnmap(realFile(f), deleteFlag); }
// xFetch and xUnfetch came with version 3, which is why openForwarded turns away files with an
// older method table.
int fileFetch(sqlite3_file* f, sqlite3_int64 offset, int n, void** out)
{
    return realMethods(f).xFetch(realFile(f), offset, n, out);
}
int fileUnfetch(sqlite3_file* f, sqlite3_int64 offset, void* p) { return realMethods(f).xUnfetch(realFile(f), offset, p); }

int vfsOpen(sqlite3_vfs*, const char*, sqlite3_file* file, int, int*)
{
    // SQLite calls xClose after a failed xOpen only when pMethods is set, so null here means no
    // close is attempted on a file that was never opened.
    file->pMethods = nullptr;
    return SQLITE_CANTOPEN;  // every wrapper has its own
}
int vfsDelete(sqlite3_vfs* vfs, const char* name, int syncDir)
{
    // The base receives its own sqlite3_vfs pointer, not the wrapper's, because a VFS finds its
    // own pAppData through this argument. The same holds for the other VFS forwards.
    return wrappedVfs(vfs)->xDelete(wrappedVfs(vfs), name, syncDir);
}
int vfsAccess(sqlite3_vfs* vfs, const char* name, int flags, int* out)
{
    return wrappedVfs(vfs)->xAccess(wrappedVfs(vfs), name, flags, out);
}
int vfsFullPathname(sqlite3_vfs* vfs, const char* name, int n, char* out)
{
    return wrappedVfs(vfs)->xFullPathname(wrappedVfs(vfs), name, n, out);
}
void* vfsDlOpen(sqlite3_vfs* vfs, const char* name) { return wrappedVfs(vfs)->xDlOpen(wrappedVfs(vfs), name); }
void vfsDlError(sqlite3_vfs* vfs, int n, char* out) { wrappedVfs(vfs)->xDlError(wrappedVfs(vfs), n, out); }
void (*vfsDlSym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void)
{
    return wrappedVfs(vfs)->xDlSym(wrappedVfs(vfs), handle, symbol);
}
void vfsDlClose(sqlite3_vfs* vfs, void* handle) { wrappedVfs(vfs)->xDlClose(wrappedVfs(vfs), handle); }
int vfsRandomness(sqlite3_vfs* vfs, int n, char* out) { return wrappedVfs(vfs)->xRandomness(wrappedVfs(vfs), n, out); }
int vfsSleep(sqlite3_vfs* vfs, int microseconds) { return wrappedVfs(vfs)->xSleep(wrappedVfs(vfs), microseconds); }
int vfsCurrentTime(sqlite3_vfs* vfs, double* out) { return wrappedVfs(vfs)->xCurrentTime(wrappedVfs(vfs), out); }
int vfsGetLastError(sqlite3_vfs* vfs, int n, char* out)
{
    return wrappedVfs(vfs)->xGetLastError(wrappedVfs(vfs), n, out);
}
int vfsCurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out)
{
    return wrappedVfs(vfs)->xCurrentTimeInt64(wrappedVfs(vfs), out);
}
int vfsSetSystemCall(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr call)
{
    return wrappedVfs(vfs)->xSetSystemCall(wrappedVfs(vfs), name, call);
}
sqlite3_syscall_ptr vfsGetSystemCall(sqlite3_vfs* vfs, const char* name)
{
    return wrappedVfs(vfs)->xGetSystemCall(wrappedVfs(vfs), name);
}
const char* vfsNextSystemCall(sqlite3_vfs* vfs, const char* name)
{
    return wrappedVfs(vfs)->xNextSystemCall(wrappedVfs(vfs), name);
}

// Both the version announced to SQLite and the lowest one accepted from the base VFS and its
// files; raising it means adding the new methods to both tables.
constexpr int kVersion = 3;

} // namespace

const sqlite3_io_methods& forwardingFileMethods()
{
    // Static because open files keep a pointer to their method table. The entries are matched by
    // position, so their order must stay that of sqlite3_io_methods.
    static const sqlite3_io_methods methods = {
        kVersion,
        fileClose, fileRead, fileWrite, fileTruncate, fileSync, fileSize, fileLock, fileUnlock,
        fileCheckReservedLock, fileControl, fileSectorSize, fileDeviceCharacteristics,
        fileShmMap, fileShmLock, fileShmBarrier, fileShmUnmap, fileFetch, fileUnfetch,
    };
    return methods;
}

sqlite3_vfs forwardingVfs(const char* name, sqlite3_vfs* base, std::size_t fileSize)
{
    if (!base || base->iVersion < kVersion)
        throw DbError(std::string("the file layer under ") + name + " is missing or older than version 3");
    // SQLite allocates szOsFile bytes per file, so the sum leaves room for both: a 24-byte wrapper
    // file over a 120-byte base file asks for 144. The null pNext is filled in by SQLite on
    // registration. Only the pointer `name` is stored, so the string must outlive the VFS.
    return {
        kVersion, static_cast<int>(fileSize) + base->szOsFile, base->mxPathname, nullptr, name, base,
        vfsOpen, vfsDelete, vfsAccess, vfsFullPathname, vfsDlOpen, vfsDlError, vfsDlSym, vfsDlClose,
        vfsRandomness, vfsSleep, vfsCurrentTime, vfsGetLastError, vfsCurrentTimeInt64,
        vfsSetSystemCall, vfsGetSystemCall, vfsNextSystemCall,
    };
}

// `fileSize` must be the value given to forwardingVfs, or the inner file would not fit the memory
// SQLite allocated. The wrapper's file must begin with a ForwardedFile.
int openForwarded(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags,
                  std::size_t fileSize, const sqlite3_io_methods* methods)
{
    auto* ours = reinterpret_cast<ForwardedFile*>(file);
    ours->head.pMethods = nullptr;
    // With a `fileSize` of 24 the inner file starts at byte 24. The size must be a multiple of 8
    // to keep that start aligned.
    ours->real = reinterpret_cast<sqlite3_file*>(reinterpret_cast<char*>(file) + fileSize);
    sqlite3_vfs* base = wrappedVfs(vfs);
    const int rc = base->xOpen(base, name, ours->real, flags, outFlags);
    // Every method is passed on as version 3, which the wrapped layer's files must be.
    const sqlite3_io_methods* real = ours->real->pMethods;
    if (real && real->iVersion < kVersion) {
        // Closed here because head.pMethods is still null, so SQLite will not call xClose and the
        // inner file would stay open.
        real->xClose(ours->real);
        return SQLITE_CANTOPEN;
    }
    // This follows the inner pMethods, not `rc`: a failed open that still set them needs an
    // xClose, and SQLite sends one only if the outer file has methods too.
    ours->head.pMethods = real ? methods : nullptr;
    return rc;
}

} // namespace db::detail
