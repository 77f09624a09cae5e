// The window's boxes and file dialog answered by a test: records what was shown, gives scripted answers.
#pragma once

#include "app/dialogs.h"
#include "tests/support/no_bus.h"

#include <QSettings>
#include <QTemporaryDir>

#include <deque>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace testing_support {

class ScriptedDialogs : public Dialogs {
public:
    run::Answer message(QWidget* parent, const run::MessageBox& box) override;
    std::optional<QString> openFile(QWidget* parent, const run::FileDialogSetup& setup) override;

    // Scripted: Yes/No answers in order (Yes when none is left) and the files the dialog hands back.
    std::deque<run::Answer> answers;
    std::deque<std::optional<std::string>> fileChoices;
    // Runs while a box is up, as a person could act then.
    std::function<void(const run::MessageBox&)> onMessage;

    // Recorded.
    std::vector<run::MessageBox> shown;
    std::vector<QWidget*> parents;
    std::vector<run::FileDialogSetup> dialogs;

    std::vector<std::string> shownTexts() const;

    // Settings in a file of the test's own, never the user's: fresh for each, unless a test
    // gives the file another instance wrote.
    std::optional<std::string> rememberedFolder() override { return lastDatabaseFolder(settings_); }
    void rememberChoice(const QString& chosen) override { rememberDatabaseFolder(settings_, chosen); }
    explicit ScriptedDialogs(const QString& settingsFile = {});

private:
    QTemporaryDir settingsFolder_;
    QSettings settings_;
};

} // namespace testing_support
