// A VFS for tests only: wraps the program's own one and fails the k-th write, sync, lock or delete.
#pragma once

#include <functional>
#include <string>

namespace testing_support {

// A run truncates no file in the default journal mode; deleting the journal is its commit point.
enum class FaultOp { Write, Sync, Lock, Delete };
enum class FaultCode { DiskFull, IoError };  // SQLITE_FULL, or the operation's SQLITE_IOERR_*

struct Fault {
    FaultOp op;
    int k;  // from 1: the k-th call of op after arming
    FaultCode code;
};

// Databases opened with OpenOptions{.vfs = FaultVfs::kName} go through it. One fault at a time, once:
// the failing call does nothing and every later call goes through, as when space is freed again.
class FaultVfs {
public:
    static constexpr const char* kName = "purgewell-faults";

    // Registers the VFS the first time; zeroes the counts and disarms.
    static void reset();
    // Zeroes the counts and fails the fault's call; onFire runs just before that call fails.
    static void arm(const Fault& fault, std::function<void()> onFire = {});
    static int calls(FaultOp op);
    static bool fired();

    // The engine's own message for the code, as a failing statement reports it.
    static std::string message(FaultCode code);
};

const char* nameOf(FaultOp op);

} // namespace testing_support
