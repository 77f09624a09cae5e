// Message boxes and the file dialog, behind a seam so tests can answer them.
#pragma once

#include "run/shared_items.h"

#include <QSettings>
#include <QString>

#include <memory>
#include <optional>
#include <string>

class QFileDialog;
class QMessageBox;
class QWidget;

// The caption of every message box.
inline constexpr const char* kApplicationTitle = "Purgewell";

class Dialogs {
public:
    virtual ~Dialogs() = default;
    // Modal; waits for the answer.
    virtual run::Answer message(QWidget* parent, const run::MessageBox& box) = 0;
    // The chosen file's full path, or nothing for a cancel.
    virtual std::optional<QString> openFile(QWidget* parent, const run::FileDialogSetup& setup) = 0;
    // The folder the file dialog starts in, kept from the last choice across sessions; a
    // stand-in that keeps nothing starts where the setup says.
    virtual std::optional<std::string> rememberedFolder() { return std::nullopt; }
    virtual void rememberChoice(const QString& /*chosen*/) {}
};

// The folder of the last database chosen, kept in `settings`, when it is still a folder.
std::optional<std::string> lastDatabaseFolder(QSettings& settings);
// Keeps the folder of `chosen`, a database's full path, for the next dialog, in this session and
// the next ones.
void rememberDatabaseFolder(QSettings& settings, const QString& chosen);

// The real boxes and dialog; what they remember is in the user's own settings.
class QtDialogs final : public Dialogs {
public:
    run::Answer message(QWidget* parent, const run::MessageBox& box) override;
    std::optional<QString> openFile(QWidget* parent, const run::FileDialogSetup& setup) override;
    std::optional<std::string> rememberedFolder() override { return lastDatabaseFolder(settings_); }
    void rememberChoice(const QString& chosen) override { rememberDatabaseFolder(settings_, chosen); }

private:
    QSettings settings_{QStringLiteral("Purgewell"), QStringLiteral("purgewell")};
};


// Built apart from showing them, so their set-up can be checked without a person to answer.
std::unique_ptr<QMessageBox> makeMessageBox(QWidget* parent, const run::MessageBox& box);
std::unique_ptr<QFileDialog> makeFileDialog(QWidget* parent, const run::FileDialogSetup& setup);
