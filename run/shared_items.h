// What the routines need of the window: its controls' texts, message boxes, repaint.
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

// The front end: the window implements this with its widgets, the terminal run with its
// terminal, tests with a scripted stand-in.
// All texts are UTF-8, but for accounts: a listed account is the bytes as stored, which need not
// be UTF-8, and the chosen account is those bytes when the user picked that item from the list
// and left it as it shows; a typed text is its UTF-8, as typed.
class SharedItems {
public:
    virtual ~SharedItems() = default;

    virtual void setProgressText(const std::string& text) = 0;  // Mess1
    virtual std::string progressText() const = 0;
    virtual void clearAccountList() = 0;                        // list and text
    // The whole list at once, in this order, in place of the one before; the text emptied too.
    virtual void setAccountList(std::vector<std::string> accounts) = 0;
    virtual std::string dbFileName() const = 0;                 // text of impDBFileName
    virtual void setDbFileName(const std::string& path) = 0;
    virtual Answer showMessage(const MessageBox& box) = 0;      // modal; waits for the answer
    virtual void refresh() = 0;                                 // repaint at once
    // Before each row a pass treats; the window shows its progress text instead.
    virtual void rowProgress(const RowProgress& /*progress*/) {}
    // While the chosen database is backed up, at least every tenth of a second or so: the bytes
    // written so far. The window shows them and keeps painting; false cancels the backup.
    virtual bool backingUp(std::uintmax_t /*written*/) { return true; }
    // The open-file dialog; nothing when the user cancels.
    virtual std::optional<std::string> chooseFile(const FileDialogSetup& setup) = 0;
};

// The window's two controls a click of "Go Ahead and Delete" takes the run's request from. A front
// end given the account and mode otherwise (a command line) has none: it starts the run with them.
class RunControls {
public:
    virtual ~RunControls() = default;

    virtual std::string chosenAccount() const = 0;  // text of cmboAccountSource
    virtual bool flagOnly() const = 0;              // chkFlag anything but clear
};

} // namespace run
