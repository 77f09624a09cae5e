// The record pass skeleton, written once for every pass that follows it.
#include "run/record_pass.h"

#include "db/db_error.h"
#include "db/name_key.h"
#include "db/unicode_upper.h"
#include "run/account_purge.h"
#include "run/account_report.h"
#include "run/audit_file.h"
#include "run/file_remover.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <map>
#include <optional>
#include <utility>

namespace run {

namespace {

// How many rows the next batch takes. A batch holds the database's write lock, so it ends at a
// bound of rows and of time: what one batch's rows took sets the size of the next. The commit's
// own syncs cost the same for one row as for many, so they are not counted: counting them would
// shrink every batch to a row on a slow disk and pay those syncs once a row.
class BatchPace {
public:
    // The commit's syncs are paid once a batch: on a disk they are most of a run, so a batch takes
    // as many rows as the time bound lets it. In process a row costs microseconds.
    static constexpr std::size_t kMostRows = 1024;
    // `rows` is the run's: what one pass's batches took sets the next pass's first.
    BatchPace(std::chrono::nanoseconds longestHold, std::size_t& rows) : longestHold_(longestHold), rows_(rows) {}

    std::size_t rows() const noexcept { return rows_; }

    void took(std::size_t rows, WaitClock::Duration held) noexcept
    {
        if (held > longestHold_) {
            const auto share = std::chrono::duration<double>(longestHold_).count() / std::chrono::duration<double>(held).count();
            rows_ = std::max<std::size_t>(1, static_cast<std::size_t>(static_cast<double>(rows) * share * 0.8));
        } else if (rows >= rows_ && held < longestHold_ / 2) {
            rows_ = std::min(kMostRows, rows_ * 2);
        }
    }

private:
    std::chrono::nanoseconds longestHold_;
    std::size_t& rows_;
};

// The standbys are read at most this often: a batch takes milliseconds, and each reading is a
// round trip of its own. It is also the step of a wait.
constexpr std::chrono::seconds kStandbyAskInterval{1};
// The longest one wait for the standbys goes on before the run stops: time for a standby to catch
// up after a burst, short enough that a paused or broken one is reported while someone watches.
constexpr std::chrono::seconds kLongestStandbyWait{60};

std::string secondsText(WaitClock::Duration d)
{
    char text[32];
    (void)std::snprintf(text, sizeof text, "%.1f s", std::chrono::duration<double>(d).count());
    return text;
}

std::string wholeSecondsText(WaitClock::Duration d)
{
    return std::to_string(std::chrono::duration_cast<std::chrono::seconds>(d).count()) + " s";
}

// A batch of the database together with the files the run held for its rows and their entries:
// the files and entries are on the disk before the commit, and a batch that ends without one
// takes them back after its rows, so nothing outside the database outlives its transaction.
class HeldBatch {
public:
    HeldBatch(db::Batch& batch, FileRemover& files, AuditFile& audit, std::vector<std::string>& notBack) noexcept
        : batch_(batch), files_(files), audit_(audit), notBack_(notBack), entries_(audit.mark())
    {
    }
    ~HeldBatch()
    {
        if (settled_)
            return;
        batch_.Rollback();
        notBack_ = files_.moveBack();
        audit_.cutBack(entries_);
    }
    HeldBatch(const HeldBatch&) = delete;
    HeldBatch& operator=(const HeldBatch&) = delete;

