// The account list model.
#include "app/account_list_model.h"

#include <QByteArray>
#include <QString>

// The list is flat: a valid parent is itself an item, and items have no children, so it gets 0.
int AccountListModel::rowCount(const QModelIndex& parent) const
{
    return parent.isValid() ? 0 : static_cast<int>(accounts_.size());
}

QVariant AccountListModel::data(const QModelIndex& index, int role) const
{
    // The box asks with no index at all while nothing is chosen.
    if (!index.isValid() || index.parent().isValid() || index.row() >= rowCount())
        return {};
    const std::string& account = accounts_[static_cast<std::size_t>(index.row())];
    switch (role) {
    case Qt::DisplayRole:
    case Qt::EditRole:
        return QString::fromStdString(account);
    case kStoredAccountRole:
        // Built from pointer and size, so a zero byte inside an account does not cut it short.
        return QByteArray(account.data(), static_cast<qsizetype>(account.size()));
    default:
        return {};
    }
}

bool AccountListModel::removeRows(int row, int count, const QModelIndex& parent)
{
    // The whole range must exist or nothing is removed: with 5 rows, row 3 and count 2 pass (3 + 2
    // = 5), while count 3 is refused.
    if (parent.isValid() || row < 0 || count <= 0 || row + count > rowCount())
        return false;
    // Qt wants the last row inclusive, the erase below an end past it: row 1 and count 3 announce
    // rows 1 to 3 and erase up to row 4.
    beginRemoveRows(parent, row, row + count - 1);
    const auto first = accounts_.begin() + row;
    accounts_.erase(first, first + count);
    endRemoveRows();
    return true;
}

void AccountListModel::setAccounts(std::vector<std::string> accounts)
{
    beginResetModel();
    accounts_ = std::move(accounts);
    endResetModel();
}
