// The editor program vlaculon_x64 (vlaculon in the 32-bit build, the name
// in VL_EDITOR_NAME).
//
//   vlaculon_x64            host mode: the filter plug-in started the editor;
//                           the image, its profile and the parameters come
//                           from the plug-in's shared-memory segments and
//                           the outcome goes back through the status byte.
//   vlaculon_x64 IMAGE      standalone mode: edits the image file; OK writes
//   vlaculon_x64 X IMAGE    it back (with two or more arguments the second
//                           one is the image).
//   vlaculon_x64 --help     (or -h) prints how the editor is started.
//
// Exit code: 0 after a normal end, -1 after a failure or a standalone
// cancel, -2 when the engine cannot be bound.
//
// Without a display (no DISPLAY or WAYLAND_DISPLAY and no QT_QPA_PLATFORM)
// the editor runs on the offscreen platform: a silent run works as usual, a
// window cannot be shown, and every message box goes to standard error.
//
// In host mode Ctrl-C (SIGINT), Ctrl-\ (SIGQUIT), SIGTERM and SIGHUP end the editor at once as
// cancelled: the status says so to the plug-in, and the host's image stays
// as it was. A window that nobody can see (offscreen) closes as cancelled
// once the host process that started the editor has gone.
//
// Where XDG_RUNTIME_DIR is unset the editor uses a private runtime folder of
// its own (mode 0700), as desktop sessions provide one.
//
// Test seams (environment):
//   VL_EDITOR_TEST_BOXES=1       every modal box is written to standard error
//                                as "Editor box: <text> | <informative>" and
//                                closed with Cancel instead of waiting for a
//                                user.
//   VL_EDITOR_TEST_ACTION=ok|cancel|ok-in-preview
//                                once the window is prepared and the event
//                                loop runs, press OK or Cancel at a moment
//                                when no preview runs; ok-in-preview starts a
//                                preview and presses OK from inside it (from
//                                its progress display), and says so on
//                                standard error: "Editor test action: OK
//                                pressed during a preview";
//   VL_EDITOR_TEST_READY=FILE    created at that moment;
//   VL_EDITOR_TEST_GO=FILE       the action waits until FILE exists; when
//                                OK leaves the window open (its save
//                                failed), FILE is removed and OK pressed
//                                again once FILE exists again.
//   VL_EDITOR_TEST_NO_ACL=1      setting the saved photograph's ACL fails,
//                                as on a file system without ACLs.
#include <sys/stat.h>
#include <unistd.h>

#include <QDateTime>
#include <QDir>
#include <QFile>
#include <QGuiApplication>
#include <QIcon>
#include <QLibrary>
#include <QLocale>
#include <QMessageBox>
#include <QPushButton>
#include <QTextDocument>
#include <QTimer>
#include <QToolButton>
#include <QTranslator>
#include <atomic>
#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "desktopopener.h"
#include "dialogseam.h"
#include "editorabort.h"
#include "enginewait.h"
#include "hostsession.h"
#include "imagedata.h"
#include "mainwindow.h"
#include "paramsanitizer.h"
#include "photofile.h"
#include "tracelog.h"
#include "vlImageIO.h"
#include "vlapp.h"
#include "vlimproc.h"
#include "vlstyle.h"
#include "vlweb.h"

