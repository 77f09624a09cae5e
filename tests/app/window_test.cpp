// The real window offscreen, its boxes and dialog answered: start-up, controls, a choice, runs, keys, closing.
#include "app/deployment_password.h"
#include "app/frm_purgewell.h"
#include "tests/app/scripted_dialogs.h"
#include "tests/support/account_list_rows.h"
#include "tests/support/db_peek.h"
#include "tests/support/file_tree.h"
#include "tests/support/message_boxes.h"
#include "tests/support/run_fixture.h"
#include "tests/support/scripted_items.h"
#include "tests/support/temp_folder.h"
#include "tools/sample_database.h"

#include <QAccessible>
#include <QCheckBox>
#include <QComboBox>
#include <QLabel>
#include <QLineEdit>
#include <QPushButton>
#include <QScreen>
#include <QTest>

#include <gtest/gtest.h>

#include <fstream>
#include <functional>
#include <memory>

using namespace testing_support;
using run::Answer;
using run::Buttons;
using run::Icon;
using run::MessageBox;
namespace fs = std::filesystem;

namespace {

const MessageBox kWarning{"Please ensure that no-one is using either the source or target complaint system!",
                          Buttons::Ok, Answer::Ok, Icon::Exclamation};
const MessageBox kCompleted{"Account Deletion Completed", Buttons::Ok, Answer::Ok, Icon::Critical};

// A sample database in a temporary folder and the real window over it.
struct Bench {
    // Without a setting of the caller's, the window gets the bench's own fixed password. The
    // window is handed the dialogs, password and clock that are declared above it, so they are
    // built before it. The sample is written in the body, which is soon enough, as no database is
    // opened until a test chooses one.
    explicit Bench(run::PasswordSetting* setting = nullptr, const QString& settingsFile = {})
        : dialogs(settingsFile), frm(dialogs, setting ? *setting : password, clock, testLocale())
    {
        sample::write(tmp.path(), kTestPassword);
        frm.purge().openOptions.busyTimeoutMs = 0;
        // The window's own clock, so what it paints never depends on how fast the test runs.
        frm.setFrameClock([this] { return frameNow += frameStep; });
    }

    // Finds a control by its object name and type. ASSERT macros need a function that returns
    // void, so a missing control is recorded as a failure and null is handed back: the test goes
    // on, and a caller that cannot do without the control has to check for it.
    template <typename W>
    W* control(const char* name)
    {
        W* w = frm.findChild<W*>(QString::fromLatin1(name));
        if (!w)
            ADD_FAILURE() << "no control " << name;
        return w;
    }

    // The window as a person meets it: the warning answered, the window shown and on screen.
    void start()
    {
        frm.start();
        EXPECT_TRUE(QTest::qWaitForWindowExposed(&frm));
        // The start-up warning and its parent are dropped here, so a test that starts this way
        // finds in these records just the boxes that came after. A test about the warning itself
        // calls frm.start() directly.
        dialogs.shown.clear();
        dialogs.parents.clear();
    }

    // Queues the dialog's answer and then clicks. The click returns when the handler has finished,
    // so backup, opening and list are done, or refused, by the time this returns.
    void choose(const fs::path& file)
    {
        dialogs.fileChoices.push_back(file.string());
        control<QPushButton>("cmdFindSourceDBFile")->click();
    }

    std::vector<std::string> listed()
    {
        std::vector<std::string> items;
        auto* combo = control<QComboBox>("cmboAccountSource");
        for (int i = 0; i < combo->count(); ++i)
            items.push_back(combo->itemText(i).toStdString());
        return items;
    }

    fs::path dbFile() const { return tmp.path() / sample::kFileName; }

