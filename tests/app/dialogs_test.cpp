// The real boxes and file dialog as the window sets them up, and where the password is read from.
#include "app/deployment_password.h"
#include "app/dialogs.h"
#include "run/account_purge.h"
#include "tests/app/scripted_dialogs.h"
#include "tests/support/temp_folder.h"

#include <QCoreApplication>
#include <QFile>
#include <QFileDialog>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QProcess>
#include <QProcessEnvironment>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <optional>
#include <set>

using namespace testing_support;
using run::Answer;
using run::Buttons;
using run::Icon;

TEST(Dialogs, EveryBoxHasTheApplicationsTitleAndTheAskedButtonsDefaultAndIcon)
{
    struct Case {
        run::MessageBox box;
        QMessageBox::StandardButtons buttons;
        QMessageBox::StandardButton defaultButton;
        QMessageBox::Icon icon;
    };
    // Between them the cases cover both button sets, each of the three default buttons and each of
    // the three icons.
    const Case cases[] = {
        {{"Please ensure that no-one is using either the source or target complaint system!", Buttons::Ok, Answer::Ok,
          Icon::Exclamation},
         QMessageBox::Ok, QMessageBox::Ok, QMessageBox::Warning},
        {{"Last chance, Are you sure you wish to proceed?", Buttons::YesNo, Answer::Yes, Icon::None},
         QMessageBox::Yes | QMessageBox::No, QMessageBox::Yes, QMessageBox::NoIcon},
        {{"Error during DocIndx - Import Cancelled", Buttons::Ok, Answer::Ok, Icon::Critical}, QMessageBox::Ok,
         QMessageBox::Ok, QMessageBox::Critical},
        {{"<b>not markup</b>", Buttons::YesNo, Answer::No, Icon::Critical}, QMessageBox::Yes | QMessageBox::No,
         QMessageBox::No, QMessageBox::Critical},
    };
    for (const Case& c : cases) {
        auto m = makeMessageBox(nullptr, c.box);
        EXPECT_EQ(m->windowTitle(), "Purgewell");
        EXPECT_EQ(m->text().toStdString(), c.box.text);
        // With Qt's automatic format the last case would be taken as rich text and its tags would
        // vanish from the screen.
        EXPECT_EQ(m->textFormat(), Qt::PlainText);
        EXPECT_EQ(m->standardButtons(), c.buttons);
        ASSERT_NE(m->defaultButton(), nullptr);
        EXPECT_EQ(m->standardButton(m->defaultButton()), c.defaultButton) << c.box.text;
        EXPECT_EQ(m->icon(), c.icon);
        EXPECT_TRUE(m->isModal());
    }
}

