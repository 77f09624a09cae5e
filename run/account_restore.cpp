// The restore of one account: the backup's rows and held files brought back, nothing forced.
#include "run/account_restore.h"

#include "db/db_error.h"
#include "db/system_error.h"
#include "run/journal.h"
#include "run/master_tables.h"
#include "run/pass_sources.h"
#include "run/pass_table.h"
#include "run/password_setting.h"
#include "run/shown_text.h"

#include <algorithm>
#include <cctype>
#include <exception>
#include <filesystem>
#include <map>
#include <set>
#include <stdexcept>
#include <system_error>

namespace run {

namespace {

// As a run's batches: a bound of rows and of time, so nobody else waits long for the lock.
constexpr std::size_t kMostBatchRows = 1024;

// Thrown by putBackTable between batches, when no batch is open. The catch in restore tells it
// from other errors by its type, so it has to be thrown outside the batch's own try: the catch
// there rethrows whatever it gets as a plain runtime_error, and the outcome would then be Failed
// instead of Stopped.
class RestoreStopped : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

MessageBox confirmation(const std::string& text) { return {text, Buttons::YesNo, Answer::Yes, Icon::None}; }

} // namespace

// A row named by its table, in ASCII letters without regard to case as the engine names tables,
// and its key's text.
std::string rowKeyOf(const std::string& table, const std::string& key)
{
    // Only the table's name is folded, and only A to Z: other bytes keep their value and the key
    // keeps its case, so "a" and "A" remain two keys.
    std::string name = table;
    for (char& c : name) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    // The null character keeps the two parts apart: without it table "ab" with key "c" and table
    // "a" with key "bc" would both give "abc".
    return name + '\0' + key;
}

namespace {

// Asked only for the outcomes putBackTable lists. Of these, ChangedSince has no case of its own
// and gets its text from the default.
std::string rowReason(db::PutBack outcome)
{
    switch (outcome) {
    case db::PutBack::KeyTaken:
        return "another account's row has its key";
    case db::PutBack::NullKey:
        return "its key is Null, which tells no row apart";
    default:
        return "the row was changed since the backup";
    }
}

// Each file the account's rows in the backup name, by rowKeyOf its table and its source.
std::set<std::string> sourcesNamedBy(const std::vector<db::StoredRows>& stored)
{
    // The names are made by the file passes' own rules, from the rows as the backup holds them.
    // The restore uses the set to recognise a held file whose recorded row key it cannot find
    // among those rows.
    std::set<std::string> named;
    for (const db::StoredRows& t : stored) {
        for (const PassRow& pass : passTable()) {
            if (!pass.files || t.shape.table != pass.files->table)
                continue;
            const FileRule& rule = *pass.files;
            const std::string column = rule.fileColumn;
            const auto at = std::find_if(t.shape.columns.begin(), t.shape.columns.end(), [&](const std::string& c) {
                // The sizes are compared first because this form of std::equal reads as many
                // characters of the second name as the first one has. The casts are needed because
                // std::tolower is undefined for a negative char.
                return c.size() == column.size()
                       && std::equal(c.begin(), c.end(), column.begin(), [](char a, char b) {
                              return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
                          });
            });
            if (at == t.shape.columns.end())
                continue;
            const std::size_t c = static_cast<std::size_t>(at - t.shape.columns.begin());
            for (const std::vector<db::Value>& row : t.rows) {
                const std::optional<std::string> name = rule.nameOf(row[c]);
                // The entry is folder plus name under the table, the same form the restore builds
                // from a held file's table and source. If the two were made differently, the
                // lookup would find nothing and the file would go unlisted.
                if (name && !name->empty())
                    named.insert(rowKeyOf(t.shape.table, std::string(rule.folder) + storedNameSteps(*name)));
            }
        }
    }
    return named;
}

// The first three outcomes have a fixed text and drop `why`. For a refusal the text is whatever
// the caller put in `why`, such as a row that was not brought back.
std::string fileReason(MoveBack outcome, const std::string& why)
{
    switch (outcome) {
    case MoveBack::PlaceTaken:
        return "its place is taken";
    case MoveBack::NotHeld:
        return "the backup no longer holds it";
    case MoveBack::FolderGone:
        return "its folder is gone";
    case MoveBack::Refused:
    case MoveBack::Moved:
        break;
    }
    return why;
}

} // namespace

const char* restoreOutcomeName(RestoreOutcome outcome)
{
    switch (outcome) {
    case RestoreOutcome::Refused:
        return "refused";
    case RestoreOutcome::Declined:
        return "declined";
    case RestoreOutcome::NotFound:
        return "notFound";
    case RestoreOutcome::Failed:
        return "failed";
    case RestoreOutcome::Stopped:
        return "stopped";
    case RestoreOutcome::Completed:
        return "completed";
    case RestoreOutcome::Listed:
        return "listed";
    }
    return "";
}

// Counts the rows the restore changed. Rows already there or listed are left out: 3 inserted, 2
// unflagged and 4 already there give 5.
std::size_t RestoreSummary::rowsPutBack() const
{
    std::size_t n = 0;
    for (const RestoreCount& t : tables)
        n += t.inserted + t.unflagged;
    return n;
}

std::string restoreJournalLine(const RestoreSummary& s, const std::string& user)
{
    std::string perTable;
    // A table with nothing put back is left out, so the field reads like "A:3,B:1", or is empty
    // when no row changed. Its numbers add up to the rows= total.
    for (const RestoreCount& t : s.tables) {
        if (t.inserted + t.unflagged > 0)
            perTable += (perTable.empty() ? "" : ",") + t.table + ":" + std::to_string(t.inserted + t.unflagged);
    }
    // The outcome first, as in a run's line.
    std::string line = std::string("restore outcome=") + restoreOutcomeName(s.outcome);
    if (!s.failure.empty())
        line += journalField("failure", s.failure);
    line += journalField("user", user) + journalField("database", journalPath(s.database))
            + journalField("account", s.account) + journalField("backup", journalPath(s.backup))
            + journalField("backupMade", journalPath(s.backupMade)) + " rows=" + std::to_string(s.rowsPutBack())
            + " rowsPerTable=" + perTable + " filesMovedBack=" + std::to_string(s.filesMovedBack)
            + " listed=" + std::to_string(s.listed.size());
    return line;
}

// The answer is the end of a sentence whose subject is the backup's name, or nothing when all
// three checks pass: the name, then the folder, then the kind of file. The name is checked on its
// text alone, before the file system is asked anything.
std::optional<std::string> notABackupOf(const std::string& backup, const std::string& database)
{
    const std::filesystem::path b(backup);
    const std::filesystem::path d(database);
    const std::string name = b.filename().string();
    const std::string base = d.filename().string() + ".";
    // For a database "x.mdb" the base is "x.mdb.", 6 characters, so "x.mdb.001" with 9 passes and
    // "x.mdb.1" with 7 does not. The size is tested first, so the step back of 3 from the end
    // stays inside the name. Case counts here.
    const bool numbered = name.size() == base.size() + 3 && name.starts_with(base)
                          && std::all_of(name.end() - 3, name.end(), [](char c) { return c >= '0' && c <= '9'; });
    if (!numbered)
        return "is not a numbered backup of " + database + " (its name is the database's, a full stop and three digits)";
    std::error_code ec;
    // A bare file name has an empty parent path, which names no folder to compare, so "." stands
    // for the current one.
    const std::filesystem::path bFolder = b.parent_path().empty() ? "." : b.parent_path();
    const std::filesystem::path dFolder = d.parent_path().empty() ? "." : d.parent_path();
    // The folders are compared as the file system knows them, not by spelling, so "a/../b" and "b"
    // can match. A folder that cannot be looked at sets the error and counts as a different one.
    if (!std::filesystem::equivalent(bFolder, dFolder, ec) || ec)
        return "is not in the folder of " + database + ", where its backups are";
    // symlink_status does not follow a link, so a symbolic link with a fitting name is refused
    // even if it leads to a regular file. A missing file gets the same answer.
    std::filesystem::file_status st = std::filesystem::symlink_status(b, ec);
    if (ec || !std::filesystem::is_regular_file(st))
        return "is not a regular file";
    return std::nullopt;
}

// The order is: open the database, read the backup, ask twice, open the audit file, put the rows
// back table by table, then move the files. No row or file is brought back before both questions
// are answered Yes. Every return goes through finish, so a declined or failed restore leaves its
// journal line too.
RestoreSummary AccountRestore::restore(const std::string& backup, const std::string& database,
                                       const std::string& account)
{
    RestoreSummary summary;
    summary.database = database;
    summary.account = account;
    summary.backup = backup;
    SharedItems& items = purge_.items();
    const auto say = [&](const std::string& text) {
        (void)items.showMessage({text, Buttons::Ok, Answer::Ok, Icon::Critical});
    };

    purge_.chooseDatabase(database);
    if (!purge_.databaseOpen()) {
        summary.failure = "the database was not backed up and opened";
        finish(summary);
        return summary;
    }
    summary.backupMade = purge_.backupMade();

    std::vector<std::string> tables = accountTables();
    // The account row first and the complaints before what hangs on them: the reverse of a run.
    std::reverse(tables.begin(), tables.end());
    std::vector<db::StoredRows> stored;
    HeldManifest manifest;
    items.setProgressText("Reading the backup");
    items.refresh();
    // The password, the rows and the held files' record are read under one try: if one of them
    // fails the restore ends here, before the user has been asked to confirm.
    try {
        const ChosenPassword password = passwordFor(purge_.passwordSetting, database);
        stored = purge_.dbSource.ReadStoredRows(backup, password.password, tables, account);
        manifest = readHeldManifest(backup);
    } catch (const std::exception& e) {
        summary.failure = std::string("The backup ") + backup + " could not be read: " + e.what();
        say(summary.failure + " Nothing was brought back.");
        finish(summary);
        return summary;
    }
    // Only the account's files: the held files of rows the backup holds of it.
    RowKeys storedKeys;
    // The keys are written in the form the manifest says it used (keysEscaped). In the other form
    // a key could differ from the one recorded with its file, and that file would not be matched
    // to its row.
    for (const db::StoredRows& t : stored) {
        for (std::size_t r = 0; r < t.rows.size(); ++r)
            storedKeys.insert(rowKeyOf(t.shape.table, db::recordKey(t, r, manifest.keysEscaped)));
    }
    // Kept for putBackTable, which builds the same keys for the rows it brings back. It has to be
    // set before the first table is put back, or moveFilesBack may not find the files' rows.
    recordKeysEscaped_ = manifest.keysEscaped;
    // A file whose row another user rewrote between the backup and the run is named by a row key
    // the backup does not have: its row in the backup still names it, and it is listed, never
    // skipped unsaid.
    const std::set<std::string> namedSources = sourcesNamedBy(stored);
    std::vector<HeldFile> files;
    std::vector<HeldFile> rowRewritten;
    // A file whose row key is in the backup can be moved back. One whose key is unknown but whose
    // source a stored row names is only listed. A file that fits neither does not belong to the
    // rows read for this account, and is passed over without being counted.
    for (const HeldFile& f : manifest.files) {
        if (storedKeys.count(rowKeyOf(f.table, f.key)) != 0)
            files.push_back(f);
        else if (namedSources.count(rowKeyOf(f.table, f.source)) != 0)
            rowRewritten.push_back(f);
    }
    summary.filesStored = files.size() + rowRewritten.size();
    std::size_t rowsStored = 0;
    // One count is added per stored table, in the same order. The loop that puts the tables back
    // pairs the two lists by index and relies on this.
    for (const db::StoredRows& t : stored) {
        summary.tables.push_back({t.shape.table, t.rows.size()});
        rowsStored += t.rows.size();
    }
    if (rowsStored == 0 && files.empty() && rowRewritten.empty()) {
        summary.outcome = RestoreOutcome::NotFound;
        summary.failure = "The backup " + backup + " holds no row and no file of the account " + account + ".";
        say(summary.failure + " Nothing was brought back.");
        finish(summary);
        return summary;
    }

    // The second question is asked only after a Yes to the first, and an answer other than Yes to
    // either declines the restore. Up to here neither the audit file nor a row has been touched by
    // it.
    if (items.showMessage(confirmation("This brings the account " + shownText(account) + " back from the backup "
                                       + shownText(backup) + " (" + std::to_string(rowsStored) + " rows, "
                                       + std::to_string(summary.filesStored) + " files). Are you sure you wish to proceed?"))
            != Answer::Yes
        || items.showMessage(confirmation("Last chance, Are you sure you wish to proceed?")) != Answer::Yes) {
        summary.outcome = RestoreOutcome::Declined;
        finish(summary);
        return summary;
    }

    // Without its audit file the restore does not start: each change is to have its entry there,
    // so a failure to open it ends things before the first row.
    if (!restoreFile.open(std::filesystem::path(purge_.impFilePath) / kRestoreAuditName)) {
        summary.failure = "The audit file " + (std::filesystem::path(purge_.impFilePath) / kRestoreAuditName).string()
                          + " could not be opened: " + restoreFile.firstFailure().value_or("");
        say(summary.failure + " Nothing was brought back.");
        finish(summary);
        return summary;
    }
    // The keys of the rows known to be in the database again. putBackTable fills it and
    // moveFilesBack reads it, which is why all the rows go before the files.
    RowKeys back;
    try {
        restoreFile.write("Restore of account " + account + " from " + backup);
        // An entry refused in the manifest does not stop the restore, but it is listed, so the
        // outcome can no longer be Completed.
        for (const std::string& refused : manifest.refused) {
            restoreFile.write("Held.log " + refused + ", refused");
            summary.listed.push_back({"manifest", "", refused, "refused"});
        }
        for (std::size_t i = 0; i < stored.size(); ++i)
            putBackTable(stored[i], summary.tables[i], summary, back);
        restoreFile.sync();
        moveFilesBack(files, back, summary);
        // These files are never moved. The audit entry and the list give the place where each is
        // held, so that somebody can find it.
        for (const HeldFile& f : rowRewritten) {
            const std::string reason = "its row was rewritten after the backup was made (the held files' record names it"
                                       " as row " + f.key + " of " + f.table + "); it stays at " + f.held;
            restoreFile.write(f.pass + ": " + f.source + " Not moved back: " + reason);
            summary.listed.push_back({"file", f.pass, f.source, reason});
        }
        // One listed row or file is enough to turn Completed into Listed, even when everything
        // else came back.
        summary.outcome = summary.listed.empty() ? RestoreOutcome::Completed : RestoreOutcome::Listed;
        restoreFile.write(summary.listed.empty() ? "Restore Completed"
                                                 : "Restore Completed, " + std::to_string(summary.listed.size())
                                                       + " rows or files left as they are");
        restoreFile.sync();
    } catch (const std::exception& e) {
        // The cast gives null for any other type of exception, which makes the outcome Failed.
        // Either way the batches committed before it remain saved, and the files are not reached
        // if it came from the rows.
        summary.outcome = dynamic_cast<const RestoreStopped*>(&e) ? RestoreOutcome::Stopped : RestoreOutcome::Failed;
        summary.failure = e.what();
        // The audit file may be the very thing that failed. An exception leaving this block would
        // skip the message to the user and the journal line.
        try {
            restoreFile.write(std::string("Error Occured: ") + e.what());
            restoreFile.sync();
        } catch (const std::exception&) {
            // The audit file keeps its first failure; the message below names the restore's own.
        }
        say("The restore of " + account + " stopped: " + e.what());
    }
    finish(summary);
    return summary;
}

// Works through one table in batches, each committed by itself. `count`, `summary` and `back` are
// touched only after a commit, so when this throws they still describe exactly what was saved.
void AccountRestore::putBackTable(const db::StoredRows& stored, RestoreCount& count, RestoreSummary& summary,
                                  RowKeys& back)
{
    SharedItems& items = purge_.items();
    WaitClock& clock = purge_.waitClock();
    items.setProgressText("Restoring " + stored.shape.table);
    items.refresh();
    restoreFile.write("Starting on " + stored.shape.table);
    const std::size_t rows = stored.rows.size();
    // There is no step in the loop head: `next` moves only once a batch is saved. An empty table
    // gets its starting entry and no batch.
    for (std::size_t next = 0; next < rows;) {
        clock.batchBegins(stored.shape.table, next);
        // As late as it can be: a stop asked for until the batch begins ends the restore before it.
        if (purge_.stopRequested())
            throw RestoreStopped("Stopped on request before the next batch of " + stored.shape.table
                                 + "; every batch before it is saved.");
        // What this batch does is gathered here first. After a rollback these are simply dropped,
        // so rows that were not saved are neither counted nor taken as back for their files.
        RestoreCount done;
        std::vector<ListedItem> listed;
        std::vector<std::string> keys;
        std::size_t i = next;
        const WaitClock::Time started = clock.now();
        db::Batch batch = purge_.dbSource.BeginPutBack();
        try {
            // Statements of growing size: a few rows when the time bound is short, few round
            // trips when it is not.
            for (std::size_t chunk = 1; i < rows && i < next + kMostBatchRows; chunk *= 2) {
                // The time is looked at between statements and only after the first one, so each
                // batch gets at least one row done however short the bound is. A statement already
                // under way can run past it.
                if (i > next && clock.now() - started > batchTimeBound)
                    break;
                // With 5000 rows and time enough, the chunks are 1, 2, 4 and so on to 512, which
                // makes 1023 rows. The next chunk of 1024 is cut to 1, so the batch ends at 1024
                // rows after 11 statements.
                const std::size_t n = std::min({chunk, rows - i, next + kMostBatchRows - i});
                const std::vector<db::PutBack> outcomes = purge_.dbSource.PutBackRows(batch, stored, i, n);
                for (std::size_t j = 0; j < n; ++j, ++i) {
                    const db::PutBack outcome = outcomes[j];
                    // This text is for people to read. The keys gathered below come from recordKey
                    // instead, since they have to equal those in the held files' record.
                    const std::string key = db::keyText(stored, i);
                    // An entry keeps to its line whatever the key holds.
                    const std::string shownKey = shownText(key);
                    switch (outcome) {
                    case db::PutBack::Inserted:
                        ++done.inserted;
                        restoreFile.write(stored.shape.table + ": " + shownKey + " Inserted");
                        keys.push_back(rowKeyOf(stored.shape.table, db::recordKey(stored, i, recordKeysEscaped_)));
                        break;
                    case db::PutBack::Unflagged:
                        ++done.unflagged;
                        restoreFile.write(stored.shape.table + ": " + shownKey + " Restored");
                        keys.push_back(rowKeyOf(stored.shape.table, db::recordKey(stored, i, recordKeysEscaped_)));
                        break;
                    // Nothing was changed, so there is no audit entry, but the key still counts as
                    // back. A restore repeated after a stop finds its earlier rows this way and
                    // can still move their files.
                    case db::PutBack::AlreadyThere:
                        ++done.alreadyThere;
                        keys.push_back(rowKeyOf(stored.shape.table, db::recordKey(stored, i, recordKeysEscaped_)));
                        break;
                    // No key is gathered for these, so moveFilesBack leaves the files of such a
                    // row where they are held.
                    case db::PutBack::KeyTaken:
                    case db::PutBack::ChangedSince:
                    case db::PutBack::NullKey:
                        ++done.listed;
                        restoreFile.write(stored.shape.table + ": " + shownKey
                                          + " Not brought back: " + rowReason(outcome));
                        listed.push_back({"row", stored.shape.table, key, rowReason(outcome)});
                        break;
                    }
                }
            }
            // Every change saved has its entry on the disk first.
            restoreFile.sync();
            batch.Commit();
        } catch (const std::exception& e) {
            // The batch's entries may already be in the audit file, so the new message says that
            // they did not happen. Its row number counts from 1: a second batch starting at index
            // 1024 is reported from row 1025.
            batch.Rollback();
            throw std::runtime_error(std::string(e.what()) + " (the batch of " + stored.shape.table + " from its row "
                                     + std::to_string(next + 1) + " was not saved: its entries above did not happen)");
        }
        count.inserted += done.inserted;
        count.unflagged += done.unflagged;
        count.alreadyThere += done.alreadyThere;
        count.listed += done.listed;
        summary.listed.insert(summary.listed.end(), listed.begin(), listed.end());
        back.insert(keys.begin(), keys.end());
        next = i;
    }
}

// Each group goes through three steps: rename its files, sync the folders that changed, write the
// entries. A file that cannot be moved is listed and the rest go on.
void AccountRestore::moveFilesBack(const std::vector<HeldFile>& files, const RowKeys& back, RestoreSummary& summary)
{
    if (files.empty())
        return;
    purge_.items().setProgressText("Moving files back");
    purge_.items().refresh();
    const std::filesystem::path folder = purge_.impFilePath.empty() ? "." : purge_.impFilePath;
    // A few folders hold many files: each folder a group of renames changed is synced once, and
    // only then do the group's entries say its files are back.
    for (std::size_t first = 0; first < files.size(); first += kMostBatchRows) {
        // 2500 files make groups of 1024, 1024 and 452.
        const std::size_t end = std::min(files.size(), first + kMostBatchRows);
        std::vector<std::pair<MoveBack, std::string>> outcomes;
        outcomes.reserve(end - first);
        std::set<std::filesystem::path> unsynced;
        for (std::size_t i = first; i < end; ++i) {
            const HeldFile& f = files[i];
            std::string why;
            // Both branches add exactly one outcome, so the one at i - first belongs to file i
            // when the entries are written. In the second, `why` is passed by reference and copied
            // only after moveBack has filled it.
            if (back.count(rowKeyOf(f.table, f.key)) == 0)
                outcomes.emplace_back(MoveBack::Refused, "its row was not brought back");
            else
                outcomes.emplace_back(moveBack(folder, f, why, &unsynced), why);
        }
        // Keeps the error of each folder that could not be synced, to be told with every moved
        // file it concerns.
        std::map<std::filesystem::path, int> unsyncable;
        for (const std::filesystem::path& changed : unsynced) {
            if (const int error = syncFolder(changed); error != 0)
                unsyncable.emplace(changed, error);
        }
        for (std::size_t i = first; i < end; ++i) {
            const HeldFile& f = files[i];
            auto& [outcome, why] = outcomes[i - first];
            // A file whose folder could not be synced still counts as moved, and only its entry
            // says more. The folder it went to is looked up first; the held folder is mentioned
            // only when that one was synced.
            if (outcome == MoveBack::Moved) {
                if (const auto to = unsyncable.find((folder / f.source).parent_path()); to != unsyncable.end())
                    why = "moved back, but its folder could not be synced: " + db::systemMessage(to->second);
                else if (const auto from = unsyncable.find((folder / f.held).parent_path()); from != unsyncable.end())
                    why = "moved back, but the held folder could not be synced: " + db::systemMessage(from->second);
                ++summary.filesMovedBack;
                restoreFile.write(f.pass + ": " + f.source + " Moved back" + (why.empty() ? "" : " (" + why + ")"));
                continue;
            }
            const std::string reason = fileReason(outcome, why);
            restoreFile.write(f.pass + ": " + f.source + " Not moved back: " + reason);
            summary.listed.push_back({"file", f.pass, f.source, reason});
        }
        restoreFile.sync();
    }
}

// Closes the audit file before asking for its first failure, so a failure on closing can be seen
// too. That failure is used only if the restore failed without giving a reason of its own.
void AccountRestore::finish(RestoreSummary& summary)
{
    restoreFile.close();
    if (summary.outcome == RestoreOutcome::Failed && restoreFile.firstFailure() && summary.failure.empty())
        summary.failure = *restoreFile.firstFailure();
    // Declined counts as fine because the user chose it. Listed does not, although the restore ran
    // to its end: something was left for somebody to look at.
    const bool fine = summary.outcome == RestoreOutcome::Completed || summary.outcome == RestoreOutcome::Declined;
    purge_.journal().recordLine(restoreJournalLine(summary, currentUser()), fine);
}

} // namespace run
