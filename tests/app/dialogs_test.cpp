// The real boxes and file dialog as the window sets them up, and where the password is read from.
#include "app/deployment_password.h"
#include "app/dialogs.h"
#include "run/account_purge.h"
#include "tests/app/scripted_dialogs.h"
#include "tests/support/temp_folder.h"

#include <QFileDialog>
#include <QFileSystemModel>
#include <QLineEdit>
#include <QListView>
#include <QMessageBox>
#include <QPushButton>
#include <QSignalSpy>

#include <gtest/gtest.h>

#include <fstream>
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
    for (const char* name : {"comp.mdb", "OTHER.MDB", "Mixed.Mdb", "notes.txt", "comp.mdb.001"})
        std::ofstream(tmp.path() / name) << "x";
    std::filesystem::create_directory(tmp.path() / "Old");

    run::FileDialogSetup setup = run::AccountPurge::findDatabaseDialog();
    setup.initialFolder = tmp.withSeparator();
    auto d = makeFileDialog(nullptr, setup);
    EXPECT_EQ(d->windowTitle(), "Find Database");
    EXPECT_EQ(d->fileMode(), QFileDialog::ExistingFile);
    EXPECT_EQ(d->acceptMode(), QFileDialog::AcceptOpen);
    EXPECT_EQ(d->nameFilters(), QStringList{"DB Files (*.MDB)"});
    EXPECT_EQ(d->directory().absolutePath().toStdString(), tmp.path().string());
    EXPECT_TRUE(d->isModal());
    auto* fileName = d->findChild<QLineEdit*>("fileNameEdit");
    ASSERT_NE(fileName, nullptr);
    EXPECT_EQ(fileName->text(), "*.MDB");

    auto* model = d->findChild<QFileSystemModel*>();
    auto* view = d->findChild<QListView*>("listView");
    ASSERT_NE(model, nullptr);
    ASSERT_NE(view, nullptr);
    auto listed = [&] {
        std::set<std::string> names;
        for (int i = 0; i < view->model()->rowCount(view->rootIndex()); ++i)
            names.insert(view->model()->index(i, 0, view->rootIndex()).data().toString().toStdString());
        return names;
    };
    // The listing is read on the model's own thread and arrives in batches: this waits for
    // each batch, not for a time.
    QSignalSpy arrived(view->model(), &QAbstractItemModel::rowsInserted);
    while (listed().size() < 4)
        ASSERT_TRUE(arrived.wait(60000)) << listed().size() << " names listed";
    EXPECT_EQ(listed(), (std::set<std::string>{"Mixed.Mdb", "OTHER.MDB", "Old", "comp.mdb"}));
}

TEST(DeploymentPassword, ComesFromTheEnvironmentElseTheStoreElseSaysHowToConfigureOne)
{
    const QByteArray savedPassword = qgetenv(kPasswordVariable);
    const QByteArray savedBus = qgetenv("DBUS_SESSION_BUS_ADDRESS");
    DeploymentPassword setting;

    qputenv(kPasswordVariable, "Env7pwd");
    EXPECT_EQ(setting.databasePassword(), "Env7pwd");

    // No store can be reached, so whichever way the store answers, none is configured.
    qputenv("DBUS_SESSION_BUS_ADDRESS", kNoBus);
    for (bool emptyVariable : {false, true}) {
        if (emptyVariable)
            qputenv(kPasswordVariable, "");
        else
            qunsetenv(kPasswordVariable);
        try {
            setting.databasePassword();
            ADD_FAILURE() << "a password came from nowhere";
        } catch (const run::PasswordMissing& e) {
            const std::string text = e.what();
            EXPECT_EQ(text.rfind("no database password", 0), 0u) << text;
            EXPECT_NE(text.find(howToConfigurePassword()), std::string::npos) << text;
        }
    }
    EXPECT_NE(howToConfigurePassword().find("PURGEWELL_DB_PASSWORD"), std::string::npos);
    EXPECT_NE(howToConfigurePassword().find("secret-tool store --label=\"Purgewell database password\" server Purgewell "
                                            "user database-password type plaintext"),
              std::string::npos);

    if (savedPassword.isNull())
        qunsetenv(kPasswordVariable);
    else
        qputenv(kPasswordVariable, savedPassword);
    if (savedBus.isNull())
        qunsetenv("DBUS_SESSION_BUS_ADDRESS");
    else
        qputenv("DBUS_SESSION_BUS_ADDRESS", savedBus);
}