namespace {

// Error codes of main's numbered error dialogs.
enum : int {
  kErrEngine = 2000,
  kErrIoModule = 2001,
  kErrIoLibrary = 2002,
  kErrLoad = 2003,
  kErrIoRaised = 2004,
};

using VlImageLoadFn = int (*)(const char*, ImageIoRecord*, char**, int);

// True when the editor runs on a platform where a user can see a window.
bool g_display = true;

void trace(const QString& text, const QVariant& detail = QString()) { vlTrace(text, detail); }

void showError(int code, const QString& title, const QString& detail) {
  showErrorDialog(vlTraceLog(), code, title, detail);
}

// A text raised inside the editing ends host mode like a raised C string:
// it must outlive the unwinding, so it is kept here.
std::string& keptText() {
  static std::string text;
  return text;
}

[[noreturn]] void raiseText(const char* text) {
  keptText() = text ? text : "";
  throw keptText().c_str();
}

// Qt wants a private runtime folder, which desktop sessions name in
// XDG_RUNTIME_DIR, and warns on every start without one. Where it is unset
// the editor makes its own, <TMPDIR or /tmp>/vemoraculon-runtime-<uid>, and
// uses it only when it is a real folder (no link) owned by this user and
// closed to everyone else.
void ensureRuntimeFolder() {
  if (!qEnvironmentVariableIsEmpty("XDG_RUNTIME_DIR")) return;
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = tmp && tmp[0] == '/' ? tmp : "/tmp";
  const std::string dir = base + "/vemoraculon-runtime-" + std::to_string(getuid());
  if (mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return;
  struct stat st;
  if (lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != getuid()) return;
  if ((st.st_mode & 07777) != 0700 && chmod(dir.c_str(), 0700) != 0) return;
  setenv("XDG_RUNTIME_DIR", dir.c_str(), 1);
}

// The host's record while the editing runs; the stop signals read it.
std::atomic<ShmParamRecord*> g_hostRecord{nullptr};
static_assert(std::atomic<ShmParamRecord*>::is_always_lock_free, "read from a signal handler");
volatile sig_atomic_t g_stopRequested = 0;

// Ctrl-C, Ctrl-\, SIGTERM, SIGHUP in host mode: while the editing runs, the status
// becomes "cancelled" (only when no status was written yet) and the editor
// ends at once; the image segment may hold half-processed rows, which the
// plug-in does not copy back after a cancel. Before the editing starts the
// request is kept and the run cancels as soon as it begins; after it, the
// status that follows at once stands.
extern "C" void onStopSignal(int) {
  if (ShmParamRecord* rec = g_hostRecord.load()) {
    uint8_t pending = vlRunPending;
    __atomic_compare_exchange_n(&rec->runStatus, &pending, uint8_t(vlRunCancelled), false, __ATOMIC_RELEASE,
                                __ATOMIC_RELAXED);
    _exit(0);
  }
  g_stopRequested = 1;
}

void installStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = onStopSignal;
  sigemptyset(&sa.sa_mask);
  sigset_t stops;
  sigemptyset(&stops);
  for (const int sig : {SIGINT, SIGTERM, SIGHUP, SIGQUIT}) {
    sigaction(sig, &sa, nullptr);
    sigaddset(&stops, sig);
  }
  // The plug-in starts the editor with these blocked, so that one sent
  // while the editor started has waited for the handler.
  sigprocmask(SIG_UNBLOCK, &stops, nullptr);
}

// A window nobody can see waits for ever once the host that started the
// editor is gone: it closes as cancelled then.
void watchHost(MyMainWindow& window) {
  if (QGuiApplication::platformName() != QLatin1String("offscreen")) return;
  const pid_t host = getppid();
  auto* timer = new QTimer(&window);
  timer->setInterval(500);
  QObject::connect(timer, &QTimer::timeout, &window, [&window, timer, host] {
    if (getppid() == host) return;
    timer->stop();
    std::fprintf(stderr, VL_EDITOR_NAME ": the filter's host has gone; the editor closes as cancelled\n");
    window.errorCode = 1;
    window.closing = true;
    window.close();
    QCoreApplication::exit(0);
  });
  timer->start();
}

// A silent run of blur type 3 has no kernel kept from an Estimate Blur:
// estimate one first, as Estimate Blur does, or end with the reason.
void estimateForSilentRun(MyMainWindow& window) {
  if (window.params.DBT != 3) return;
  const std::string why = window.imageData->estimateForSilentRun(window.params);
  if (!why.empty()) raiseText(why.c_str());
}

// With no display the editor runs offscreen; without this, Qt would end the
// process when it finds no display to connect to.
void choosePlatform() {
  const bool chosen = !qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM");
  const bool display =
      !qEnvironmentVariableIsEmpty("DISPLAY") || !qEnvironmentVariableIsEmpty("WAYLAND_DISPLAY");
  if (!chosen && !display) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
    g_display = false;
  }
}

