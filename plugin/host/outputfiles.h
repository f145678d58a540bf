// The files vlhost writes (OUTPUT, the --report file, the --save-descriptor
// file): each is checked before the filter runs, so that a bad path never
// costs the user an accepted edit, and each is written under a temporary
// name in the folder of the file it replaces and then renamed over it, so
// that no file is ever truncated through a link or left half written.
#pragma once

#include <sys/types.h>

#include <string>

namespace vlhost {

// The result is first written under "." NAME ".XXXXXX" beside the file it
// replaces: the folder must take a name this many bytes longer.
constexpr size_t kTemporaryNameExtra = 8;

struct WritePlan {
  std::string given;  // the name on the command line
  std::string label;  // "" for OUTPUT, else the option ("--report")
  // The file replaced: the given name or, when that is a symbolic link, the
  // file it leads to (the link stays, as when cp writes through a link).
  std::string target;
  bool throughLink = false;
  bool exists = false;  // target exists (a regular file)
  dev_t dev = 0;        // and its identity
  ino_t ino = 0;
  std::string canonical;  // the target's folder resolved + "/" + its name
  std::string problem;    // "" when the file can be written
  // The target's folder, opened when it was checked and kept open for the
  // run, and the target's name in it: the file is created and renamed
  // there, so a folder renamed or replaced by a link after the check
  // changes nothing.
  int folder = -1;
  std::string name;
  // A --report or --save-descriptor name that leads to one of vlhost's own
  // open descriptors ("-", /dev/stdout, /dev/stderr, /dev/fd/N): that
  // descriptor, written to as it stands; for one that leads to a character
  // device (/dev/null, /dev/tty, /dev/full): the device, opened for writing
  // at the check; -1 for a file.
  int stream = -1;
};

// Standard input, output and error that are closed when vlhost starts are
// opened on /dev/null, so that no file vlhost opens takes their number (its
// messages would land in that file); a --report or --save-descriptor file
// naming one of them is refused as closed. Call it first thing.
void reserveClosedStandardStreams();

// Checks one file and opens its folder: a symbolic link in a sticky folder
// open to all (as /tmp) is followed only when it belongs to this user or the
// folder's owner (the kernel's protected_symlinks rule, whatever the
// machine's setting); a link must lead somewhere; the folder must exist and
// be writable and take the temporary name; an existing file must be a
// regular file this user may replace (not another user's file in a sticky
// folder). An image's extension must name a format the image library
// writes, and OUTPUT must not be a device. A text file's name may lead to
// one of vlhost's own descriptors, which must be open for writing, or to a
// character device vlhost may write.
WritePlan planWrite(const std::string& given, const std::string& label, bool image);

// Refuses a plan whose file is INPUT (under any name, link or hard link)
// or the file of an earlier plan; "" when it is neither.
std::string sameFileProblem(const WritePlan& plan, const std::string& input);
std::string sameFileProblem(const WritePlan& plan, const WritePlan& earlier);

// Writes text to plan.target as the image library writes OUTPUT: a new file
// made exclusively beside it in the folder opened at the check, then renamed
// over it; the permission bits as for OUTPUT. A stream plan gets the text
// written to its descriptor. Throws std::runtime_error with the reason; no
// temporary file stays behind.
void writeTextFile(const WritePlan& plan, const std::string& text);

// How a file is named in messages: "OUT" or "the --report file REPORT",
// control characters escaped.
std::string shownName(const WritePlan& plan);

// The lower-case extension of a path's file name, without the dot; "" when
// it has none (a leading dot starts a name, not an extension).
std::string lowerExtension(const std::string& path);

}  // namespace vlhost
