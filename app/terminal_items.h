// The run's front end on a terminal: questions on standard input, messages and a progress bar on standard error.
#pragma once

#include "run/clock.h"
#include "run/shared_items.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <utility>

// Two texts as one sentence after the other.
std::string joinedLine(const std::string& first, const std::string& second);

struct Terminal {
    std::FILE* in = stdin;
    std::FILE* err = stderr;
    bool inIsTerminal = false;   // the questions can be asked
    bool errIsTerminal = false;  // progress is shown
    // The progress in plain lines, without a redraw's escapes: TERM is dumb (or not set) or
    // NO_COLOR is set.
    bool plain = false;
    static Terminal ofProcess();
};

// How often the progress is shown at most: redrawn in place, or a plain line each time.
inline constexpr std::chrono::milliseconds kBarInterval{200};
inline constexpr std::chrono::milliseconds kPlainInterval{1000};

class TerminalItems final : public run::SharedItems {
public:
    // `yes`: both questions answered Yes without asking. `program` names the lines it writes.
    TerminalItems(Terminal terminal, bool yes, std::string program = "purgewell-run");
    ~TerminalItems() override;
    TerminalItems(const TerminalItems&) = delete;
    TerminalItems& operator=(const TerminalItems&) = delete;

    // Nothing but the questions and what `say` is given: no progress.
    void setQuiet(bool quiet) noexcept { quiet_ = quiet; }
    // From now on both questions are answered Yes without asking: a list asked once for all.
    void answerYes() noexcept { yes_ = true; }
    // What the progress's pace and the backup's time are measured by; the steady clock unless a
    // test gives its own.
    void setClock(const run::WaitClock& clock) noexcept { clock_ = &clock; }
    // Whether progress is shown: standard error is a terminal, and not quiet.
    bool showsProgress() const noexcept { return terminal_.errIsTerminal && !quiet_; }

    // Whether the questions will be answered: by --yes or by a person at the terminal.
    bool canAnswer() const noexcept { return yes_ || terminal_.inIsTerminal; }
    // Whether the questions will be asked of a person, not answered by --yes.
    bool asksQuestions() const noexcept { return !yes_ && terminal_.inIsTerminal; }
    bool quiet() const noexcept { return quiet_; }
    // Prints "program: text" on its own line, the progress bar out of its way, the texts held
    // before it at its start: a front end's closing words and the run's messages are one line.
    void say(const std::string& text);
    // A text for the next line said; the window's messages (OK boxes) are held too, so that the
    // several boxes a failure shows make one line. A question, or the end, says what is held.
    void hold(const std::string& text);
    // The texts held, as one line, no longer held.
    std::string takeHeld();

    void setProgressText(const std::string& text) override { progress_ = text; }
    std::string progressText() const override { return progress_; }
    run::Answer showMessage(const run::MessageBox& box) override;
    void refresh() override {}
    void rowProgress(const run::RowProgress& progress) override;
    bool backingUp(std::uintmax_t written) override;

private:
    void clearBar();
    void sayHeld();
    // Whether the progress may be shown again now; marks it shown when it may.
    bool progressDue();
    void showProgress(const std::string& text);

    Terminal terminal_;
    std::string program_;
    bool yes_;
    std::string progress_;
    std::string held_;
    bool quiet_ = false;
    run::SteadyWaitClock steadyClock_;
    const run::WaitClock* clock_ = &steadyClock_;
    bool barShown_ = false;
    std::optional<run::WaitClock::Time> lastShown_;
    std::optional<run::WaitClock::Time> backupStarted_;
    std::string pass_;
    std::size_t passRow_ = 0;       // the last row of the pass now running that was reported
    std::size_t rowsBefore_ = 0;    // of the passes before it
};
