// Bringing one account back from the command line, and what it tells a script.
#include "app/restore_command.h"

#include "db/query.h"
#include "run/database_path.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>

namespace {

// Built from pointer and length, so a NUL inside the text does not cut it short; bytes that are
// not UTF-8 come out as replacement characters.
QString json(const std::string& text) { return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())); }

// Maps seven outcomes onto five statuses: a No (Declined) and a refusal both give kRestoreRefused.
// Failed and Stopped break out to the return after the switch, which also takes a value outside
// the enum, so an unmapped outcome reads as failure rather than success.
int statusOf(run::RestoreOutcome outcome)
{
    switch (outcome) {
    case run::RestoreOutcome::Completed:
        return kRestoreCompleted;
    case run::RestoreOutcome::Listed:
        return kRestoreListed;
    case run::RestoreOutcome::NotFound:
        return kRestoreNotFound;
    case run::RestoreOutcome::Declined:
    case run::RestoreOutcome::Refused:
        return kRestoreRefused;
    case run::RestoreOutcome::Failed:
    case run::RestoreOutcome::Stopped:
        break;
    }
    return kRestoreFailed;
}

} // namespace

// QJsonObject keeps its keys sorted, so the output order is not the order written here. The casts
// to qint64 pick one QJsonValue constructor, where a plain std::size_t would be ambiguous.
std::string restoreSummaryJson(const run::RestoreSummary& s)
{
    QJsonArray tables;
    for (const run::RestoreCount& t : s.tables)
        tables.append(QJsonObject{{"table", json(t.table)},
                                  {"stored", static_cast<qint64>(t.stored)},
                                  {"inserted", static_cast<qint64>(t.inserted)},
                                  {"unflagged", static_cast<qint64>(t.unflagged)},
                                  {"alreadyThere", static_cast<qint64>(t.alreadyThere)},
                                  {"listed", static_cast<qint64>(t.listed)}});
    QJsonArray listed;
    for (const run::ListedItem& l : s.listed)
        listed.append(QJsonObject{{"kind", json(l.kind)},
                                  {"table", json(l.table)},
                                  {"name", json(l.name)},
                                  {"reason", json(l.reason)}});
    QJsonObject root{{"format", kRestoreSummaryFormat},
                     {"database", json(s.database)},
                     {"account", json(s.account)},
                     {"backup", json(s.backup)},
                     {"backupMade", json(s.backupMade)},
                     {"outcome", run::restoreOutcomeName(s.outcome)},
                     {"tables", tables},
                     {"rows", static_cast<qint64>(s.rowsPutBack())},
                     {"filesStored", static_cast<qint64>(s.filesStored)},
                     {"filesMovedBack", static_cast<qint64>(s.filesMovedBack)},
                     {"listed", listed}};
    // The key is absent rather than empty when there is no failure text, so a script can test for
    // its presence.
    if (!s.failure.empty())
        root.insert("failure", json(s.failure));
    return QJsonDocument(root).toJson(QJsonDocument::Indented).toStdString();
}

int executeRestore(const RestoreRequest& request, run::AccountRestore& restore, TerminalItems& items, std::FILE* out)
{
    run::RestoreSummary summary;
    summary.database = request.database;
    summary.account = request.account;
    summary.backup = request.backup;
    // Refusals come before the backup, which a restore would make for nothing.
    std::optional<std::string> refused;
    // Refused is the starting outcome of the chain below, and a database that is no usable file
    // changes it to Failed: that case exits with 1, the three after it with 2. The chain stops at
    // its first match, so the backup is compared with a database path that has already passed its
    // own check.
    summary.outcome = run::RestoreOutcome::Refused;
    if (const std::optional<std::string> why = run::notADatabaseFile(request.database)) {
        refused = "The database " + request.database + " " + *why;
        summary.outcome = run::RestoreOutcome::Failed;
    } else if (const std::optional<std::string> notBackup = run::notABackupOf(request.backup, request.database)) {
        refused = "refused, nothing was done: the backup " + request.backup + " " + *notBackup;
    } else if (const std::optional<std::string> account = db::accountRefusal(request.account)) {
        refused = "refused, nothing was done: " + *account;
    } else if (!items.canAnswer()) {
        refused = "refused: there is no terminal to ask on, and --yes was not given; nothing was done";
    }
    if (refused) {
        summary.failure = *refused;
        items.say(*refused);
    } else {
        // The returned summary replaces the prefilled one whole, names and outcome included; the
        // fields set above reach the output just on the refused path.
        summary = restore.restore(request.backup, request.database, request.account);
        if (summary.outcome == run::RestoreOutcome::Declined)
            items.say("not confirmed: nothing was done beyond the backup");
        else if (summary.outcome == run::RestoreOutcome::Listed)
            items.say(std::to_string(summary.listed.size())
                      + " rows or files were left as they are, since other changes stand in their way; "
                      + run::kRestoreAuditName + " names each");
    }
    if (request.json) {
        const std::string text = restoreSummaryJson(summary);
        // A full disk may show up at the flush rather than at fwrite, which can succeed into the
        // buffer. Either failure turns the exit status into kRestoreFailed, even when the restore
        // itself completed, because the script did not get its summary.
        if (std::fwrite(text.data(), 1, text.size(), out) != text.size() || std::fflush(out) != 0) {
            items.say("the summary could not be written");
            return kRestoreFailed;
        }
    }
    return statusOf(summary.outcome);
}