// A box's text as a terminal shows it: a rich text (the error box's
// paragraphs, its escaped file names) as the plain text it displays.
QString terminalText(const QString& text, Qt::TextFormat format) {
  if (format == Qt::PlainText || (format != Qt::RichText && !Qt::mightBeRichText(text))) return text;
  QTextDocument document;
  document.setHtml(text);
  return document.toPlainText();
}

// Boxes nobody can see are written to standard error and closed.
void boxesToStderr() {
  vlSetMessageBoxHook([](QMessageBox& box) {
    std::fprintf(stderr, "Editor box: %s | %s\n", qPrintable(terminalText(box.text(), box.textFormat())),
                 qPrintable(terminalText(box.informativeText(), box.textFormat())));
    std::fflush(stderr);
    return int(QMessageBox::Cancel);
  });
}

// Starts a preview and presses OK from inside it: a timer due at once
// fires in the progress display's event processing while the engine works.
void pressOkInPreview(MyMainWindow& window) {
  auto* inPreview = new QTimer(&window);
  inPreview->setInterval(0);
  QObject::connect(inPreview, &QTimer::timeout, &window, [inPreview, &window] {
    inPreview->stop();
    std::fprintf(stderr, window.imageData->isBusy()
                             ? "Editor test action: OK pressed during a preview\n"
                             : "Editor test action: OK pressed with no preview running\n");
    std::fflush(stderr);
    window.okClicked();
  });
  inPreview->start();
  window.doViewChanged();
}

// The test seam that presses OK or Cancel in a shown window.
void scheduleTestAction(MyMainWindow& window) {
  const QByteArray action = qgetenv("VL_EDITOR_TEST_ACTION");
  if (action != "ok" && action != "cancel" && action != "ok-in-preview") return;
  const QString ready = qEnvironmentVariable("VL_EDITOR_TEST_READY");
  const QString go = qEnvironmentVariable("VL_EDITOR_TEST_GO");
  auto* timer = new QTimer(&window);
  timer->setInterval(20);
  QObject::connect(timer, &QTimer::timeout, &window, [timer, &window, action, go] {
    if (!go.isEmpty() && !QFile::exists(go)) return;
    // The timer also fires in a preview's progress display (the resize
    // timer's preview, say): OK and Cancel are pressed as a user would,
    // between previews.
    if (window.imageData->isBusy()) return;
    timer->stop();
    if (action == "ok") {
      window.okClicked();
      // A save that failed keeps the window open: the GO file is removed,
      // and OK is pressed again once the test has made it anew.
      if (!window.closing && !go.isEmpty()) {
        QFile::remove(go);
        timer->start();
      }
    } else if (action == "cancel") {
      window.cancelClicked();
    } else {
      pressOkInPreview(window);
    }
  });
  timer->start();
  if (!ready.isEmpty()) {
    QFile f(ready);
    f.open(QIODevice::WriteOnly);
  }
}

VLApp::WindowHooks spaceHooks(MyMainWindow& window) {
  VLApp::WindowHooks hooks;
  hooks.spaceSwitch = [&window] { return window.spaceSwitch; };
  hooks.holdOriginal = [&window](bool pressed) {
    (pressed ? window.originalButton : window.previewButton)->click();
    window.spaceHeld = pressed;
  };
  return hooks;
}