TEST(Dialogs, TheFileDialogAsksForAnExistingFileAndShowsDatabasesWhateverTheirCase)
{
    TempFolder tmp;
    // Three databases differing in case, two names neither filter may show (comp.mdb.001 only
    // contains the extension) and one connection file for the second filter.
    for (const char* name : {"comp.mdb", "OTHER.MDB", "Mixed.Mdb", "notes.txt", "comp.mdb.001", "complaints.pgservice"})
        std::ofstream(tmp.path() / name) << "x";
    // Folders stay listed whichever name filter is chosen, so Old is expected in both listings.
    std::filesystem::create_directory(tmp.path() / "Old");

    run::FileDialogSetup setup = run::AccountPurge::findDatabaseDialog();
    setup.initialFolder = tmp.withSeparator();
    auto d = makeFileDialog(nullptr, setup);
    EXPECT_EQ(d->windowTitle(), "Find Database");
    EXPECT_EQ(d->fileMode(), QFileDialog::ExistingFile);
    EXPECT_EQ(d->acceptMode(), QFileDialog::AcceptOpen);
    EXPECT_EQ(d->nameFilters(), (QStringList{"DB Files (*.MDB)", "Server connections (*.pgservice)"}));
    EXPECT_EQ(d->selectedNameFilter(), "DB Files (*.MDB)");
    EXPECT_EQ(d->directory().absolutePath().toStdString(), tmp.path().string());
    EXPECT_TRUE(d->isModal());
    // fileNameEdit and listView are object names inside Qt's own dialog; a native platform dialog
    // has no such children, hence the null checks.
    auto* fileName = d->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(fileName, nullptr);
    EXPECT_EQ(fileName->text(), "*.MDB");

    auto* model = d->findChild<QFileSystemModel*>();
    auto* view = d->findChild<QListView*>("listView");
    ASSERT_NE(model, nullptr);
    ASSERT_NE(view, nullptr);
    // Reads what the view shows, through its own model and root index, rather than the file system
    // model behind it. A set, as the order of arrival does not matter.
    auto listed = [&] {
        std::set<std::string> names;
        for (int i = 0; i < view->model()->rowCount(view->rootIndex()); ++i)
            names.insert(view->model()->index(i, 0, view->rootIndex()).data().toString().toStdString());
        return names;
    };
    // The listing is read on the model's own thread and arrives in batches: this waits for
    // each batch, not for a time.
    QSignalSpy arrived(view->model(), &QAbstractItemModel::rowsInserted);
    // Four is the three databases and the folder. Rows are added only while events run, that is
    // inside wait, so none can slip in between the count and the wait.
    while (listed().size() < 4)
        ASSERT_TRUE(arrived.wait(60000)) << listed().size() << " names listed";
    EXPECT_EQ(listed(), (std::set<std::string>{"Mixed.Mdb", "OTHER.MDB", "Old", "comp.mdb"}));

    // The second filter shows the connection files instead, once the model has filtered again
    // (it does so from its event queue, with no signal of its own for it).
    d->selectNameFilter("Server connections (*.pgservice)");
    const std::set<std::string> connections{"Old", "complaints.pgservice"};
    EXPECT_TRUE(QTest::qWaitFor([&] { return listed() == connections; }, 60000)) << listed().size() << " names listed";
}

namespace {

// The environment of a child process started now, as `env` prints it.
std::string childEnvironment()
{
    QProcess child;
    // No environment is set on the child, so it inherits this process's as it is now.
    child.start("/usr/bin/env", {});
    EXPECT_TRUE(child.waitForFinished(-1)) << child.errorString().toStdString();
    return child.readAllStandardOutput().toStdString();
}

// Sets or removes one variable for the test and puts back what was there.
class EnvironmentVariable {
public:
    // saved_ is read in the initialiser list, before the body changes the variable. A null value
    // means the variable is to be unset, which differs from setting it to an empty string.
    EnvironmentVariable(const char* name, const char* value) : name_(name), saved_(qgetenv(name))
    {
        if (value)
            qputenv(name, value);
        else
            qunsetenv(name);
    }
    ~EnvironmentVariable()
    {
        // qgetenv gives a null array for an unset variable and a merely empty one for a variable
        // set to nothing, so the two are put back differently.
        if (saved_.isNull())
            qunsetenv(name_);
        else
            qputenv(name_, saved_);
    }
    EnvironmentVariable(const EnvironmentVariable&) = delete;
    EnvironmentVariable& operator=(const EnvironmentVariable&) = delete;

private:
    const char* name_;
    QByteArray saved_;
};

// Set only for the copy of this program that the last test starts; it tells that copy to play the
// child's part.
constexpr const char* kChildMark = "PURGEWELL_TEST_STARTING_ENVIRONMENT";

} // namespace

