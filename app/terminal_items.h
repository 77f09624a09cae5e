// The shared items on a terminal: questions on standard input, messages and a progress bar on standard error.
#pragma once

#include "run/shared_items.h"

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

// Two texts as one sentence after the other.
std::string joinedLine(const std::string& first, const std::string& second);

struct Terminal {
    std::FILE* in = stdin;
    std::FILE* err = stderr;
    bool inIsTerminal = false;   // the questions can be asked
    bool errIsTerminal = false;  // the progress bar is drawn
    static Terminal ofProcess();
};

class TerminalItems final : public run::SharedItems {
public:
    // `yes`: both questions answered Yes without asking. `program` names the lines it writes.
    TerminalItems(Terminal terminal, std::string account, bool flagOnly, bool yes,
                  std::string program = "purgewell-run");
    ~TerminalItems() override;
    TerminalItems(const TerminalItems&) = delete;
    TerminalItems& operator=(const TerminalItems&) = delete;

    // Whether the questions will be answered: by --yes or by a person at the terminal.
    bool canAnswer() const noexcept { return yes_ || terminal_.inIsTerminal; }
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
    std::string chosenAccount() const override { return account_; }
    bool flagOnly() const override { return flagOnly_; }
    void clearAccountList() override {}
    void setAccountList(std::vector<std::string> /*accounts*/) override {}
    std::string dbFileName() const override { return dbFile_; }
    void setDbFileName(const std::string& path) override { dbFile_ = path; }
    run::Answer showMessage(const run::MessageBox& box) override;
    void refresh() override {}
    void rowProgress(const run::RowProgress& progress) override;
    std::optional<std::string> chooseFile(const run::FileDialogSetup& /*setup*/) override { return std::nullopt; }

private:
    void clearBar();
    void sayHeld();

    Terminal terminal_;
    std::string program_;
    std::string account_;
    bool flagOnly_;
    bool yes_;
    std::string progress_;
    std::string dbFile_;
    std::string held_;
    bool barShown_ = false;
    std::string barPass_;
    std::string barWaiting_;
    std::optional<std::chrono::steady_clock::time_point> lastBar_;
};
