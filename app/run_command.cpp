// Running one account's purge from the command line, and what it tells a script.
#include "app/run_command.h"

#include "db/db_error.h"
#include "db/query.h"
#include "run/account_report.h"
#include "db/unicode_upper.h"
#include "run/database_path.h"
#include "run/shown_text.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <map>
#include <stdexcept>

namespace {

// The one purge that a signal should stop. A signal handler is given no pointer of its own, so the
// target has to be a global, and it is atomic because the handler may run at any moment.
// StopOnSignals sets and clears it; null means that a signal has nobody to tell.
std::atomic<run::AccountPurge*> stopped{nullptr};

void askToStop(int signal)
{
    if (run::AccountPurge* purge = stopped.load())
        purge->requestStop(signal);
}

QString json(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

QJsonArray tableCounts(const std::vector<run::TableCount>& tables)
{
    QJsonArray out;
    for (const run::TableCount& t : tables)
        out.append(QJsonObject{{"table", json(t.table)}, {"rows", static_cast<qint64>(t.rows)}});
    return out;
}

// Two shapes come out of this: without leftovers "made" is false and the reason follows, with them
// it is true and the findings follow. A reader has to look at "made" before "nothingLeft", which
// is absent in the first shape.
QJsonObject checkJson(const run::RunSummary& s)
{
    if (!s.leftovers)
        return {{"made", false}, {"failure", json(s.checkFailure)}};
    QJsonArray kept;
    for (const run::LeftFile& f : s.leftovers->kept)
        kept.append(QJsonObject{{"folder", json(f.folder)}, {"name", json(f.name)}, {"reason", json(f.reason)}});
    return {{"made", true},
            {"nothingLeft", s.leftovers->empty()},
            {"rows", tableCounts(s.leftovers->rows)},
            {"files", static_cast<qint64>(s.leftovers->files)},
            {"kept", kept}};
}

// Completed leaves the switch and is then split by the check: leftovers read and empty give
// kRunCompleted, something found or no check at all gives kRunLeftSomething. The switch has no
// default, so a compiler can point out an outcome added later.
int statusOf(const run::RunSummary& s)
{
    switch (s.outcome) {
    case run::RunOutcome::Declined:
        return kRunRefused;
    case run::RunOutcome::NotStarted:
    case run::RunOutcome::AuditNotOpened:
    case run::RunOutcome::Failed:
    case run::RunOutcome::Stopped:
        return kRunFailed;
    case run::RunOutcome::NotFound:
        return kRunNotFound;
    case run::RunOutcome::Completed:
        break;
    }
    // Not checked is not known to be clean.
    return s.leftovers && s.leftovers->empty() ? kRunCompleted : kRunLeftSomething;
}

// How a run ended, as its closing line, its summary and its exit status tell it.
struct Ending {
    run::RunSummary summary;
    std::string outcome;
    int status = kRunFailed;
};

// Makes an ending for a run with no summary of its own, in the usual layout: each named table of
// passTable appears with 0 rows. summary.outcome stays at its default, which is why the outcome
// text and the status are passed in and have to be used instead of statusOf(summary).
Ending before(const RunCommandRequest& request, const std::string& backup, const char* outcome, int status)
{
    Ending end{{}, outcome, status};
    end.summary.database = request.database;
    end.summary.account = request.account;
    end.summary.flagOnly = !request.deleteMode;
    end.summary.backup = backup;
    for (const run::PassRow& row : run::passTable()) {
        if (!row.table.empty())
            end.summary.tables.push_back({row.table, 0});
    }
    return end;
}

// Before the questions, what a Yes would treat: the account, the database, the mode and what the
// report finds, read through the run's own connection after the backup.
std::string modeText(bool deleteMode)
{
    return deleteMode ? ", mode delete (rows and files removed for good): "
                      : ", mode flag (rows flagged \"D\", no file removed): ";
}

std::string countsText(const run::ReportTotals& t)
{
    return std::to_string(t.live) + " rows live, " + std::to_string(t.flagged) + " flagged, "
           + std::to_string(t.present) + " files present";
}

// What the report counts of one account; `counted` is added to when it could be read.
std::string accountCounts(const std::string& account, run::AccountPurge& purge, run::ReportTotals* counted)
{
    // Totals are added after the read succeeded, so an account that throws adds nothing to the
    // sum. Both error types become part of the sentence instead of ending the run, because the
    // counts just inform the question.
    try {
        const run::ReportTotals t = run::AccountReport::read(purge.dbSource, purge.impFilePath, account).totals();
        if (counted) {
            counted->live += t.live;
            counted->flagged += t.flagged;
            counted->present += t.present;
        }
        return countsText(t);
    } catch (const db::DbError& e) {
        return std::string("its rows and files could not be counted: ") + e.what();
    } catch (const run::FileError& e) {
        return std::string("its rows and files could not be counted: ") + e.what();
    }
}

std::string aboutToHappen(const RunCommandRequest& request, run::AccountPurge& purge)
{
    return "Account " + request.account + " in " + request.database + modeText(request.deleteMode)
           + accountCounts(request.account, purge, nullptr);
}

// The file, the account and the way to answer are tested before chooseDatabase, so these refusals
// cost no backup. From there on endings carry purge.backupMade(), as a backup can exist though no
// row was touched. Messages are held, not said, so that executeRun can put the same line on the
// terminal and into the JSON.
Ending runTo(const RunCommandRequest& request, run::AccountPurge& purge, TerminalItems& items)
{
    if (const std::optional<std::string> refused = run::notADatabaseFile(request.database)) {
        items.hold("The database " + request.database + " " + *refused);
        return before(request, "", kNotOpenedOutcome, kRunFailed);
    }
    // Before the backup: a run would refuse the account only after it.
    if (const std::optional<std::string> refused = db::accountRefusal(request.account)) {
        items.hold("refused, nothing was done: " + *refused);
        return before(request, "", kRefusedOutcome, kRunRefused);
    }
    if (!items.canAnswer()) {
        items.hold("refused: there is no terminal to ask on, and --yes was not given; nothing was done");
        return before(request, "", kRefusedOutcome, kRunRefused);
    }
    purge.chooseDatabase(request.database);
    if (!purge.databaseOpen())
        return before(request, purge.backupMade(), kNotOpenedOutcome, kRunFailed);
    // When no question will be asked, or under quiet, the counting is skipped. takeHeld hands the
    // warning over, so once said here it does not come back in the closing line.
    if (items.asksQuestions() && !items.quiet()) {
        // A warning of the choice (the account list unread) keeps its own line.
        if (const std::string warned = items.takeHeld(); !warned.empty())
            items.say(warned);
        items.say(aboutToHappen(request, purge));
    }
    purge.purgeAccount({request.account, !request.deleteMode});
    const std::optional<run::RunSummary>& summary = purge.lastRun();
    if (!summary) {
        items.hold("the run ended without a summary");
        return before(request, purge.backupMade(), kUnexpectedOutcome, kRunFailed);
    }
    if (summary->outcome == run::RunOutcome::Declined)
        items.hold("not confirmed: nothing was done beyond the backup");
    return {*summary, run::outcomeName(summary->outcome), statusOf(*summary)};
}

} // namespace

namespace {

// One layout for two uses: the whole document of a single run and an element of a list's
// "accounts". The outcome comes in as text because endings made by before() have names that
// summary.outcome does not hold.
QJsonObject summaryObject(const run::RunSummary& s, const std::string& outcome, const std::string& message)
{
    QJsonObject root{{"format", kSummaryFormat},
                     {"database", json(s.database)},
                     {"account", json(s.account)},
                     {"mode", s.flagOnly ? "flag" : "delete"},
                     {"backup", json(s.backup)},
                     {"outcome", json(outcome)},
                     {"message", json(message)},
                     {"tables", tableCounts(s.tables)},
                     {"rows", static_cast<qint64>(s.rowsTotal())},
                     {"filesRemoved", static_cast<qint64>(s.filesRemoved)}};
    if (!s.failedPass.empty())
        root.insert("failedPass", json(s.failedPass));
    // For a run that did not get to its end the key is missing, which differs from a check that
    // gave no result ("made": false).
    if (s.ranToTheEnd())
        root.insert("check", checkJson(s));
    return root;
}

} // namespace

std::string summaryJson(const run::RunSummary& s, const std::string& outcome, const std::string& message)
{
    return QJsonDocument(summaryObject(s, outcome, message)).toJson(QJsonDocument::Indented).toStdString();
}

namespace {

// A summary that could not be written fails the run, and its line says so; quiet leaves a clean
// run's line out, as no news.
int endWith(TerminalItems& items, std::string line, bool quiet, int status, std::FILE* out, const std::string& json)
{
    // An empty json string means no summary was asked for, and the && then leaves out untouched.
    // The flush is part of the test, since buffered bytes can still fail to be written.
    if (!json.empty() && (std::fwrite(json.data(), 1, json.size(), out) != json.size() || std::fflush(out) != 0)) {
        line = joinedLine(line, "the summary could not be written");
        // Changed before the quiet test below, so a run that completed but lost its summary still
        // prints its line under quiet.
        status = kRunFailed;
    }
    if (!line.empty() && !(quiet && status == kRunCompleted))
        items.say(line);
    return status;
}

} // namespace

int executeRun(const RunCommandRequest& request, run::AccountPurge& purge, TerminalItems& items, std::FILE* out)
{
    Ending end;
    try {
        end = runTo(request, purge, items);
    } catch (const std::exception& e) {
        // The audit file and the database are closed by their own objects; the script still
        // learns how the run ended.
        items.hold(std::string("unexpected failure: ") + e.what());
        end = before(request, purge.backupMade(), kUnexpectedOutcome, kRunFailed);
    }
    const std::string line = items.takeHeld();
    return endWith(items, line, request.quiet, end.status, out,
                   request.json ? summaryJson(end.summary, end.outcome, line) : std::string());
}

AccountList accountListOf(const std::string& text)
{
    AccountList list;
    std::map<std::string, std::size_t> lineOf;  // by the matching rule's key
    std::size_t number = 0;
    for (std::size_t at = 0; at < text.size();) {
        std::size_t end = text.find('\n', at);
        if (end == std::string::npos)
            end = text.size();
        std::string line = text.substr(at, end - at);
        at = end + 1;
        ++number;
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        const std::string lineName = "line " + std::to_string(number);
        // Blanks are skipped for this test alone; the line is not trimmed, so surrounding blanks
        // reach accountRefusal. A name whose first visible character is "#" reads as a comment.
        // The skip comes before the checks below, so a comment may hold bytes that are not UTF-8.
        const std::size_t first = line.find_first_not_of(" \t\f\v\r");
        if (first == std::string::npos || line[first] == '#')
            continue;
        if (line.find('\0') != std::string::npos)
            return {{}, lineName + " holds a NUL byte"};
        // The loop has no step of its own: decodeUtf8 has to move i past each character it
        // accepts.
        for (std::size_t i = 0; i < line.size();) {
            if (!db::decodeUtf8(line, i))
                return {{}, lineName + " is not UTF-8"};
        }
        if (const std::optional<std::string> refused = db::accountRefusal(line))
            return {{}, lineName + ": " + *refused};
        const auto [taken, fresh] = lineOf.emplace(db::unicodeUpper(line), number);
        if (!fresh)
            return {{}, lineName + " names the account of line " + std::to_string(taken->second) + " again: "
                            + run::shownText(line)};
        list.accounts.push_back(std::move(line));
    }
    if (list.accounts.empty())
        list.refusal = "it names no account";
    return list;
}

namespace {

// What became of one account of a list.
enum class ListState { Done, NotFound, LeftSomething, Failed, NotReached };

// Goes through statusOf so that a list and a single run judge an ending alike. Whatever is not one
// of the three named statuses, a No included, counts as Failed.
ListState stateOf(const run::RunSummary& s, bool reached)
{
    if (!reached)
        return ListState::NotReached;
    switch (statusOf(s)) {
    case kRunCompleted:
        return ListState::Done;
    case kRunNotFound:
        return ListState::NotFound;
    case kRunLeftSomething:
        return ListState::LeftSomething;
    default:
        return ListState::Failed;
    }
}

const char* stateName(ListState state)
{
    switch (state) {
    case ListState::Done:
        return "done";
    case ListState::NotFound:
        return "notFound";
    case ListState::LeftSomething:
        return "leftSomething";
    case ListState::Failed:
        return "failed";
    case ListState::NotReached:
        return "notReached";
    }
    return "";
}

// listJson walks this table so that each state gets a key, with an empty array when no account
// ended that way. A new ListState needs an entry here as well as in stateName and totalsLine.
constexpr ListState kListStates[] = {ListState::Done, ListState::NotFound, ListState::LeftSomething,
                                     ListState::Failed, ListState::NotReached};

struct ListedRun {
    std::string account;
    Ending end;
    std::string line;
    ListState state = ListState::NotReached;
};

// A list's summary line: how many accounts ended each way.
std::string totalsLine(const std::vector<ListedRun>& runs, const std::string& backup)
{
    // operator[] makes a missing state 0, so two done and one not found give "3 accounts: 2 done,
    // 1 not found, 0 with something left, 0 failed, 0 not reached".
    std::map<ListState, std::size_t> n;
    for (const ListedRun& r : runs)
        ++n[r.state];
    std::string text = std::to_string(runs.size()) + (runs.size() == 1 ? " account: " : " accounts: ")
                       + std::to_string(n[ListState::Done]) + " done, " + std::to_string(n[ListState::NotFound])
                       + " not found, " + std::to_string(n[ListState::LeftSomething]) + " with something left, "
                       + std::to_string(n[ListState::Failed]) + " failed, " + std::to_string(n[ListState::NotReached])
                       + " not reached";
    if (!backup.empty())
        text += "; backup " + backup;
    return text;
}

// The worst state wins, whatever the order: failed or not reached decides at once, something left
// beats not found, and not found replaces just kRunCompleted. Not found followed by something left
// gives kRunLeftSomething, and so does the reverse. No runs at all give kRunCompleted, so
// refuseAll sets its own status instead of asking here.
int listStatus(const std::vector<ListedRun>& runs)
{
    int status = kRunCompleted;
    for (const ListedRun& r : runs) {
        switch (r.state) {
        case ListState::Failed:
        case ListState::NotReached:
            return kRunFailed;
        case ListState::LeftSomething:
            status = kRunLeftSomething;
            break;
        case ListState::NotFound:
            if (status == kRunCompleted)
                status = kRunNotFound;
            break;
        case ListState::Done:
            break;
        }
    }
    return status;
}

std::string listJson(const ListRequest& request, const std::string& backup, const std::string& outcome,
                     const std::string& message, const std::vector<ListedRun>& runs)
{
    QJsonArray accounts;
    std::map<ListState, QJsonArray> named;
    for (const ListedRun& r : runs) {
        accounts.append(summaryObject(r.end.summary, r.end.outcome, r.line));
        named[r.state].append(json(r.account));
    }
    QJsonObject root{{"format", kSummaryFormat},
                     {"database", json(request.database)},
                     {"accountsFrom", json(request.accountsFrom)},
                     {"mode", request.deleteMode ? "delete" : "flag"},
                     {"backup", json(backup)},
                     {"outcome", json(outcome)},
                     {"message", json(message)},
                     {"accounts", accounts}};
    for (const ListState state : kListStates)
        root.insert(stateName(state), named[state]);
    return QJsonDocument(root).toJson(QJsonDocument::Indented).toStdString();
}

// Every byte of a list's source; nothing, with `why` set, when it cannot be read.
std::optional<std::string> listText(const std::string& from, std::FILE* in, std::string& why)
{
    std::FILE* file = in;
    if (from != "-") {
        file = std::fopen(from.c_str(), "rbe");
        if (!file) {
            why = std::strerror(errno);
            return std::nullopt;
        }
    }
    std::string text;
    char chunk[4096];
    std::size_t n = 0;
    while ((n = std::fread(chunk, 1, sizeof chunk, file)) > 0)
        text.append(chunk, n);
    // fread returns 0 both at the end and on an error, and ferror tells them apart; it has to be
    // asked before the file is closed. A stream passed in is left open, as it belongs to the
    // caller.
    const bool failed = std::ferror(file) != 0;
    if (file != in)
        (void)std::fclose(file);
    if (failed) {
        why = "it could not be read";
        return std::nullopt;
    }
    return text;
}

// The list from its refusal before the backup to its last account.
struct ListEnding {
    std::vector<ListedRun> runs;
    // Stays "ran" unless refuseAll or the catch in executeList replaces it; executeList adds the
    // totals just for "ran".
    std::string outcome = "ran";
    int status = kRunFailed;
};

// Does for many accounts what runTo does for one: the list is read and checked whole, then the
// database and the way to answer, and after one chooseDatabase and one pair of questions the
// accounts run in turn. A bad line near the end of the list therefore stops it before the first
// account is touched.
ListEnding listTo(const ListRequest& request, run::AccountPurge& purge, TerminalItems& items, std::FILE* in)
{
    ListEnding end;
    const RunCommandRequest single{request.database, {}, request.deleteMode, request.yes, request.json, request.quiet};
    // Records each account as not reached, so the JSON has an entry for it though it did not run.
    // An unreadable or refused list passes no accounts, as none was accepted.
    const auto refuseAll = [&](const std::vector<std::string>& accounts, const char* outcome, int status) {
        for (const std::string& account : accounts) {
            RunCommandRequest one = single;
            one.account = account;
            end.runs.push_back({account, before(one, purge.backupMade(), "notReached", kRunFailed), {},
                                ListState::NotReached});
        }
        end.outcome = outcome;
        end.status = status;
        return end;
    };

    std::string why;
    const std::optional<std::string> text = listText(request.accountsFrom, in, why);
    if (!text) {
        items.hold("refused, nothing was done: the list " + request.accountsFrom + " could not be read: " + why);
        return refuseAll({}, kRefusedOutcome, kRunRefused);
    }
    const AccountList list = accountListOf(*text);
    if (!list.refusal.empty()) {
        items.hold("refused, nothing was done: the list " + request.accountsFrom + " " + list.refusal);
        return refuseAll({}, kRefusedOutcome, kRunRefused);
    }
    if (const std::optional<std::string> refused = run::notADatabaseFile(request.database)) {
        items.hold("The database " + request.database + " " + *refused);
        return refuseAll(list.accounts, kNotOpenedOutcome, kRunFailed);
    }
    // Standard input holds the list: nothing is left there to answer with.
    if (!items.canAnswer() || (request.accountsFrom == "-" && !request.yes)) {
        items.hold("refused: there is no terminal to ask on, and --yes was not given; nothing was done");
        return refuseAll(list.accounts, kRefusedOutcome, kRunRefused);
    }
    purge.chooseDatabase(request.database);
    if (!purge.databaseOpen())
        return refuseAll(list.accounts, kNotOpenedOutcome, kRunFailed);
    if (items.asksQuestions()) {
        if (!items.quiet()) {
            if (const std::string warned = items.takeHeld(); !warned.empty())
                items.say(warned);
            // accountCounts adds each account's figures to this: 3 and 4 live rows make the
            // closing line say 7. An account that could not be counted adds nothing, so the sum
            // covers the readable ones.
            run::ReportTotals all;
            for (const std::string& account : list.accounts)
                items.say("Account " + account + " in " + request.database + modeText(request.deleteMode)
                          + accountCounts(account, purge, &all));
            items.say("In all " + std::to_string(list.accounts.size()) + " accounts" + modeText(request.deleteMode)
                      + countsText(all));
        }
        // Asked once for the whole list; each account's run then goes as --yes has it.
        const auto ask = [&](const char* question) {
            return items.showMessage({question, run::Buttons::YesNo, run::Answer::Yes, run::Icon::None}) == run::Answer::Yes;
        };
        if (!ask(run::kFirstQuestion) || !ask(run::kLastQuestion)) {
            items.hold("not confirmed: nothing was done beyond the backup");
            return refuseAll(list.accounts, "declined", kRunRefused);
        }
        items.answerYes();
    }

    // Brackets the runs of the loop below. endAuditSeries follows the last account, and
    // executeList calls it when an exception skips that one.
    purge.beginAuditSeries();
    bool going = true;
    for (const std::string& account : list.accounts) {
        RunCommandRequest one = single;
        one.account = account;
        // The loop goes on after a stop so that each remaining account gets its entry and the
        // totals add up to the list's length. stopRequested catches a signal that arrived between
        // two accounts.
        if (!going || purge.stopRequested()) {
            end.runs.push_back({account, before(one, purge.backupMade(), "notReached", kRunFailed), {},
                                ListState::NotReached});
            continue;
        }
        ListedRun listed{account, {}, {}, ListState::Failed};
        purge.purgeAccount({account, !request.deleteMode});
        if (const std::optional<run::RunSummary>& summary = purge.lastRun()) {
            listed.end = {*summary, run::outcomeName(summary->outcome), statusOf(*summary)};
        } else {
            items.hold("the run ended without a summary");
            listed.end = before(one, purge.backupMade(), kUnexpectedOutcome, kRunFailed);
        }
        listed.line = items.takeHeld();
        listed.state = stateOf(listed.end.summary, true);
        // before() left summary.outcome at its default, so the state derived from it above does
        // not tell how this ending went.
        if (listed.end.outcome == kUnexpectedOutcome)
            listed.state = ListState::Failed;
        // A stop ends the list even with keepGoing, which covers other failures. If the second of
        // three accounts fails, the third is not reached without keepGoing and runs with it;
        // listStatus gives kRunFailed either way. This local hides the atomic of the same name.
        const bool stopped = listed.end.summary.outcome == run::RunOutcome::Stopped;
        if (stopped || (listed.state == ListState::Failed && !request.keepGoing))
            going = false;
        end.runs.push_back(std::move(listed));
    }
    purge.endAuditSeries();
    end.status = listStatus(end.runs);
    return end;
}

} // namespace

int executeList(const ListRequest& request, run::AccountPurge& purge, TerminalItems& items, std::FILE* in,
                std::FILE* out)
{
    ListEnding end;
    try {
        end = listTo(request, purge, items, in);
    } catch (const std::exception& e) {
        purge.endAuditSeries();
        items.hold(std::string("unexpected failure: ") + e.what());
        end.outcome = kUnexpectedOutcome;
        end.status = kRunFailed;
    }
    // Each account's own line, as its single run would end; then the whole list's.
    for (const ListedRun& r : end.runs) {
        // Quiet drops the lines of accounts that are done; unreached ones have no line of their
        // own and show up in the totals.
        if (r.state == ListState::NotReached || (request.quiet && r.state == ListState::Done))
            continue;
        items.say(r.account + ": " + r.line);
    }
    std::string line = items.takeHeld();
    if (end.outcome == "ran")
        line = joinedLine(line, totalsLine(end.runs, purge.backupMade()));
    return endWith(items, line, request.quiet, end.status, out,
                   request.json ? listJson(request, purge.backupMade(), end.outcome, line, end.runs) : std::string());
}

// Claims the global with a compare-and-swap, so a second object throws while the first lives,
// before any handler is changed. The pointer is set before the sigaction calls, so the new handler
// finds its target from its first signal on.
StopOnSignals::StopOnSignals(run::AccountPurge& purge)
{
    run::AccountPurge* none = nullptr;
    if (!stopped.compare_exchange_strong(none, &purge))
        throw std::logic_error("one StopOnSignals at a time");
    struct sigaction action {};
    action.sa_handler = askToStop;
    sigemptyset(&action.sa_mask);
    // Without SA_RESTART a blocking call such as a terminal read can return with EINTR instead of
    // resuming, so a signal is not left waiting for input.
    action.sa_flags = 0;
    (void)::sigaction(SIGINT, &action, &oldInt_);
    (void)::sigaction(SIGTERM, &action, &oldTerm_);
}

// Puts the old handlers back first and clears the pointer after, so askToStop is not left
// installed with nobody to tell.
StopOnSignals::~StopOnSignals()
{
    (void)::sigaction(SIGINT, &oldInt_, nullptr);
    (void)::sigaction(SIGTERM, &oldTerm_, nullptr);
    stopped.store(nullptr);
}
