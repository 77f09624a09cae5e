// Questions, messages and progress for a run on the command line.
#include "app/terminal_items.h"

#include "run/shown_text.h"

#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <exception>
#include <utility>

namespace {

// A few updates a second: enough to see it move, and a slow terminal never holds the run up.
constexpr auto kBarInterval = std::chrono::milliseconds(200);
constexpr std::size_t kBarWidth = 30;

} // namespace

Terminal Terminal::ofProcess()
{
    return {stdin, stderr, ::isatty(STDIN_FILENO) == 1, ::isatty(STDERR_FILENO) == 1};
}

TerminalItems::TerminalItems(Terminal terminal, std::string account, bool flagOnly, bool yes, std::string program)
    : terminal_(terminal), program_(std::move(program)), account_(std::move(account)), flagOnly_(flagOnly), yes_(yes)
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

void TerminalItems::rowProgress(const run::RowProgress& progress)
{
    if (!terminal_.errIsTerminal)
        return;
    const auto now = std::chrono::steady_clock::now();
    const bool newPass = progress.pass != barPass_;
    // A wait's text changes about once a second, and each change is news.
    const bool newWait = progress.waiting != barWaiting_;
    if (!newPass && !newWait && progress.row != progress.rows && lastBar_ && now - *lastBar_ < kBarInterval)
        return;
    barPass_ = progress.pass;
    barWaiting_ = progress.waiting;
    lastBar_ = now;
    const std::size_t filled = progress.rows == 0 ? 0 : kBarWidth * std::min(progress.row, progress.rows) / progress.rows;
    const std::string bar = std::string(filled, '#') + std::string(kBarWidth - filled, '.');
    (void)std::fprintf(terminal_.err, "\r\033[K%s [%s] %zu/%zu", progress.pass.c_str(), bar.c_str(), progress.row,
                       progress.rows);
    if (!progress.waiting.empty())
        (void)std::fprintf(terminal_.err, "  %s", run::shownText(progress.waiting).c_str());
    (void)std::fflush(terminal_.err);
    barShown_ = true;
}
