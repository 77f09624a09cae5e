// The benchmark's figures summarised and printed as its table.
#include "bench/bench_table.h"

#include <algorithm>
#include <cstdio>
#include <iterator>

namespace bench {

// Flattens one outcome into the figures summarise() works on; rows and files are not filled in
// here.
PhaseFigures figuresOf(const PhaseOutcome& o)
{
    PhaseFigures f;
    f.seconds = o.report.seconds;
    f.userSeconds = o.report.userSeconds;
    f.systemSeconds = o.report.systemSeconds;
    f.peakMb = megabytes(o.peakKb);
    std::copy(std::begin(o.report.values), std::end(o.report.values), std::begin(f.values));
    // The outcome's own failure wins over the report's message, which is used only when the report
    // is not ok.
    if (!o.failure.empty())
        f.problem = o.failure;
    else if (!o.report.ok)
        f.problem = o.report.message;
    return f;
}

// Takes its vector by value, so sorting leaves the caller's order alone. An even count averages
// the middle two: 1, 2, 3, 10 gives 2.5. No values give 0.
double median(std::vector<double> v)
{
    std::sort(v.begin(), v.end());
    const std::size_t n = v.size();
    return n == 0 ? 0 : n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

// Each time is a median of its own, so the three printed together may come from different runs;
// the peak is the highest of any run.
Summary summarise(const std::vector<PhaseFigures>& runs)
{
    Summary s;
    std::vector<double> seconds, user, system;
    for (const PhaseFigures& f : runs) {
        if (&f == &runs.front()) {
            s.rows = f.rows;
            s.files = f.files;
        }
        // The first run sets the rows and files expected; one run that differs clears the flag for
        // good.
        s.sameWork = s.sameWork && f.rows == s.rows && f.files == s.files;
        seconds.push_back(f.seconds);
        s.eachSeconds.push_back(f.seconds);
        user.push_back(f.userSeconds);
        system.push_back(f.systemSeconds);
        s.values0.push_back(f.values[0]);
        s.values2.push_back(f.values[2]);
        s.values3.push_back(f.values[3]);
        s.peakMb = std::max(s.peakMb, f.peakMb);
        if (!f.problem.empty())
            s.problems.push_back(f.problem);
    }
    s.seconds = median(seconds);
    s.userSeconds = median(user);
    s.systemSeconds = median(system);
    return s;
}

const char* Verdicts::judge(bool met, const std::string& what)
{
    // Both words are padded to eight characters so that the texts after them line up.
    lines.push_back(std::string(met ? "met     " : "MISSED  ") + what);
    return met ? "met" : "MISSED";
}

std::string format(const char* f, double a, double b)
{
    // Longer text is cut to 159 characters.
    char text[160];
    (void)std::snprintf(text, sizeof text, f, a, b);
    return text;
}

double megabytes(long kb) { return static_cast<double>(kb) / 1024.0; }

void printHeading()
{
    std::printf("%-10s %-24s %8s %6s %9s %8s %8s %8s\n", "", "side", "rows", "files", "seconds", "user s", "system s",
                "peak MB");
}

void printRow(const char* first, const char* side, const Summary& f, bool counts)
{
    // Without counts the two columns stay blank but keep their width, and times get a third
    // decimal.
    if (counts)
        std::printf("%-10s %-24s %8ld %6ld %9.2f %8.2f %8.2f %8.1f\n", first, side, f.rows, f.files, f.seconds,
                    f.userSeconds, f.systemSeconds, f.peakMb);
    else
        std::printf("%-10s %-24s %8s %6s %9.3f %8.3f %8.3f %8.1f\n", first, side, "", "", f.seconds, f.userSeconds,
                    f.systemSeconds, f.peakMb);
}

void printEachRun(const Summary& s)
{
    // A single run is its own median, already in the row.
    if (s.eachSeconds.size() < 2)
        return;
    std::printf("%-10s   each run, in the order taken:", "");
    for (const double seconds : s.eachSeconds)
        std::printf(" %.2f", seconds);
    std::printf("\n");
}

int printProblems(const Summary& s)
{
    for (const std::string& p : s.problems)
        std::printf("    ** %s\n", p.c_str());
    // The count lets callers add up problems across phases.
    return static_cast<int>(s.problems.size());
}

} // namespace bench
