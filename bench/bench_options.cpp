// The benchmark's command line read.
#include "bench/bench_options.h"

#include <cerrno>
#include <cstdlib>
#include <string>

namespace bench {

namespace {

// A whole non-negative number, or -1 for anything else.
long countOf(const char* text)
{
    char* end = nullptr;
    // strtol sets errno when the number is out of range but does not clear it otherwise, so an
    // older error would be taken for its own.
    errno = 0;
    const long n = std::strtol(text, &end, 10);
    // Refuses text without digits, text with something after them such as 12x, and negative
    // numbers.
    return (errno != 0 || end == text || *end != '\0' || n < 0) ? -1 : n;
}

} // namespace

// An option that takes a value matches only when a fitting one follows; otherwise it falls through
// to the last branch and the whole line is refused. Thus --bulk-rows 0 is accepted and --repeat 0
// is not.
std::optional<Arguments> parseArguments(int argc, char** argv)
{
    Arguments a;
    for (int i = 1; i < argc; ++i) {
        const std::string arg = argv[i];
        if (arg == "--full")
            a.bulkRows = kFullBulkRows;
        else if (arg == "--bulk-rows" && i + 1 < argc && countOf(argv[i + 1]) >= 0)
            a.bulkRows = countOf(argv[++i]);
        else if (arg == "--repeat" && i + 1 < argc && countOf(argv[i + 1]) > 0)
            a.repeat = static_cast<int>(countOf(argv[++i]));
        else if (arg == "--dir" && i + 1 < argc)
            a.dir = argv[++i];
        else if (arg == "--tmpfs" && i + 1 < argc)
            a.tmpfs = argv[++i];
        else if (arg == "--no-tmpfs")
            a.noTmpfs = true;
        else if (arg == "--xvfb")
            a.xvfb = true;
        else if (arg == "--server")
            a.server = true;
        else if (arg == "--large-accounts")
            a.largeAccounts = true;
        else if (arg == "--only-large-accounts")
            a.largeAccounts = a.onlyLargeAccounts = true;
        else
            return std::nullopt;
    }
    return a;
}

} // namespace bench
