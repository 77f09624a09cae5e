// The run controller, the audit file's opening and the account list.
#include "run/account_purge.h"

#include "db/db_error.h"
#include "run/account_report.h"
#include "run/audit_history.h"
#include "run/journal.h"

#include <csignal>
#include <cstring>
#include <exception>
#include <stdexcept>

namespace run {

db::RowChange rowChangeOf(bool flagOnly)
{
    db::RowChange change;
    if (flagOnly)
        change.set.emplace_back("opstatus", std::string("D"));
    else
        change.remove = true;
    return change;
}

namespace {

MessageBox confirmation(const char* text) { return {text, Buttons::YesNo, Answer::Yes, Icon::None}; }

constexpr const char* kNotStarted = "The run was not started, nothing was changed: ";

// After the run's own message: one box with what went wrong with the audit file, if anything did.
void reportAuditFailure(SharedItems& items, const AuditFile& audit, const char* what)
{
    const auto& failure = audit.firstFailure();
    if (!failure)
        return;
    items.showMessage({"The audit file " + audit.path().string() + what + *failure, Buttons::Ok, Answer::Ok,
                       Icon::Exclamation});
}

// Thrown between two rows; the pass's own error exit writes it and ends the pass as failed.
class RunStopped : public std::runtime_error {
public:
    explicit RunStopped(int signal)
        : std::runtime_error(std::string("Stopped at the request of ")
                             + (signal == SIGINT    ? "SIGINT"
                                : signal == SIGTERM ? "SIGTERM"
                                                    : "signal " + std::to_string(signal)))
    {
    }
};

} // namespace

const char* outcomeName(RunOutcome outcome)
{
    switch (outcome) {
    case RunOutcome::Declined:
        return "declined";
    case RunOutcome::NotStarted:
        return "notStarted";
    case RunOutcome::AuditNotOpened:
        return "auditNotOpened";
    case RunOutcome::Failed:
        return "failed";
    case RunOutcome::Stopped:
        return "stopped";
    case RunOutcome::Completed:
        return "completed";
    case RunOutcome::NotFound:
        return "notFound";
    }
    return "";
}

std::size_t RunSummary::rowsTotal() const
{
    std::size_t n = 0;
    for (const TableCount& t : tables)
        n += t.rows;
    return n;
}

AccountPurge::AccountPurge(SharedItems& items, const Clock& clock, const QLocale& locale)
    : nextFile(clock, locale), items_(items), journal_(&systemJournal())
{
}

// Outside a run and a pass alone the passes would treat nobody's rows: a programming error, which
// goes to the top unwritten.
RunRequest AccountPurge::request() const
{
    if (!running_)
        throw std::logic_error("a pass ran outside a run without a request");
    return *running_;
}

AccountPurge::RequestHeld::RequestHeld(AccountPurge& purge, const RunRequest& request) : purge_(purge)
{
    if (purge_.running_)
        throw std::logic_error("a run or a pass was started while another one was going");
    purge_.running_ = request;
}

AccountPurge::RequestHeld::~RequestHeld()
{
    purge_.running_.reset();
    purge_.passCount_.reset();
}

void AccountPurge::beginRow()
{
    if (passCount_) {
        if (const int signal = stopSignal_.load())
            throw RunStopped(signal);
        if (passCount_->started == 0)
            passCount_->total = rsSource.RecordCount();
        ++passCount_->started;
        items_.rowProgress({passCount_->pass, passCount_->started, passCount_->total});
    }
    items_.refresh();
}

void AccountPurge::showWaiting(const std::string& text)
{
    if (const int signal = stopSignal_.load())
        throw RunStopped(signal);
    std::size_t started = 0;
    std::size_t total = 0;
    if (passCount_) {
        if (passCount_->started == 0)
            passCount_->total = rsSource.RecordCount();
        started = passCount_->started;
        total = passCount_->total;
    }
    items_.setProgressText(text);
    items_.rowProgress({passCount_ ? passCount_->pass : std::string(), started, total, text});
    items_.refresh();
}

void AccountPurge::critical(const std::string& text)
{
    items_.showMessage({text, Buttons::Ok, Answer::Ok, Icon::Critical});
}

void AccountPurge::writeEntry(const std::string& text)
{
    try {
        nextFile.write(text);
    } catch (const AuditError&) {
        // Kept by the audit file as its first failure.
    }
}

void AccountPurge::endAudit()
{
    // A list's accounts share one file: it stays open, and locked, for the next one's part.
    if (!auditSeries_)
        nextFile.close();
    reportAuditFailure(items_, nextFile, " is incomplete: ");
}

void AccountPurge::beginAuditSeries() noexcept
{
    nextFile.close();
    auditSeries_ = true;
}

void AccountPurge::endAuditSeries() noexcept
{
    auditSeries_ = false;
    nextFile.close();
}

std::string AccountPurge::runFailureText()
{
    try {
        throw;
    } catch (const db::DbError& e) {
        return e.what();
    } catch (const AuditError& e) {
        return e.what();
    } catch (const FileError& e) {
        return e.what();
    } catch (const RunStopped& e) {
        return e.what();
    } catch (const StandbyTooFarBehind& e) {
        return e.what();
    }
}

void AccountPurge::finishRun(RunSummary summary)
{
    lastRun_ = std::move(summary);
    journal_->record(*lastRun_);
}

void AccountPurge::purgeAccount(const RunRequest& request)
{
    // The request stands for the whole run, whatever the controls hold meanwhile.
    const RequestHeld held(*this, request);

    RunSummary summary;
    summary.database = databasePath_;
    summary.server = dbSource.Reached();
    summary.backup = backupName_;
    summary.account = request.account;
    summary.flagOnly = request.flagOnly;
    for (const PassRow& row : passTable()) {
        if (!row.table.empty())
            summary.tables.push_back({row.table, 0});
    }
    lastRun_.reset();

    // Before the questions: a Yes to an account the run refuses would be a Yes to nothing.
    if (const std::optional<std::string> refused = db::accountRefusal(summary.account)) {
        critical(std::string(kNotStarted) + *refused);
        summary.outcome = RunOutcome::NotStarted;
        finishRun(std::move(summary));
        return;
    }

    if (items_.showMessage(confirmation(kFirstQuestion)) != Answer::Yes
        || items_.showMessage(confirmation(kLastQuestion)) != Answer::Yes) {
        finishRun(std::move(summary));
        return;
    }

    // The run reads each table's shape once, at its start, and goes by it to its check at the end.
    const db::TableShapesKept shapes = dbSource.KeepTableShapes();
    filesLeft.clear();
    longestBatchHold = {};
    batchRows_ = kFirstBatchRows;
    standbyLag_ = {};
    standbysRead_.reset();
    // A table the run cannot treat stops it before the first change, not at its own pass after
    // the others are done; the schema may have changed since the choice.
    if (dbSource.IsOpen() && !tablesCanBeTreated(kNotStarted, rowChangeOf(summary.flagOnly))) {
        summary.outcome = RunOutcome::NotStarted;
        finishRun(std::move(summary));
        return;
    }

    // A run that died in a batch left its files aside: settled before this run goes on from there.
    if (dbSource.IsOpen() && !backupName_.empty())
        settleHeldFiles();
    items_.setProgressText("Opening Audit File");
    if (!OpenAuditFile()) {
        critical("unable to Open Audit Box. Import Cancelled");
        if (!auditNotKept_.empty())
            items_.showMessage({std::exchange(auditNotKept_, {}), Buttons::Ok, Answer::Ok, Icon::Exclamation});
        else
            reportAuditFailure(items_, nextFile, " could not be opened: ");
        summary.outcome = RunOutcome::AuditNotOpened;
        finishRun(std::move(summary));
        return;
    }

    const std::size_t removedBefore = fileRemover.removed();
    auto table = summary.tables.begin();
    for (const PassRow& row : passTable()) {
        items_.setProgressText(row.progressText);
        passCount_ = PassCount{row.name};
        const bool passed = row.pass(*this);
        const std::size_t done = passCount_->done(passed);
        passCount_.reset();
        if (!row.table.empty())
            (table++)->rows = done;
        summary.filesRemoved = fileRemover.removed() - removedBefore;
        if (!passed) {
            putBackWaitingFiles();
            summary.outcome = stopSignal_.load() != 0 ? RunOutcome::Stopped : RunOutcome::Failed;
            summary.failedPass = row.name;
            critical(row.failureMessage);
            writeEntry(row.failureEntry);
            endAudit();
            finishRun(std::move(summary));
            return;
        }
    }

    putBackWaitingFiles();
    summary.filesRemoved = fileRemover.removed() - removedBefore;
    summary.outcome = RunOutcome::Completed;
    critical("Account Deletion Completed");
    writeEntry("Account Deletion Completed");
    endAudit();
    checkNothingLeft(summary);
    // Known only now: each pass found no row, and nothing was there after them either. The
    // completion box stays as it is; this one follows it.
    if (summary.rowsTotal() == 0 && summary.filesRemoved == 0 && summary.leftovers && summary.leftovers->empty()) {
        summary.outcome = RunOutcome::NotFound;
        items_.showMessage({kNothingFoundText, Buttons::Ok, Answer::Ok, Icon::Exclamation});
    }
    GetSourceAccounts();
    finishRun(std::move(summary));
}

void AccountPurge::putBackWaitingFiles()
{
    for (const std::string& file : fileRemover.putBackWaiting())
        writeEntry("Not put back, kept at " + file);
}

bool AccountPurge::tablesCanBeTreated(const std::string& context, const std::optional<db::RowChange>& change)
{
    try {
        for (const std::string& table : accountTables())
            (void)dbSource.CheckTable(table, {kAccountColumn}, change);
        return true;
    } catch (const db::DbError& e) {
        critical(context + e.what());
        return false;
    }
}

void AccountPurge::noteCheckFailure(RunSummary& summary, const std::string& reason)
{
    summary.leftovers.reset();
    summary.checkFailure = reason;
    items_.showMessage({"After the run, the account could not be checked for anything left: " + reason, Buttons::Ok,
                        Answer::Ok, Icon::Exclamation});
}

void AccountPurge::checkNothingLeft(RunSummary& summary)
{
    // The keys of each pass are taken when it starts: a row another user adds or gives the account
    // after that is not treated, and the completion box alone would not say so. Read through the
    // run's own connection, and never written to the audit file, whose layout is fixed.
    try {
        summary.leftovers = checkAfterRun(dbSource, impFilePath, running_->account, running_->flagOnly, filesLeft);
        if (summary.leftovers->empty())
            return;
        items_.showMessage({checkMessage(*summary.leftovers, running_->flagOnly), Buttons::Ok, Answer::Ok, Icon::Exclamation});
    } catch (const db::DbError& e) {
        noteCheckFailure(summary, e.what());
    } catch (const FileError& e) {
        noteCheckFailure(summary, e.what());
    }
}

bool AccountPurge::OpenAuditFile()
{
    // A list's later accounts write on in the file its first account opened.
    if (!(auditSeries_ && nextFile.isOpen())) {
        const std::filesystem::path path = impFilePath + "Import.Aud";
        // The last run's record stays, numbered, before this run's replaces it.
        try {
            (void)keepPreviousAudit(path);
        } catch (const AuditError& e) {
            auditNotKept_ = e.what();
            return false;
        }
        if (!nextFile.open(path))
            return false;
    }
    // Still open when this entry fails: the first pass's entry meets the same fault and stops the run.
    writeEntry("Audit File Opened");
    // A run that died before this one may have left entries of a batch that was not saved in the
    // audit file this one replaces: said here, where it is read.
    if (!settledEntry_.empty()) {
        writeEntry(std::exchange(settledEntry_, {}));
        // Marked said only once the entry is on the disk: a power cut may have it said twice, never not at all.
        try {
            if (!nextFile.firstFailure()) {
                nextFile.sync();
                fileRemover.warningsWritten();
            }
        } catch (const AuditError&) {
            // Kept by the audit file as its first failure; the next run says the warning again.
        }
    }
    return true;
}

void AccountPurge::GetSourceAccounts()
{
    // Without the window's list there is nothing to reload: the tables were checked at the choice.
    if (!choice_)
        return;
    db::Query q;
    q.table = "ccaccnts";
    q.columns = {"account"};
    q.where.push_back({"opstatus", " ", false});
    q.orderBy = "account";
    try {
        // One read of the whole list, handed to the window in one piece: read account by account
        // and added item by item, a long list took seconds.
        std::vector<std::string> accounts;
        dbSource.Scan(q, [&accounts](const std::vector<db::Value>& row) { accounts.push_back(db::textOf(row[0])); });
        choice_->setAccountList(std::move(accounts));
    } catch (const db::DbError& e) {
        choice_->setAccountList({});
        items_.showMessage({std::string("The account list could not be read: ") + e.what(), Buttons::Ok,
                            Answer::Ok, Icon::Exclamation});
    }
}

} // namespace run
