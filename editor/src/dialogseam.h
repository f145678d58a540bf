// Every modal box and file dialog of the editor goes through these calls, so
// that tests can answer them instead of a user. Without a hook they behave
// exactly as QMessageBox::exec and the static QFileDialog calls.
#pragma once

#include <QString>
#include <functional>

class QMessageBox;
class QDialog;
class QWidget;

// Called with the box, fully set up, in place of exec(); returns what exec()
// would return (the clicked standard button, or the index of a custom one).
// The box's clickedButton() is what the caller then reads, so a hook that
// answers with a custom button should click it (button->click()) and return
// 0.
using VlMessageBoxHook = std::function<int(QMessageBox& box)>;
void vlSetMessageBoxHook(VlMessageBoxHook hook);
int vlExecMessageBox(QMessageBox& box);

// Called with any other modal dialog of the editor in place of exec().
using VlDialogHook = std::function<int(QDialog& dialog)>;
void vlSetDialogHook(VlDialogHook hook);
int vlExecDialog(QDialog& dialog);

// File dialogs. kind: "save", "open" or "dir". Returns the chosen path, or an
// empty string for a cancel.
using VlFileDialogHook =
    std::function<QString(const QString& kind, const QString& caption, const QString& dir, const QString& filter)>;
void vlSetFileDialogHook(VlFileDialogHook hook);
// With a defaultSuffix ("vpp"), a name typed without an extension gets
// "." + defaultSuffix before the dialog asks whether to replace an existing
// file, so the question is about the file that is then written. A hook's
// answer gets the suffix by the same rule.
QString vlGetSaveFileName(QWidget* parent, const QString& caption, const QString& dir, const QString& filter = QString(),
                          const QString& defaultSuffix = QString());
QString vlGetOpenFileName(QWidget* parent, const QString& caption, const QString& dir, const QString& filter = QString());
QString vlGetExistingDirectory(QWidget* parent, const QString& caption, const QString& dir);
