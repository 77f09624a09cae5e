// The window's state and routines, kept apart from the widgets so they run without a window.
#pragma once

#include "db/database.h"
#include "db/record_set.h"
#include "run/audit_file.h"
#include "run/clock.h"
#include "run/file_remover.h"
#include "run/password_setting.h"
#include "run/shared_items.h"

#include <QLocale>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

namespace run {

struct RecordPass;
struct RowFiles;

// A file of a row the run removed that stays where it is, and why.
struct LeftFile {
    std::string folder;  // under the database folder, with its separator
    std::string name;    // as the row names it
    std::string reason;
    bool operator==(const LeftFile&) const = default;
};

class AccountPurge {
public:
    AccountPurge(SharedItems& items, const Clock& clock, const QLocale& locale = QLocale::system());

    // "Go Ahead and Delete": the whole run.
    void cmdImport_Click();
    bool OpenAuditFile();
    void GetSourceAccounts();

    // "Find DB File": choose, back up and open the database, then list its accounts.
    void cmdFindSourceDBFile_Click();
    void OpenDB();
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
    std::string sqlSource;
    AuditFile nextFile;
    std::string impFilePath;  // database folder, with its trailing separator
    bool gDBOpen = false;

    // Every file a pass removes goes through here.
    FileRemover fileRemover;

    // Deployment settings for opening the database; none configured fails every choice.
    PasswordSetting* passwordSetting = nullptr;
    db::OpenOptions openOptions;

    SharedItems& items() noexcept { return items_; }

    // The run's files that stay although their rows went: another account's live row names them,
    // or the stored name rule refused them. Named in the check after the run.
    std::vector<LeftFile> filesLeft;
    // The longest a batch of this run held the database's write lock.
    std::chrono::nanoseconds longestBatchHold{0};
    // Seam for tests: called before each batch with the pass's table and the batch's first row.
    std::function<void(const std::string& table, std::size_t firstRow)> beforeBatch;

private:
    using FileIdentity = std::pair<std::uint64_t, std::uint64_t>;
    struct BatchResult {
        std::size_t rows = 0;
        std::chrono::steady_clock::duration held{};
    };
    bool RunRecordPass(const RecordPass& pass);
    void TreatBatch(const RecordPass& pass, std::size_t maxRows, BatchResult& result);
    std::map<FileIdentity, std::string> filesOthersName(const RowFiles& files, const std::vector<std::string>& names);
    void removeRowFile(const RowFiles& files, const std::string& name,
                       const std::map<FileIdentity, std::string>& othersName);
    void writeControllerEntry(const std::string& text) noexcept;
    void endAudit() noexcept;
    // After a completed run: one box when the account report finds rows or files of the account
    // the run should have taken and has not.
    void checkNothingLeft();
    void critical(const std::string& text);
    // Whether the engine can treat every table of the run; a message naming the one it cannot,
    // `context` before the engine's reason, when it cannot.
    bool tablesCanBeTreated(const std::string& context);
    void closeDatabase() noexcept;

    SharedItems& items_;
};

// One row of the run's fixed sequence.
struct PassRow {
    std::string progressText;
    std::function<bool(AccountPurge&)> pass;
    std::string failureMessage;
    std::string failureEntry;
};

const std::vector<PassRow>& passTable();

// The sixteen master-file tables, in run order, with their progress texts.
struct MasterTable {
    const char* name;
    const char* progressText;
};
const std::vector<MasterTable>& masterTables();

inline constexpr int kMasterFieldKey = 4;

// The twenty tables the run treats, in its order, each matched by its account column.
const std::vector<std::string>& accountTables();
inline constexpr const char* kAccountColumn = "account";

} // namespace run