// The window over an image, shown or silent; gives its errorCode and its
// final parameters. A failure raised in a slot comes back out of the event
// loop as the C string (or the other exception) it was.
int runWindow(VLApp& app, MyMainWindow& window, bool interactive, piParam& final, bool hostMode = false) {
  struct Unset {
    VLApp& app;
    ~Unset() { app.setMainWindow(nullptr, {}); }
  } unset{app};
  app.clearAbort();
  app.setMainWindow(&window, spaceHooks(window));
  if (interactive) {
    trace(QStringLiteral("VQ-Main(), show window"), QStringLiteral("begin"));
    window.show();
    window.raise();
    trace(QStringLiteral("VQ-Main(), show window"), QStringLiteral("end"));
  }
  try {
    if (window.doPreProcessing(interactive)) {
      if (interactive) {
        scheduleTestAction(window);
        if (hostMode) watchHost(window);
        trace(QStringLiteral("VQ-Main(), app.exec()"), QStringLiteral("begin"));
        app.exec();
        trace(QStringLiteral("VQ-Main(), app.exec()"), QStringLiteral("end"));
        app.rethrowAbort();
      } else {
        estimateForSilentRun(window);
        window.okClicked();
      }
    }
  } catch (const EditorAbort& e) {
    raiseText(e.what());
  }
  final = window.params;
  return window.errorCode;
}

int hostMode(VLApp& app, VlImProc& binding) {
  vleditor::HostCallbacks cb;
  cb.trace = [](const char* text, const std::string& detail) {
    const QString t = QString::fromUtf8(text);
    if (t == QLatin1String("VQ-Main() Orvane4 - end"))
      trace(t, QDateTime::currentDateTime());
    else
      trace(t, QString::fromStdString(detail));
  };
  cb.showError = [](int code, const char* title, const std::string& detail) {
    showError(code, QString::fromUtf8(title), QString::fromStdString(detail));
  };
  cb.noSession = [] {
    const QString text = QObject::tr(
                             "There is no filter session to work on. The editor is started by the Vemor "
                             "Aculon filter in an image editor, or by hand with an image file: %1 IMAGE")
                             .arg(QStringLiteral(VL_EDITOR_NAME));
    std::fprintf(stderr, VL_EDITOR_NAME ": %s\n", qPrintable(text));
    if (g_display) {
      QMessageBox box;
      box.setIconPixmap(QPixmap(QStringLiteral(":/resources/myApp_icon.png")));
      box.setText(QObject::tr("Vemor Aculon"));
      box.setInformativeText(text);
      box.setStandardButtons(QMessageBox::Ok);
      vlExecMessageBox(box);
    }
  };
  cb.run = [&app, &binding](const vleditor::HostImage& img, const piParam& initial, bool interactive,
                            piParam& final) {
    if (g_stopRequested) return 1;
    struct Watch {
      explicit Watch(ShmParamRecord* rec) { g_hostRecord.store(rec); }
      ~Watch() { g_hostRecord.store(nullptr); }
    } watch{img.record};
    if (g_stopRequested) return 1;
    // A window nobody can see would wait for ever; the plug-in reports the
    // text to the user instead.
    if (interactive && !g_display) raiseText("Error: no display to show the editor window on.");
    // A silent run shows nothing: a box it raises (a missing preset folder)
    // goes to standard error and is closed, instead of waiting unseen.
    if (!interactive) boxesToStderr();
    binding.setSourceProfile(const_cast<uint8_t*>(img.icc), img.iccSize);
    QImage display(img.width, img.height, QImage::Format_ARGB32);
    if (display.isNull()) raiseText("Error: not enough memory for the display image.");
    if (img.psType == 1) {
      trace(QStringLiteral("VQ-Main() - rgb8ToQImage()"), QStringLiteral("begin"));
      rgb8ToQImage(img.width, img.height, img.pixels, img.rowBytes, display.bits(),
                   int(display.bytesPerLine()));
      vlTracePtr(QStringLiteral("VQ-Main() - rgb8ToQImage() - end"), display.bits());
    } else {
      trace(QStringLiteral("VQ-Main() - rgb16ToQImage()"), QStringLiteral("begin"));
      rgb16ToQImage(img.width, img.height, img.pixels, img.rowBytes, display.bits(),
                    int(display.bytesPerLine()));
      vlTracePtr(QStringLiteral("VQ-Main() - rgb16ToQImage() - end"), display.bits());
    }
    // The host's stored values are outside input: checked at the door.
    piParam start = initial;
    vlSanitizeOrDefault(start);
    MyMainWindow window(img.width, img.height, display.bits(), int(display.bytesPerLine()), img.pixels,
                        img.rowBytes, img.psType, &start);
    return runWindow(app, window, interactive, final, true);
  };
  installStopSignals();
  return vleditor::runHostMode(cb);
}

