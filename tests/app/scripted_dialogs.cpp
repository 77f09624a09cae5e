// The scripted boxes and file dialog.
#include "tests/app/scripted_dialogs.h"

#include "tests/support/scripted_items.h"

namespace testing_support {

// Stands in for the person at the window: each box and file dialog is recorded first, then
// answered from queues the test has filled.
ScriptedDialogs::ScriptedDialogs(const QString& settingsFile)
    : settings_(settingsFile.isEmpty() ? settingsFolder_.filePath(QStringLiteral("purgewell.conf")) : settingsFile,
                QSettings::IniFormat)
{
}

run::Answer ScriptedDialogs::message(QWidget* parent, const run::MessageBox& box)
{
    shown.push_back(box);
    parents.push_back(parent);
    // Runs after the box is recorded and before its answer is taken, so the callback can still
    // queue that answer.
    if (onMessage)
        onMessage(box);
    return testing_support::nextScriptedAnswer(answers, box);
}

std::optional<QString> ScriptedDialogs::openFile(QWidget*, const run::FileDialogSetup& setup)
{
    dialogs.push_back(setup);
    if (fileChoices.empty())
        return std::nullopt;
    // A queued nullopt cancels this one dialog, just as an empty queue does.
    const std::optional<std::string> choice = fileChoices.front();
    fileChoices.pop_front();
    if (!choice)
        return std::nullopt;
    return QString::fromStdString(*choice);
}

std::vector<std::string> ScriptedDialogs::shownTexts() const
{
    std::vector<std::string> texts;
    for (const auto& b : shown)
        texts.push_back(b.text);
    return texts;
}

} // namespace testing_support
