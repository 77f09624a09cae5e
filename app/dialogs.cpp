// The real message boxes and file dialog.
#include "app/dialogs.h"

#include <QDir>
#include <QFileDialog>
#include <QFileInfo>
#include <QMessageBox>

namespace {

QMessageBox::StandardButton standardButton(run::Answer a)
{
    switch (a) {
    case run::Answer::Yes:
        return QMessageBox::Yes;
    case run::Answer::No:
        return QMessageBox::No;
    case run::Answer::Ok:
        break;
    }
    // Reached through the break for Ok; with no default label, the compiler can still warn about
    // an answer left out of the switch.
    return QMessageBox::Ok;
}

QMessageBox::Icon iconOf(run::Icon icon)
{
    switch (icon) {
    case run::Icon::Exclamation:
        return QMessageBox::Warning;
    case run::Icon::Critical:
        return QMessageBox::Critical;
    case run::Icon::None:
        break;
    }
    return QMessageBox::NoIcon;
}

} // namespace

// The caller owns the box, yet a non-null parent deletes its children too, so the pointer must let
// go of the box before the parent is destroyed. The same holds for makeFileDialog.
std::unique_ptr<QMessageBox> makeMessageBox(QWidget* parent, const run::MessageBox& box)
{
    const QMessageBox::StandardButtons buttons =
        box.buttons == run::Buttons::YesNo ? QMessageBox::Yes | QMessageBox::No : QMessageBox::Ok;
    auto m = std::make_unique<QMessageBox>(iconOf(box.icon), QString::fromUtf8(kApplicationTitle),
                                           QString::fromStdString(box.text), buttons, parent);
    m->setWindowModality(Qt::ApplicationModal);
    m->setTextFormat(Qt::PlainText);  // paths and engine texts are shown as they are
    // Takes effect only if the button is among those created above; Ok on a Yes/No box would set
    // no default.
    m->setDefaultButton(standardButton(box.defaultButton));
    return m;
}

std::unique_ptr<QFileDialog> makeFileDialog(QWidget* parent, const run::FileDialogSetup& setup)
{
    auto d = std::make_unique<QFileDialog>(parent, QString::fromStdString(setup.title),
                                           QString::fromStdString(setup.initialFolder));
    // Qt's own dialog everywhere: a platform's native one may match the filter by case, and
    // comp.mdb must show under "*.MDB".
    d->setOption(QFileDialog::DontUseNativeDialog, true);
    // Clears the case flag alone and keeps the dialog's other filter flags.
    d->setFilter(d->filter() & ~QDir::CaseSensitive);
    d->setAcceptMode(QFileDialog::AcceptOpen);
    // AnyFile also accepts a name with no file behind it, so the caller can then receive a path
    // that does not exist.
    d->setFileMode(setup.fileMustExist ? QFileDialog::ExistingFile : QFileDialog::AnyFile);
    QStringList filters;
    for (const std::string& f : setup.filters)
        filters << QString::fromStdString(f);
    d->setNameFilters(filters);
    // front() needs a non-empty list; with no filters the dialog keeps its own.
    if (!filters.isEmpty())
        d->selectNameFilter(filters.front());
    d->selectFile(QString::fromStdString(setup.fileName));
    d->setWindowModality(Qt::ApplicationModal);
    return d;
}

run::Answer QtDialogs::message(QWidget* parent, const run::MessageBox& box)
{
    auto m = makeMessageBox(parent, box);
    // exec() blocks in its own event loop and returns the pressed standard button's value. Only
    // Yes yields Answer::Yes; on a Yes/No box any result other than the two buttons counts as No.
    switch (m->exec()) {
    case QMessageBox::Yes:
        return run::Answer::Yes;
    case QMessageBox::No:
        return run::Answer::No;
    default:
        // Esc or the close box on an OK box is its OK.
        return box.buttons == run::Buttons::YesNo ? run::Answer::No : run::Answer::Ok;
    }
}

namespace {

constexpr QLatin1StringView kLastFolderKey("fileDialog/lastDatabaseFolder");

} // namespace

std::optional<std::string> lastDatabaseFolder(QSettings& settings)
{
    const QString folder = settings.value(kLastFolderKey).toString();
    if (folder.isEmpty() || !QFileInfo(folder).isDir())
        return std::nullopt;
    // With its separator, as the built-in start folder has it.
    return QDir(folder).absolutePath().toStdString() + "/";
}

void rememberDatabaseFolder(QSettings& settings, const QString& chosen)
{
    settings.setValue(kLastFolderKey, QFileInfo(chosen).absolutePath());
    // Written now: a window that is killed must still start there next time.
    settings.sync();
}

std::optional<QString> QtDialogs::openFile(QWidget* parent, const run::FileDialogSetup& setup)
{
    auto d = makeFileDialog(parent, setup);
    // The dialog must run before its selection is read; an accepted dialog with nothing selected
    // counts as a cancel, which also keeps constFirst() off an empty list.
    if (d->exec() != QDialog::Accepted || d->selectedFiles().isEmpty())
        return std::nullopt;
    return d->selectedFiles().constFirst();
}
