// Preset files from strangers (imported, or dropped into a presets folder):
// any bytes up to the reader's own size bound. Every preset that comes out
// must carry values the sliders and the engine accept, and writing it back
// must give a file that reads as exactly one preset.
#include <QApplication>
#include <QDir>
#include <QListWidget>
#include <QMessageBox>
#include <QTemporaryDir>
#include <cstdlib>
#include <cstring>

#include "dialogseam.h"
#include "paramsanitizer.h"
#include "presetitem.h"

// Fontconfig keeps a few allocations of its own for the process's life once
// Qt has asked it for fonts: not a leak of ours.
extern "C" const char* __lsan_default_suppressions();
extern "C" const char* __lsan_default_suppressions() { return "leak:libfontconfig.so\n"; }

namespace {

QTemporaryDir* workDir = nullptr;

}  // namespace

extern "C" int LLVMFuzzerInitialize(int* argc, char*** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 1);
  new QApplication(*argc, *argv);
  // The version box would wait for a user.
  vlSetMessageBoxHook([](QMessageBox&) { return 0; });
  workDir = new QTemporaryDir;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size > static_cast<size_t>(kVlPresetFileMaxBytes)) return 0;  // refused unread by the file reader
  const QByteArray bytes(reinterpret_cast<const char*>(data), static_cast<qsizetype>(size));
  QListWidget list;
  const int n = readPresetData(&list, QStringLiteral("VemorAculon"), bytes, QStringLiteral("fuzz.vpp"), QString());
  if (n != list.count()) std::abort();
  for (int i = 0; i < list.count(); ++i) {
    auto* item = static_cast<PresetItem*>(list.item(i));
    piParam p = item->params;
    if (!vlSanitizeParams(p) || std::memcmp(&p, &item->params, sizeof p) != 0) std::abort();
    const QString path = workDir->filePath(QStringLiteral("roundtrip.vpp"));
    if (!writePresetFile(path, *item)) std::abort();
    QListWidget again;
    if (readPresetFile(&again, QStringLiteral("VemorAculon"), path) != 1) std::abort();
  }
  return 0;
}
