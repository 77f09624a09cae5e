// Running one account's purge from the command line, and what it tells a script.
#include "app/run_command.h"

#include "db/db_error.h"
#include "db/query.h"
#include "run/account_report.h"
#include "run/database_path.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

#include <atomic>
#include <stdexcept>

namespace {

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

Ending before(const RunRequest& request, const std::string& backup, const char* outcome, int status)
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
std::string aboutToHappen(const RunRequest& request, run::AccountPurge& purge)
{
    std::string text = "Account " + request.account + " in " + request.database
                       + (request.deleteMode ? ", mode delete (rows and files removed for good): "
                                             : ", mode flag (rows flagged \"D\", no file removed): ");
    try {
        const run::ReportTotals t = run::AccountReport::read(purge.dbSource, purge.impFilePath, request.account).totals();
        return text + std::to_string(t.live) + " rows live, " + std::to_string(t.flagged) + " flagged, "
               + std::to_string(t.present) + " files present";
    } catch (const db::DbError& e) {
        return text + "its rows and files could not be counted: " + e.what();
    } catch (const run::FileError& e) {
        return text + "its rows and files could not be counted: " + e.what();
    }
}

Ending runTo(const RunRequest& request, run::AccountPurge& purge, TerminalItems& items)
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
    if (items.asksQuestions() && !items.quiet()) {
        // A warning of the choice (the account list unread) keeps its own line.
        if (const std::string warned = items.takeHeld(); !warned.empty())
            items.say(warned);
        items.say(aboutToHappen(request, purge));
    }
    purge.cmdImport_Click();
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

std::string summaryJson(const run::RunSummary& s, const std::string& outcome, const std::string& message)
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
    if (s.ranToTheEnd())
        root.insert("check", checkJson(s));
    return QJsonDocument(root).toJson(QJsonDocument::Indented).toStdString();
}

int executeRun(const RunRequest& request, run::AccountPurge& purge, TerminalItems& items, std::FILE* out)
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
    std::string line = items.takeHeld();
    if (request.json) {
        const std::string text = summaryJson(end.summary, end.outcome, line);
        if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
            line = joinedLine(line, "the summary could not be written");
            end.status = kRunFailed;
        }
    }
    // Quiet: the line of a clean run is no news.
    if (!line.empty() && !(request.quiet && end.status == kRunCompleted))
        items.say(line);
    return end.status;
}

StopOnSignals::StopOnSignals(run::AccountPurge& purge)
{
    run::AccountPurge* none = nullptr;
    if (!stopped.compare_exchange_strong(none, &purge))
        throw std::logic_error("one StopOnSignals at a time");
    struct sigaction action {};
    action.sa_handler = askToStop;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;
    (void)::sigaction(SIGINT, &action, &oldInt_);
    (void)::sigaction(SIGTERM, &action, &oldTerm_);
}

StopOnSignals::~StopOnSignals()
{
    (void)::sigaction(SIGINT, &oldInt_, nullptr);
    (void)::sigaction(SIGTERM, &oldTerm_, nullptr);
    stopped.store(nullptr);
}
