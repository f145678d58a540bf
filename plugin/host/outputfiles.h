// The files vlhost writes (OUTPUT, the --report file, the --save-descriptor
// file): each is checked before the filter runs, so that a bad path never
// costs the user an accepted edit, and each is written as every user's file
// is (exchange/userfile.h): under a temporary name in the folder held since
// the check, then renamed over the file it replaces. vlhost adds the
// streams: a text file's name that leads to one of vlhost's own descriptors
// or to a character device.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "exchange/userfile.h"

namespace vlhost {

struct WritePlan : vl::WritePlan {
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

// Checks one file as vl::planWrite does ("" label: OUTPUT, an image; else
// the option's text file). A text file's name may lead to one of vlhost's
// own descriptors, which must be open for writing, or to a character device
// vlhost may write.
WritePlan planWrite(const std::string& given, const std::string& label, bool image);

// A --descriptor file vlhost read: its name as given and, for a regular
// file, its identity (a pipe has none that a file written could share).
struct ReadFile {
  std::string path;
  bool regular = false;
  uint64_t dev = 0, ino = 0;
};

// Refuses a plan whose file is INPUT (under any name, link or hard link),
// the --descriptor file `read`, or the file of an earlier plan; "" when it
// is none of them.
std::string sameFileProblem(const WritePlan& plan, const std::string& input);
std::string sameFileProblem(const WritePlan& plan, const ReadFile& read);
std::string sameFileProblem(const WritePlan& plan, const WritePlan& earlier);

// Refuses an OUTPUT plan (--reserved) that is not the file dev:ino made
// beforehand at its name: a symbolic link there is not followed, and
// another file, or none, is not that file; "" when it is.
std::string reservedProblem(const WritePlan& plan, uint64_t dev, uint64_t ino, const std::string& given);

// Writes a checked file (vl::replaceFile: with OtherFile::Replace a file put
// at its name after the check is replaced all the same, as vlhost was asked
// to write that name; OnlyChecked writes over the file checked or nowhere)
// and says in a note what of the old file's it could not keep:
//   vlhost: note: NAME: its access control list (ACL) was not kept (...)
// Throws vl::FileWriteError. Test seam: with VLHOST_TEST_NO_ACL set,
// setting the new file's ACL fails as on a file system without ACLs.
void saveFile(const vl::WritePlan& plan, vl::OtherFile other, const std::function<void(int fd)>& content);

// Writes text to plan.target as OUTPUT is written; a stream plan gets the
// text written to its descriptor. Throws std::runtime_error with the
// reason; no temporary file stays behind.
void writeTextFile(const WritePlan& plan, const std::string& text);

}  // namespace vlhost
