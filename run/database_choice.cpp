// Choosing the database: the file dialog, the numbered backup copy, the open, the account list.
#include "run/account_purge.h"

#include "db/backup.h"
#include "db/database_kind.h"
#include "run/database_path.h"
#include "run/pass_sources.h"
#include "run/pass_table.h"

#include <cstdlib>
#include <exception>
#include <set>
#include <stdexcept>
#include <utility>
#include <vector>

namespace run {

namespace {

// Where the complaint data lies on an administrator's machine.
#if defined(_WIN32)
constexpr const char* kStartFolder = "C:\\Complaints\\";
constexpr const char* kSeparators = "\\/";
#elif defined(__APPLE__)
constexpr const char* kStartFolder = "/Users/Shared/Complaints/";
constexpr const char* kSeparators = "/";
#else
constexpr const char* kStartFolder = "/srv/complaints/";
constexpr const char* kSeparators = "/";
#endif

// The sources among `sources` (of the held files of `pass`) that a row of the database names.
std::vector<std::string> namedSources(db::Database& database, const std::string& pass,
                                      const std::vector<std::string>& sources)
{
    const FileRule* rule = fileRuleOf(pass);
    if (!rule)
        return sources;  // a pass this run does not know: its files go back rather than stay unclaimed
    const std::string folder = rule->folder;
    std::set<std::string> below;
    std::vector<std::string> keys;
    for (const std::string& s : sources) {
        if (!s.starts_with(folder))
            continue;
        const std::string name = s.substr(folder.size());
        below.insert(name);
        if (std::optional<std::string> key = storedNameKey(rule->key, name))
            keys.push_back(std::move(*key));
    }
    db::NamedRows rows{rule->table, rule->fileColumn, rule->key, std::move(keys), {rule->fileColumn}};
    std::set<std::string> named;
    database.ScanNamed(rows, [&](const std::vector<db::Value>& row) {
        const std::optional<std::string> name = rule->nameOf(row[0]);
        if (name && below.count(storedNameSteps(*name)))
            named.insert(folder + storedNameSteps(*name));
    });
    return {named.begin(), named.end()};
}

} // namespace

void AccountPurge::settleHeldFiles()
{
    std::vector<std::filesystem::path> backups;
    backups.reserve(db::kBackupNameCount);
    for (int counter = 0; counter < db::kBackupNameCount; ++counter)
        backups.emplace_back(db::backupName(databasePath_, counter));
    std::string text;
    try {
        fileRemover.holdIn(impFilePath.empty() ? std::string(".") : impFilePath, backupName_);
        const SettledFiles settled = settleOpenBatches(
            impFilePath.empty() ? std::string(".") : impFilePath, backups,
            [this](const std::string& pass, const std::vector<std::string>& sources) {
                return namedSources(dbSource, pass, sources);
            });
        if (!settled.putBack.empty()) {
            text = "A batch of an earlier run was not saved: the files it had moved aside for rows that are still"
                   " there were put back where they were:";
            for (const std::string& f : settled.putBack)
                text += "\n" + f;
        }
        // Kept in the records until a run writes them: whatever choices come between, said once.
        std::vector<UnsaidWarning> warnings = unsaidWarnings(backups);
        std::string entry;
        for (const UnsaidWarning& w : warnings)
            entry += (entry.empty() ? "" : "; ") + w.text;
        settledEntry_ = std::move(entry);
        fileRemover.warnAtNextRun(std::move(warnings));
        for (const std::string& r : settled.refused)
            text += std::string(text.empty() ? "" : "\n") + "A record of held files was not settled: " + r;
        if (!settled.notBack.empty()) {
            text += std::string(text.empty() ? "" : "\n") + "These could not be put back:";
            for (const std::string& f : settled.notBack)
                text += "\n" + f;
        }
    } catch (const db::DbError& e) {
        text = std::string("The files a run that ended early moved aside could not be settled: ") + e.what();
    } catch (const FileError& e) {
        text = std::string("The files a run that ended early moved aside could not be settled: ") + e.what();
    }
    if (!text.empty())
        items_.showMessage({text, Buttons::Ok, Answer::Ok, Icon::Exclamation});
}

std::string AccountPurge::databaseFolderOf(const std::string& path)
{
    const auto last = path.find_last_of(kSeparators);
    return last == std::string::npos ? std::string() : path.substr(0, last + 1);
}

FileDialogSetup AccountPurge::findDatabaseDialog()
{
    // A database server is chosen by its connection file, kept where a database file would be.
    const auto& kinds = db::databaseFileFilters();
    std::vector<std::string> filters;
    filters.reserve(kinds.size());
    for (const db::DatabaseFileFilter& kind : kinds)
        filters.push_back(kind.text());
    return {"Find Database", kinds.front().pattern, std::move(filters), kStartFolder, true};
}

void AccountPurge::closeDatabase() noexcept
{
    rsSource.Close();
    dbSource.Close();
    gDBOpen = false;
    databasePath_.clear();
    backupName_.clear();
    settledEntry_.clear();
}

void AccountPurge::cmdFindSourceDBFile_Click()
{
    if (!choice_)
        throw std::logic_error("a database was to be chosen by a dialog the front end does not have");
    const std::optional<std::string> chosen = choice_->chooseFile(findDatabaseDialog());
    if (!chosen)
        return;  // a cancel is no choice: everything stays as it was
    chooseDatabase(*chosen);
}

void AccountPurge::chooseDatabase(const std::string& path)
{
    impDBFileName = path;
    if (choice_)
        choice_->setDbFileName(path);
    impFilePath = databaseFolderOf(path);
    OpenDB();
    if (gDBOpen)
        GetSourceAccounts();
}

void AccountPurge::OpenDB()
{
    const std::string path = impDBFileName;
    // Every way out below leaves no database open, so none is ever paired with another
    // database's folder, and a run then stops at its first pass.
    auto fail = [&](const std::string& text) {
        closeDatabase();
        critical(text);
    };

    ChosenPassword password;
    try {
        if (const std::optional<std::string> refused = notADatabaseFile(path))
            throw std::runtime_error(*refused);
        password = passwordFor(passwordSetting, path);
        // A setting the run could not go by is refused before the backup is made for nothing.
        standbyLagBound = standbyLagSetting(std::getenv(kStandbyLagVariable));
        // Fails early when no backup name can be had, before the copy is made for nothing.
        (void)db::nextBackupName(path);
    } catch (const std::exception& e) {
        fail("The database " + path + " was not backed up and not opened: " + e.what());
        return;
    }

    closeDatabase();
    items_.setProgressText("Backing up Database");
    items_.refresh();
    db::OpenOptions options = openOptions;
    options.backupProgress = [this](std::uintmax_t written) { return !stopRequested() && items_.backingUp(written); };
    try {
        // The backup opens the database and leaves it open: its key is derived once.
        backupName_ = db::backUpAndOpen(dbSource, path, password.password, options);
        // The window may have shown how much was written: the box says its own text again at once.
        items_.setProgressText("Backing up Database");
        items_.refresh();
    } catch (const db::BackupCancelled&) {
        items_.setProgressText("Backing up Database");
        fail("The backup of " + path + " was cancelled, so the database was not opened.");
        return;
    } catch (const db::PasswordNeeded& e) {
        fail("The database " + path + " could not be backed up, so it was not opened: " + password.refusal(e));
        return;
    } catch (const db::DatabaseDamaged& e) {
        // A run on a damaged file can stop anywhere, after some of its tables are done.
        fail("The database " + path + " is damaged: " + e.what());
        return;
    } catch (const std::exception& e) {
        fail("The database " + path + " could not be backed up, so it was not opened: " + e.what());
        return;
    }
    if (!tablesCanBeTreated("The database " + path + " was backed up but cannot be used: ")) {
        closeDatabase();
        return;
    }
    gDBOpen = true;
    databasePath_ = path;
    settleHeldFiles();
}

} // namespace run
