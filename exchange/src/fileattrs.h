// A file's access control list (the attribute system.posix_acl_access) and
// its attributes in the user namespace (user.*): read from the file a save
// replaces and given to the new file, so that the new file gives no one
// more access than the old one, and loses none of the user's attributes.
#pragma once

#include <sys/types.h>

#include <string>
#include <utility>
#include <vector>

namespace vl {

// What a file holds besides its bits, owner and group.
struct ExtendedAttributes {
  // The access ACL as the kernel stores it ("" none), and the user.*
  // attributes' names and values.
  std::string acl;
  std::vector<std::pair<std::string, std::string>> user;
  // What could not be read, as a clause about the file ("its extended
  // attributes ... were not kept: ...").
  std::vector<std::string> notes;
};

// Reads the ACL and the user.* attributes of the file open as `source` (an
// O_PATH descriptor will do: they are read through /proc/self/fd). A file
// system without extended attributes gives none. Throws FileWriteError
// when the ACL cannot be read: the new file's access would be unknown.
ExtendedAttributes readExtendedAttributes(int source);

// The ACL with the owning group's entry given no more permission than
// others have: for a new file whose group is not the old one's.
std::string aclWithGroupAsOthers(const std::string& acl);

// The permission bits (0777) that give no one more access than `acl`
// does, for a file that cannot hold it: the owner's entry; for the group,
// its entry under the mask (the mode's group bits are the mask), no more
// than any named user's, who may be one of the group; for others, their
// entry, no more than any named user's or group's (a user named with less
// than others falls among them). `fallback` when the ACL cannot be read.
mode_t bitsWithoutAcl(const std::string& acl, mode_t fallback);

// fsetxattr, or the test seam's stand-in.
int setAttribute(int fd, const char* name, const std::string& value);

// The kernel's name of the access ACL attribute.
extern const char* const kAclAttribute;

}  // namespace vl