// The standalone window's start values: the defaults. A test (the seam
// VL_EDITOR_TEST_START="DBT DRD DDR DLM PSP PRD PDT") may give others, so
// that its OK edits the file measurably; values the sanitiser refuses leave
// the defaults.
piParam standaloneStartParams() {
  piParam params = vlDefaultParams();
  const QByteArray text = qgetenv("VL_EDITOR_TEST_START");
  if (text.isEmpty()) return params;
  piParam given = params;
  if (std::sscanf(text.constData(), "%d %lf %lf %lf %lf %lf %lf", &given.DBT, &given.DRD, &given.DDR,
                  &given.DLM, &given.PSP, &given.PRD, &given.PDT) == 7 &&
      vlSanitizeParams(given))
    params = given;
  return params;
}

// What a save that wrote the photograph could not keep of the old file
// (its ACL): said on standard error and in a box, before the window closes.
void showSaveNote(const QString& note) {
  trace(QStringLiteral("VQ-Main() - Image IO image saved with a note"), note);
  std::fprintf(stderr, VL_EDITOR_NAME ": note: %s\n", qPrintable(note));
  QMessageBox box;
  box.setWindowTitle(QStringLiteral("VemorAculon"));
  box.setIconPixmap(QPixmap(QStringLiteral(":/resources/myApp_icon.png")));
  // The note names the file: plain text.
  box.setTextFormat(Qt::PlainText);
  box.setText(note);
  box.setStandardButtons(QMessageBox::Ok);
  vlExecMessageBox(box);
}

