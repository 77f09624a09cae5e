// The window's controls that the database choice fills and asks: the account box's list, the path box, the file dialog.
#pragma once

#include "app/dialogs.h"
#include "run/shared_items.h"

#include <optional>
#include <string>
#include <vector>

class AccountListModel;
class QComboBox;
class QLineEdit;
class QWidget;

class ChoiceWidgets final : public run::ChoiceControls {
public:
    // `window` is the file dialog's parent; the widgets are the window's own and outlive this.
    ChoiceWidgets(QWidget& window, Dialogs& dialogs, QComboBox& accounts, AccountListModel& accountList,
                  QLineEdit& dbFileName);

    void setAccountList(std::vector<std::string> accounts) override;
    void setDbFileName(const std::string& path) override;
    // Starts where the last database was chosen, in this session or an earlier one; else as built in.
    std::optional<std::string> chooseFile(const run::FileDialogSetup& setup) override;

private:
    QWidget& window_;
    Dialogs& dialogs_;
    QComboBox& accounts_;
    AccountListModel& accountList_;
    QLineEdit& dbFileName_;
};