    // The order of these members matters. They are destroyed from the last to the first, so the
    // window goes while the dialogs, password and clock it was given still exist, and the folder
    // with the open database goes after all of them. The frame counters also stand before the
    // window, whose clock reads them.
    TempFolder tmp;
    ScriptedDialogs dialogs;
    FixedPassword password;
    FixedClock clock;
    // Each reading of the window's clock moves it on this far: by default a frame, so every
    // refresh paints at once.
    qint64 frameNow = 0;
    // The clock adds the step first and then returns the sum, so its readings are kFrameMs, twice
    // kFrameMs and so on. With a step of 1 it takes kFrameMs readings to pass one frame, and with
    // 0 time stands still.
    qint64 frameStep = frmPurgewell::kFrameMs;
    frmPurgewell frm;
};

// The text a control shows, whatever its kind. QAbstractButton covers both the push buttons and
// the check box. Any other kind gives "?", which matches no text in the table of controls and so
// shows up as a failed comparison.
QString textOf(QWidget* w)
{
    if (auto* l = qobject_cast<QLabel*>(w))
        return l->text();
    if (auto* e = qobject_cast<QLineEdit*>(w))
        return e->text();
    if (auto* b = qobject_cast<QAbstractButton*>(w))
        return b->text();
    if (auto* c = qobject_cast<QComboBox*>(w))
        return c->currentText();
    return QStringLiteral("?");
}

// Records a text box's text each time it is painted, and when by the window's clock.
class PaintedTexts : public QObject {
public:
    // The clock is taken by address, so each paint notes the value of that moment. Without a clock
    // the times are all 0. The box must outlive the use of this recorder, which reads its text
    // through the pointer.
    explicit PaintedTexts(QLineEdit* box, const qint64* clock = nullptr) : box_(box), clock_(clock)
    {
        box->installEventFilter(this);
    }
    // A filter sees the event before the box does, so the text noted is the one about to be drawn.
    // Returning false lets the event go on to the box; returning true would swallow the paint.
    bool eventFilter(QObject*, QEvent* e) override
    {
        if (e->type() == QEvent::Paint) {
            texts.push_back(box_->text().toStdString());
            at.push_back(clock_ ? *clock_ : 0);
        }
        return false;
    }
    std::vector<std::string> texts;
    std::vector<qint64> at;

private:
    QLineEdit* box_;
    const qint64* clock_;
};

// Counts the paints of a control.
class Paints : public QObject {
public:
    explicit Paints(QWidget* w) { w->installEventFilter(this); }
    bool eventFilter(QObject*, QEvent* e) override
    {
        // The comparison counts as 1 for a paint and as 0 for any other event.
        count += e->type() == QEvent::Paint;
        return false;
    }
    int count = 0;
};

bool contains(const std::vector<std::string>& v, const std::string& s) { return std::find(v.begin(), v.end(), s) != v.end(); }

// Starts the window without Bench::start(), which would clear the record of the warning, and then
// goes through the window's flags, place, controls, accessible names and Tab order.
TEST(Window, ShowsTheWarningFirstThenEveryControlInItsPlaceWithItsStartingState)
{
    Bench b;
    // Starts as true so that the check below also fails when no message came up and the hook never
    // ran.
    bool visibleAtWarning = true;
    b.dialogs.onMessage = [&](const MessageBox&) { visibleAtWarning = b.frm.isVisible(); };
    b.frm.start();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&b.frm));

    EXPECT_EQ(b.dialogs.shown, std::vector<MessageBox>{kWarning});
    EXPECT_FALSE(visibleAtWarning) << "the warning is answered before the window shows";
    EXPECT_EQ(b.dialogs.parents, std::vector<QWidget*>{nullptr});
    EXPECT_FALSE(b.frm.purge().gDBOpen);
    EXPECT_FALSE(b.frm.purge().dbSource.IsOpen());
    EXPECT_EQ(b.frm.purge().impFilePath, "");

    EXPECT_EQ(b.frm.windowTitle(), "Complaint Account Delete Utility");
    EXPECT_EQ(b.frm.size(), QSize(470, 336));
    EXPECT_EQ(b.frm.minimumSize(), b.frm.maximumSize()) << "fixed size";
    const Qt::WindowFlags flags = b.frm.windowFlags();
    EXPECT_EQ(b.frm.windowType(), Qt::Dialog);
    EXPECT_TRUE(flags & Qt::WindowCloseButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMinimizeButtonHint);
    EXPECT_FALSE(flags & Qt::WindowMaximizeButtonHint);
    // Both centres are rounded to whole pixels, so a window that is centred may still be one pixel
    // off; the sum of the two distances may therefore be 1.
    const QPoint offCentre = b.frm.geometry().center() - b.frm.screen()->availableGeometry().center();
    EXPECT_LE(offCentre.manhattanLength(), 1);

    struct Control {
        const char* name;
        const char* kind;
        const char* text;
        QRect place;
    };
    // Places are x, y, width and height within the parent. The kind is tested with inherits(), so
    // a class derived from the one named passes too. "Combo1" is the text the account box holds
    // until a list is loaded into it.
    const Control controls[] = {
        {"Label3", "QLabel", "Database File to Delete From", {32, 8, 337, 17}},
        {"impDBFileName", "QLineEdit", "", {32, 24, 329, 19}},
        {"cmdFindSourceDBFile", "QPushButton", "Find DB File", {360, 24, 73, 17}},
        {"Label1", "QLabel", "Account to Delete ", {32, 48, 337, 17}},
        {"cmboAccountSource", "QComboBox", "Combo1", {32, 64, 337, 21}},
        {"chkFlag", "QCheckBox", "Flag Delete Only", {32, 104, 337, 25}},
        {"cmdImport", "QPushButton", "Go Ahead and Delete", {168, 184, 81, 41}},
        {"Label2", "QLabel", "Progress Information", {32, 240, 337, 25}},
        {"Mess1", "QLineEdit", "", {32, 256, 329, 19}},
    };
    for (const Control& c : controls) {
        auto* w = b.control<QWidget>(c.name);
        ASSERT_NE(w, nullptr);
        EXPECT_TRUE(w->inherits(c.kind)) << c.name;
        EXPECT_EQ(textOf(w), QString::fromUtf8(c.text)) << c.name;
        EXPECT_EQ(w->geometry(), c.place) << c.name;
        EXPECT_TRUE(w->isVisible()) << c.name;
        if (auto* l = qobject_cast<QLabel*>(w)) {
            EXPECT_TRUE(l->alignment() & Qt::AlignHCenter) << c.name;
            EXPECT_FALSE(l->autoFillBackground()) << c.name;
        }
        if (auto* p = qobject_cast<QPushButton*>(w)) {
            // A default or auto-default button in a dialog is pressed by Enter. With both off,
            // Enter cannot start a run by accident.
            EXPECT_FALSE(p->isDefault()) << c.name;
            EXPECT_FALSE(p->autoDefault()) << c.name;
        }
    }
    EXPECT_TRUE(b.control<QLineEdit>("Mess1")->alignment() & Qt::AlignHCenter);

    // Each label names the box below it, for the keyboard and for screen readers.
    const std::pair<const char*, const char*> buddies[] = {
        {"Label3", "impDBFileName"}, {"Label1", "cmboAccountSource"}, {"Label2", "Mess1"}};
    for (const auto& [label, box] : buddies) {
        EXPECT_EQ(b.control<QLabel>(label)->buddy(), b.control<QWidget>(box)) << label;
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(b.control<QWidget>(box));
        ASSERT_NE(a, nullptr);
        std::vector<QObject*> labels;
        // relations() gives pairs of an interface and a relation, here narrowed to labels.
        // Comparing the whole list shows that the box has this one label and no second one.
        for (const auto& [other, relation] : a->relations(QAccessible::Label))
            labels.push_back(other->object());
        EXPECT_EQ(labels, std::vector<QObject*>{b.control<QLabel>(label)}) << box;
        if (qobject_cast<QLineEdit*>(b.control<QWidget>(box))) {
            EXPECT_EQ(a->text(QAccessible::Name).toStdString(), b.control<QLabel>(label)->text().toStdString()) << box;
        }
    }

    // Each control a screen reader reaches is named for what it is, never by its text alone
    // ("Combo1"), and says what it is for. Qt on Linux gives a combo box's text as its name and
    // names it through its label (above); elsewhere it takes the name set.
    const std::pair<const char*, const char*> named[] = {
        {"impDBFileName", "Database File to Delete From"}, {"cmdFindSourceDBFile", "Find DB File"},
        {"cmboAccountSource", "Account to Delete"},        {"chkFlag", "Flag Delete Only"},
        {"cmdImport", "Go Ahead and Delete"},              {"Mess1", "Progress Information"}};
    for (const auto& [control, name] : named) {
        QWidget* w = b.control<QWidget>(control);
        QAccessibleInterface* a = QAccessible::queryAccessibleInterface(w);
        ASSERT_NE(a, nullptr);
        if (qobject_cast<QComboBox*>(w))
            EXPECT_EQ(w->accessibleName().toStdString(), name) << control;
        else
            EXPECT_EQ(a->text(QAccessible::Name).toStdString(), name) << control;
        // A lower limit on the length rather than the exact words: a description has to be there
        // and be more than a word or two, but its wording may change.
        EXPECT_GT(a->text(QAccessible::Description).size(), 20) << control;
    }

    auto* combo = b.control<QComboBox>("cmboAccountSource");
    EXPECT_TRUE(combo->isEditable());
    EXPECT_EQ(combo->count(), 0);
    EXPECT_EQ(combo->insertPolicy(), QComboBox::NoInsert);
    EXPECT_EQ(combo->completer(), nullptr);
    EXPECT_EQ(b.control<QCheckBox>("chkFlag")->checkState(), Qt::Checked);
    EXPECT_TRUE(b.frm.flagOnly());

    // The account box has the focus; Tab then walks the controls in their order.
    EXPECT_EQ(b.frm.focusWidget(), combo);
    // The walk starts from the account box and ends on it again, so the six steps are one full
    // round and show that no further control takes part in it.
    const char* order[] = {"Mess1", "impDBFileName", "cmdFindSourceDBFile", "cmdImport", "chkFlag",
                           "cmboAccountSource"};
    for (const char* next : order) {
        // The key goes to whatever has the focus now, so each step starts where the last one
        // ended. A wrong stop therefore upsets the steps after it as well.
        QTest::keyClick(b.frm.focusWidget(), Qt::Key_Tab);
        ASSERT_NE(b.frm.focusWidget(), nullptr);
        EXPECT_EQ(b.frm.focusWidget()->objectName().toStdString(), next);
    }
}

