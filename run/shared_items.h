// What the routines need of their front end: progress, message boxes, repaint; and of the window's choice controls.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace run {

enum class Buttons { Ok, YesNo };
enum class Icon { None, Exclamation, Critical };
enum class Answer { Ok, Yes, No };

struct MessageBox {
    std::string text;
    Buttons buttons = Buttons::Ok;
    Answer defaultButton = Answer::Ok;
    Icon icon = Icon::None;
    bool operator==(const MessageBox&) const = default;
};

struct FileDialogSetup {
    std::string title;
    std::string fileName;
    // The first is the one shown at first.
    std::vector<std::string> filters;
    std::string initialFolder;
    bool fileMustExist = true;
};

// Where the pass now running is: at row `row` (from 1) of its `rows`.
struct RowProgress {
    std::string pass;
    std::size_t row = 0;
    std::size_t rows = 0;
    // Set while the run waits before its next batch: what it waits for (also the progress text).
    std::string waiting{};
};

// The front end a run talks to: the window implements it with its widgets, the terminal run with
// its terminal, tests with a scripted stand-in. All texts are UTF-8.
class SharedItems {
public:
    virtual ~SharedItems() = default;

    virtual void setProgressText(const std::string& text) = 0;  // Mess1
    virtual std::string progressText() const = 0;
    virtual Answer showMessage(const MessageBox& box) = 0;      // modal; waits for the answer
    virtual void refresh() = 0;                                 // repaint at once
    // Before each row a pass treats; the window shows its progress text instead.
    virtual void rowProgress(const RowProgress& /*progress*/) {}
    // While the chosen database is backed up, at least every tenth of a second or so: the bytes
    // written so far. The window shows them and keeps painting; false cancels the backup.
    virtual bool backingUp(std::uintmax_t /*written*/) { return true; }
};

// The window's controls that the database choice fills and asks, beside the front end: a front end
// given its database and account otherwise (a command line) has none.
// A listed account is the bytes as stored, which need not be UTF-8 (see RunRequest).
class ChoiceControls {
public:
    virtual ~ChoiceControls() = default;

    // The whole list of cmboAccountSource at once, in this order, in place of the one before; the
    // box's text emptied too.
    virtual void setAccountList(std::vector<std::string> accounts) = 0;
    virtual void setDbFileName(const std::string& path) = 0;  // shown in impDBFileName
    // The open-file dialog; nothing when the user cancels.
    virtual std::optional<std::string> chooseFile(const FileDialogSetup& setup) = 0;
};

} // namespace run
