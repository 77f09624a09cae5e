// The fault-injecting VFS: every call goes to the program's own VFS except the one chosen to fail.
#include "tests/support/fault_vfs.h"

#include "db/link_guard_vfs.h"

#include <sqlite3.h>

#include <array>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <utility>

namespace testing_support {

namespace {

struct State {
    std::array<int, 4> calls{};
    std::optional<Fault> armed;
    std::function<void()> onFire;
    bool fired = false;
};

State& state()
{
    static State s;
    return s;
}

sqlite3_vfs* realVfs(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

int faultResult(const Fault& fault)
{
    if (fault.code == FaultCode::DiskFull)
        return SQLITE_FULL;
    switch (fault.op) {
    case FaultOp::Write:
        return SQLITE_IOERR_WRITE;
    case FaultOp::Sync:
        return SQLITE_IOERR_FSYNC;
    case FaultOp::Lock:
        return SQLITE_IOERR_LOCK;
    case FaultOp::Delete:
        return SQLITE_IOERR_DELETE;
    }
    return SQLITE_IOERR;
}

// Counts the call; the result code when this is the call to fail.
std::optional<int> injected(FaultOp op)
{
    State& s = state();
    const int n = ++s.calls[static_cast<std::size_t>(op)];
    if (s.armed && s.armed->op == op && s.armed->k == n) {
        s.fired = true;
        if (s.onFire)
            s.onFire();
        return faultResult(*s.armed);
    }
    return std::nullopt;
}

// Our file is the header; the default VFS's file lives in the memory right after it.
struct FaultFile {
    sqlite3_file base;
    sqlite3_file* real;
};

sqlite3_file* real(sqlite3_file* f) { return reinterpret_cast<FaultFile*>(f)->real; }
const sqlite3_io_methods& io(sqlite3_file* f) { return *real(f)->pMethods; }

int fileClose(sqlite3_file* f) { return io(f).xClose(real(f)); }
int fileRead(sqlite3_file* f, void* buf, int n, sqlite3_int64 offset) { return io(f).xRead(real(f), buf, n, offset); }

int fileWrite(sqlite3_file* f, const void* buf, int n, sqlite3_int64 offset)
{
    if (const auto rc = injected(FaultOp::Write))
        return *rc;
    return io(f).xWrite(real(f), buf, n, offset);
}

int fileTruncate(sqlite3_file* f, sqlite3_int64 size) { return io(f).xTruncate(real(f), size); }

int fileSync(sqlite3_file* f, int flags)
{
    if (const auto rc = injected(FaultOp::Sync))
        return *rc;
    return io(f).xSync(real(f), flags);
}

int fileSize(sqlite3_file* f, sqlite3_int64* size) { return io(f).xFileSize(real(f), size); }

int fileLock(sqlite3_file* f, int level)
{
    if (const auto rc = injected(FaultOp::Lock))
        return *rc;
    return io(f).xLock(real(f), level);
}

int fileUnlock(sqlite3_file* f, int level) { return io(f).xUnlock(real(f), level); }
int fileCheckReservedLock(sqlite3_file* f, int* out) { return io(f).xCheckReservedLock(real(f), out); }
int fileControl(sqlite3_file* f, int op, void* arg) { return io(f).xFileControl(real(f), op, arg); }
int fileSectorSize(sqlite3_file* f) { return io(f).xSectorSize(real(f)); }
int fileDeviceCharacteristics(sqlite3_file* f) { return io(f).xDeviceCharacteristics(real(f)); }
int fileShmMap(sqlite3_file* f, int region, int size, int extend, void volatile** out)
{
    return io(f).xShmMap(real(f), region, size, extend, out);
}
int fileShmLock(sqlite3_file* f, int offset, int n, int flags) { return io(f).xShmLock(real(f), offset, n, flags); }
void fileShmBarrier(sqlite3_file* f) { io(f).xShmBarrier(real(f)); }
int fileShmUnmap(sqlite3_file* f, int deleteFlag) { return io(f).xShmUnmap(real(f), deleteFlag); }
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
    auto* ours = reinterpret_cast<FaultFile*>(file);
    ours->real = reinterpret_cast<sqlite3_file*>(ours + 1);
    const int rc = realVfs(vfs)->xOpen(realVfs(vfs), name, ours->real, flags, outFlags);
    // Every method is forwarded as version 3; the program's VFS's files are version 3.
    const sqlite3_io_methods* methods = ours->real->pMethods;
    if (methods && methods->iVersion < kFileMethods.iVersion) {
        methods->xClose(ours->real);
        ours->base.pMethods = nullptr;
        return SQLITE_CANTOPEN;
    }
    ours->base.pMethods = methods ? &kFileMethods : nullptr;
    return rc;
}

int vfsDelete(sqlite3_vfs* vfs, const char* name, int syncDir)
{
    if (const auto rc = injected(FaultOp::Delete))
        return *rc;
    return realVfs(vfs)->xDelete(realVfs(vfs), name, syncDir);
}
int vfsAccess(sqlite3_vfs* vfs, const char* name, int flags, int* out)
{
    return realVfs(vfs)->xAccess(realVfs(vfs), name, flags, out);
}
int vfsFullPathname(sqlite3_vfs* vfs, const char* name, int n, char* out)
{
    return realVfs(vfs)->xFullPathname(realVfs(vfs), name, n, out);
}
void* vfsDlOpen(sqlite3_vfs* vfs, const char* name) { return realVfs(vfs)->xDlOpen(realVfs(vfs), name); }
void vfsDlError(sqlite3_vfs* vfs, int n, char* out) { realVfs(vfs)->xDlError(realVfs(vfs), n, out); }
void (*vfsDlSym(sqlite3_vfs* vfs, void* handle, const char* symbol))(void)
{
    return realVfs(vfs)->xDlSym(realVfs(vfs), handle, symbol);
}
void vfsDlClose(sqlite3_vfs* vfs, void* handle) { realVfs(vfs)->xDlClose(realVfs(vfs), handle); }
int vfsRandomness(sqlite3_vfs* vfs, int n, char* out) { return realVfs(vfs)->xRandomness(realVfs(vfs), n, out); }
int vfsSleep(sqlite3_vfs* vfs, int microseconds) { return realVfs(vfs)->xSleep(realVfs(vfs), microseconds); }
int vfsCurrentTime(sqlite3_vfs* vfs, double* out) { return realVfs(vfs)->xCurrentTime(realVfs(vfs), out); }
int vfsGetLastError(sqlite3_vfs* vfs, int n, char* out) { return realVfs(vfs)->xGetLastError(realVfs(vfs), n, out); }
int vfsCurrentTimeInt64(sqlite3_vfs* vfs, sqlite3_int64* out)
{
    return realVfs(vfs)->xCurrentTimeInt64(realVfs(vfs), out);
}
int vfsSetSystemCall(sqlite3_vfs* vfs, const char* name, sqlite3_syscall_ptr call)
{
    return realVfs(vfs)->xSetSystemCall(realVfs(vfs), name, call);
}
sqlite3_syscall_ptr vfsGetSystemCall(sqlite3_vfs* vfs, const char* name)
{
    return realVfs(vfs)->xGetSystemCall(realVfs(vfs), name);
}
const char* vfsNextSystemCall(sqlite3_vfs* vfs, const char* name)
{
    return realVfs(vfs)->xNextSystemCall(realVfs(vfs), name);
}

void registerOnce()
{
    static const bool registered = [] {
        // Over the program's own layer, so a run with faults still refuses what the program refuses.
        sqlite3_vfs* base = sqlite3_vfs_find(db::linkGuardVfs());
        if (!base || base->iVersion < 3)
            throw std::runtime_error("the program's VFS is not there to wrap");
        static sqlite3_vfs vfs = {
            3, static_cast<int>(sizeof(FaultFile)) + base->szOsFile, base->mxPathname, nullptr,
            FaultVfs::kName, base,
            vfsOpen, vfsDelete, vfsAccess, vfsFullPathname, vfsDlOpen, vfsDlError, vfsDlSym, vfsDlClose,
            vfsRandomness, vfsSleep, vfsCurrentTime, vfsGetLastError, vfsCurrentTimeInt64,
            vfsSetSystemCall, vfsGetSystemCall, vfsNextSystemCall,
        };
        if (sqlite3_vfs_register(&vfs, 0) != SQLITE_OK)
            throw std::runtime_error("the fault VFS could not be registered");
        return true;
    }();
    (void)registered;
}

} // namespace

void FaultVfs::reset()
{
    registerOnce();
    state() = State{};
}

void FaultVfs::arm(const Fault& fault, std::function<void()> onFire)
{
    reset();
    state().armed = fault;
    state().onFire = std::move(onFire);
}

int FaultVfs::calls(FaultOp op) { return state().calls[static_cast<std::size_t>(op)]; }

bool FaultVfs::fired() { return state().fired; }

std::string FaultVfs::message(FaultCode code)
{
    return sqlite3_errstr(code == FaultCode::DiskFull ? SQLITE_FULL : SQLITE_IOERR);
}

const char* nameOf(FaultOp op)
{
    switch (op) {
    case FaultOp::Write:
        return "write";
    case FaultOp::Sync:
        return "sync";
    case FaultOp::Lock:
        return "lock";
    case FaultOp::Delete:
        return "delete";
    }
    return "?";
}

} // namespace testing_support