// One choice is followed from the dialog to the loaded list, then the dialog is opened again and
// cancelled, and the state is compared with what the first choice left.
TEST(Window, AChoiceMakesTheNextBackupOpensTheDatabaseAndListsItsLiveAccountsAndACancelChangesNothing)
{
    Bench b;
    b.start();
    // Backup number .001 is already taken, so the choice has to make .002 and leave the older copy
    // alone. Had the next number been .001, the check for .002 below would fail.
    std::ofstream(b.dbFile().string() + ".001") << "an older copy";
    PaintedTexts pathPainted(b.control<QLineEdit>("impDBFileName"));
    PaintedTexts progressPainted(b.control<QLineEdit>("Mess1"));
    b.choose(b.dbFile());
    // Shown while the backup is made: no event loop ran, so the refresh painted both.
    EXPECT_TRUE(contains(pathPainted.texts, b.dbFile().string()));
    EXPECT_TRUE(contains(progressPainted.texts, "Backing up Database"));

    ASSERT_EQ(b.dialogs.dialogs.size(), 1u);
    const run::FileDialogSetup& d = b.dialogs.dialogs[0];
    EXPECT_EQ(d.title, "Find Database");
    EXPECT_EQ(d.fileName, "*.MDB");
    EXPECT_EQ(d.filters, (std::vector<std::string>{"DB Files (*.MDB)", "Server connections (*.pgservice)"}));
    EXPECT_TRUE(d.fileMustExist);

    EXPECT_TRUE(b.dialogs.shown.empty());
    EXPECT_TRUE(b.frm.purge().gDBOpen);
    EXPECT_EQ(b.control<QLineEdit>("impDBFileName")->text().toStdString(), b.dbFile().string());
    // The folder of the database is kept with a separator at its end, unlike a plain path from the
    // temporary folder.
    EXPECT_EQ(b.frm.purge().impFilePath, b.tmp.withSeparator());
    EXPECT_TRUE(fs::is_regular_file(b.dbFile().string() + ".002"));
    EXPECT_EQ(integrityCheck(b.dbFile().string() + ".002"), "ok");
    EXPECT_EQ(b.listed(), sample::liveAccounts());
    EXPECT_EQ(b.control<QComboBox>("cmboAccountSource")->currentText(), "") << "no account is chosen for the user";
    EXPECT_EQ(b.control<QLineEdit>("Mess1")->text(), "Backing up Database");

    // An empty optional stands for a dialog that was cancelled. The dialog count going from 1 to 2
    // proves that it did open, so the unchanged state after it comes from the cancel and not from
    // a click that was lost.
    b.dialogs.fileChoices.push_back(std::nullopt);
    b.control<QPushButton>("cmdFindSourceDBFile")->click();
    EXPECT_EQ(b.dialogs.dialogs.size(), 2u);
    EXPECT_TRUE(b.dialogs.shown.empty());
    // A second choice would have made backup .003; its absence shows that the cancel came before
    // any backup.
    EXPECT_FALSE(fs::exists(b.dbFile().string() + ".003"));
    EXPECT_TRUE(b.frm.purge().gDBOpen);
    EXPECT_EQ(b.frm.purge().dbSource.Path(), b.dbFile().string());
    EXPECT_EQ(b.control<QLineEdit>("impDBFileName")->text().toStdString(), b.dbFile().string());
    EXPECT_EQ(b.listed(), sample::liveAccounts());
}

TEST(Window, AChoiceWithNoPasswordConfiguredSaysHowToConfigureOneAndOpensNothing)
{
    // The surroundings are kept so that they can be put back for later tests. Both variables are
    // changed before the password object is built, and are put back after the inner block has
    // destroyed that object and the window.
    const QByteArray savedPassword = qgetenv(kPasswordVariable);
    const QByteArray savedBus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    qunsetenv(kPasswordVariable);
    qputenv("DBUS_SESSION_BUS_ADDRESS", kNoBus);
    {
        DeploymentPassword deployment;
        Bench b(&deployment);
        b.start();
        b.choose(b.dbFile());

        ASSERT_EQ(b.dialogs.shown.size(), 1u);
        const MessageBox& box = b.dialogs.shown[0];
        EXPECT_EQ(box.icon, Icon::Critical);
        EXPECT_EQ(b.dialogs.parents[0], &b.frm);
        // rfind() with position 0 can match at the start alone, so a result of 0 means that the
        // text begins with these words. What follows them may vary and is covered by the search
        // for the configuring advice.
        EXPECT_EQ(box.text.rfind("The database " + b.dbFile().string() + " was not backed up and not opened: an "
                                 "encrypted database file opens only with the database password, and no database "
                                 "password",
                                 0),
                  0u)
            << box.text;
        EXPECT_NE(box.text.find(howToConfigurePassword()), std::string::npos) << box.text;
        EXPECT_FALSE(b.frm.purge().gDBOpen);
        EXPECT_EQ(b.control<QLineEdit>("impDBFileName")->text().toStdString(), b.dbFile().string());
        // The starting text is still there. Loading a list leaves the box empty, as other tests
        // check, so this shows that no list was loaded, although the path box already holds the
        // file asked for.
        EXPECT_EQ(b.control<QComboBox>("cmboAccountSource")->currentText(), "Combo1");
        EXPECT_FALSE(fs::exists(b.dbFile().string() + ".001"));
    }
    // qgetenv() gives a null array for a variable that is not set and an empty one for a variable
    // set to nothing. Testing for null keeps the two apart: the first stays unset, the second is
    // set to nothing again.
    if (!savedPassword.isNull())
        qputenv(kPasswordVariable, savedPassword);
    if (savedBus.isNull())
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    else
        qputenv("DBUS_SESSION_BUS_ADDRESS", savedBus);
}

