// Runs one phase of the benchmark in a forked child, so each phase's peak memory is its own.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

namespace bench {

// What a phase hands back to the parent: a fixed block, so it passes through a pipe in one write.
struct PhaseReport {
    double seconds = 0;        // elapsed, over the timed work only
    double userSeconds = 0;    // processor time over the same work: in the program and the libraries,
    double systemSeconds = 0;  // and in the kernel (mostly the file system's, for the durable writes)
    long values[8] = {};       // the phase's own counts
    bool ok = false;
    char message[512] = {};    // what went wrong, or a note
};

struct PhaseOutcome {
    PhaseReport report;
    long peakKb = 0;           // the child's ru_maxrss
    std::string failure;       // set when the child died or sent nothing
};

// Forks, runs `phase` in the child (its exceptions become the report's message) and waits for it with
// wait4. The child takes `name` as its process name, so a profiler can tell the phases apart.
PhaseOutcome runInChild(const char* name, const std::function<void(PhaseReport&)>& phase);

void setMessage(PhaseReport& report, const std::string& text);

// Measures elapsed and processor time from construction to stop().
class PhaseTimer {
public:
    PhaseTimer();
    void stop(PhaseReport& report) const;

private:
    double wall_;
    double user_;
    double system_;
};

} // namespace bench
