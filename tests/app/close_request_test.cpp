// Asked to end by a signal: the real window closes as its close box would, and only when it could.
#include "app/close_request.h"
#include "app/frm_purgewell.h"
#include "tests/app/scripted_dialogs.h"
#include "tests/support/scripted_items.h"
#include "tests/support/temp_folder.h"
#include "tools/sample_database.h"

#include <QCoreApplication>
#include <QPushButton>
#include <QTest>

#include <gtest/gtest.h>

#include <csignal>
#include <stdexcept>

#include <pthread.h>
#include <signal.h>

using namespace testing_support;
using run::Answer;
using run::MessageBox;

namespace {

// A sample database chosen in the real window, shown offscreen.
struct Chosen {
    // Brings the window to the state a user has after picking a database. The file choice is
    // queued before the click, because the click asks the scripted dialogs for it, and the
    // messages shown so far are dropped so that a test sees only its own.
    Chosen() : frm(dialogs, password, clock, testLocale())
    {
        sample::write(tmp.path(), kTestPassword);
        frm.purge().openOptions.busyTimeoutMs = 0;
        frm.start();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&frm));
        dialogs.fileChoices.emplace_back((tmp.path() / sample::kFileName).string());
        frm.findChild<QPushButton*>(QStringLiteral("cmdFindSourceDBFile"))->click();
        EXPECT_TRUE(frm.purge().gDBOpen);
        dialogs.shown.clear();
    }

    // frm is declared last because it is built from the dialogs, password and clock above; it is
    // therefore also destroyed first, while they and the folder holding the database still exist.
    TempFolder tmp;
    ScriptedDialogs dialogs;
    FixedPassword password;
    FixedClock clock;
    frmPurgewell frm;
};

// What the signals did before, given back when a test ends, so that a stray one cannot kill
// the tests that run after it in the same process.
class KeepDispositions {
public:
    // Passing a null new action or mask only reads the current one. Each test declares this object
    // first, so its destructor runs last, after any CloseRequest has gone.
    KeepDispositions()
    {
        for (int i = 0; i < 3; ++i)
            sigaction(kSignals[i], nullptr, &saved_[i]);
        pthread_sigmask(SIG_SETMASK, nullptr, &mask_);
    }
    ~KeepDispositions()
    {
        for (int i = 0; i < 3; ++i)
            sigaction(kSignals[i], &saved_[i], nullptr);
        pthread_sigmask(SIG_SETMASK, &mask_, nullptr);
    }
    KeepDispositions(const KeepDispositions&) = delete;
    KeepDispositions& operator=(const KeepDispositions&) = delete;

    static constexpr int kSignals[] = {SIGTERM, SIGINT, SIGHUP};

private:
    struct sigaction saved_[3] {};
    sigset_t mask_{};
};

volatile sig_atomic_t gOwnHandlerRan = 0;
extern "C" void ownHandler(int) { gOwnHandlerRan = 1; }

void setDisposition(int signal, void (*handler)(int))
{
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    sigaction(signal, &action, nullptr);
}

struct Request {
    const char* name;
    int signal;
    // Sent before the program takes the signals over, blocked so that it waits: what a parent
    // that ends the program at once does.
    bool sentBeforeWhileBlocked;
};

// GoogleTest finds this by argument lookup and prints the name in failures instead of the struct's
// bytes.
void PrintTo(const Request& r, std::ostream* os) { *os << r.name; }

class EndSignal : public ::testing::TestWithParam<Request> {};

TEST_P(EndSignal, ClosesTheWindowAndItsDatabaseAsTheCloseBoxDoes)
{
    const KeepDispositions keep;
    Chosen c;
    const int signal = GetParam().signal;
    // A blocked signal stays pending after raise, so here it is already waiting when CloseRequest
    // is built; otherwise it is raised once the request exists. Both orders must end in the same
    // closed state.
    if (GetParam().sentBeforeWhileBlocked) {
        sigset_t blocked;
        sigemptyset(&blocked);
        sigaddset(&blocked, signal);
        pthread_sigmask(SIG_BLOCK, &blocked, nullptr);
        EXPECT_EQ(raise(signal), 0);
    }
    const CloseRequest request(c.frm);
    if (!GetParam().sentBeforeWhileBlocked) {
        EXPECT_EQ(raise(signal), 0);
    }
    QCoreApplication::processEvents();

    EXPECT_TRUE(request.requested());
    EXPECT_FALSE(c.frm.isVisible());
    EXPECT_FALSE(c.frm.purge().gDBOpen);
    EXPECT_FALSE(c.frm.purge().dbSource.IsOpen());
    EXPECT_TRUE(c.dialogs.shown.empty()) << "no question on the way out";
}

