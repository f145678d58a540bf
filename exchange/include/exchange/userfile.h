// Writing a file of the user's, the one way vlhost (OUTPUT, --report,
// --save-descriptor) and the editor opened on a file (its photograph) do it.
//
// A file is checked before any work that would be lost with it, and its
// folder is opened then and held: the file is later made and renamed in that
// very folder, so a folder renamed, or replaced by a link, after the check
// changes nothing. The check records the file that stands at the name; the
// save takes the new file's permission bits, group, owner and ACL from that
// file (or from the file still there, when it is the same one), never from
// a file put at the name meanwhile. The new file is written under a
// temporary name beside the old one, gets them all, and then replaces the
// old one in one rename: nothing is truncated, nothing is written through a
// link planted in a shared folder, and a failure leaves the old file and no
// temporary one.
#pragma once

#include <sys/types.h>

#include <cstddef>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>
#include <vector>

namespace vl {

// The result is first written under "." NAME ".XXXXXX" beside the file it
// replaces: the folder must take a name this many bytes longer.
constexpr size_t kTemporaryNameExtra = 8;

// A descriptor owned by one object: closed when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  ~UniqueFd() { reset(); }
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  int get() const { return fd_; }
  int release() {
    const int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset(int fd = -1);

 private:
  int fd_ = -1;
};

// The regular file that stood at a name when it was checked.
struct CheckedFile {
  bool exists = false;  // false: no file stood there (a new file is written)
  uint64_t dev = 0;     // its identity
  uint64_t ino = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  mode_t mode = 0;  // its permission bits
};

// What is checked, and how the file is named in messages.
struct FileRole {
  // "" for the main file, named by its path; else the option naming the
  // file ("--report"), which is then "the --report file NAME".
  std::string label;
  // The main file in messages about its name: "OUTPUT" for vlhost's.
  std::string noun = "the file";
  // An image: its extension must name a format the image library writes
  // (imageFormatProblem), and a device is refused. Otherwise a character
  // device is taken as it stands (WritePlan::device).
  bool image = false;
};

struct WritePlan {
  std::string given;  // the name as given
  std::string label;  // FileRole::label
  // The file replaced: the given name or, when that is a symbolic link, the
  // file it leads to (the link stays, as when cp writes through a link).
  std::string target;
  bool throughLink = false;
  CheckedFile checked;    // what stood at the target when it was checked
  std::string canonical;  // the target's folder resolved + "/" + its name
  // "" when the file can be written; else the reason alone ("the folder F
  // is not writable") and the whole sentence ("cannot write NAME: ...").
  std::string why;
  std::string problem;
  // The target's folder, opened when it was checked and held, and the
  // target's name in it.
  UniqueFd folder;
  std::string name;
  // The file checked, held (O_PATH) so that no other file can take its
  // identity (its inode number) while the plan lives.
  UniqueFd file;
  // A character device at the name (a role that is not an image only):
  // nothing else was checked; folder and name lead to it.
  bool device = false;
  dev_t rdev = 0;
};

// Checks one file and opens its folder: a symbolic link in a folder that
// others may write (its group or all, sticky or not, as /tmp) is followed
// only when it belongs to this user or the folder's owner (the kernel's
// protected_symlinks rule for sticky folders, whatever the machine's
// setting, applied to every such folder); a link must lead somewhere; the
// folder must exist, be writable and take the temporary name; an existing
// file must be a regular
// file this user may replace: in a sticky folder only its owner, the
// folder's owner and a process the kernel lets bypass that rule
// (CAP_FOWNER, as root has) may. An image's extension must name a format
// the image library writes, and an image must not be a device.
WritePlan planWrite(const std::string& given, const FileRole& role);

// Why planWrite would not follow a symbolic link on the way of `given`
// (the shared folder's rule above), or "" when it follows every one: for a
// caller that takes some names as they stand (a stream).
std::string linkProblem(const std::string& given);

// How a file is named in messages: its path, or "the --report file NAME",
// control characters escaped.
std::string shownName(const WritePlan& plan);

// The folder part of a path ("." when it has none, "/" for the root) and
// its last component.
std::string folderOf(const std::string& path);
std::string nameOf(const std::string& path);

// The lower-case extension of a path's file name, without the dot; "" when
// it has none (a leading dot starts a name, not an extension).
std::string lowerExtension(const std::string& path);

// "" when the image library writes files of this name's extension; else
// why not, naming the formats it writes.
std::string imageFormatProblem(const std::string& name);

// A failure to write the file; what() is the reason alone ("cannot replace
// the file (Permission denied)"), for the caller to put after the name.
class FileWriteError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// What a save does when the file at the name is not the one checked (it
// was renamed or replaced meanwhile): write the new file all the same
// (vlhost's OUTPUT, which vlhost was asked to write), or refuse (the
// editor's photograph, which is the file it opened; once the name is free
// again, the save goes ahead), or refuse also when the name is free
// (OnlyChecked: a file made beforehand to hold the name for the result, as
// scripts/run.sh makes one; the result goes over that file or nowhere).
enum class OtherFile { Replace, Refuse, OnlyChecked };

// Writes `content` into a new file in the plan's folder and renames it over
// the plan's name. content(fd) writes the bytes into the descriptor of the
// new file and throws on a failure (any exception: it is passed on after
// the temporary file is removed).
//
// The new file is made exclusively, never through a link (O_EXCL |
// O_NOFOLLOW), private (0600) until it is complete; then, before the
// rename, it takes after the file checked, or the file at the name when it
// is still that one, whoever owns it (as cp -p and sed -i do):
// - its permission bits, without set-user-ID, set-group-ID and sticky; a
//   new file (none was checked) gets 0666 less the umask;
// - its group where the user may set it; where not, the group the new file
//   got has no more permission than others have;
// - its owner where the process may set it (root); else the new file is the
//   saving user's;
// - its access ACL (system.posix_acl_access), or none where it had none
//   (whatever a folder's default ACL gave), and its user.* attributes, read
//   from the file checked through the plan's held descriptor (by its
//   /proc/self/fd entry: an ACL that cannot be read, /proc missing, is a
//   FileWriteError). Where the ACL cannot be set (a file system without
//   ACLs), the bits give no one more access than the ACL did: the group's
//   come from the ACL's group entry under its mask, not from the mask, and
//   are no more than any user the ACL names has.
// A file put at the name after the check lends nothing. Returns notes on
// what was not kept, each a clause about the file ("its access control
// list (ACL) was not kept (REASON); ..."), for the caller to show after the
// file's name. Throws FileWriteError; no temporary file stays behind.
[[nodiscard]] std::vector<std::string> replaceFile(const WritePlan& plan, OtherFile other,
                                                   const std::function<void(int fd)>& content);

// As replaceFile, for a caller that checked nothing: `path` is taken from
// the open folder `at` as openat takes it (AT_FDCWD: the working folder),
// and the file at it when the save begins, followed through a link, is the
// file checked (a new file when there is none; FileWriteError when it is
// no regular file).
[[nodiscard]] std::vector<std::string> replaceFileAt(int at, const std::string& path,
                                                     const std::function<void(int fd)>& content);

// Writes all of the bytes to fd; throws FileWriteError ("write error
// (REASON)").
void writeAll(int fd, const void* data, size_t size);

// Test seam: where the six characters that end a temporary file's name come
// from (random ones when null, the default).
void setTemporarySuffixSource(std::string (*source)());

// Test seam: with true, setting a new file's ACL fails with ENOTSUP, as on
// a file system without ACLs (false, the default: it is set).
void setAclsUnsupported(bool unsupported);

}  // namespace vl
