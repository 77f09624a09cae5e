// The window's stand-in for tests: records what was shown and gives the scripted answers.
#pragma once

#include "run/account_purge.h"
#include "run/clock.h"
#include "run/password_setting.h"
#include "run/shared_items.h"

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace testing_support {

class ScriptedItems : public run::SharedItems, public run::ChoiceControls {
public:
    void setProgressText(const std::string& text) override;
    std::string progressText() const override { return progress; }
    run::Answer showMessage(const run::MessageBox& box) override;
    void refresh() override;
    void setAccountList(std::vector<std::string> accounts) override;
    void setDbFileName(const std::string& path) override { dbFile = path; }
    std::optional<std::string> chooseFile(const run::FileDialogSetup& setup) override;

    // What a click of "Go Ahead and Delete" would start the run with now: the box's text and the
    // check box.
    run::RunRequest runRequest() const { return {comboText, flag}; }

    // Scripted: answers to Yes/No boxes in order (Yes when none is left) and files the dialog hands back.
    std::deque<run::Answer> answers;
    std::deque<std::optional<std::string>> fileChoices;
    std::function<void()> onRefresh;  // runs at each refresh, to inject a fault mid-pass

    // Recorded.
    std::string progress;
    std::vector<std::string> progressHistory;
    std::vector<run::MessageBox> shown;
    std::vector<run::FileDialogSetup> dialogs;
    int refreshes = 0;

    // The controls.
    std::string comboText = "Combo1";
    std::vector<std::string> accountList;
    bool flag = true;
    std::string dbFile;

    // A person picks item n of the list: the box then holds that item as it is stored.
    void pickAccount(std::size_t n) { comboText = accountList.at(n); }

    std::vector<std::string> shownTexts() const;
};

// The passes of `purge` called one at a time on their own, outside a run, each treating the
// account and mode the scripted controls hold at its call, as a click would take them.
class PassesAlone {
public:
    PassesAlone(run::AccountPurge& purge, const ScriptedItems& items) : purge_(purge), items_(items) {}

    bool Docindx() { return alone([this] { return purge_.Docindx(); }); }
    bool PhotoIndex() { return alone([this] { return purge_.PhotoIndex(); }); }
    bool Notes() { return alone([this] { return purge_.Notes(); }); }
    bool MasterFileRecord(const std::string& table, int fieldKey)
    {
        return alone([&] { return purge_.MasterFileRecord(table, fieldKey); });
    }
    bool ComplaintRecord() { return alone([this] { return purge_.ComplaintRecord(); }); }
    bool NewAccount() { return alone([this] { return purge_.NewAccount(); }); }
    // One of the passes that take nothing, as a table of cases names it.
    bool call(bool (run::AccountPurge::*pass)()) { return alone([&] { return (purge_.*pass)(); }); }

private:
    template <class Pass>
    bool alone(Pass pass)
    {
        return purge_.passAlone(items_.runRequest(), pass);
    }

    run::AccountPurge& purge_;
    const ScriptedItems& items_;
};

inline PassesAlone alone(run::AccountPurge& purge, const ScriptedItems& items) { return {purge, items}; }

class FixedClock : public run::Clock {
public:
    explicit FixedClock(QDateTime when = QDateTime(QDate(2006, 9, 27), QTime(17, 28, 35))) : when(std::move(when)) {}
    QDateTime now() const override { return when; }
    QDateTime when;
};

// A test's wait clock, which calls `beforeBatch` as each batch begins: there a test changes the
// database as another user would, moves its clock on, or asks for a stop.
class WatchedWaitClock : public run::WaitClock {
public:
    void batchBegins(const std::string& table, std::size_t firstRow) override
    {
        if (beforeBatch)
            beforeBatch(table, firstRow);
    }
    std::function<void(const std::string& table, std::size_t firstRow)> beforeBatch;
};

// The waits' and batches' clock of a test: its time goes on only by what the run sleeps, by
// `advance` and by `eachReading`, so that a wait takes no time, a batch takes its rows whatever
// the machine's speed, and a test says when a bound is passed.
class SteppedWaitClock : public WatchedWaitClock {
public:
    Time now() const override
    {
        now_ += eachReading;
        return now_;
    }
    void sleepFor(Duration duration) override
    {
        now_ += duration;
        slept.push_back(duration);
        if (onSleep)
            onSleep();
    }
    void advance(Duration by) { now_ += by; }

    std::vector<Duration> slept;
    std::function<void()> onSleep;  // after each sleep, before the run goes on
    // How far the time goes on at each reading: more than nothing ends a batch with a time bound
    // of nothing after its first row.
    Duration eachReading{};

private:
    mutable Time now_{};
};

// The system's steady clock, watched: for tests whose servers take the time they take (a failover,
// a server stopped, a standby's replay), their batches bound by rows alone.
class WatchedSteadyClock : public WatchedWaitClock {
public:
    Time now() const override { return steady_.now(); }
    void sleepFor(Duration duration) override { steady_.sleepFor(duration); }

private:
    run::SteadyWaitClock steady_;
};

// The scripted answer to a box: OK for an OK box, else the next of `answers` (Yes when none is left).
run::Answer nextScriptedAnswer(std::deque<run::Answer>& answers, const run::MessageBox& box);

// The locale the tests write audit files in: day-month-year, 24-hour time.
QLocale testLocale();

inline constexpr const char* kTestPassword = "Pw4Test";
// The date-time text of FixedClock's default under testLocale().
inline constexpr const char* kStamp = "27/09/2006 17:28:35";

// The deployment's password setting as a test gives it; nothing set means none configured.
class FixedPassword : public run::PasswordSetting {
public:
    std::string databasePassword() override;
    std::optional<std::string> password = kTestPassword;
};

} // namespace testing_support
