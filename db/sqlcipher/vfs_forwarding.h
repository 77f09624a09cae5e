// Internal to the database layer and the tests' fault layer: a file layer that passes every call
// on to another, for wrappers that change a few of them. Not for callers.
#pragma once

#include <sqlite3.h>

#include <cstddef>

namespace db::detail {

// The start of a wrapper's file; the wrapped layer's file lives in the memory after the
// wrapper's whole file (see openForwarded).
struct alignas(8) ForwardedFile {
    sqlite3_file head;
    sqlite3_file* real;
};

inline sqlite3_file* realFile(sqlite3_file* f) { return reinterpret_cast<ForwardedFile*>(f)->real; }
inline const sqlite3_io_methods& realMethods(sqlite3_file* f) { return *realFile(f)->pMethods; }
// The layer a forwarding VFS wraps.
inline sqlite3_vfs* wrappedVfs(sqlite3_vfs* vfs) { return static_cast<sqlite3_vfs*>(vfs->pAppData); }

// Version 3 file methods that pass every call on; a wrapper copies them and replaces its own.
const sqlite3_io_methods& forwardingFileMethods();

// A VFS named `name` over `base` that passes every call on; a wrapper replaces its own, xOpen
// at least. `fileSize` is the size of the wrapper's file. Throws DbError when `base` is older
// than version 3.
sqlite3_vfs forwardingVfs(const char* name, sqlite3_vfs* base, std::size_t fileSize);

// Opens the wrapped layer's file behind a wrapper's file of `fileSize` bytes, which then uses
// `methods`; for a wrapper's xOpen.
int openForwarded(sqlite3_vfs* vfs, const char* name, sqlite3_file* file, int flags, int* outFlags,
                  std::size_t fileSize, const sqlite3_io_methods* methods);

} // namespace db::detail
