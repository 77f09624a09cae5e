// The stand-in side: the controller and its audit file, the window's part left out.
#include "bench/stand_in.h"

#include "bench/agreeing_answers.h"
#include "bench/bench_password.h"
#include "run/account_purge.h"
#include "run/account_restore.h"
#include "run/password_setting.h"
#include "run/clock.h"
#include "run/shared_items.h"

#include <optional>

namespace bench {

namespace {

// Yes to both questions, nothing painted, the boxes remembered; the account list is read as the
// window's choice and run read it, and only counted.
class BenchItems final : public run::SharedItems, public run::ChoiceControls {
public:
    void setProgressText(const std::string& text) override { progress_ = text; }
    std::string progressText() const override { return progress_; }
    run::Answer showMessage(const run::MessageBox& box) override { return answers.answer(box); }
    void refresh() override {}
    void setAccountList(std::vector<std::string> accounts) override { accounts_ = accounts.size(); }
    void setDbFileName(const std::string& /*path*/) override {}
    std::optional<std::string> chooseFile(const run::FileDialogSetup& /*setup*/) override { return std::nullopt; }

    AgreeingAnswers answers;

private:
    std::string progress_;
    std::size_t accounts_ = 0;
};

} // namespace

void standInRunPhase(const std::filesystem::path& database, const std::string& password, const std::string& account,
                     bool flagOnly, PhaseReport& report)
{
    BenchItems items;
    run::SystemClock clock;
    run::AccountPurge purge(items, clock);
    // As a database choice leaves it: the folder with its separator, the database open.
    purge.impFilePath = database.parent_path().string() + "/";
    purge.dbSource.Open(database.string(), password);
    purge.gDBOpen = true;
    // Where the choice's first backup would be: the run holds its files there.
    purge.fileRemover.holdIn(database.parent_path(), database.string() + ".001");

    const PhaseTimer timer;
    purge.purgeAccount({account, flagOnly});
    timer.stop(report);
    items.answers.judgeRun(report);
}

void standInRestorePhase(const std::filesystem::path& database, const std::string& password,
                         const std::string& account, PhaseReport& report)
{
    BenchItems items;
    run::SystemClock clock;
    run::AccountPurge purge(items, clock);
    BenchPassword setting(password);
    purge.setPasswordSetting(setting);

    PhaseTimer runTimer;
    purge.chooseDatabase(database.string());
    const std::string backup = purge.backupMade();
    purge.purgeAccount({account, false});
    runTimer.stop(report);
    items.answers.judgeRun(report);
    if (!report.ok)
        return;
    const double runSeconds = report.seconds;
    purge.closeDatabase();

    run::AccountRestore restore(purge, clock);
    const PhaseTimer timer;
    const run::RestoreSummary s = restore.restore(backup, database.string(), account);
    timer.stop(report);
    report.values[0] = static_cast<long>(runSeconds * 1e6);
    report.values[1] = static_cast<long>(s.rowsPutBack());
    long stored = 0;
    for (const run::RestoreCount& t : s.tables)
        stored += static_cast<long>(t.stored);
    report.values[2] = stored;
    report.ok = s.outcome == run::RestoreOutcome::Completed;
    if (!report.ok)
        setMessage(report, std::string(run::restoreOutcomeName(s.outcome)) + ": " + s.failure);
}

} // namespace bench