int standaloneMode(VLApp& app, VlImProc& binding, const char* path, char** argv) {
  if (qEnvironmentVariableIsSet("VL_EDITOR_TEST_NO_ACL")) vl::setAclsUnsupported(true);
  ImageIoRecord record{};
  trace(QStringLiteral("VQ-Main() - Image IO start to load vlImageIO dll"));
  // By absolute path from the lib/ folder beside bin/: never a library
  // planted in the working folder or the search path.
  QLibrary io(
      QDir::cleanPath(QCoreApplication::applicationDirPath() + QStringLiteral("/../lib/libvlImageIO.so")));
  if (!io.load()) {
    showError(kErrIoLibrary, QStringLiteral("Library Not Loaded"), io.errorString());
    return -1;
  }
  auto load = reinterpret_cast<VlImageLoadFn>(io.resolve("vlImageLoad"));
  auto save = reinterpret_cast<VlImageSaveFn>(io.resolve("vlImageSave"));
  auto encode = reinterpret_cast<VlImageEncodeFn>(io.resolve("vlImageEncode"));
  if (!load || !save || !encode) {
    trace(QStringLiteral("VQ-Main() - Image IO module loading failed"));
    showError(kErrIoModule, QObject::tr("Image IO module loading failed"), QString());
    return -1;
  }
  // The file loaded must be the one checked below (whose folder OK writes
  // in): its identity before the load.
  struct stat loaded {};
  if (stat(path, &loaded) != 0) loaded = {};
  try {
    // OK writes over this very file: a file that a save cannot write back
    // whole (several pages, floating-point samples, channels besides RGB
    // and alpha) is refused now, with the library's text naming the reason.
    // The picture upright, as viewers show it; the save turns it back to
    // the file's stored layout.
    if (load(path, &record, argv, VLIIO_LOAD_WHOLE | VLIIO_LOAD_UPRIGHT) != 0) {
      trace(QStringLiteral("VQ-Main() - Image IO image loading failed"));
      showError(kErrLoad, QStringLiteral("Cannot Load Image"), QString());
      return -1;
    }
  } catch (const char* text) {
    showError(kErrIoRaised, QStringLiteral("Cannot Load Image"), QString::fromUtf8(text));
    trace(QStringLiteral("VQ-Main() - Image IO image loading failed"), QString::fromUtf8(text));
    return -1;
  }
  const bool eight = record.bitsPerChannel == 8;
  unsigned char* pixels = eight ? record.data8 : reinterpret_cast<unsigned char*>(record.data16);
  if (!pixels || record.width <= 0 || record.height <= 0 ||
      int64_t(record.rowBytes) < int64_t(record.width) * (eight ? 3 : 6)) {
    trace(QStringLiteral("VQ-Main() - Image IO image loading failed"));
    showError(kErrLoad, QStringLiteral("Cannot Load Image"), QString());
    return -1;
  }
  // OK writes the result over this file after the user's work: a save that
  // would fail for the file's place (its folder, its owner, a link of
  // another user), for its format or for what it holds (the format's limits
  // on its size, its profile) is refused now, with the reason. The file's
  // folder is held from here on: OK writes in it.
  PhotoFile photo;
  const QString unsaveable = QString::fromStdString(photo.check(path, loaded, record, save));
  if (!unsaveable.isEmpty()) {
    trace(QStringLiteral("VQ-Main() - Image IO image saving check failed"), unsaveable);
    showError(kErrIoRaised, QStringLiteral("Cannot Save Image"), unsaveable);
    return -1;
  }
  if (!g_display) {
    std::fprintf(stderr, VL_EDITOR_NAME ": no display to show the editor window on\n");
    return -1;
  }
  binding.setSourceProfile(record.iccSize > 0 && record.icc ? record.icc : nullptr,
                           record.iccSize > 0 && record.icc ? record.iccSize : 0);
  QImage display(record.width, record.height, QImage::Format_RGB32);
  if (display.isNull()) return -1;
  const int psType = eight ? 1 : 3;
  if (eight)
    rgb8ToQImage(record.width, record.height, pixels, record.rowBytes, display.bits(),
                 int(display.bytesPerLine()));
  else
    rgb16ToQImage(record.width, record.height, pixels, record.rowBytes, display.bits(),
                  int(display.bytesPerLine()));
  piParam params = standaloneStartParams();

  int errorCode = -1;
  try {
    MyMainWindow window(record.width, record.height, display.bits(), int(display.bytesPerLine()), pixels,
                        record.rowBytes, psType, &params);
    // OK saves before the window closes: a save that fails (a full disk, a
    // file or folder made read-only meanwhile) keeps the window and the work.
    window.saveResult = [&photo, encode, &record]() -> QString {
      std::vector<std::string> notes;
      const QString why = QString::fromStdString(photo.save(record, encode, notes));
      if (!why.isEmpty()) trace(QStringLiteral("VQ-Main() - Image IO image saving failed"), why);
      for (const std::string& note : notes) showSaveNote(QString::fromStdString(note));
      return why;
    };
    piParam final{};
    errorCode = runWindow(app, window, true, final);
  } catch (...) {
    // A failed preview has shown its own dialog: end without saving.
    return -1;
  }
  return errorCode == 1 ? -1 : 0;
}

