// What a run leaves for others to read, kept where a test can look: its journal lines, and the
// output a command wrote into a temporary file.
#pragma once

#include "run/account_purge.h"
#include "run/journal.h"

#include <cstdio>
#include <memory>
#include <string>
#include <vector>

namespace testing_support {

class KeptJournal : public run::Journal {
public:
    void record(const run::RunSummary& run) noexcept override { runs.push_back(run); }
    void recordLine(const std::string& line, bool /*fine*/) noexcept override { lines.push_back(line); }
    std::vector<run::RunSummary> runs;
    std::vector<std::string> lines;
};

struct FileCloser {
    void operator()(std::FILE* f) const noexcept { (void)std::fclose(f); }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// All the file holds, from its start.
inline std::string contentOf(std::FILE* f)
{
    std::rewind(f);
    std::string out;
    char buf[4096];
    for (std::size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;)
        out.append(buf, n);
    return out;
}

} // namespace testing_support
