// Opening files and web pages with the desktop's programs.
//
// The desktop's opener, xdg-open, reports through its exit status whether a
// program took the file or address; QDesktopServices only says whether the
// opener started. Both the User's Guide and the web links go through it, so
// that the user is told where to find what could not be shown.
#pragma once

#include <QObject>
#include <QString>
#include <functional>

class QUrl;

// Runs xdg-open on `target` (a file path or an address) as a child of
// `owner` (ended with it). Calls `failed` on the GUI thread when the opener
// cannot start, or ends with an error within its first 20 seconds (it may
// wait for the program it started; a later end is not one of opening).
void vlOpenWithDesktop(const QString& target, QObject* owner, const std::function<void()>& failed);

// Opens `url` as the editor is about to end (the links of the error box,
// after which the editor exits): the editor's handler starts the desktop's
// opener detached, so that it outlives the editor, and when the opener
// cannot start, the box with the address is shown before this returns.
// Another handler (a test's) receives the address as from
// QDesktopServices::openUrl.
void vlOpenUrlBeforeExit(const QUrl& url);

// The editor's handler of web addresses (http and https) for
// QDesktopServices::openUrl: the desktop's opener, and when no browser could
// show the page, a box with the address.
class VlLinkOpener : public QObject {
  Q_OBJECT
 public:
  using QObject::QObject;
  // Gives up the schemes if it is the opener install() registered last.
  ~VlLinkOpener() override;
  // Registers an opener owned by the application for "http" and "https".
  // main calls it once the application exists; a handler set later (a test's)
  // takes its place.
  static void install();
  // The box for an address nothing could show.
  static void showFailure(const QUrl& url);

 public slots:
  void open(const QUrl& url);
};
