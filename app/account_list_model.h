// The account box's list: each account kept as stored, shown through its text.
#pragma once

#include <QAbstractListModel>

#include <string>
#include <vector>

class AccountListModel final : public QAbstractListModel {
public:
    // Each item gives the account as stored (bytes that need not be UTF-8) under this role.
    static constexpr int kStoredAccountRole = Qt::UserRole;

    using QAbstractListModel::QAbstractListModel;

    int rowCount(const QModelIndex& parent = QModelIndex()) const override;
    // The shown text for the display and edit roles; the stored bytes under kStoredAccountRole.
    QVariant data(const QModelIndex& index, int role) const override;
    bool removeRows(int row, int count, const QModelIndex& parent = QModelIndex()) override;

    // The whole list replaced in one step, however long it is.
    void setAccounts(std::vector<std::string> accounts);

private:
    // Only the stored bytes: a long list costs little more than its text, and the shown text is
    // made when it is asked for.
    std::vector<std::string> accounts_;
};
