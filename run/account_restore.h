// Bringing one account back from a numbered backup: its rows into the live database, its held files to their places.
#pragma once

#include "db/stored_rows.h"
#include "run/account_purge.h"
#include "run/held_files.h"

#include <chrono>
#include <cstddef>
#include <set>
#include <string>
#include <vector>

namespace run {

inline constexpr const char* kRestoreAuditName = "Restore.Aud";

enum class RestoreOutcome {
    Refused,    // the command was refused before anything was done
    Declined,   // a No to either question: nothing was brought back
    NotFound,   // the backup holds no row and no file of the account: nothing was brought back
    Failed,     // the backup was not read, a batch was refused, or the audit file failed
    Stopped,    // asked to stop: ended between two batches
    Completed,  // everything of the account the backup holds is back
    Listed,     // completed, but rows or files that other changes stand in the way of were left
};

const char* restoreOutcomeName(RestoreOutcome outcome);

// One table's rows of the account in the backup, and what became of them.
struct RestoreCount {
    std::string table;
    std::size_t stored = 0;     // the account's rows the backup holds
    std::size_t inserted = 0;   // removed rows, inserted again
    std::size_t unflagged = 0;  // flagged rows, their stored opstatus back
    std::size_t alreadyThere = 0;
    std::size_t listed = 0;     // left alone: another row holds the key, or the row changed since
    bool operator==(const RestoreCount&) const = default;
};

// A row or a file left where it is, and why.
struct ListedItem {
    std::string kind;   // "row" or "file"
    std::string table;  // a row's table; a file's pass
    std::string name;   // a row's key; a file's source path
    std::string reason;
    bool operator==(const ListedItem&) const = default;
};

struct RestoreSummary {
    std::string database;
    std::string account;
    std::string backup;      // the backup the account was brought back from
    std::string backupMade;  // the numbered backup made first
    RestoreOutcome outcome = RestoreOutcome::Failed;
    std::string failure;     // why it failed or stopped
    std::vector<RestoreCount> tables;  // in the order the restore treats them
    std::size_t filesStored = 0;       // the account's files the backup holds
    std::size_t filesMovedBack = 0;
    std::vector<ListedItem> listed;

    std::size_t rowsPutBack() const;
};

// The journal's line for a restore by `user`, in the run's key=value form.
std::string restoreJournalLine(const RestoreSummary& summary, const std::string& user);

// Why `backup` is not taken as a numbered backup of `database`, or nothing: it must be the
// database's own name, a full stop and three digits, in the same folder.
std::optional<std::string> notABackupOf(const std::string& backup, const std::string& database);

// The rows put back, each by rowKeyOf: a held file follows only one of them.
using RowKeys = std::set<std::string>;
std::string rowKeyOf(const std::string& table, const std::string& key);

class AccountRestore {
public:
    // The database choice, the front end's items, the password, the journal and the wait clock are
    // `purge`'s.
    AccountRestore(AccountPurge& purge, const Clock& clock, const QLocale& locale = QLocale::system())
        : restoreFile(clock, locale), purge_(purge)
    {
    }

    // Makes the numbered backup of `database` and opens it as a database choice does, reads the
    // account's rows and held files out of `backup`, asks the two questions, then puts back, in
    // batches, every row nothing changed since stands in the way of, and moves its files back.
    // Writes Restore.Aud beside the database and one journal line.
    RestoreSummary restore(const std::string& backup, const std::string& database, const std::string& account);

    // A batch's rows take at most about this long by `purge`'s wait clock; the commit's syncs come
    // on top.
    std::chrono::nanoseconds batchTimeBound = std::chrono::milliseconds(50);
    // Restore.Aud; tests set its fault devices.
    AuditFile restoreFile;

private:
    void putBackTable(const db::StoredRows& stored, RestoreCount& count, RestoreSummary& summary, RowKeys& back);
    void moveFilesBack(const std::vector<HeldFile>& files, const RowKeys& back, RestoreSummary& summary);
    void finish(RestoreSummary& summary);

    AccountPurge& purge_;
    bool recordKeysEscaped_ = false;  // the backup's record names rows by db::recordKeyText
};

} // namespace run