// Runs the same account in each state of the check box, tries to disturb the run while a question
// is open, and then works out from the rows before what the rows after must be.
TEST(Window, AWholeRunFromTheWindowInEachModeTakesNoInputWhileItGoes)
{
    struct Case {
        Qt::CheckState box;
        bool flagOnly;
    };
    // The partly checked state counts as flagging, the mode that keeps the rows. Rows are deleted
    // in the unchecked state alone.
    for (const Case& c : {Case{Qt::Checked, true}, Case{Qt::PartiallyChecked, true}, Case{Qt::Unchecked, false}}) {
        SCOPED_TRACE(c.box);
        Bench b;
        b.start();
        b.choose(b.dbFile());
        auto* combo = b.control<QComboBox>("cmboAccountSource");
        auto* flag = b.control<QCheckBox>("chkFlag");
        combo->setFocus();
        // Typed in small letters while the rows compared below belong to "ACME": the run has to
        // find them whatever the case of the letters.
        QTest::keyClicks(combo->lineEdit(), "acme");
        ASSERT_EQ(combo->currentText(), "acme") << "nothing completes a typed account to another one";
        flag->setCheckState(c.box);
        const auto before = tablesRows(b.dbFile(), {"Letters", "cSetSear"});
        PaintedTexts painted(b.control<QLineEdit>("Mess1"));

        // Starts as true, so the test fails if the first question never comes and the attempts
        // below are never made.
        bool closedMidRun = true;
        b.dialogs.onMessage = [&](const MessageBox& box) {
            if (box != firstQuestion())
                return;
            // A person types, clicks and closes while the run waits for an answer: none of it may land.
            QTest::keyClicks(combo->lineEdit(), "ZETA");
            QTest::mouseClick(flag, Qt::LeftButton);
            QTest::mouseClick(b.control<QPushButton>("cmdFindSourceDBFile"), Qt::LeftButton);
            // close() tells whether the window accepted it; false means that it refused and stayed
            // open.
            closedMidRun = b.frm.close();
        };
        // The scripted answers come back at once, so the whole run, with its questions and its
        // last box, is over when click() returns.
        b.control<QPushButton>("cmdImport")->click();

        EXPECT_EQ(b.dialogs.shown, (std::vector<MessageBox>{firstQuestion(), lastChance(), kCompleted}));
        EXPECT_FALSE(closedMidRun);
        EXPECT_TRUE(b.frm.isVisible());
        EXPECT_EQ(b.dialogs.dialogs.size(), 1u) << "the click on Find DB File was dropped";
        EXPECT_EQ(flag->checkState(), c.box);
        EXPECT_EQ(b.frm.flagOnly(), c.flagOnly);

        const auto after = tablesRows(b.dbFile(), {"Letters", "cSetSear"});
        // The expected rows are made from the old ones. In deleting mode the rows of ACME are left
        // out. In flagging mode their first blank field becomes D, so that a piece such as "ACME|
        // |R" turns into "ACME|D|R". Rows of other accounts are kept as they were, and the order
        // must hold too. A row of ACME without a blank field would make replace() throw, so these
        // tables need live rows for it.
        for (const auto& [table, rows] : before) {
            std::vector<std::string> expected;
            for (std::string r : rows) {
                if (rowOfAccount(r, "ACME")) {
                    if (!c.flagOnly)
                        continue;
                    r.replace(r.find("| |"), 3, "|D|");
                }
                expected.push_back(r);
            }
            EXPECT_EQ(after.at(table), expected) << table;
        }
        EXPECT_TRUE(fs::exists(b.tmp.path() / "Import.Aud"));
        EXPECT_EQ(combo->currentText(), "") << "the list is reloaded after the run";

        // No event loop ran during the passes, so only the window's own repaint can have shown these.
        EXPECT_TRUE(contains(painted.texts, "Deleting MasterFile Letters Record: LET-0001"));
        EXPECT_TRUE(contains(painted.texts, "Deleting MasterFile cSetSear Record: CSE-0001"));
    }
}

// Gives account ACME `n` more rows in Letters; the progress texts of their refreshes, in run order.
std::vector<std::string> addLettersRows(const fs::path& db, int n)
{
    // One transaction for all the rows, so they are committed together. Counting from 1000 keeps
    // the codes equally long: 300 rows run from LET-B1000 to LET-B1299, and their order as text is
    // the order in which they are inserted.
    std::string sql = "BEGIN;";
    std::vector<std::string> texts;
    for (int i = 0; i < n; ++i) {
        const std::string code = "LET-B" + std::to_string(1000 + i);
        sql += "INSERT INTO Letters (account, opstatus, compref, letterref) VALUES ('ACME', ' ', 'R', '" + code + "');";
        texts.push_back("Deleting MasterFile Letters Record: " + code);
    }
    executeDirect(db, sql + "COMMIT;");
    return texts;
}

