// Files with an access ACL and user.* attributes, made and read back with
// the tools of the Debian packages acl (setfacl, getfacl) and attr
// (setfattr, getfattr). Such files need a file system that keeps them: tmpfs
// keeps no user.* attribute before Linux 6.6, and a file system may be
// mounted without ACLs. A test takes a folder that keeps both: its own when
// it does, else a fresh one under the build folder; where neither does, the
// test fails and says so.
#pragma once

#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>
#include <utility>
#include <vector>

#include "testtools.h"

namespace vltest {

// "" when the four tools are there, else a line for each missing one that
// names its package.
inline std::string aclToolsMissing() {
  std::string missing;
  const std::pair<const char*, const char*> tools[] = {
      {"setfacl", "acl"}, {"getfacl", "acl"}, {"setfattr", "attr"}, {"getfattr", "attr"}};
  for (const auto& tool : tools) missing += programMissing(tool.first, tool.second);
  return missing;
}

// Whether a file made in `folder` keeps an access ACL naming a user and a
// user.* attribute.
inline bool keepsAclsAndUserAttributes(const std::string& folder) {
  const std::string probe = folder + "/.acl-probe";
  const int fd = open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600);
  if (fd < 0) return false;
  close(fd);
  bool ok = false;
  shellOutput(
      "{ setfacl -m u:65533:r " + shellQuoted(probe) + " && setfattr -n user.probe -v 1 " + shellQuoted(probe) +
          "; }",
      &ok);
  const bool kept =
      ok &&
      shellOutput("getfacl --omit-header --numeric " + shellQuoted(probe)).find("user:65533:r") !=
          std::string::npos &&
      shellOutput("getfattr --only-values -n user.probe " + shellQuoted(probe)) == "1";
  unlink(probe.c_str());
  return kept;
}

// A folder whose files keep ACLs and user.* attributes: `preferred` (the
// test's own folder) when it does, else a fresh folder made under
// `fallbackBase` (the build folder) and removed with this object. problem()
// says why there is none.
class AclFolder {
 public:
  AclFolder(const std::string& preferred, const std::string& fallbackBase) {
    problem_ = aclToolsMissing();
    if (!problem_.empty()) return;
    if (keepsAclsAndUserAttributes(preferred)) {
      path_ = preferred;
      return;
    }
    std::string templ = fallbackBase + "/acl-test-XXXXXX";
    if (mkdtemp(&templ[0])) {
      if (keepsAclsAndUserAttributes(templ)) {
        path_ = made_ = templ;
        return;
      }
      rmdir(templ.c_str());
    }
    problem_ = "neither " + preferred + " nor " + fallbackBase +
               " keeps ACLs and user.* attributes (mount options noacl or nouser_xattr, or tmpfs before "
               "Linux 6.6): run the tests from a folder on a file system that keeps them";
  }
  ~AclFolder() {
    if (!made_.empty()) shellOutput("rm -rf " + shellQuoted(made_));
  }
  AclFolder(const AclFolder&) = delete;
  AclFolder& operator=(const AclFolder&) = delete;
  const std::string& path() const { return path_; }
  const std::string& problem() const { return problem_; }

 private:
  std::string path_, made_, problem_;
};

// The file's access ACL as getfacl lists it, numeric ids, one entry a
// line, without the header and the blank line after.
inline std::string aclOf(const std::string& file) {
  std::string text = shellOutput("getfacl --omit-header --numeric --absolute-names " + shellQuoted(file));
  while (!text.empty() && text.back() == '\n') text.pop_back();
  return text;
}

// Sets the file's access ACL (setfacl --set form: "u::rw,u:65533:rw,...");
// false when setfacl fails.
inline bool setAcl(const std::string& file, const std::string& acl) {
  bool ok = false;
  shellOutput("setfacl --set " + shellQuoted(acl) + " " + shellQuoted(file), &ok);
  return ok;
}

// A user.* attribute's value as getfattr reads it ("" when there is none).
inline std::string userAttributeOf(const std::string& file, const std::string& name) {
  return shellOutput("getfattr --absolute-names --only-values -n " + shellQuoted(name) + " " +
                     shellQuoted(file));
}

inline bool setUserAttribute(const std::string& file, const std::string& name, const std::string& value) {
  bool ok = false;
  shellOutput("setfattr -n " + shellQuoted(name) + " -v " + shellQuoted(value) + " " + shellQuoted(file),
              &ok);
  return ok;
}

}  // namespace vltest
