#include "dialogseam.h"

#include <QDialog>
#include <QFileDialog>
#include <QMessageBox>

namespace {

VlMessageBoxHook& boxHook() {
  static VlMessageBoxHook hook;
  return hook;
}
VlDialogHook& dialogHook() {
  static VlDialogHook hook;
  return hook;
}
VlFileDialogHook& fileHook() {
  static VlFileDialogHook hook;
  return hook;
}

}  // namespace

void vlSetMessageBoxHook(VlMessageBoxHook hook) { boxHook() = std::move(hook); }

int vlExecMessageBox(QMessageBox& box) { return boxHook() ? boxHook()(box) : box.exec(); }

void vlSetDialogHook(VlDialogHook hook) { dialogHook() = std::move(hook); }

int vlExecDialog(QDialog& dialog) { return dialogHook() ? dialogHook()(dialog) : dialog.exec(); }

void vlSetFileDialogHook(VlFileDialogHook hook) { fileHook() = std::move(hook); }

QString vlGetSaveFileName(QWidget* parent, const QString& caption, const QString& dir, const QString& filter) {
  if (fileHook()) return fileHook()(QStringLiteral("save"), caption, dir, filter);
  return QFileDialog::getSaveFileName(parent, caption, dir, filter);
}

QString vlGetOpenFileName(QWidget* parent, const QString& caption, const QString& dir, const QString& filter) {
  if (fileHook()) return fileHook()(QStringLiteral("open"), caption, dir, filter);
  return QFileDialog::getOpenFileName(parent, caption, dir, filter);
}

QString vlGetExistingDirectory(QWidget* parent, const QString& caption, const QString& dir) {
  if (fileHook()) return fileHook()(QStringLiteral("dir"), caption, dir, QString());
  return QFileDialog::getExistingDirectory(parent, caption, dir);
}
