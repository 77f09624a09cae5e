// The program's one window: its controls, the run's front end on them, start-up and shut-down.
#pragma once

#include "app/choice_widgets.h"
#include "app/dialogs.h"
#include "run/account_purge.h"
#include "run/clock.h"
#include "run/password_setting.h"

#include <QElapsedTimer>
#include <QLocale>
#include <QWidget>

#include <functional>
#include <optional>
#include <string>
#include <vector>

class AccountListModel;
class QCheckBox;
class QComboBox;
class QLabel;
class QLineEdit;
class QPushButton;

inline constexpr const char* kWindowCaption = "Complaint Account Delete Utility";

class frmPurgewell : public QWidget, public run::SharedItems {
    Q_OBJECT

public:
    frmPurgewell(Dialogs& dialogs, run::PasswordSetting& password, const run::Clock& clock,
                 const QLocale& locale = QLocale::system());
    ~frmPurgewell() override;

    // Form_Load, then the window centred on the screen.
    void start();
    void Form_Load();
    void Form_Unload();
    // "Go Ahead and Delete": the run for the account and mode the two controls hold at the click.
    void cmdImport_Click();

    run::AccountPurge& purge() noexcept { return purge_; }

    // Milliseconds on a monotonic clock, by which the progress box is painted at most once a
    // frame; a steady timer unless a test sets its own.
    using FrameClock = std::function<qint64()>;
    void setFrameClock(FrameClock clock) { frameClock_ = std::move(clock); }
    // 25 paints a second: still at once to the eye, and a text changing thousands of times a
    // second is no easier to read at 60. Each paint through a display server costs the run about
    // a millisecond and a half; at 60 a second a run on a database server spent a tenth of its
    // time on them.
    static constexpr qint64 kFrameMs = 40;

    // The two controls a click of "Go Ahead and Delete" takes the run's request from.
    std::string chosenAccount() const;  // text of cmboAccountSource
    bool flagOnly() const;              // chkFlag anything but clear

    // The front end of the run.
    void setProgressText(const std::string& text) override;
    std::string progressText() const override;
    run::Answer showMessage(const run::MessageBox& box) override;
    void refresh() override;
    // Shows how much is written and takes the window's events, so it paints; the Escape key
    // cancels the backup.
    bool backingUp(std::uintmax_t written) override;
    // What the database choice fills and asks.
    ChoiceWidgets& choiceControls() noexcept { return *choice_; }

protected:
    bool event(QEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    // Runs a handler to its end, the window taking no input meanwhile.
    void handle(const std::function<void()>& handler);
    void paintProgress(qint64 now);
    void putProgressInBox();

    Dialogs& dialogs_;
    run::AccountPurge purge_;
    bool handlerRunning_ = false;
    bool backingUpShown_ = false;   // a backup of this handler is under way
    bool backupCancelled_ = false;  // and Escape was pressed during it

    QElapsedTimer steady_;
    FrameClock frameClock_;
    std::optional<qint64> lastProgressPaint_;
    std::string progress_;          // the latest progress text
    bool progressInBox_ = true;     // Mess1 holds it
    bool progressPending_ = false;  // and it is not painted yet
    AccountListModel* accountList_;
    std::optional<ChoiceWidgets> choice_;

    QLabel* Label3;
    QLineEdit* impDBFileName;
    QPushButton* cmdFindSourceDBFile;
    QLabel* Label1;
    QComboBox* cmboAccountSource;
    QCheckBox* chkFlag;
    QPushButton* cmdImport;
    QLabel* Label2;
    QLineEdit* Mess1;
};
