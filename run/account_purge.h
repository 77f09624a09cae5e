// The window's state and routines, kept apart from the widgets so they run without a window.
#pragma once

#include "db/database.h"
#include "db/record_set.h"
#include "run/audit_file.h"
#include "run/check_found.h"
#include "run/clock.h"
#include "run/file_remover.h"
#include "run/master_tables.h"
#include "run/pass_table.h"
#include "run/password_setting.h"
#include "run/row_files.h"
#include "run/shared_items.h"
#include "run/standby_lag.h"

#include <QLocale>

#include <atomic>
#include <chrono>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace run {

struct RecordPass;
class Journal;
struct RowFiles;

// What a run does to each row of the account in every table: flags it "D", or removes it.
db::RowChange rowChangeOf(bool flagOnly);

// How a run ended.
enum class RunOutcome {
    Declined,        // a No to either question: nothing happened
    NotStarted,      // an account or a table the run cannot treat: nothing was changed
    AuditNotOpened,  // no pass ran
    Failed,          // a pass failed; what earlier passes did stays
    Stopped,         // asked to stop: ended at the next row as a failed pass ends
    Completed,
    // Completed, but every pass found nothing of the account and the check after it neither: a
    // mistyped account must not read as an erasure.
    NotFound,
};

// What a front end and the journal learn of the last run.
struct RunSummary {
    std::string database;  // the open database's path; empty when none was open
    std::string server;    // the server the database's connection file reached; empty for a file
    std::string account;
    bool flagOnly = true;
    std::string backup;    // the numbered backup made when the database was chosen
    RunOutcome outcome = RunOutcome::Declined;
    std::string failedPass;  // the pass the run failed or stopped in
    std::vector<TableCount> tables;  // the twenty, in pass order
    std::size_t filesRemoved = 0;
    // Completed runs: what the check after the run found, or why it could not be made.
    std::optional<CheckFound> leftovers;
    std::string checkFailure;

    std::size_t rowsTotal() const;
    // Every pass ran to its end: Completed or NotFound.
    bool ranToTheEnd() const noexcept { return outcome == RunOutcome::Completed || outcome == RunOutcome::NotFound; }
};

// The run's two questions, in order.
inline constexpr const char* kFirstQuestion =
    "This physically Deletes an account from the DB. Are you sure you wish to proceed?";
inline constexpr const char* kLastQuestion = "Last chance, Are you sure you wish to proceed?";

// The box after the completion box of a run that found nothing of its account.
inline constexpr const char* kNothingFoundText =
    "Nothing of the account was found: no row in any of the twenty tables and no file. Check that the "
    "account was given as it is stored.";

const char* outcomeName(RunOutcome outcome);

// What a run is asked to do, given once when it starts.
struct RunRequest {
    // A listed account is the bytes as stored, which need not be UTF-8, and the window takes those
    // bytes when the user picked that item and left it as it shows; a typed account is its UTF-8.
    std::string account;
    bool flagOnly = true;  // flags the rows "D"; false removes rows and files for good
};

class AccountPurge {
public:
    AccountPurge(SharedItems& items, const Clock& clock, const QLocale& locale = QLocale::system());
    // A front end that has the window's choice controls too: a choice shows its path there, fills
    // the account list and asks the file dialog; so does the account list's reload after a run.
    template <class Items>
        requires std::derived_from<Items, ChoiceControls>
    AccountPurge(Items& items, const Clock& clock, const QLocale& locale = QLocale::system())
        : AccountPurge(static_cast<SharedItems&>(items), clock, locale)
    {
        choice_ = &items;
    }
    // The same for a front end whose choice controls are apart from it (the window's widgets).
    void setChoiceControls(ChoiceControls& controls) noexcept { choice_ = &controls; }

    // The whole run for `request` ("Go Ahead and Delete" gives the two controls' account and mode
    // at the click): the account and mode are read from it alone, once.
    void purgeAccount(const RunRequest& request);
    // One pass on its own, outside a run: `pass` calls one of the passes below, which treats the
    // rows of `request` as a run's pass would. Nothing else of a run comes with it: no questions,
    // no audit file opened, no rows counted, no stop heeded.
    template <std::invocable Pass>
    bool passAlone(const RunRequest& request, Pass&& pass)
    {
        const RequestHeld held(*this, request);
        return std::forward<Pass>(pass)();
    }
    // What the passes treat: the request of the run, or of the pass alone, now going.
    RunRequest request() const;
    // Keeps the last run's audit file under the next free number beside it (keepPreviousAudit),
    // then opens a fresh one; false, nothing changed, when either cannot be done.
    bool OpenAuditFile();
    // Between these, the runs write one audit file: the last one kept once, at the first run,
    // and the file open, and locked, to the end; each run's part starts with its own first entry.
    void beginAuditSeries() noexcept;
    void endAuditSeries() noexcept;
    void GetSourceAccounts();