// The last argument names each case after its Request, as in
// Signals/EndSignal.ClosesTheWindowAndItsDatabaseAsTheCloseBoxDoes/TermWaiting, so the names must
// be unique and hold only letters and digits.
INSTANTIATE_TEST_SUITE_P(Signals, EndSignal,
                         ::testing::Values(Request{"Term", SIGTERM, false}, Request{"Int", SIGINT, false},
                                           Request{"Hup", SIGHUP, false}, Request{"TermWaiting", SIGTERM, true},
                                           Request{"HupWaiting", SIGHUP, true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(CloseRequest, IsRefusedWhileARunAsksItsQuestionsAsTheCloseBoxIs)
{
    const KeepDispositions keep;
    Chosen c;
    const CloseRequest request(c.frm);
    bool visibleAfterRequest = false;
    c.dialogs.answers = {Answer::No};
    // Raises the signal and runs the event loop while the run's question is still up. Visibility
    // is noted right there, since a look after the click could not tell when the window went.
    c.dialogs.onMessage = [&](const MessageBox&) {
        EXPECT_EQ(raise(SIGTERM), 0);
        QCoreApplication::processEvents();
        visibleAfterRequest = c.frm.isVisible();
    };
    c.frm.findChild<QPushButton*>(QStringLiteral("cmdImport"))->click();

    // The request is remembered even though the close was refused.
    EXPECT_TRUE(request.requested());
    EXPECT_TRUE(visibleAfterRequest);
    EXPECT_EQ(c.dialogs.shownTexts(),
              std::vector<std::string>{"This physically Deletes an account from the DB. Are you sure you wish to proceed?"})
        << "the No ended the run as ever";
    EXPECT_TRUE(c.frm.isVisible());
    EXPECT_TRUE(c.frm.purge().dbSource.IsOpen());
}

TEST(CloseRequest, BeforeTheWindowShowsLeavesTheWindowToTheCaller)
{
    const KeepDispositions keep;
    TempFolder tmp;
    ScriptedDialogs dialogs;
    FixedPassword password;
    FixedClock clock;
    frmPurgewell frm(dialogs, password, clock, testLocale());
    const CloseRequest request(frm);
    bool requestedAtWarning = false;
    // start() shows a warning before it shows the window, and the signal arrives during it.
    dialogs.onMessage = [&](const MessageBox&) {
        EXPECT_EQ(raise(SIGTERM), 0);
        QCoreApplication::processEvents();
        requestedAtWarning = request.requested();
    };
    frm.start();

    EXPECT_TRUE(requestedAtWarning);
    EXPECT_TRUE(frm.isVisible()) << "start() shows it; the caller then closes it";
    EXPECT_TRUE(frm.close());
}

TEST(CloseRequest, LeavesIgnoredSignalsIgnoredAndGivesTheOthersBack)
{
    const KeepDispositions keep;
    Chosen c;
    // Both dispositions are set before CloseRequest is built, since it is expected to leave an
    // ignored signal alone and to give back the handler it found.
    setDisposition(SIGHUP, SIG_IGN);  // as nohup starts a program
    setDisposition(SIGTERM, ownHandler);
    gOwnHandlerRan = 0;
    {
        const CloseRequest request(c.frm);
        EXPECT_EQ(raise(SIGHUP), 0);
        QCoreApplication::processEvents();
        EXPECT_FALSE(request.requested());
        EXPECT_TRUE(c.frm.isVisible());
        // One CloseRequest at a time: a second is refused while the first lives.
        EXPECT_THROW(CloseRequest second(c.frm), std::logic_error);
    }
    // The block has ended, so the request is destroyed; had its handler stayed in place,
    // gOwnHandlerRan would still be 0.
    EXPECT_EQ(raise(SIGTERM), 0);
    EXPECT_EQ(gOwnHandlerRan, 1) << "the handler from before is back";
    EXPECT_TRUE(c.frm.isVisible());
}

} // namespace