// Repeats one run with the window's clock moving at different speeds. The clock is the test's own,
// so how many refreshes fall within a frame is decided by the step and not by the speed of the
// machine.
TEST(Window, TheProgressBoxIsPaintedAtMostOnceAFrameAloneAndWithTheLatestTextBeforeEachBox)
{
    enum class Rows { All, Some, AtMostOne };
    struct Case {
        const char* what;
        qint64 step;         // how far the window's clock moves at each reading
        bool failing;        // cSetSear is gone, so the run ends at its pass
        Rows rowsPainted;    // of the many Letters rows' texts
        const char* atBox;   // the text on screen when the run's last box comes up
    };
    // With a full frame between readings each refresh is due, so all the row texts are painted.
    // With 1 many readings share a frame and a part of the texts is painted. With 0 no frame ever
    // passes, so the right text on screen at the last box must come from a paint made for the box.
    // The failing case checks the same for a run that stops early, whose last text is another one.
    const Case cases[] = {
        {"a frame between refreshes", frmPurgewell::kFrameMs, false, Rows::All, "Checking Account Setup"},
        {"many refreshes a frame", 1, false, Rows::Some, "Checking Account Setup"},
        {"the whole run within one frame", 0, false, Rows::AtMostOne, "Checking Account Setup"},
        {"the whole run within one frame, ending at a failure", 0, true, Rows::AtMostOne, "Getting Source Recordset"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Bench b;
        const std::vector<std::string> rowTexts = addLettersRows(b.dbFile(), 300);
        if (c.failing)
            executeDirect(b.dbFile(), "DROP TABLE cSetSear");
        b.start();
        b.choose(b.dbFile());
        auto* combo = b.control<QComboBox>("cmboAccountSource");
        combo->setCurrentIndex(combo->findText(QStringLiteral("ACME")));
        // What the choice left to paint is painted, as the event loop does once a handler ends.
        QCoreApplication::sendPostedEvents();
        QCoreApplication::processEvents();

        auto* mess1 = b.control<QLineEdit>("Mess1");
        // The recorder gets the counter itself and not the window's clock, since reading that
        // clock would move it on and change what is being measured.
        PaintedTexts painted(mess1, &b.frameNow);
        // Not the account box: it has the focus, and its cursor may blink before the run.
        std::vector<std::unique_ptr<Paints>> unchanged;
        for (const char* name : {"Label3", "impDBFileName", "cmdFindSourceDBFile", "Label1", "chkFlag"})
            unchanged.push_back(std::make_unique<Paints>(b.control<QWidget>(name)));
        auto paintsOfUnchanged = [&] {
            int n = 0;
            for (const auto& p : unchanged)
                n += p->count;
            return n;
        };
        // Set this late so that start-up and choice run at the default step and the case's own
        // speed applies to the run alone.
        b.frameStep = c.step;

        int unchangedAtStart = -1;
        int unchangedAtEnd = -1;
        std::size_t paintsAtEnd = 0;
        std::string onScreen;
        std::string current;
        // The count begins at the second question, so what the click and the first question cause
        // to be painted is left out. It ends at the box with just an OK button, which closes the
        // run whether it completed or failed. Should no such box come, the current text stays
        // empty and does not match the expected one.
        b.dialogs.onMessage = [&](const MessageBox& box) {
            if (box == lastChance())
                unchangedAtStart = paintsOfUnchanged();
            if (box.buttons != Buttons::Ok)
                return;
            unchangedAtEnd = paintsOfUnchanged();
            paintsAtEnd = painted.texts.size();
            // The last text painted is what a person sees; the text the control holds may be
            // newer, as a refresh within the same frame is not painted. Both are noted at the
            // moment the box comes up, because later paints would hide a difference.
            onScreen = painted.texts.empty() ? std::string() : painted.texts.back();
            current = mess1->text().toStdString();
        };
        b.control<QPushButton>("cmdImport")->click();

        EXPECT_EQ(current, c.atBox);
        EXPECT_EQ(onScreen, c.atBox) << "the box comes up over the latest text";
        EXPECT_EQ(unchangedAtEnd, unchangedAtStart) << "a refresh paints what changed, not the whole window";
        // Refreshes paint at most once a frame; the last paint may be the one for the box.
        std::vector<std::string> tooSoon;
        // Compares each paint with the one before it and leaves out the last: of five paints,
        // those at index 1, 2 and 3 are checked and index 4 is free. Writing i + 1 on the left
        // matters when nothing was painted, because 0 - 1 in an unsigned type would be a huge
        // number.
        for (std::size_t i = 1; i + 1 < paintsAtEnd; ++i) {
            if (painted.at[i] - painted.at[i - 1] < frmPurgewell::kFrameMs)
                tooSoon.push_back(painted.texts[i]);
        }
        EXPECT_EQ(tooSoon, std::vector<std::string>{});

        std::vector<std::string> rowsPainted;
        // The box also shows texts of other passes and stages, so the texts of the added rows are
        // picked out before they are counted.
        for (const std::string& t : painted.texts) {
            if (contains(rowTexts, t))
                rowsPainted.push_back(t);
        }
        switch (c.rowsPainted) {
        case Rows::All:
            // Equal lists mean that no row's text was missed, none was painted twice, and they
            // came in the order of the run.
            EXPECT_EQ(rowsPainted, rowTexts);
            break;
        case Rows::Some:
            // Still on screen as the rows go by, but not each one.
            EXPECT_GT(rowsPainted.size(), 1u);
            // Fewer than all of them shows that paints were really saved; more than one, checked
            // above, shows that the box did not stand still.
            EXPECT_LT(rowsPainted.size(), rowTexts.size());
            break;
        case Rows::AtMostOne:
            EXPECT_LE(rowsPainted.size(), 1u);
            break;
        }
    }
}

// Puts an ordinary text box through the same changes as the progress box and compares their
// pictures after each one, so drawing of its own for the progress box must not differ from the
// style's.
TEST(Window, TheProgressBoxLooksAsAnyTextBoxInEveryStateItGoesThrough)
{
    Bench b;
    b.start();
    auto* mess1 = b.control<QLineEdit>("Mess1");
    // The same box with the application's own style, below it where the window is empty.
    auto* plain = new QLineEdit(&b.frm);
    // Same size, 40 pixels lower: from y 256 to 296, ending at 315 and so still inside the
    // window's height of 336.
    plain->setGeometry(mess1->geometry().translated(0, 40));
    plain->setAlignment(Qt::AlignCenter);
    plain->show();
    auto* elsewhere = b.control<QWidget>("impDBFileName");

    struct Step {
        const char* what;
        std::function<void(QLineEdit*)> apply;
    };
    // The steps build on one another: the text set in the second is still there in the later ones,
    // and the other colours are still set when the box is disabled.
    const Step steps[] = {
        {"empty", [](QLineEdit*) {}},
        {"with a progress text", [](QLineEdit* e) { e->setText(QStringLiteral("Deleting MasterFile Letters Record: LET-0001")); }},
        {"with the focus", [](QLineEdit* e) { e->setFocus(); }},
        {"without it again", [&](QLineEdit*) { elsewhere->setFocus(); }},
        {"in other colours", [](QLineEdit* e) { e->setPalette(QPalette(QColor(40, 90, 60))); }},
        {"disabled", [](QLineEdit* e) { e->setEnabled(false); }},
        {"enabled, in the window's colours again", [](QLineEdit* e) {
             e->setEnabled(true);
             // A default palette sets no colours of its own, so the box takes those of its window
             // again.
             e->setPalette(QPalette());
         }},
    };
    // Each box is changed and grabbed in turn, not both first and then compared, because the focus
    // can be on one of them at a time: the plain box takes it after the progress box has had its
    // picture taken.
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        step.apply(mess1);
        const QImage shown = mess1->grab().toImage();
        step.apply(plain);
        EXPECT_EQ(shown, plain->grab().toImage());
    }
}