    // "Find DB File": choose, back up and open the database, then list its accounts.
    void cmdFindSourceDBFile_Click();
    // The same choice without the dialog, as a front end that was given the path makes it.
    // A path that is not a regular file (or a link to one) is refused with a message before
    // anything is opened: a FIFO or a device would hang the engine or feed it endless bytes.
    void chooseDatabase(const std::string& path);
    void OpenDB();
    bool databaseOpen() const noexcept { return gDBOpen; }
    // Start-up and unload: no database open afterwards.
    void closeDatabase() noexcept;
    // The file dialog's settings for the database choice.
    static FileDialogSetup findDatabaseDialog();
    // The database folder of a chosen database path: up to and including its last separator.
    static std::string databaseFolderOf(const std::string& path);

    // The passes, each returning its pass result.
    bool Docindx();
    bool PhotoIndex();
    bool Notes();
    bool MasterFileRecord(const std::string& TableName, int FieldKey);
    bool ComplaintRecord();
    bool NewAccount();

    // Window state.
    db::Database dbSource;
    db::Recordset rsSource;
    AuditFile nextFile;
    std::string impFilePath;  // database folder, with its trailing separator
    // The chosen database's path as the last choice wrote it, which OpenDB opens; the window shows
    // it in its box of that name.
    std::string impDBFileName;
    bool gDBOpen = false;

    // Every file a pass takes away goes through here, into the run's backup.
    FileRemover fileRemover;

    // Deployment settings for opening the database; none configured fails every choice.
    PasswordSetting* passwordSetting = nullptr;
    db::OpenOptions openOptions;
    void setPasswordSetting(PasswordSetting& setting) noexcept { passwordSetting = &setting; }

    SharedItems& items() noexcept { return items_; }

    // Safe from a signal handler: a backup under way is cancelled as the window's Escape cancels
    // it (its tool ended, its copy removed, the database not opened); a run stops at its next row
    // as a failing pass stops, its entries written and no row half done. Outside a run it stops
    // the next one at its first row.
    void requestStop(int signal) noexcept { stopSignal_.store(signal); }
    // Whether a stop has been asked for (requestStop).
    bool stopRequested() const noexcept { return stopSignal_.load() != 0; }
    // The numbered backup the last database choice made; empty when none is open.
    const std::string& backupMade() const noexcept { return backupName_; }
    // The last run's summary; the journal has been given it at the run's end.
    const std::optional<RunSummary>& lastRun() const noexcept { return lastRun_; }
    // Where every run's line goes; the system's journal unless a test gives its own.
    void setJournal(Journal& journal) noexcept { journal_ = &journal; }
    Journal& journal() noexcept { return *journal_; }

    // The run's files that stay although their rows went: another account's live row names them,
    // or the stored name rule refused them. Named in the check after the run.
    std::vector<LeftFile> filesLeft;
    // A batch's rows take at most about this long by the run's clock (setWaitClock); the commit's
    // syncs come on top.
    std::chrono::nanoseconds batchTimeBound = std::chrono::milliseconds(50);
    // The longest a batch of this run held the database's write lock.
    std::chrono::nanoseconds longestBatchHold{0};
    // The most a standby of the server may lag behind before the next batch waits for it; nothing:
    // no wait. Each database choice sets it from the setting (kStandbyLagVariable).
    std::optional<std::chrono::seconds> standbyLagBound = kDefaultStandbyLag;
    // What the waits for standbys and the batches' time bound are measured by; the system's steady
    // clock unless a test gives its own, so that how many rows a batch takes does not depend on
    // how fast the machine is.
    void setWaitClock(WaitClock& clock) noexcept { waitClock_ = &clock; }
    // A restore of this database choice goes by the same clock.
    WaitClock& waitClock() noexcept { return *waitClock_; }

private:
    // The rows of the pass now running, for the run's summary.
    struct PassCount {
        std::string pass;
        std::size_t started = 0;  // rows begun (beginRow)
        std::size_t total = 0;    // the pass's rows, read at its first
        bool batched = false;
        std::size_t saved = 0;    // rows of the pass's saved batches
        // The rows of the pass that are done: those of its saved batches; for a pass without
        // batches, every row it began, less the last one when it failed.
        std::size_t done(bool passed) const noexcept
        {
            if (batched)
                return saved;
            return passed || started == 0 ? started : started - 1;
        }
    };

