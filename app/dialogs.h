// Message boxes and the file dialog, behind a seam so tests can answer them.
#pragma once

#include "run/shared_items.h"

#include <QString>

#include <memory>
#include <optional>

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
};

// The real boxes and dialog.
class QtDialogs final : public Dialogs {
public:
    run::Answer message(QWidget* parent, const run::MessageBox& box) override;
    std::optional<QString> openFile(QWidget* parent, const run::FileDialogSetup& setup) override;
};

// Built apart from showing them, so their set-up can be checked without a person to answer.
std::unique_ptr<QMessageBox> makeMessageBox(QWidget* parent, const run::MessageBox& box);
std::unique_ptr<QFileDialog> makeFileDialog(QWidget* parent, const run::FileDialogSetup& setup);