// Checks the loaded list at three moments, item by item against the accounts read from the
// database, with enough rows to make the list long.
TEST(Window, ALongAccountListHoldsEveryAccountAsStoredInOrderWithNoneChosen)
{
    Bench b;
    addAccountListRows(b.dbFile(), 3000);
    b.start();
    auto* combo = b.control<QComboBox>("cmboAccountSource");
    struct Moment {
        const char* what;
        std::function<void()> act;
    };
    // Each moment loads the list in another situation: for the first time, after a run with an
    // item picked, and over a text typed by hand. In each of them the box must end with nothing
    // chosen, so that no account is left standing from before.
    const Moment moments[] = {
        {"after the choice", [&] { b.choose(b.dbFile()); }},
        // An account with one row of its own: the list holds more rows of ACME than a run takes.
        {"after a run", [&] {
             combo->setCurrentIndex(combo->findText(QStringLiteral("bristol")));
             b.control<QPushButton>("cmdImport")->click();
         }},
        {"after an account typed and the database chosen again", [&] {
             combo->setEditText(QStringLiteral("typed"));
             b.choose(b.dbFile());
         }},
    };
    for (const Moment& m : moments) {
        SCOPED_TRACE(m.what);
        m.act();
        // Read afresh at each moment, through a connection of the test's own, because the run in
        // between changes which accounts are live.
        db::Database d;
        d.Open(b.dbFile().string(), kTestPassword);
        const std::vector<std::string> expected = accountsOneByOne(d);
        std::vector<QString> expectedShown;
        for (const std::string& a : expected)
            expectedShown.push_back(QString::fromStdString(a));

        std::vector<std::string> stored;
        std::vector<QString> shown;
        for (int i = 0; i < combo->count(); ++i) {
            // An item carries the account twice: its bytes as stored under UserRole, and the text
            // shown. They are compared separately, since the text of an account that is not UTF-8
            // cannot be turned back into its bytes.
            stored.push_back(combo->itemData(i, Qt::UserRole).toByteArray().toStdString());
            shown.push_back(combo->itemText(i));
        }
        EXPECT_EQ(stored, expected);
        EXPECT_EQ(shown, expectedShown);
        EXPECT_EQ(combo->currentIndex(), -1);
        EXPECT_EQ(combo->currentText(), "");
    }
    // Three boxes over all the moments, those of the one run: neither choice of the database
    // brought up any.
    EXPECT_EQ(b.dialogs.shownTexts(),
              (std::vector<std::string>{firstQuestion().text, lastChance().text, kCompleted.text}));
}

// Two accounts stored as bytes that are not UTF-8; the list shows both as the same lossy text.
const std::string kNotUtf8A = "\xc4" "CME";
// The bytes C4 and C5 each open a two-byte character in UTF-8, but the letter C cannot continue
// one, so each is shown as the replacement character U+FFFD and the two accounts look the same.
// The literals are split because C is a hexadecimal digit and would otherwise be read as part of
// the escape.
const std::string kNotUtf8B = "\xc5" "CME";
const QString kLossyShown = QString::fromUtf8("\xef\xbf\xbd" "CME");

// Picks item `index` of the account list with the arrow keys, as a person does, from no choice.
void pickWithKeys(QComboBox* combo, int index)
{
    // From no choice the first Down goes to item 0, so reaching item 2 takes three presses, which
    // is why the loop runs up to and including the index. Text left by an earlier case is cleared
    // first.
    combo->setCurrentIndex(-1);
    combo->clearEditText();
    combo->setFocus();
    for (int i = 0; i <= index; ++i)
        QTest::keyClick(combo, Qt::Key_Down);
    EXPECT_EQ(combo->currentIndex(), index);
}

// The items that show as the look-alikes do; the list holds them in the order of their bytes.
std::vector<int> lossyItems(QComboBox* combo)
{
    // The byte C4 sorts before C5, so the first index found belongs to kNotUtf8A and the second to
    // kNotUtf8B.
    std::vector<int> found;
    for (int i = 0; i < combo->count(); ++i) {
        if (combo->itemText(i) == kLossyShown)
            found.push_back(i);
    }
    return found;
}

// Shows when the window takes the bytes behind an item and when the text in the box: the item
// counts as long as the box shows exactly its text, and otherwise what was typed is the account.
TEST(Window, APickedItemIsTheAccountAsStoredAndTypedTextIsTakenAsTyped)
{
    Bench b;
    addAccountRows(b.dbFile(), {kNotUtf8A, kNotUtf8B});
    b.start();
    b.choose(b.dbFile());
    auto* combo = b.control<QComboBox>("cmboAccountSource");
    const std::vector<int> lossy = lossyItems(combo);
    ASSERT_EQ(lossy.size(), 2u) << "both show alike";
    const int muller = combo->findText(QStringLiteral("Müller"));
    ASSERT_GE(muller, 0);

    struct Case {
        const char* how;
        int pick;                                 // -1: nothing picked
        std::function<void(QLineEdit*)> edit;     // then typed, if anything
        std::string chosen;
    };
    // A key press that carries the text, as a keyboard layout or input method delivers letters
    // that have no key of their own.
    auto type = [](const char* text) {
        // The lambda keeps just the pointer to the text, which is enough as the callers pass
        // string literals, and these live as long as the program.
        return [text](QLineEdit* e) {
            QTest::sendKeyEvent(QTest::Press, e, Qt::Key_unknown, QString::fromUtf8(text), Qt::NoModifier);
            QTest::sendKeyEvent(QTest::Release, e, Qt::Key_unknown, QString::fromUtf8(text), Qt::NoModifier);
        };
    };
    // Where an edit changes the text of a picked look-alike, the stored byte is lost: with an X
    // added the account is the three bytes of U+FFFD followed by CMEX, and no longer begins with
    // C5. The same shown text typed with nothing picked is likewise taken as those three bytes and
    // CME, which is neither stored account.
    const Case cases[] = {
        {"the first look-alike picked", lossy[0], nullptr, kNotUtf8A},
        {"the second look-alike picked", lossy[1], nullptr, kNotUtf8B},
        {"a UTF-8 account picked", muller, nullptr, "Müller"},
        {"picked, then typed over", lossy[1],
         [](QLineEdit* e) {
             e->selectAll();
             QTest::keyClicks(e, QStringLiteral("ZETA"));
         },
         "ZETA"},
        {"picked, then a letter typed", lossy[1], type("X"), "\xef\xbf\xbd" "CMEX"},
        // Edited back to exactly what the item shows: still that item.
        {"picked, a letter taken off and typed back", lossy[1],
         [](QLineEdit* e) {
             // Moves the cursor to the end without marking anything, so that Backspace takes off
             // the final E alone and the typed E restores the item's text.
             e->end(false);
             QTest::keyClick(e, Qt::Key_Backspace);
             QTest::keyClicks(e, QStringLiteral("E"));
         },
         kNotUtf8B},
        {"the shown text typed with nothing picked", -1, type("\xef\xbf\xbd" "CME"), "\xef\xbf\xbd" "CME"},
        {"an account typed with nothing picked", -1, type("müller"), "müller"},
        // Enter keeps the typed text: no listed account in another case takes its place.
        {"an account typed in another case, then Enter", -1,
         [type](QLineEdit* e) {
             type("aCmE")(e);
             QTest::keyClick(e, Qt::Key_Return);
         },
         "aCmE"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.how);
        if (c.pick >= 0) {
            pickWithKeys(combo, c.pick);
        } else {
            // Cases without a pick start from an empty box and no item, so nothing of the case
            // before can decide the account. pickWithKeys() does the same for the others.
            combo->setCurrentIndex(-1);
            combo->clearEditText();
        }
        if (c.edit)
            c.edit(combo->lineEdit());
        EXPECT_EQ(b.frm.chosenAccount(), c.chosen);
    }
}

