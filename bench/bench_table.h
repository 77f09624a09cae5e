// The benchmark's figures: each phase's, each side's summary over its phases, and how they are printed.
#pragma once

#include "bench/child_phase.h"

#include <string>
#include <vector>

namespace bench {

struct PhaseFigures {
    double seconds = 0;
    double userSeconds = 0;
    double systemSeconds = 0;
    double peakMb = 0;
    long rows = 0;
    long files = 0;
    long values[8] = {};
    std::string problem;
};

PhaseFigures figuresOf(const PhaseOutcome& o);

// One side's phases: the median time, the highest peak, and whether every repeat did the same.
struct Summary {
    long rows = 0;
    long files = 0;
    double seconds = 0;
    double userSeconds = 0;
    double systemSeconds = 0;
    double peakMb = 0;
    bool sameWork = true;
    std::vector<std::string> problems;
    std::vector<long> values0;
    std::vector<long> values2;
    std::vector<long> values3;
    std::vector<double> eachSeconds;  // in the order taken
};

double median(std::vector<double> v);
Summary summarise(const std::vector<PhaseFigures>& runs);

// The targets met or missed, gathered for the closing lines.
struct Verdicts {
    std::vector<std::string> lines;
    const char* judge(bool met, const std::string& what);
};

std::string format(const char* f, double a, double b);
double megabytes(long kb);

void printHeading();
// With `counts`, the rows and files the side treated.
void printRow(const char* first, const char* side, const Summary& f, bool counts);
// A median hides how far the runs swing.
void printEachRun(const Summary& s);
// Each problem on a line of its own; how many there were.
int printProblems(const Summary& s);

} // namespace bench
