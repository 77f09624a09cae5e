// Questions, messages and progress for a run on the command line.
#include "app/terminal_items.h"

#include "run/account_purge.h"
#include "run/shown_text.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <iterator>
#include <utility>

namespace {

constexpr std::size_t kBarWidth = 30;

// 999 bytes, 12.3 kB, 45.6 MB, 7.8 GB: decimal, as the disks' own sizes are given.
std::string bytesText(std::uintmax_t bytes)
{
    if (bytes < 1000)
        return std::to_string(bytes) + " bytes";
    const char* const units[] = {"kB", "MB", "GB", "TB"};
    auto value = static_cast<double>(bytes) / 1000.0;
    std::size_t unit = 0;
    while (value >= 1000.0 && unit + 1 < std::size(units)) {
        value /= 1000.0;
        ++unit;
    }
    char text[32];
    (void)std::snprintf(text, sizeof text, "%.1f %s", value, units[unit]);
    return text;
}

// 7 s, 2 min 05 s
std::string elapsedText(run::WaitClock::Duration elapsed)
{
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(elapsed).count();
    if (seconds < 60)
        return std::to_string(seconds) + " s";
    char text[32];
    (void)std::snprintf(text, sizeof text, "%lld min %02lld s", static_cast<long long>(seconds / 60),
                        static_cast<long long>(seconds % 60));
    return text;
}

// The pass's place in the run, from 1; 0 for a name the run does not have.
std::size_t passNumber(const std::string& pass)
{
    const auto& passes = run::passTable();
    for (std::size_t i = 0; i < passes.size(); ++i) {
        if (passes[i].name == pass)
            return i + 1;
    }
    return 0;
}

bool plainTerminal()
{
    const char* term = std::getenv("TERM");
    const char* noColor = std::getenv("NO_COLOR");
    // NO_COLOR counts when set to anything but the empty text, as its convention has it.
    return term == nullptr || *term == '\0' || std::strcmp(term, "dumb") == 0
           || (noColor != nullptr && *noColor != '\0');
}

} // namespace

Terminal Terminal::ofProcess()
{
    return {stdin, stderr, ::isatty(STDIN_FILENO) == 1, ::isatty(STDERR_FILENO) == 1, plainTerminal()};
}

TerminalItems::TerminalItems(Terminal terminal, bool yes, std::string program)
    : terminal_(terminal), program_(std::move(program)), yes_(yes)
{
}

TerminalItems::~TerminalItems()
{
    clearBar();
    try {
        sayHeld();
    } catch (const std::exception&) {
        // Out of memory at the very end: the exit status still tells.
    }
}

std::string joinedLine(const std::string& first, const std::string& second)
{
    if (first.empty())
        return second;
    if (second.empty())
        return first;
    return first + (first.back() == '.' ? " " : ". ") + second;
}

void TerminalItems::clearBar()
{
    if (!barShown_)
        return;
    (void)std::fputs("\r\033[K", terminal_.err);
    (void)std::fflush(terminal_.err);
    barShown_ = false;
}

void TerminalItems::say(const std::string& text)
{
    clearBar();
    // The run's own texts, and paths or engine messages that may hold anything: a line break
    // among them shows escaped, so the line stays one.
    (void)std::fprintf(terminal_.err, "%s: %s\n", program_.c_str(), run::shownText(joinedLine(takeHeld(), text)).c_str());
    (void)std::fflush(terminal_.err);
}

void TerminalItems::hold(const std::string& text) { held_ = joinedLine(held_, text); }

std::string TerminalItems::takeHeld() { return std::exchange(held_, std::string()); }

void TerminalItems::sayHeld()
{
    if (!held_.empty())
        say({});
}

run::Answer TerminalItems::showMessage(const run::MessageBox& box)
{
    if (box.buttons == run::Buttons::Ok) {
        hold(box.text);
        return run::Answer::Ok;
    }
    if (yes_)
        return run::Answer::Yes;
    if (!terminal_.inIsTerminal)
        return run::Answer::No;
    // What was said before the question is read before it is answered.
    sayHeld();
    clearBar();
    // Only what is typed once the question shows answers it: keys pressed before (while the
    // backup was made, say) would otherwise answer both questions unread.
    (void)::tcflush(::fileno(terminal_.in), TCIFLUSH);
    // No is the answer unless one is typed: a stray Enter removes nothing.
    (void)std::fprintf(terminal_.err, "%s: %s [y/N] ", program_.c_str(), box.text.c_str());
    (void)std::fflush(terminal_.err);
    // The whole line is the answer: a long one's rest must not answer the next question.
    std::string answer;
    char chunk[64];
    while (std::fgets(chunk, sizeof chunk, terminal_.in) != nullptr) {
        answer += chunk;
        if (answer.back() == '\n')
            break;
    }
    if (answer.empty() || std::ferror(terminal_.in) != 0) {
        // End of input, or a signal while waiting.
        (void)std::fputc('\n', terminal_.err);
        std::clearerr(terminal_.in);
        return run::Answer::No;
    }
    answer.erase(std::remove_if(answer.begin(), answer.end(), [](unsigned char c) { return std::isspace(c); }),
                 answer.end());
    std::transform(answer.begin(), answer.end(), answer.begin(), [](unsigned char c) { return std::tolower(c); });
    return answer == "y" || answer == "yes" ? run::Answer::Yes : run::Answer::No;
}

bool TerminalItems::progressDue()
{
    if (!showsProgress())
        return false;
    const run::WaitClock::Time now = clock_->now();
    // A few updates a second: enough to see it move, and a slow terminal never holds the run up.
    if (lastShown_ && now - *lastShown_ < (terminal_.plain ? run::WaitClock::Duration(kPlainInterval)
                                                           : run::WaitClock::Duration(kBarInterval)))
        return false;
    lastShown_ = now;
    return true;
}

void TerminalItems::showProgress(const std::string& text)
{
    if (terminal_.plain) {
        (void)std::fprintf(terminal_.err, "%s\n", text.c_str());
    } else {
        (void)std::fprintf(terminal_.err, "\r\033[K%s", text.c_str());
        barShown_ = true;
    }
    (void)std::fflush(terminal_.err);
}

bool TerminalItems::backingUp(std::uintmax_t written)
{
    const run::WaitClock::Time now = clock_->now();
    if (!backupStarted_)
        backupStarted_ = now;
    if (progressDue())
        showProgress("Backing up the database: " + bytesText(written) + " written, "
                     + elapsedText(now - *backupStarted_));
    return true;
}

void TerminalItems::rowProgress(const run::RowProgress& progress)
{
    if (progress.pass != pass_) {
        rowsBefore_ += passRow_;
        pass_ = progress.pass;
    }
    passRow_ = progress.row;
    if (!progressDue())
        return;
    std::string text;
    if (const std::size_t number = passNumber(progress.pass))
        text = "pass " + std::to_string(number) + " of " + std::to_string(run::passTable().size()) + ", ";
    text += progress.pass + " ";
    if (!terminal_.plain) {
        const std::size_t filled =
            progress.rows == 0 ? 0 : kBarWidth * std::min(progress.row, progress.rows) / progress.rows;
        text += "[" + std::string(filled, '#') + std::string(kBarWidth - filled, '.') + "] ";
    }
    const std::size_t inAll = rowsBefore_ + progress.row;
    text += std::to_string(progress.row) + "/" + std::to_string(progress.rows) + ", " + std::to_string(inAll)
            + (inAll == 1 ? " row in all" : " rows in all");
    if (!progress.waiting.empty())
        text += "  " + run::shownText(progress.waiting);
    showProgress(text);
}