// Carries the choice of a look-alike through a whole run and compares all the sample's tables, so
// a run that went by the shown text, or took the wrong one of the two, would be caught.
TEST(Window, ARunOnAPickedAccountStoredAsBytesThatAreNotUtf8TreatsItsRowsAndNoLookAlikes)
{
    Bench b;
    addAccountRows(b.dbFile(), {kNotUtf8A, kNotUtf8B});
    b.start();
    b.choose(b.dbFile());
    std::vector<std::string> tables;
    for (const auto& t : sample::tableShapes())
        tables.push_back(t.name);
    const auto before = tablesRows(b.dbFile(), tables);
    auto* combo = b.control<QComboBox>("cmboAccountSource");
    const std::vector<int> lossy = lossyItems(combo);
    ASSERT_EQ(lossy.size(), 2u);
    // The second look-alike is picked, not the first, so a search by the shown text, which would
    // find the first one, gives a different result.
    pickWithKeys(combo, lossy[1]);
    b.control<QPushButton>("cmdImport")->click();

    EXPECT_EQ(b.dialogs.shown, (std::vector<MessageBox>{firstQuestion(), lastChance(), kCompleted}));
    const auto after = tablesRows(b.dbFile(), tables);
    // The check box is left as it starts, checked, so the rows of the picked account are expected
    // flagged and not deleted. The rows of the other look-alike have to come out unchanged.
    for (const auto& [table, rows] : before)
        EXPECT_EQ(after.at(table), treatedRows(rows, kNotUtf8B, true)) << table;
    EXPECT_EQ(lossyItems(combo).size(), 1u) << "the other look-alike is still live and listed";
}

// The account as typed, blank and all, meets the run's rule for it before either question.
TEST(Window, AnAccountTypedWithABlankAtItsEndIsRefusedBeforeTheQuestions)
{
    Bench b;
    b.start();
    b.choose(b.dbFile());
    std::vector<std::string> tables;
    for (const auto& t : sample::tableShapes())
        tables.push_back(t.name);
    const auto before = tablesRows(b.dbFile(), tables);
    b.dialogs.shown.clear();
    auto* combo = b.control<QComboBox>("cmboAccountSource");
    QTest::keyClicks(combo->lineEdit(), "ACME ");
    b.control<QPushButton>("cmdImport")->click();

    // The whole list of boxes is compared: the refusal is the one box shown, so neither question
    // was asked. The account is quoted in it with its blank, which shows that the window did not
    // trim what was typed.
    EXPECT_EQ(b.dialogs.shown,
              (std::vector<MessageBox>{critical("The run was not started, nothing was changed: The account \"ACME \""
                                                " begins or ends with a blank, which not every column type reads alike"
                                                " (a character column takes blanks at its end as padding); give the"
                                                " account without them.")}));
    // The tables and the missing audit file together show that the refusal came before the run
    // wrote anything.
    EXPECT_EQ(tablesRows(b.dbFile(), tables), before);
    EXPECT_FALSE(fs::exists(b.tmp.path() / "Import.Aud"));
}

// What is typed in the path box after a choice chooses nothing: a run goes by the database chosen,
// also where it settles what a run of another program left held beside that database's backups.
TEST(Window, TextTypedInThePathBoxAfterAChoiceChangesNothingTheRunSettles)
{
    Bench b;
    b.start();
    b.choose(b.dbFile());
    ASSERT_TRUE(b.frm.purge().gDBOpen);
    // That program chose the database after this window did, and died in its first batch.
    {
        run::FileRemover other;
        // The choice above made backup .001, so the one the other program would have made is .002.
        // The files it moves aside are held beside that backup, in the folder of the same
        // database.
        other.holdIn(b.tmp.path(), b.dbFile().string() + ".002");
        run::StoredFolder scans(b.tmp.path() / "ScanDocs");
        (void)other.remove(scans, "ScanDocs/", "C0002 scan.tif", {"Docindx", "Docindx", "2"});
        other.syncFolders();
        other.leaveInDoubt();
    }
    // Makes sure that the file really was moved away; otherwise finding it in place after the run
    // would prove nothing.
    ASSERT_EQ(fileTree(b.tmp.path()).count("ScanDocs/C0002 scan.tif"), 0u);
    // This path names a different file in the same folder. If the run went by the text in the box,
    // it would look beside the backups of other.mdb and leave the scan where it was put.
    b.control<QLineEdit>("impDBFileName")->setText(QString::fromStdString((b.tmp.path() / "other.mdb").string()));
    b.control<QComboBox>("cmboAccountSource")->setEditText(QStringLiteral("NOBODY"));
    b.control<QPushButton>("cmdImport")->click();

    EXPECT_EQ(fileTree(b.tmp.path()).count("ScanDocs/C0002 scan.tif"), 1u) << "its row is still there";
    EXPECT_TRUE(contains(b.dialogs.shownTexts(), "A batch of an earlier run was not saved: the files it had moved aside"
                                                 " for rows that are still there were put back where they were:\n"
                                                 "ScanDocs/C0002 scan.tif"))
        << testing::PrintToString(b.dialogs.shownTexts());
}