    void commit()
    {
        try {
            // Every held file and every entry of a saved change is on the disk first.
            files_.syncFolders();
            audit_.releaseEntries();
            audit_.sync();
            batch_.Commit();
        } catch (const db::CommitInDoubt&) {
            // The next choice of the database settles the batch from what the database then holds.
            files_.leaveInDoubt();
            settled_ = true;
            throw;
        } catch (...) {
            // Saved, and then stopped at the row after its saved ones: the files stay held.
            settled_ = batch_.Committed();
            throw;
        }
        settled_ = true;
    }

private:
    db::Batch& batch_;
    FileRemover& files_;
    AuditFile& audit_;
    std::vector<std::string>& notBack_;
    const long long entries_;
    bool settled_ = false;
};

} // namespace

void AccountPurge::awaitStandbys()
{
    if (!standbyLagBound)
        return;
    const WaitClock::Time started = waitClock_->now();
    if (standbysRead_ && started - *standbysRead_ < kStandbyAskInterval)
        return;
    const auto read = [this](WaitClock::Time at) -> std::optional<StandbyBehind> {
        standbysRead_ = at;
        const std::optional<db::StandbyReplay> replay = dbSource.Standbys();
        if (!replay)
            return std::nullopt;
        std::optional<StandbyBehind> behind = standbyLag_.furthestBehind(*replay, at);
        if (behind && behind->lag <= *standbyLagBound)
            behind.reset();
        return behind;
    };
    std::optional<StandbyBehind> behind = read(started);
    if (!behind)
        return;
    const std::string before = items_.progressText();
    const std::string bound = wholeSecondsText(*standbyLagBound);
    for (;;) {
        const WaitClock::Duration waited = waitClock_->now() - started;
        if (waited >= kLongestStandbyWait)
            throw StandbyTooFarBehind("The standby " + behind->name + " was still " + secondsText(behind->lag)
                                      + " behind after the run had waited " + wholeSecondsText(waited)
                                      + " for it to come within " + bound + " (" + kStandbyLagVariable
                                      + "); the run stopped before its next batch.");
        showWaiting("Waiting for the standby " + behind->name + ": " + secondsText(behind->lag) + " behind, more than "
                       + bound + "; waited " + wholeSecondsText(waited) + " of at most "
                       + wholeSecondsText(kLongestStandbyWait));
        waitClock_->sleepFor(kStandbyAskInterval);
        behind = read(waitClock_->now());
        if (!behind)
            break;
    }
    items_.setProgressText(before);
}

void AccountPurge::TreatBatch(const RecordPass& pass, bool flagOnly, std::size_t maxRows, BatchResult& result)
{
    const auto started = waitClock_->now();
    // A pass that goes by batches counts only what they saved, even when none was.
    if (passCount_)
        passCount_->batched = true;
    const RowFiles* files = (pass.files && !flagOnly) ? &*pass.files : nullptr;
    // The rows' changes come first: a refusal is known before anything outside the database follows.
    // Rows without files are changed by their locked read itself; rows with files are read under
    // the lock first, as a batch cut short by its files' time undoes its change and keeps its lock.
    db::Batch batch = [&] {
        if (!pass.treatsRows)
            return rsSource.LockBatch(maxRows, db::RowLock::ForReading);
        if (!files)
            return rsSource.ChangeBatch(maxRows, rowChangeOf(flagOnly));
        return rsSource.LockBatch(maxRows, db::RowLock::ForChange);
    }();
    std::size_t rows = batch.Rows();
    if (pass.treatsRows && files)
        rows = batch.Change(rowChangeOf(flagOnly));

    // The audit file holds the entries of saved batches only: a batch not saved is cut off again.
    struct EntriesHeld {
        AuditFile& audit;
        explicit EntriesHeld(AuditFile& a) : audit(a) { audit.holdEntries(); }
        ~EntriesHeld() { audit.dropEntries(); }
        EntriesHeld(const EntriesHeld&) = delete;
        EntriesHeld& operator=(const EntriesHeld&) = delete;
    } entriesHeld(nextFile);
    HeldBatch held(batch, fileRemover, nextFile, filesNotBack_);
    // The keys of the rows treated, when files held by an earlier pass wait for their rows' change.
    std::vector<std::string> keys;
    const bool keysWanted = pass.treatsRows && fileRemover.waiting();
    const auto commit = [&] {
        try {
            held.commit();
        } catch (...) {
            // A batch that stopped short at a row after its saved ones throws once saved.
            if (batch.Committed())
                batchCommitted(pass, batch.Saved(), keys);
            throw;
        }
        batchCommitted(pass, batch.Saved(), keys);
        const auto heldFor = waitClock_->now() - started;
        longestBatchHold = std::max(longestBatchHold, std::chrono::duration_cast<std::chrono::nanoseconds>(heldFor));
    };
    std::size_t treated = 0;
    std::optional<std::size_t> cut;
    WaitClock::Duration rowsHeld{};
    // Each file given to the remover: its row, and where that row's entries begin.
    std::vector<std::pair<std::size_t, long long>> fileRows;
    try {
        std::map<FileIdentity, std::string> othersName;
        std::vector<std::optional<std::string>> names;
        if (files) {
            std::vector<std::string> all;
            for (std::size_t i = 0; i < rows; ++i) {
                if (i > 0)
                    rsSource.MoveNext();
                names.push_back(files->nameOf(rsSource.Field(files->column)));
                if (names.back())
                    all.push_back(*names.back());
            }
            othersName = files->others->forBatch(all);
            rsSource.MoveFirst();
        }
        // The bound is the rows' own work: the reads above cost about the same for one row as
        // for many, so counting them would cut every batch short by them and shrink the next.
        const auto rowsStarted = waitClock_->now();
        for (std::size_t i = 0; i < rows; ++i) {
            // Past the bound the batch ends here; the rows left go to the next one.
            if (i > 0 && waitClock_->now() - rowsStarted > batchTimeBound) {
                cut = i;
                break;
            }
            if (i > 0)
                rsSource.MoveNext();
            items_.setProgressText(pass.progressText(rsSource));
            beginRow();
            const long long rowEntry = nextFile.mark();
            nextFile.write(pass.rowEntry(rsSource));
            // The entry first: a file that cannot be moved takes its entry off again, so every
            // file held is of a row the batch keeps.
            if (files && names[i]) {
                try {
                    holdRowFile(*files, *names[i], othersName);
                } catch (...) {
                    nextFile.cutBack(rowEntry);
                    throw;
                }
                fileRows.resize(fileRemover.filesInBatch(), {i, rowEntry});
            }
            if (keysWanted)
                keys.push_back(rsSource.KeyText());
            treated = i + 1;
        }
        // A file that cannot go ends the batch at its row, as if the row had failed there.
        try {
            fileRemover.renameHeld();
        } catch (const HeldMoveFailed& e) {
            nextFile.cutBack(fileRows.at(e.failedAt).second);
            treated = fileRows.at(e.failedAt).first;
            throw;
        }
        rowsHeld = waitClock_->now() - rowsStarted;
    } catch (const std::exception&) {
        // What is done stays done: the rows whose files are held and whose entries are written.
        // The failure is the pass's, after the commit.
        batch.Keep(treated);
        commit();
        throw;
    }
    if (cut)
        batch.Keep(*cut);
    result.rows = treated;
    result.held = rowsHeld;
    commit();
}

void AccountPurge::batchCommitted(const RecordPass& pass, std::size_t rows, std::vector<std::string>& keys)
{
    if (passCount_)
        passCount_->saved += rows;
    // A notes file leaves for good only with its complaint's change, in the complaint pass.
    if (pass.treatsRows) {
        fileRemover.committed();
        keys.resize(std::min(keys.size(), rows));
        fileRemover.committedRows(pass.query.table, keys);
    } else {
        fileRemover.keepWaiting();
    }
}

void AccountPurge::holdRowFile(const RowFiles& files, const std::string& name,
                               const std::map<FileIdentity, std::string>& othersName)
{
    std::string other;
    const HeldRow row{files.pass, files.table, rsSource.KeyText()};
    const StoredFile outcome = fileRemover.remove(*files.folder, files.folderText, name, row, [&](const FoundFile& f) {
        const auto found = othersName.find({f.device, f.inode});
        if (found == othersName.end())
            return false;
        other = found->second;
        return true;
    });
    if (outcome.outcome == StoredOutcome::Removable && !other.empty())
        filesLeft.push_back({files.folderText, name, "account " + other + " still names it"});
    else if (outcome.outcome != StoredOutcome::Removable && outcome.outcome != StoredOutcome::Missing && !name.empty())
        filesLeft.push_back({files.folderText, name, "refused: " + refusalText(outcome.outcome)});
}

bool AccountPurge::RunRecordPass(const RecordPass& pass)
{
    const RunRequest asked = request();
    bool result = false;
    try {
        nextFile.write(pass.openingEntry);
        items_.setProgressText("Getting Source Recordset");
        rsSource = dbSource.OpenRecordset(pass.query);

        if (rsSource.RecordCount() == 0 || (!pass.treatsRows && asked.flagOnly)) {
            if (pass.noRecords.secondText)
                nextFile.writeZoned(pass.noRecords.text, *pass.noRecords.secondText);
            else
                nextFile.write(pass.noRecords.text);
            return true;
        }

        // What other accounts name is read once for the pass, before its first batch.
        std::optional<RecordPass> removing;
        if (pass.files && !asked.flagOnly) {
            removing = pass;
            removing->files->others = OthersNames::forAccount(dbSource, *removing->files, asked.account);
        }
        const RecordPass& batches = removing ? *removing : pass;
        BatchPace pace(batchTimeBound, batchRows_);
        while (rsSource.RowsLeft() > 0) {
            waitClock_->batchBegins(pass.query.table, rsSource.RecordCount() - rsSource.RowsLeft());
            // A batch's changes reach the standbys after its commit: each batch goes only when
            // they have caught up enough with the ones before.
            awaitStandbys();
            BatchResult batch;
            TreatBatch(batches, asked.flagOnly, pace.rows(), batch);
            pace.took(batch.rows, batch.held);
        }

        result = true;
        nextFile.write(pass.closingEntry);
        rsSource.Close();
        return true;
    } catch (...) {
        // The one error exit. Its own writes may fail too (a full disk); the audit file keeps
        // that failure and the controller reports it once the run has ended. A batch under way
        // ended with its own scope, its files back where they were.
        writeEntry("Error Occured: " + runFailureText());
        for (const std::string& file : std::exchange(filesNotBack_, {}))
            writeEntry("Not put back, kept at " + file);
        writeEntry(pass.closingEntry);
        return result;
    }
}

} // namespace run
