// The stand-in side: the controller and its audit file, the window's part left out.
#include "bench/stand_in.h"

#include "bench/agreeing_answers.h"
#include "run/account_purge.h"
#include "run/clock.h"
#include "run/shared_items.h"

#include <optional>

namespace bench {

namespace {

// Yes to both questions, nothing painted, the boxes remembered.
class BenchItems final : public run::SharedItems {
public:
    BenchItems(std::string account, bool flagOnly) : account_(std::move(account)), flagOnly_(flagOnly) {}

    void setProgressText(const std::string& text) override { progress_ = text; }
    std::string progressText() const override { return progress_; }
    std::string chosenAccount() const override { return account_; }
    bool flagOnly() const override { return flagOnly_; }
    void clearAccountList() override { accounts_ = 0; }
    void setAccountList(std::vector<std::string> accounts) override { accounts_ = accounts.size(); }
    std::string dbFileName() const override { return dbFile_; }
    void setDbFileName(const std::string& path) override { dbFile_ = path; }
    run::Answer showMessage(const run::MessageBox& box) override { return answers.answer(box); }
    void refresh() override {}
    std::optional<std::string> chooseFile(const run::FileDialogSetup&) override { return std::nullopt; }

    AgreeingAnswers answers;

private:
    std::string account_;
    bool flagOnly_;
    std::string progress_;
    std::string dbFile_;
    std::size_t accounts_ = 0;
};

} // namespace

void standInRunPhase(const std::filesystem::path& database, const std::string& password, const std::string& account,
                     bool flagOnly, PhaseReport& report)
{
    BenchItems items(account, flagOnly);
    run::SystemClock clock;
    run::AccountPurge purge(items, clock);
    // As a database choice leaves it: the folder with its separator, the database open.
    items.setDbFileName(database.string());
    purge.impFilePath = database.parent_path().string() + "/";
    purge.dbSource.Open(database.string(), password);
    purge.gDBOpen = true;
    // Where the choice's first backup would be: the run holds its files there.
    purge.fileRemover.holdIn(database.parent_path(), database.string() + ".001");

    const PhaseTimer timer;
    purge.cmdImport_Click();
    timer.stop(report);
    items.answers.judgeRun(report);
}

} // namespace bench