// Sends the three keys to each control in turn and checks after each control that no box, no
// dialog and no closing followed.
TEST(Window, EnterAndEscDoNothingAnywhere)
{
    Bench b;
    b.start();
    b.choose(b.dbFile());
    auto* combo = b.control<QComboBox>("cmboAccountSource");
    combo->setFocus();
    // Text that is not in the list, so that an Enter which adds the typed text as an item, as an
    // editable combo box can do, would show in the list compared at the end.
    QTest::keyClicks(combo->lineEdit(), "NEWONE");

    for (const char* name : {"cmboAccountSource", "Mess1", "impDBFileName", "cmdFindSourceDBFile", "cmdImport",
                             "chkFlag"}) {
        b.control<QWidget>(name)->setFocus();
        for (Qt::Key key : {Qt::Key_Return, Qt::Key_Enter, Qt::Key_Escape})
            QTest::keyClick(b.frm.focusWidget(), key);
        EXPECT_TRUE(b.dialogs.shown.empty()) << name;
        EXPECT_EQ(b.dialogs.dialogs.size(), 1u) << name;
        // Esc closes an ordinary Qt dialog, so the window has to hold that key back to stay
        // visible.
        EXPECT_TRUE(b.frm.isVisible()) << name;
    }
    EXPECT_EQ(b.listed(), sample::liveAccounts()) << "Enter adds nothing to the list";
    EXPECT_EQ(combo->currentText(), "NEWONE");
    EXPECT_EQ(b.control<QCheckBox>("chkFlag")->checkState(), Qt::Checked);
    EXPECT_TRUE(b.frm.purge().gDBOpen);
    // A run writes this audit file, so its absence shows that none of the keys started one.
    EXPECT_FALSE(fs::exists(b.tmp.path() / "Import.Aud"));
}

// Two windows, one with a database chosen and one without, each closed in its own block so that
// nothing of the first is left for the second.
TEST(Window, ClosingTheWindowClosesTheDatabase)
{
    {
        Bench b;
        b.start();
        b.choose(b.dbFile());
        // Asserted first, because the check that closing shuts the database would also pass if it
        // had never been opened.
        ASSERT_TRUE(b.frm.purge().dbSource.IsOpen());
        EXPECT_TRUE(b.frm.close());
        EXPECT_FALSE(b.frm.isVisible());
        EXPECT_FALSE(b.frm.purge().dbSource.IsOpen());
        EXPECT_FALSE(b.frm.purge().gDBOpen);
        EXPECT_TRUE(b.dialogs.shown.empty());
    }
    {
        Bench b;
        b.start();
        EXPECT_TRUE(b.frm.close()) << "with nothing chosen there is nothing to close";
        EXPECT_FALSE(b.frm.purge().dbSource.IsOpen());
    }
}

} // namespace

namespace {

// The file dialog starts where the last database was chosen, in this session and the next one
// (the settings kept in a file of the test's), and as built in when that folder is gone.
TEST(Window, TheFileDialogStartsInTheFolderOfTheLastDatabaseChosenAcrossSessions)
{
    // The settings have a folder of their own, declared outside the blocks below, so that they
    // outlast the first window and its temporary folder and can be read by the later sessions.
    const TempFolder settings;
    const QString settingsFile = QString::fromStdString((settings.path() / "purgewell.conf").string());
    const std::string builtIn = run::AccountPurge::findDatabaseDialog().initialFolder;
    // Held by a pointer so that the test can remove the folder half-way, by dropping the object,
    // while the settings still name it.
    auto other = std::make_unique<TempFolder>();
    sample::write(other->path(), kTestPassword);
    {
        Bench b(nullptr, settingsFile);
        b.start();
        b.choose(b.dbFile());
        b.dialogs.fileChoices.push_back(std::nullopt);  // a cancel keeps what was remembered
        b.control<QPushButton>("cmdFindSourceDBFile")->click();
        // The dialog records its start folder when it opens, before the answer counts. The third
        // one therefore still starts in the first database's folder, with the cancel between them
        // having changed nothing, and the folder chosen here is first seen by the next session.
        b.choose(other->path() / sample::kFileName);
        ASSERT_EQ(b.dialogs.dialogs.size(), 3u);
        EXPECT_EQ(b.dialogs.dialogs[0].initialFolder, builtIn) << "nothing remembered yet";
        EXPECT_EQ(b.dialogs.dialogs[1].initialFolder, b.tmp.withSeparator());
        EXPECT_EQ(b.dialogs.dialogs[2].initialFolder, b.tmp.withSeparator());
    }
    FixedPassword password;
    FixedClock clock;
    // A new session with the same settings starts where the last one chose; once that folder is
    // gone, where it is built to.
    for (const bool folderGone : {false, true}) {
        SCOPED_TRACE(folderGone ? "the folder gone" : "the folder there");
        // The order of the two rounds matters: the folder is removed in the second and cannot come
        // back.
        if (folderGone)
            other.reset();
        ScriptedDialogs next(settingsFile);
        frmPurgewell frm(next, password, clock, testLocale());
        frm.start();
        next.fileChoices.push_back(std::nullopt);
        frm.findChild<QPushButton*>("cmdFindSourceDBFile")->click();
        ASSERT_EQ(next.dialogs.size(), 1u);
        // The conditional reads the pointer in the first round alone; in the second, after the
        // reset, it is null and the built-in folder is expected.
        EXPECT_EQ(next.dialogs[0].initialFolder, folderGone ? builtIn : other->withSeparator());
    }
}

// Each run from the window keeps the run before it, numbered beside the new audit file, as a
// run from the command line does.
TEST(Window, EachRunKeepsTheLastRunsAuditFileNumberedBesideTheNewOne)
{
    Bench b;
    b.start();
    b.choose(b.dbFile());
    const fs::path audit = b.tmp.path() / "Import.Aud";
    std::vector<std::string> audits;
    // Three runs leave two numbered files: ACME's audit becomes .001 when ZETA runs, ZETA's
    // becomes .002 when NOBODY runs, and NOBODY's stays under the plain name. The numbers rise
    // with time, so the oldest has the lowest.
    for (const char* account : {"ACME", "ZETA", "NOBODY"}) {
        SCOPED_TRACE(account);
        b.control<QComboBox>("cmboAccountSource")->setEditText(QString::fromLatin1(account));
        b.control<QPushButton>("cmdImport")->click();
        // Read straight after its run, since the next run puts a new file under this name.
        audits.push_back(fileBytes(audit));
    }
    EXPECT_EQ(fileBytes(audit.string() + ".001"), audits[0]);
    EXPECT_EQ(fileBytes(audit.string() + ".002"), audits[1]);
    EXPECT_FALSE(fs::exists(audit.string() + ".003"));
    // If the first two audits were alike, the comparisons above could not tell whether they had
    // been numbered in the right order.
    EXPECT_NE(audits[0], audits[1]);
}

} // namespace
