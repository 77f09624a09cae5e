// The window side of the benchmark: frmPurgewell itself, with the real clock and the system's locale.
#include "bench/window_side.h"

#include "app/dialogs.h"
#include "bench/agreeing_answers.h"
#include "bench/bench_password.h"
#include "app/frm_purgewell.h"
#include "run/account_report.h"
#include "run/clock.h"
#include "run/password_setting.h"

#include <QApplication>
#include <QCheckBox>
#include <QComboBox>
#include <QElapsedTimer>
#include <QPushButton>
#include <QWindow>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <optional>
#include <stdexcept>

namespace bench {

namespace fs = std::filesystem;

std::string windowPlatform()
{
    if (!qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
        return qEnvironmentVariable("QT_QPA_PLATFORM").toStdString();
    return qEnvironmentVariableIsEmpty("DISPLAY") ? "offscreen" : "xcb";
}

namespace {

// Each box's own event loop is run once, as a shown box would run it, so the window paints what
// waits for it.
class BenchDialogs final : public Dialogs {
public:
    run::Answer message(QWidget*, const run::MessageBox& box) override
    {
        QCoreApplication::processEvents();
        return answers.answer(box);
    }

    std::optional<QString> openFile(QWidget*, const run::FileDialogSetup&) override
    {
        if (!file)
            return std::nullopt;
        return QString::fromStdString(*file);
    }

    std::optional<std::string> file;
    AgreeingAnswers answers;
};

// The application and the window as the program makes them, the window started and on screen.
class WindowSession {
public:
    explicit WindowSession(const std::string& password)
        : app_(argc_, argv_), password_(password), window_(dialogs_, password_, clock_)
    {
        window_.start();
        QElapsedTimer waited;
        waited.start();
        while (!window_.windowHandle() || !window_.windowHandle()->isExposed()) {
            if (waited.elapsed() > 10'000)
                throw std::runtime_error("the window was not shown within 10 s on " + windowPlatform());
            QCoreApplication::processEvents(QEventLoop::AllEvents, 50);
        }
        settle();
        // The start-up warning is answered; what counts is what comes after it.
        dialogs_.answers = {};
    }

    // Whatever the window still has to paint, painted.
    static void settle()
    {
        QCoreApplication::processEvents();
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();
    }

    template <typename W>
    W* control(const char* name)
    {
        W* w = window_.findChild<W*>(QString::fromLatin1(name));
        if (!w)
            throw std::runtime_error(std::string("the window has no control ") + name);
        return w;
    }

    // "Find DB File" with the dialog answered; throws when the choice did not open the database.
    void choose(const fs::path& database)
    {
        dialogs_.file = database.string();
        control<QPushButton>("cmdFindSourceDBFile")->click();
        settle();
        if (!window_.purge().gDBOpen)
            throw std::runtime_error("the choice failed: " + dialogs_.answers.lastMessage);
    }

    int listed() { return control<QComboBox>("cmboAccountSource")->count(); }

    frmPurgewell& window() { return window_; }
    BenchDialogs& dialogs() { return dialogs_; }

private:
    // Before the application: it reads the platform's name as it starts.
    struct Platform {
        Platform()
        {
            if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM"))
                qputenv("QT_QPA_PLATFORM", windowPlatform().c_str());
        }
    };

    static inline int argc_ = 1;
    static inline char arg0_[] = "purgewell_bench";
    static inline char* argv_[] = {arg0_, nullptr};

    Platform platform_;
    QApplication app_;
    BenchDialogs dialogs_;
    BenchPassword password_;
    run::SystemClock clock_;
    frmPurgewell window_;
};

} // namespace

void windowRunPhase(const fs::path& database, const std::string& password, const std::string& account, bool flagOnly,
                    PhaseReport& report)
{
    WindowSession session(password);
    session.choose(database);
    auto* combo = session.control<QComboBox>("cmboAccountSource");
    // Picked from the list, as a person picks it.
    const int item = combo->findText(QString::fromStdString(account));
    if (item < 0)
        throw std::runtime_error("the account " + account + " is not listed");
    combo->setCurrentIndex(item);
    session.control<QCheckBox>("chkFlag")->setCheckState(flagOnly ? Qt::Checked : Qt::Unchecked);
    WindowSession::settle();

    const PhaseTimer timer;
    session.control<QPushButton>("cmdImport")->click();
    WindowSession::settle();
    timer.stop(report);

    session.dialogs().answers.judgeRun(report);
    report.values[0] = session.listed();
    report.values[2] = static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(session.window().purge().longestBatchHold).count());
    run::AccountPurge& purge = session.window().purge();
    const auto checked = std::chrono::steady_clock::now();
    (void)run::checkAfterRun(purge.dbSource, purge.impFilePath, account, flagOnly, purge.filesLeft);
    report.values[3] = static_cast<long>(
        std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - checked).count());
}

void windowChoicePhase(const fs::path& database, const std::string& password, PhaseReport& report)
{
    WindowSession session(password);
    const PhaseTimer timer;
    session.choose(database);
    timer.stop(report);
    report.values[0] = session.listed();
    session.dialogs().answers.judgeQuiet(report);
}

void windowListPhase(const fs::path& database, const std::string& password, PhaseReport& report)
{
    WindowSession session(password);
    const auto chosen = std::chrono::steady_clock::now();
    session.choose(database);
    report.values[1] = std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::steady_clock::now() - chosen)
                           .count();

    const PhaseTimer timer;
    session.window().purge().GetSourceAccounts();
    WindowSession::settle();
    timer.stop(report);
    report.values[0] = session.listed();
    session.dialogs().answers.judgeQuiet(report);
}

} // namespace bench