    // Before each row a pass treats, before the row's file and entry: a row that ends there is
    // undone with the rest of its batch, so a stop asked for ends the pass here; in a run the row
    // is counted and its progress shown. Then the window repaints.
    void beginRow();
    // Between two batches, while the run waits: `text` in place of the progress text and on the
    // progress line. A stop asked for ends the wait as it ends a row.
    void showWaiting(const std::string& text);

    struct BatchResult {
        std::size_t rows = 0;
        WaitClock::Duration held{};
    };
    bool RunRecordPass(const RecordPass& pass);
    void TreatBatch(const RecordPass& pass, bool flagOnly, std::size_t maxRows, BatchResult& result);
    // Before a batch: while a standby lags more than the bound, waits (bounded), then throws
    // StandbyTooFarBehind naming it. Asks the server at most once per kStandbyAskInterval.
    void awaitStandbys();
    // After a batch's commit: `rows` rows of it saved, `keys` the keys of its rows treated.
    void batchCommitted(const RecordPass& pass, std::size_t rows, std::vector<std::string>& keys);
    // The run's end: files still waiting for their rows' change go back, each one that cannot named
    // in an entry.
    void putBackWaitingFiles();
    // Moves the current row's file into the run's held files, unless another account's live row
    // names it or the stored name rule refuses it (then it is named in filesLeft).
    void holdRowFile(const RowFiles& files, const std::string& name,
                     const std::map<FileIdentity, std::string>& othersName);
    // Before the database is used: the batches a run that died left open in the records of this
    // database's backups are settled from the database (see settleOpenBatches), with a message
    // naming what was put back. Also points the file remover at the choice's backup.
    void settleHeldFiles();
    // An entry whose failure the audit file keeps, reported once the run has ended.
    void writeEntry(const std::string& text);
    void endAudit();
    // Only inside a handler: the text of the run's own failure (the engine's, the audit file's,
    // a file step's, a stop). Anything else, a programming error or an exhausted memory, goes on
    // to the top, where the front end reports it.
    static std::string runFailureText();
    // After a completed run: one box when the account report finds rows or files of the account
    // the run should have taken and has not.
    void checkNothingLeft(RunSummary& summary);
    void noteCheckFailure(RunSummary& summary, const std::string& reason);
    void critical(const std::string& text);
    void finishRun(RunSummary summary);
    // Whether the engine can treat every table of the run, and make `change` to their rows when
    // one is given; a message naming the one it cannot, `context` before the engine's reason,
    // when it cannot.
    bool tablesCanBeTreated(const std::string& context, const std::optional<db::RowChange>& change = std::nullopt);

    // The request of a run or a pass alone, for as long as it goes; a second one while it goes is
    // a programming error.
    class RequestHeld {
    public:
        RequestHeld(AccountPurge& purge, const RunRequest& request);
        ~RequestHeld();
        RequestHeld(const RequestHeld&) = delete;
        RequestHeld& operator=(const RequestHeld&) = delete;

    private:
        AccountPurge& purge_;
    };

    SharedItems& items_;
    ChoiceControls* choice_ = nullptr;
    // The run or pass alone now going: the request it was started with, which every pass reads.
    std::optional<RunRequest> running_;
    // In a run, the pass now running.
    std::optional<PassCount> passCount_;
    // What the last settling put back, for the first entry of the run that follows it.
    std::string settledEntry_;
    // Files of a batch not saved that could not go back, each with where it stays.
    std::vector<std::string> filesNotBack_;
    std::atomic<int> stopSignal_{0};
    bool auditSeries_ = false;
    // Why the last run's audit file could not be kept, for the box after the run's own.
    std::string auditNotKept_;
    std::string databasePath_;
    std::string backupName_;
    std::optional<RunSummary> lastRun_;
    Journal* journal_;
    // How many rows the next batch takes; a run starts at a quarter of the most.
    static constexpr std::size_t kFirstBatchRows = 256;
    std::size_t batchRows_ = kFirstBatchRows;
    SteadyWaitClock steadyClock_;
    WaitClock* waitClock_ = &steadyClock_;
    // The run's readings of the server's standbys, and when it read them last.
    StandbyLag standbyLag_;
    std::optional<WaitClock::Time> standbysRead_;
};

} // namespace run
