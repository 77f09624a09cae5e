// The fault-injecting VFS: every call goes to the program's own VFS except the one chosen to fail.
#include "tests/support/fault_vfs.h"

#include "db/sqlcipher/link_guard_vfs.h"
#include "db/sqlcipher/vfs_forwarding.h"

#include <sqlite3.h>

#include <array>
#include <cstddef>
#include <optional>
#include <stdexcept>
#include <utility>

namespace testing_support {

namespace {

// Puts an SQLite VFS over the program's own that counts writes, syncs, locks and deletes and can
// make one chosen call fail. FaultVfs::reset or arm must come before a database is opened under
// FaultVfs::kName, since they register the VFS and clear the counts. Each counted call asks
// injected, which either gives an error code, so that the real operation is not reached, or lets
// the call be forwarded. The one state serves all files opened this way, so the counts are not per
// file.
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

int faultResult(const Fault& fault)
{
    // A full disk gives the same code whatever the operation; only I/O errors tell which one
    // failed.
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
    // Equality fails a single call: armed for the third write, writes 1 and 2 pass, 3 fails and 4
    // passes again.
    if (s.armed && s.armed->op == op && s.armed->k == n) {
        s.fired = true;
        // The callback must not call reset or arm, as the armed fault is still read after it
        // returns.
        if (s.onFire)
            s.onFire();
        return faultResult(*s.armed);
    }
    return std::nullopt;
}

// Nothing of its own beyond the forwarding header.
using FaultFile = db::detail::ForwardedFile;

int fileWrite(sqlite3_file* f, const void* buf, int n, sqlite3_int64 offset)
{
    if (const auto rc = injected(FaultOp::Write))
        return *rc;
    return db::detail::realMethods(f).xWrite(db::detail::realFile(f), buf, n, offset);
}

int fileSync(sqlite3_file* f, int flags)
{
    if (const auto rc = injected(FaultOp::Sync))
        return *rc;
    return db::detail::realMethods(f).xSync(db::detail::realFile(f), flags);
}

int fileLock(sqlite3_file* f, int level)
{
    if (const auto rc = injected(FaultOp::Lock))
        return *rc;
    return db::detail::realMethods(f).xLock(db::detail::realFile(f), level);
}

const sqlite3_io_methods& fileMethods()
{
    static const sqlite3_io_methods methods = [] {
        sqlite3_io_methods m = db::detail::forwardingFileMethods();
        m.xWrite = fileWrite;
        m.xSync = fileSync;
        m.xLock = fileLock;
        return m;
    }();
    return methods;
}

int vfsOpen(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags)
{
    return db::detail::openForwarded(vfs, name, file, flags, outFlags, sizeof(FaultFile), &fileMethods());
}

int vfsDelete(sqlite3_vfs* vfs, const char* name, int syncDir)
{
    if (const auto rc = injected(FaultOp::Delete))
        return *rc;
    sqlite3_vfs* base = db::detail::wrappedVfs(vfs);
    // The wrapped VFS is passed to its own method, which expects its own object and not this
    // wrapper.
    return base->xDelete(base, name, syncDir);
}

void registerOnce()
{
    static const bool registered = [] {
        // Over the program's own layer, so a run with faults still refuses what the program refuses.
        static sqlite3_vfs vfs =
            db::detail::forwardingVfs(FaultVfs::kName, sqlite3_vfs_find(db::linkGuardVfs()), sizeof(FaultFile));
        vfs.xOpen = vfsOpen;
        vfs.xDelete = vfsDelete;
        // The 0 keeps it from becoming the default, so only connections that name it meet the
        // faults. SQLite keeps the pointer, hence the static vfs.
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

// Counting goes on with nothing armed, so a run after reset shows how many calls of a kind there
// are to fail.
int FaultVfs::calls(FaultOp op) { return state().calls[static_cast<std::size_t>(op)]; }

bool FaultVfs::fired() { return state().fired; }

std::string FaultVfs::message(FaultCode code)
{
    // SQLite words its extended I/O codes as it does SQLITE_IOERR, so one text serves all four
    // operations.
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
