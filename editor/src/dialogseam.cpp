/*
 * Sends every message box, other modal dialog and file dialog through a replaceable hook, and
 * falls back to exec() or the static QFileDialog calls when none is set. Each hook is a
 * function-local static, so a setter may run before any dialog exists. Setting an empty function
 * brings back the Qt behaviour.
 */
#include "dialogseam.h"

#include <QDialog>
#include <QFileDialog>
#include <QFileInfo>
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

// The dialog's rule for its default suffix: a file name without a "." gets
// one.
QString withDefaultSuffix(const QString& path, const QString& suffix) {
  // Only the file name is checked, so "/tmp/a.b/out" still becomes "/tmp/a.b/out.vpp". An empty
  // path (a cancel) stays empty.
  if (path.isEmpty() || suffix.isEmpty() || QFileInfo(path).fileName().contains(QLatin1Char('.'))) return path;
  return path + QLatin1Char('.') + suffix;
}

}  // namespace

void vlSetMessageBoxHook(VlMessageBoxHook hook) { boxHook() = std::move(hook); }

int vlExecMessageBox(QMessageBox& box) { return boxHook() ? boxHook()(box) : box.exec(); }

void vlSetDialogHook(VlDialogHook hook) { dialogHook() = std::move(hook); }

int vlExecDialog(QDialog& dialog) { return dialogHook() ? dialogHook()(dialog) : dialog.exec(); }

void vlSetFileDialogHook(VlFileDialogHook hook) { fileHook() = std::move(hook); }

QString vlGetSaveFileName(QWidget* parent, const QString& caption, const QString& dir, const QString& filter,
                          const QString& defaultSuffix) {
  if (fileHook()) return withDefaultSuffix(fileHook()(QStringLiteral("save"), caption, dir, filter), defaultSuffix);
  // With no suffix, the static call is enough, because nothing has to be added before the replace
  // question.
  if (defaultSuffix.isEmpty()) return QFileDialog::getSaveFileName(parent, caption, dir, filter);
  QFileDialog dialog(parent, caption, dir, filter);
  dialog.setAcceptMode(QFileDialog::AcceptSave);
  dialog.setDefaultSuffix(defaultSuffix);
  // Qt's own dialog adds the suffix before its replace question; a
  // desktop's dialog may ask about the name as typed and return another.
  dialog.setOption(QFileDialog::DontUseNativeDialog);
  // A rejected dialog gives an empty string, which is the same cancel value the static call and
  // the hook give.
  if (dialog.exec() != QDialog::Accepted) return QString();
  // value(0) yields an empty string rather than failing when nothing is selected.
  return dialog.selectedFiles().value(0);
}

QString vlGetOpenFileName(QWidget* parent, const QString& caption, const QString& dir, const QString& filter) {
  if (fileHook()) return fileHook()(QStringLiteral("open"), caption, dir, filter);
  return QFileDialog::getOpenFileName(parent, caption, dir, filter);
}

QString vlGetExistingDirectory(QWidget* parent, const QString& caption, const QString& dir) {
  if (fileHook()) return fileHook()(QStringLiteral("dir"), caption, dir, QString());
  return QFileDialog::getExistingDirectory(parent, caption, dir);
}
