// The scripted stand-in for the window.
#include "tests/support/scripted_items.h"

namespace testing_support {

// Plays the window's part without a person: calls from the run are recorded in public fields, and
// replies come from queues the test fills beforehand. Each queue is used up from the front, so
// replies must be queued in the order the run asks for them.
void ScriptedItems::setProgressText(const std::string& text)
{
    progress = text;
    progressHistory.push_back(text);
}

void ScriptedItems::setAccountList(std::vector<std::string> accounts)
{
    accountList = std::move(accounts);
    comboText.clear();
}

run::Answer nextScriptedAnswer(std::deque<run::Answer>& answers, const run::MessageBox& box)
{
    // An OK box leaves the queue untouched, so tests script only the boxes that offer a choice.
    if (box.buttons == run::Buttons::Ok)
        return run::Answer::Ok;
    if (answers.empty())
        return run::Answer::Yes;
    const run::Answer a = answers.front();
    answers.pop_front();
    return a;
}

run::Answer ScriptedItems::showMessage(const run::MessageBox& box)
{
    shown.push_back(box);
    return nextScriptedAnswer(answers, box);
}

void ScriptedItems::refresh()
{
    // Counted before the hook runs, so the hook sees 1 at the first refresh and can act at a
    // chosen one.
    ++refreshes;
    if (onRefresh)
        onRefresh();
}

std::optional<std::string> ScriptedItems::chooseFile(const run::FileDialogSetup& setup)
{
    dialogs.push_back(setup);
    // With nothing scripted, the dialog returns no file, the same as a queued empty choice.
    if (fileChoices.empty())
        return std::nullopt;
    auto choice = fileChoices.front();
    fileChoices.pop_front();
    return choice;
}

std::vector<std::string> ScriptedItems::shownTexts() const
{
    std::vector<std::string> texts;
    for (const auto& b : shown)
        texts.push_back(b.text);
    return texts;
}

std::string FixedPassword::databasePassword()
{
    if (!password)
        throw run::PasswordMissing("no password here; set one up");
    return *password;
}

QLocale testLocale() { return QLocale(QLocale::English, QLocale::UnitedKingdom); }

} // namespace testing_support
