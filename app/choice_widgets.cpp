// The database choice's side of the window: the list replaced in one step, the path shown, the dialog asked.
#include "app/choice_widgets.h"

#include "app/account_list_model.h"

#include <QComboBox>
#include <QLineEdit>

ChoiceWidgets::ChoiceWidgets(QWidget& window, Dialogs& dialogs, QComboBox& accounts, AccountListModel& accountList,
                             QLineEdit& dbFileName)
    : window_(window), dialogs_(dialogs), accounts_(accounts), accountList_(accountList), dbFileName_(dbFileName)
{
}

void ChoiceWidgets::setAccountList(std::vector<std::string> accounts)
{
    accountList_.setAccounts(std::move(accounts));
    // A new list makes its first item the current one, which would put an account into the box
    // that nobody chose.
    accounts_.setCurrentIndex(-1);
    accounts_.clearEditText();
}

void ChoiceWidgets::setDbFileName(const std::string& path) { dbFileName_.setText(QString::fromStdString(path)); }

std::optional<std::string> ChoiceWidgets::chooseFile(const run::FileDialogSetup& setup)
{
    run::FileDialogSetup shown = setup;
    if (const std::optional<std::string> folder = dialogs_.rememberedFolder())
        shown.initialFolder = *folder;
    const std::optional<QString> chosen = dialogs_.openFile(&window_, shown);
    if (!chosen)
        return std::nullopt;
    dialogs_.rememberChoice(*chosen);
    return chosen->toStdString();
}