// "-h" or "--help" as the only argument: how the editor is started.
bool printUsage(int argc, char** argv) {
  if (argc != 2 || (std::strcmp(argv[1], "-h") != 0 && std::strcmp(argv[1], "--help") != 0)) return false;
  // %1$s: the program's name.
  std::printf(R"(Usage: %1$s [IMAGE]

The Vemor Aculon editor: the window in which a blurred photograph is
deblurred and sharpened.

  %1$s           How the filter starts it: the Vemor Aculon filter
                         plug-in, run in an image editor or by vlhost
                         (vlhost INPUT OUTPUT), hands it the image and the
                         filter's values; OK gives the result back, Cancel
                         leaves the image as it was. Started by hand without
                         arguments, it says that there is no filter session.
  %1$s IMAGE     Opens the image file IMAGE (TIFF, PNG, JPEG or PPM) by
                         itself; OK writes the result over the file, Cancel
                         leaves it unchanged. A file the editor could not
                         write back is refused before the window opens, with
                         the reason: another user's file in a sticky folder
                         such as /tmp, a folder you cannot write, a format
                         the editor does not write (.gif), contents of
                         another format than the name says (a PNG named
                         .jpg), another user's link in /tmp. A link is
                         written through: the file it leads to gets the
                         result, the link stays. The file's folder is held
                         from the start, so OK writes there even when the
                         folder is renamed or replaced meanwhile. The file
                         keeps its permission bits, ACL and user.*
                         attributes, its group where you may set it (where
                         not, the group gets no more than others) and its
                         owner where you may keep it (root); another user's
                         file becomes yours, with the same bits. An ACL the
                         file system cannot hold is said in a note, and the
                         bits then give no one more than it did. When another
                         file has taken the photograph's name, OK says so
                         and keeps the window and your work; once the name
                         is free or the photograph back, OK writes it.
                         (A file named -h or --help: ./--help.)
  %1$s -h, --help
                         Prints this text.
)",
              VL_EDITOR_NAME);
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (printUsage(argc, argv)) return 0;
  vlTuneEngineThreadWaiting(argv);
  ensureRuntimeFolder();
  choosePlatform();
  VLApp app(argc, argv);
  QCoreApplication::setOrganizationName(QStringLiteral("VemorLabs"));
  QCoreApplication::setOrganizationDomain(vlMakerDomain());
  QCoreApplication::setApplicationName(QStringLiteral("vemoraculon"));
  QCoreApplication::setApplicationVersion(QStringLiteral("1.0.0"));
  QApplication::setWindowIcon(QIcon(QStringLiteral(":/resources/myApp_icon.png")));
  QApplication::setStyle(new VlStyle);
  QApplication::setPalette(VlStyle::darkPalette());
  if (!g_display || qEnvironmentVariableIntValue("VL_EDITOR_TEST_BOXES") == 1) boxesToStderr();
  // Web links (the menu's pages, the trace log's knowledge base) tell the
  // user the address when no browser could show it.
  VlLinkOpener::install();

  vlTraceCreate();
  trace(QStringLiteral("VQ-Main() Aculon - begin"), QDateTime::currentDateTime());
  trace(QStringLiteral("VQ-Main() - load Translator"));
  QTranslator translator;
  const QString locale = QLocale::system().name();
  if (translator.load(QStringLiteral("vlaculon_") + locale, QStringLiteral(":/translations")))
    QCoreApplication::installTranslator(&translator);
  trace(QStringLiteral("VQ-Main() - load Translator, end"), locale);

  std::unique_ptr<VlImProc> binding;
  try {
    binding = std::make_unique<VlImProc>();
  } catch (const EditorAbort& e) {
    showError(kErrEngine, QStringLiteral("Proc Engine Not Found"), QString::fromUtf8(e.what()));
  } catch (const char* text) {
    showError(kErrEngine, QStringLiteral("Proc Engine Not Found"), QString::fromUtf8(text));
  } catch (...) {
    showError(kErrEngine, QStringLiteral("Proc Engine Not Found"), QString());
  }
  if (!binding) {
    vlTraceDelete();
    return -2;
  }
  vlSetImProcInstance(binding.get());

  int rc;
  if (argc <= 1) {
    rc = hostMode(app, *binding);
  } else {
    // One argument: the image itself; two or more: the second.
    rc = standaloneMode(app, *binding, argc >= 3 ? argv[2] : argv[1], argv);
  }
  vlSetImProcInstance(nullptr);
  binding.reset();
  vlTraceDelete();
  return rc;
}