TEST(DeploymentPassword, TheStartUpStepTakesItOutOfTheEnvironmentElseTheStoreIsAskedAndSaysHowToConfigureOne)
{
    // No store can be reached, so whichever way the store answers, none is configured there.
    const EnvironmentVariable noBus("DBUS_SESSION_BUS_ADDRESS", kNoBus);
    // The second value holds an equals sign, a semicolon and spaces, which must survive unchanged.
    // A variable set to an empty string counts as no password, just as an unset one does.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"Env7pwd", "Env7pwd"},
        {"pass word=with;odd chars", "pass word=with;odd chars"},
        {"", std::nullopt},
        {nullptr, std::nullopt},
    };
    for (const auto& [value, expected] : cases) {
        SCOPED_TRACE(value ? std::string("set to \"") + value + "\"" : "unset");
        const EnvironmentVariable variable(kPasswordVariable, value);
        DeploymentPassword setting = DeploymentPassword::takeFromEnvironment();

        EXPECT_EQ(std::getenv(kPasswordVariable), nullptr);
        const std::string child = childEnvironment();
        // Shows that env did print the environment; without this, empty output would pass the
        // searches for absence that follow.
        EXPECT_NE(child.find("DBUS_SESSION_BUS_ADDRESS="), std::string::npos) << "the child sees the environment";
        EXPECT_EQ(child.find(kPasswordVariable), std::string::npos) << child;
        if (expected) {
            // The value is searched for as well, in case it were handed down under another name.
            EXPECT_EQ(child.find(*expected), std::string::npos) << child;
            EXPECT_EQ(setting.databasePassword(), *expected);
            EXPECT_EQ(setting.databasePassword(), *expected) << "kept, not used up";
            continue;
        }
        try {
            setting.databasePassword();
            ADD_FAILURE() << "a password came from nowhere";
        } catch (const run::PasswordMissing& e) {
            const std::string text = e.what();
            EXPECT_EQ(text.rfind("no database password", 0), 0u) << text;
            EXPECT_NE(text.find(howToConfigurePassword()), std::string::npos) << text;
        }
    }
    // Spelled out here rather than built from the program's constants, so that a changed variable
    // name or store attribute fails the test.
    EXPECT_NE(howToConfigurePassword().find("PURGEWELL_DB_PASSWORD"), std::string::npos);
    EXPECT_NE(howToConfigurePassword().find("secret-tool store --label=\"Purgewell database password\" server Purgewell "
                                            "user database-password type plaintext"),
              std::string::npos);
}

// The environment a process was started with stays readable to the user's other processes
// (/proc/<pid>/environ) after the variable is removed; this runs itself as such a process.
TEST(DeploymentPassword, TheEnvironmentTheProcessStartedWithKeepsNoCopyOfIt)
{
    // /proc/self/environ shows the memory the process was started with, where unsetenv alone would
    // leave the text standing. EXPECT rather than ASSERT, as ASSERT cannot be used in a function
    // that returns a value.
    const auto startingEnvironment = [] {
        QFile file("/proc/self/environ");
        EXPECT_TRUE(file.open(QIODevice::ReadOnly));
        return file.readAll().toStdString();
    };
    // The child's part. It first checks that the password was there at the start, since its
    // absence afterwards would otherwise prove nothing.
    if (qEnvironmentVariableIsSet(kChildMark)) {
        ASSERT_NE(startingEnvironment().find("Child9pwd"), std::string::npos) << "started without it";
        DeploymentPassword setting = DeploymentPassword::takeFromEnvironment();
        EXPECT_EQ(startingEnvironment().find("Child9pwd"), std::string::npos);
        EXPECT_EQ(setting.databasePassword(), "Child9pwd");
        return;
    }
    // The parent's part: start the same executable with the mark and the password in its
    // environment, limited to this one test.
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(kChildMark, "1");
    environment.insert(kPasswordVariable, "Child9pwd");
    environment.insert("DBUS_SESSION_BUS_ADDRESS", kNoBus);
    QProcess self;
    self.setProcessEnvironment(environment);
    self.setProcessChannelMode(QProcess::MergedChannels);
    // The filter repeats this test's full name, so a rename must change both.
    self.start(QCoreApplication::applicationFilePath(),
               {"--gtest_filter=DeploymentPassword.TheEnvironmentTheProcessStartedWithKeepsNoCopyOfIt"});
    ASSERT_TRUE(self.waitForFinished(-1)) << self.errorString().toStdString();
    const std::string output = self.readAll().toStdString();
    EXPECT_EQ(self.exitStatus(), QProcess::NormalExit) << output;
    EXPECT_EQ(self.exitCode(), 0) << output;
    // A filter that matches nothing can also end with exit code 0, so the output must say that one
    // test passed.
    EXPECT_NE(output.find("[  PASSED  ] 1 test"), std::string::npos) << output;
}
