// purgewell-run's work, apart from main: the run through the controller, its exit status, its summary.
#pragma once

#include "app/terminal_items.h"
#include "run/account_purge.h"

#include <csignal>
#include <cstdio>
#include <string>

inline constexpr const char* kRunProgram = "purgewell-run";

// Exit statuses.
inline constexpr int kRunCompleted = 0;   // and the check found nothing of the account left
inline constexpr int kRunFailed = 1;
inline constexpr int kRunRefused = 2;     // a wrong command line, no way to answer, or a No
inline constexpr int kRunLeftSomething = 3;
// Every pass ran, but nothing of the account was there: the report's status for the same finding.
inline constexpr int kRunNotFound = 4;

// The version of the summary's layout.
inline constexpr int kSummaryFormat = 1;

// The summary's outcomes of a run that never reached the controller's run, beside those of
// run::outcomeName: refused before the backup (exit status 2), and a database choice that did
// not end with the database open (no password, no backup, a cancel, no open; exit status 1).
inline constexpr const char* kRefusedOutcome = "refused";
inline constexpr const char* kNotOpenedOutcome = "notOpened";
// A failure the run does not expect of itself (exhausted memory, a programming error).
inline constexpr const char* kUnexpectedOutcome = "unexpectedFailure";

// What the command line asks of one account's run.
struct RunCommandRequest {
    std::string database;
    std::string account;
    bool deleteMode = false;
    bool yes = false;
    bool json = false;
    bool quiet = false;  // no progress, and no closing line for a clean run
};

// The window's "Find DB File" and "Go Ahead and Delete" for one account: the same backup, open,
// questions, passes, audit file and check, through the same controller. Refuses before the backup
// when nobody can answer. Ends with one line on the terminal's standard error saying how the run
// ended, and, when asked, one summary object on `out` whatever the ending; gives the exit status.
int executeRun(const RunCommandRequest& request, run::AccountPurge& purge, TerminalItems& items, std::FILE* out);

// A list of accounts in one run: `purgewell-run --accounts-from FILE DATABASE`.
struct ListRequest {
    std::string database;
    std::string accountsFrom;  // a file, or "-" for standard input
    bool deleteMode = false;
    bool yes = false;
    bool json = false;
    bool quiet = false;
    bool keepGoing = false;  // a failing account does not stop the list
};

// The accounts of a list's text: one a line, UTF-8, a line's CR LF end taken as its end; blank
// lines and lines whose first non-blank is "#" skipped. Gives them, or why the list is refused
// (naming the line): a line not UTF-8 or holding a NUL, an account a run refuses, one named twice
// by the matching rule, or none at all.
struct AccountList {
    std::vector<std::string> accounts;
    std::string refusal;
};
AccountList accountListOf(const std::string& text);

// One backup and one open for the whole list, then each account run in turn exactly as
// executeRun runs one, all writing one audit file, each account's part starting with its own
// first entry. Asked once for the whole list (after a line per account and one of the totals), or
// answered by --yes. A failing account stops the list unless keepGoing; a stop asked for always
// does. One line per account on standard error, then one with the totals; with json one object
// naming every account's summary. Gives the exit status: 2 refused or not confirmed, 1 when an
// account failed or was not reached, else 3 when one has something left, else 4 when one was not
// found, else 0. `in` is where a list given as "-" is read from.
int executeList(const ListRequest& request, run::AccountPurge& purge, TerminalItems& items, std::FILE* in,
                std::FILE* out);

// The summary object for scripts: `outcome` is run::outcomeName's or one of the two above, and
// `message` the run's closing line.
std::string summaryJson(const run::RunSummary& summary, const std::string& outcome, const std::string& message);

// SIGINT and SIGTERM ask `purge` to stop while this lives: a backup under way is cancelled, a run
// stops at its next row. Nothing restarts a read or a wait they interrupt, so a question waiting
// for an answer takes it as No, and a backup waiting for pg_dump sees the request at once.
class StopOnSignals {
public:
    explicit StopOnSignals(run::AccountPurge& purge);
    ~StopOnSignals();
    StopOnSignals(const StopOnSignals&) = delete;
    StopOnSignals& operator=(const StopOnSignals&) = delete;

private:
    struct sigaction oldInt_ {};
    struct sigaction oldTerm_ {};
};
