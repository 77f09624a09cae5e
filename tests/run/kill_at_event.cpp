// Loaded into a program under test (LD_PRELOAD): counts its calls that change files or put them on
// the disk, and ends it with SIGKILL at a chosen one, just before or just after the call, as a kill
// from outside landing there would. A kill chosen by a count, never by a time.
//
// PURGEWELL_KILL_AT_EVENT=n  the nth counted moment: call (n + 1) / 2, before it when n is odd
// PURGEWELL_KILL_ON=name     count only the calls of this function (rename, fdatasync, write, ...)
// PURGEWELL_EVENT_COUNT=path at a normal exit, write the number of moments counted there
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace {

// Plain values only: the loader may call in before any constructor of this library has run.
long killAt = 0;
long moments = 0;
char only[64];
char countFile[4096];

void moment(const char* call)
{
    if (only[0] != '\0' && std::strcmp(only, call) != 0)
        return;
    if (++moments == killAt)
        ::kill(::getpid(), SIGKILL);
}

template <class Fn>
Fn real(const char* name)
{
    return reinterpret_cast<Fn>(::dlsym(RTLD_NEXT, name));
}

__attribute__((constructor)) void start()
{
    if (const char* k = std::getenv("PURGEWELL_KILL_AT_EVENT"))
        killAt = std::atol(k);
    if (const char* o = std::getenv("PURGEWELL_KILL_ON"))
        std::snprintf(only, sizeof only, "%s", o);
    if (const char* c = std::getenv("PURGEWELL_EVENT_COUNT"))
        std::snprintf(countFile, sizeof countFile, "%s", c);
    // Only the program itself: pg_dump and other children it starts are left alone.
    ::unsetenv("LD_PRELOAD");
    ::unsetenv("PURGEWELL_KILL_AT_EVENT");
    ::unsetenv("PURGEWELL_KILL_ON");
    ::unsetenv("PURGEWELL_EVENT_COUNT");
}

__attribute__((destructor)) void finish()
{
    if (countFile[0] == '\0')
        return;
    if (FILE* f = std::fopen(countFile, "w")) {
        std::fprintf(f, "%ld\n", moments);
        std::fclose(f);
    }
}

} // namespace

// Each call is two moments: just before it and just after it.
#define PURGEWELL_COUNTED(name, ret, params, args)                                                                     \
    extern "C" ret name params                                                                                         \
    {                                                                                                                  \
        static const auto call = real<ret(*) params>(#name);                                                          \
        moment(#name);                                                                                                 \
        const ret result = call args;                                                                                  \
        moment(#name);                                                                                                 \
        return result;                                                                                                 \
    }

PURGEWELL_COUNTED(renameat2, int, (int a, const char* b, int c, const char* d, unsigned int f), (a, b, c, d, f))
PURGEWELL_COUNTED(rename, int, (const char* a, const char* b), (a, b))
PURGEWELL_COUNTED(fdatasync, int, (int fd), (fd))
PURGEWELL_COUNTED(fsync, int, (int fd), (fd))
PURGEWELL_COUNTED(write, ssize_t, (int fd, const void* b, size_t n), (fd, b, n))
PURGEWELL_COUNTED(pwrite64, ssize_t, (int fd, const void* b, size_t n, off64_t o), (fd, b, n, o))
PURGEWELL_COUNTED(ftruncate, int, (int fd, off_t n), (fd, n))
