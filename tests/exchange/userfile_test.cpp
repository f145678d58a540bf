// Writing a file of the user's: the check before the work (the sticky
// folder's rule as the kernel applies it), the folder held since, and the
// new file's permission bits and group taken from the file checked, never
// from one put at its name afterwards. Cases of other users run in a forked
// child that takes their identity, which needs root.
#include "exchange/userfile.h"

#include <fcntl.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <linux/capability.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "../common/aclfiles.h"
#include "testenv.h"

namespace {

using vlxtest::ExchangeEnv;

// Two users besides root, for files, folders and callers, and a group of
// which kNobody may be made a member.
constexpr uid_t kNobody = 65534;
constexpr uid_t kStranger = 65533;
constexpr gid_t kTeam = 65532;

// Who runs a case: root (with or without CAP_FOWNER) or another user.
struct Caller {
  uid_t uid = 0;
  bool withoutFowner = false;  // root that dropped CAP_FOWNER
  gid_t team = 0;              // a group the user is a member of besides their own (0 none)
};

bool dropFowner() {
  __user_cap_header_struct header{};
  header.version = _LINUX_CAPABILITY_VERSION_3;
  __user_cap_data_struct data[_LINUX_CAPABILITY_U32S_3] = {};
  if (syscall(SYS_capget, &header, data) != 0) return false;
  data[CAP_TO_INDEX(CAP_FOWNER)].effective &= ~CAP_TO_MASK(CAP_FOWNER);
  return syscall(SYS_capset, &header, data) == 0;
}

// Runs fn as `who` in a forked child whose working folder is `folder`
// (entered by descriptor: the child need not reach it by its path) and
// gives back what fn returned; "child failed: ..." when the child could not
// take the identity or died.
std::string inChild(const Caller& who, const std::string& folder, mode_t mask,
                    const std::function<std::string()>& fn) {
  int out[2];
  if (pipe(out) != 0) return "child failed: no pipe";
  const int dir = open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  const pid_t pid = fork();
  if (pid == 0) {
    close(out[0]);
    std::string result;
    if (who.uid != 0 &&
        (setgroups(who.team ? 1 : 0, &who.team) != 0 || setresgid(who.uid, who.uid, who.uid) != 0 ||
         setresuid(who.uid, who.uid, who.uid) != 0))
      result = "child failed: cannot become uid " + std::to_string(who.uid);
    else if (who.withoutFowner && !dropFowner())
      result = "child failed: cannot drop CAP_FOWNER";
    else if (fchdir(dir) != 0)
      result = "child failed: cannot enter the folder";
    if (result.empty()) {
      umask(mask);
      try {
        result = fn();
      } catch (const std::exception& e) {
        result = std::string("child failed: ") + e.what();
      }
    }
    const ssize_t n = write(out[1], result.data(), result.size());
    _exit(n == ssize_t(result.size()) ? 0 : 1);
  }
  close(out[1]);
  if (dir >= 0) close(dir);
  std::string result;
  char buf[512];
  for (ssize_t n; (n = read(out[0], buf, sizeof buf)) != 0;) {
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) break;
    result.append(buf, size_t(n));
  }
  close(out[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0)
    return "child failed: " + result;
  return result;
}

class UserFileTest : public ExchangeEnv {
 protected:
  void SetUp() override {
    ExchangeEnv::SetUp();
    // Other users work in the case's folder (entered by descriptor).
    chmod(root_.c_str(), 0755);
  }
  std::string path(const std::string& name) const { return root_ + "/" + name; }
};

std::string modeText(mode_t mode) {
  char text[16];
  std::snprintf(text, sizeof text, "%04o", unsigned(mode & 07777));
  return text;
}

// ---- the sticky folder's rule ----

// In a folder with the sticky bit only a file's owner, the folder's owner
// and a process with CAP_FOWNER may replace a file. The check must say what
// the kernel does: each row asks planWrite and then tries the very rename
// the save would make, in the same process.
TEST_F(UserFileTest, StickyFolderRuleIsWhatTheKernelAllows) {
  if (geteuid() != 0) GTEST_SKIP() << "files and callers of other users need root";
  struct Case {
    const char* name;
    mode_t folderMode;
    uid_t folderOwner;
    uid_t fileOwner;
    Caller caller;
    bool replaceable;
  } cases[] = {
      {"another user's file in another user's sticky folder", 01777, kStranger, kStranger, {kNobody}, false},
      {"own file in another user's sticky folder", 01777, kStranger, kNobody, {kNobody}, true},
      {"another user's file in own sticky folder", 01777, kNobody, kStranger, {kNobody}, true},
      {"another user's file in a folder that is not sticky", 0777, kStranger, kStranger, {kNobody}, true},
      {"root", 01777, kStranger, kStranger, {0}, true},
      {"root without CAP_FOWNER", 01777, kStranger, kStranger, {0, true}, false},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = "f" + std::to_string(row++);
    ASSERT_EQ(mkdir(path(folder).c_str(), 0700), 0);
    ASSERT_EQ(chown(path(folder).c_str(), c.folderOwner, c.folderOwner), 0);
    ASSERT_EQ(chmod(path(folder).c_str(), c.folderMode), 0);
    vlxtest::writeFile(path(folder + "/photo.txt"), "the owner's", 0666);
    ASSERT_EQ(chown(path(folder + "/photo.txt").c_str(), c.fileOwner, c.fileOwner), 0);
    const std::string result = inChild(c.caller, root_, 022, [&] {
      const vl::WritePlan plan = vl::planWrite(folder + "/photo.txt", vl::FileRole());
      vlxtest::writeFile(folder + "/probe", "probe", 0644);
      const bool renamed = rename((folder + "/probe").c_str(), (folder + "/photo.txt").c_str()) == 0;
      return std::string(plan.why.empty() ? "checked" : "refused") + " " + (renamed ? "renamed" : "kept") +
             "|" + plan.why;
    });
    const std::string verdict = result.substr(0, result.find('|'));
    EXPECT_EQ(verdict, c.replaceable ? "checked renamed" : "refused kept") << result;
    if (!c.replaceable) {
      EXPECT_NE(result.find("it belongs to another user, and in the folder "), std::string::npos) << result;
    }
  }
}

// ---- links in folders that others may write ----

// The kernel follows another user's link in a sticky folder open to all
// only when it belongs to the follower or to the folder's owner; planWrite
// applies that rule to every folder that others may write (its group or
// all, sticky or not), where another user may put a link at any name, and
// refuses naming the folder as it is. Links of root's (the caller), of the
// folder's owner, and any link in a folder only its owner writes, are
// followed.
TEST_F(UserFileTest, AnotherUsersLinkIsFollowedOnlyWhereOnlyTheOwnerWrites) {
  if (geteuid() != 0) GTEST_SKIP() << "links and folders of another user (lchown) need root";
  struct Case {
    const char* name;
    mode_t folderMode;
    uid_t folderOwner;
    uid_t linkOwner;
    const char* refused;  // the folder as the refusal names it; null: followed
  } cases[] = {
      {"sticky, open to all", 01777, 0, kNobody, "sticky and writable by all, as /tmp"},
      {"open to all", 0777, 0, kNobody, "writable by all"},
      {"others may write, the group not", 0757, 0, kNobody, "writable by all"},
      {"a group's, set-group-ID", 02775, 0, kNobody, "writable by its group"},
      {"a group's, private", 0770, 0, kNobody, "writable by its group"},
      {"only its owner writes", 0755, 0, kNobody, nullptr},
      {"the folder owner's link", 0777, kNobody, kNobody, nullptr},
      {"the caller's link", 0777, kNobody, 0, nullptr},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string folder = path("l" + std::to_string(row++));
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chown(folder.c_str(), c.folderOwner, 0), 0);
    ASSERT_EQ(chmod(folder.c_str(), c.folderMode), 0);
    vlxtest::writeFile(folder + ".txt", "the caller's", 0600);
    const std::string link = folder + "/photo.txt";
    ASSERT_EQ(symlink((folder + ".txt").c_str(), link.c_str()), 0);
    ASSERT_EQ(lchown(link.c_str(), c.linkOwner, c.linkOwner), 0);
    const vl::WritePlan plan = vl::planWrite(link, vl::FileRole());
    const std::string owner = c.linkOwner == kNobody ? "uid 65534" : "uid 0";
    if (c.refused) {
      EXPECT_NE(plan.why.find("it is a symbolic link that belongs to "), std::string::npos) << plan.why;
      EXPECT_NE(plan.why.find(owner), std::string::npos) << plan.why;
      EXPECT_NE(plan.why.find(", and in the folder " + folder + " (" + c.refused +
                              ") a link is followed only when it belongs to you or to the folder's owner"),
                std::string::npos)
          << plan.why;
      EXPECT_EQ(plan.folder.get(), -1);
      EXPECT_EQ(vl::linkProblem(link), plan.why);
    } else {
      EXPECT_EQ(plan.why, "");
      EXPECT_TRUE(plan.throughLink);
      EXPECT_EQ(vl::linkProblem(link), "");
    }
  }
}

// ---- the new file's bits, owner, group and ACL ----

// The replaced file's bits (without set-user-ID, set-group-ID and sticky),
// whoever owned it; a new file gets 0666 less the umask (022 here). The
// owner is kept where the process may give the file away (root), else the
// file is the saver's. The group is the replaced file's where the user may
// give it (root any, a user one of their own), also in a folder whose
// set-group-ID bit would give new files the folder's group; where the user
// may not, the new file's group has no more permission than others. A
// member of a team saves a team file in the team's 2775 folder: it stays
// the team's, with its bits, and becomes the member's.
TEST_F(UserFileTest, BitsOwnerAndGroupOfTheNewFile) {
  constexpr int kNone = -1;    // a folder without the set-group-ID bit
  constexpr int kCaller = -1;  // the folder belongs to the caller
  struct Case {
    const char* name;
    Caller caller;
    bool exists;
    uid_t fileOwner;
    gid_t fileGroup;
    mode_t fileMode;
    int setGidGroup;  // the folder's group when set-group-ID (new files get it)
    mode_t expectedMode;
    uid_t expectedOwner;
    gid_t expectedGroup;
    int folderOwner = kCaller;
    mode_t folderMode = 0777;  // with the set-group-ID bit where setGidGroup says
  } cases[] = {
      {"a new file", {0}, false, 0, 0, 0, kNone, 0644, 0, 0},
      {"own file 0640", {0}, true, 0, 0, 0640, kNone, 0640, 0, 0},
      {"own file 0600", {0}, true, 0, 0, 0600, kNone, 0600, 0, 0},
      {"own file 0660", {0}, true, 0, 0, 0660, kNone, 0660, 0, 0},
      {"own file keeps its bits", {0}, true, 0, 0, 0604, kNone, 0604, 0, 0},
      {"own file loses set-id and sticky bits", {0}, true, 0, 0, 07777, kNone, 0777, 0, 0},
      {"another user's private file saved by root",
       {0},
       true,
       kNobody,
       kNobody,
       0600,
       kNone,
       0600,
       kNobody,
       kNobody},
      {"root keeps the group in a set-group-ID folder", {0}, true, 0, 0, 0644, kNobody, 0644, 0, 0},
      {"a user keeps a group of theirs there",
       {kNobody},
       true,
       kNobody,
       kNobody,
       0664,
       0,
       0664,
       kNobody,
       kNobody},
      {"a group not theirs: group as others",
       {kNobody},
       true,
       kNobody,
       kStranger,
       0664,
       kNone,
       0644,
       kNobody,
       kNobody},
      {"a private group not theirs",
       {kNobody},
       true,
       kNobody,
       kStranger,
       0660,
       kNone,
       0600,
       kNobody,
       kNobody},
      {"a member saves a 0640 team file",
       {kNobody, false, kTeam},
       true,
       kStranger,
       kTeam,
       0640,
       kTeam,
       0640,
       kNobody,
       kTeam,
       kStranger,
       0775},
      {"a member saves a 0660 team file",
       {kNobody, false, kTeam},
       true,
       kStranger,
       kTeam,
       0660,
       kTeam,
       0660,
       kNobody,
       kTeam,
       kStranger,
       0775},
      {"a user saves another user's file",
       {kNobody},
       true,
       kStranger,
       kNobody,
       0640,
       kNone,
       0640,
       kNobody,
       kNobody},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const bool needsRoot =
        c.caller.uid != 0 || c.fileOwner != 0 || c.fileGroup != 0 || c.setGidGroup != kNone;
    if (needsRoot && geteuid() != 0) continue;
    const uid_t me = geteuid() == 0 ? c.caller.uid : geteuid();
    const std::string folder = "g" + std::to_string(row++);
    ASSERT_EQ(mkdir(path(folder).c_str(), 0700), 0);
    if (geteuid() == 0) {
      ASSERT_EQ(chown(path(folder).c_str(), c.folderOwner == kCaller ? me : uid_t(c.folderOwner),
                      c.setGidGroup == kNone ? 0 : gid_t(c.setGidGroup)),
                0);
      ASSERT_EQ(chmod(path(folder).c_str(), c.folderMode | (c.setGidGroup == kNone ? 0 : 02000)), 0);
    }
    const std::string file = folder + "/photo.txt";
    if (c.exists) {
      vlxtest::writeFile(path(file), "old", 0600);
      if (geteuid() == 0) {
        ASSERT_EQ(chown(path(file).c_str(), c.fileOwner, c.fileGroup), 0);
      }
      ASSERT_EQ(chmod(path(file).c_str(), c.fileMode), 0);
    }
    const std::string result = inChild(c.caller, root_, 022, [&] {
      const vl::WritePlan plan = vl::planWrite(file, vl::FileRole());
      if (!plan.why.empty()) return plan.why;
      const std::vector<std::string> notes =
          vl::replaceFile(plan, vl::OtherFile::Replace, [](int fd) { vl::writeAll(fd, "new", 3); });
      return notes.empty() ? std::string() : notes[0];
    });
    ASSERT_EQ(result, "");
    struct stat st;
    ASSERT_EQ(stat(path(file).c_str(), &st), 0);
    EXPECT_EQ(modeText(st.st_mode), modeText(c.expectedMode));
    if (geteuid() == 0) {
      EXPECT_EQ(st.st_uid, c.expectedOwner);
      EXPECT_EQ(st.st_gid, c.expectedGroup);
    }
    EXPECT_EQ(vlxtest::readFile(path(file)), "new");
    EXPECT_EQ(vlxtest::listDir(path(folder)), std::vector<std::string>{"photo.txt"});
  }
}

// The replaced file's access ACL and user.* attributes go to the new file,
// read back with getfacl and getfattr; a file without an ACL gives none,
// whatever the folder's default ACL gives new files. Where the new file's
// group is not the old one's, the ACL's group entry gets no more than
// others. Where no ACL can be set (the seam: as on a file system without
// ACLs), the bits give no one more than the ACL did: the group's come from
// its group entry, not from the mask the mode showed, and no more than a
// user the ACL names, who may be in the group; a note says so.
TEST_F(UserFileTest, AclAndUserAttributesOfTheNewFile) {
  const vltest::AclFolder acls(root_, VL_TEST_BUILD_DIR);
  ASSERT_EQ(acls.problem(), "");
  const std::string kPrivate = "u::rw,u:65533:rw,g::---,m::rw,o::---";
  const std::string kPrivateListed = "user::rw-\nuser:65533:rw-\ngroup::---\nmask::rw-\nother::---";
  struct Case {
    const char* name;
    Caller caller;
    uid_t fileOwner;
    gid_t fileGroup;
    mode_t fileMode;        // before the ACL, if any, is set
    std::string acl;        // setfacl --set form; "" none
    std::string folderAcl;  // the folder's default ACL; "" none
    bool aclsUnsupported;
    std::string expectedAcl;  // as getfacl lists it
    mode_t expectedMode;
    std::string note;
  } cases[] = {
      {"an ACL is kept", {0}, 0, 0, 0600, kPrivate, "", false, kPrivateListed, 0660, ""},
      {"another user's ACL saved by root",
       {0},
       kNobody,
       kNobody,
       0600,
       kPrivate,
       "",
       false,
       kPrivateListed,
       0660,
       ""},
      {"no ACL: none from the folder's default ACL",
       {0},
       0,
       0,
       0640,
       "",
       "d:u::rw,d:u:65533:rw,d:g::r,d:m::rw,d:o::---",
       false,
       "user::rw-\ngroup::r--\nother::---",
       0640,
       ""},
      {"a group not theirs: its ACL entry as others'",
       {kNobody},
       kNobody,
       kStranger,
       0600,
       "u::rw,u:65533:rw,g::rw,m::rw,o::r",
       "",
       false,
       "user::rw-\nuser:65533:rw-\ngroup::r--\nmask::rw-\nother::r--",
       0664,
       ""},
      {"no ACL can be set: the group's bits from its entry, not the mask",
       {0},
       0,
       0,
       0600,
       kPrivate,
       "",
       true,
       "user::rw-\ngroup::---\nother::---",
       0600,
       "its access control list (ACL) was not kept (Operation not supported); its permission bits, 0600, "
       "give no one more access than the ACL did"},
      {"no ACL can be set: no more than a user named with less",
       {0},
       0,
       0,
       0600,
       "u::rw,u:65533:r,g::rw,m::rw,o::---",
       "",
       true,
       "user::rw-\ngroup::r--\nother::---",
       0640,
       "its access control list (ACL) was not kept (Operation not supported); its permission bits, 0640, "
       "give no one more access than the ACL did"},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if ((c.caller.uid != 0 || c.fileOwner != 0 || c.fileGroup != 0) && geteuid() != 0) continue;
    const std::string folder = acls.path() + "/a" + std::to_string(row++), file = folder + "/photo.txt";
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
    ASSERT_EQ(chmod(folder.c_str(), 0777), 0);
    if (!c.folderAcl.empty()) {
      ASSERT_TRUE(vltest::setAcl(folder, c.folderAcl));
    }
    vlxtest::writeFile(file, "old", 0600);
    ASSERT_EQ(chmod(file.c_str(), c.fileMode), 0);
    if (geteuid() == 0) {
      ASSERT_EQ(chown(file.c_str(), c.fileOwner, c.fileGroup), 0);
    }
    // A file made in a folder with a default ACL got one: gone, as from a
    // file made before the default ACL was set.
    bool cleared = false;
    vltest::shellOutput("setfacl -b " + vltest::shellQuoted(file), &cleared);
    ASSERT_TRUE(cleared);
    if (!c.acl.empty()) {
      ASSERT_TRUE(vltest::setAcl(file, c.acl));
    }
    ASSERT_TRUE(vltest::setUserAttribute(file, "user.comment", "a comment"));
    ASSERT_TRUE(vltest::setUserAttribute(file, "user.origin", "0x00ff10"));
    const std::string result = inChild(c.caller, folder, 022, [&] {
      vl::setAclsUnsupported(c.aclsUnsupported);
      const vl::WritePlan plan = vl::planWrite("photo.txt", vl::FileRole());
      if (!plan.why.empty()) return plan.why;
      const std::vector<std::string> notes =
          vl::replaceFile(plan, vl::OtherFile::Replace, [](int fd) { vl::writeAll(fd, "new", 3); });
      std::string said;
      for (const std::string& note : notes) said += note + "|";
      return said;
    });
    EXPECT_EQ(result, c.note.empty() ? "" : c.note + "|");
    EXPECT_EQ(vlxtest::readFile(file), "new");
    EXPECT_EQ(vltest::aclOf(file), c.expectedAcl);
    EXPECT_EQ(vltest::userAttributeOf(file, "user.comment"), "a comment");
    EXPECT_EQ(vltest::userAttributeOf(file, "user.origin"), std::string("\x00\xff\x10", 3));
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(modeText(st.st_mode), modeText(c.expectedMode));
    if (geteuid() == 0) {
      EXPECT_EQ(st.st_uid, c.fileOwner);
    }
    EXPECT_EQ(vlxtest::listDir(folder), std::vector<std::string>{"photo.txt"});
  }
}

// The ACL comes from the file whose bits the new file takes: the file
// checked, held since the check, even when another file, with an ACL that
// gives more, has taken its name meanwhile (vlhost's OUTPUT is written all
// the same); for a caller that checked nothing, the file at the name when
// the save begins.
TEST_F(UserFileTest, TheAclComesFromTheFileChecked) {
  const vltest::AclFolder acls(root_, VL_TEST_BUILD_DIR);
  ASSERT_EQ(acls.problem(), "");
  const std::string file = acls.path() + "/photo.txt", other = acls.path() + "/other.txt";
  const std::string kMine = "u::rw,u:65533:r,g::---,m::r,o::---";
  const std::string kMineListed = "user::rw-\nuser:65533:r--\ngroup::---\nmask::r--\nother::---";
  vlxtest::writeFile(file, "mine", 0600);
  ASSERT_TRUE(vltest::setAcl(file, kMine));
  const vl::WritePlan plan = vl::planWrite(file, vl::FileRole());
  ASSERT_EQ(plan.why, "");
  ASSERT_EQ(rename(file.c_str(), (file + ".away").c_str()), 0);
  vlxtest::writeFile(other, "someone's", 0666);
  ASSERT_TRUE(vltest::setAcl(other, "u::rw,u:65533:rw,g::rw,m::rw,o::rw"));
  ASSERT_EQ(rename(other.c_str(), file.c_str()), 0);
  EXPECT_EQ(vl::replaceFile(plan, vl::OtherFile::Replace, [](int fd) { vl::writeAll(fd, "result", 6); }),
            std::vector<std::string>());
  EXPECT_EQ(vlxtest::readFile(file), "result");
  EXPECT_EQ(vltest::aclOf(file), kMineListed);

  ASSERT_TRUE(vltest::setAcl(file, kMine));
  EXPECT_EQ(vl::replaceFileAt(AT_FDCWD, file, [](int fd) { vl::writeAll(fd, "again", 5); }),
            std::vector<std::string>());
  EXPECT_EQ(vlxtest::readFile(file), "again");
  EXPECT_EQ(vltest::aclOf(file), kMineListed);
}

// ---- what happens at the name between the check and the save ----

// The user's private file (0600) is checked; before the save another file,
// open to all (0666), takes its name. A save that replaces it writes the
// result private, as the file checked was; one that refuses leaves the
// other file and writes nothing, until the name is free again (the result
// is then private too) or the file checked is back (its bits as they are
// then). A link put at the name is not written through.
TEST_F(UserFileTest, AFilePutAtTheNameAfterTheCheckLendsNothing) {
  const std::string file = path("photo.txt"), away = path("away.txt");
  auto putStranger = [&] {
    vlxtest::writeFile(path("other.txt"), "someone's", 0666);
    ASSERT_EQ(rename(path("other.txt").c_str(), file.c_str()), 0);
    if (geteuid() == 0) {
      ASSERT_EQ(chown(file.c_str(), kNobody, kNobody), 0);
    }
  };
  auto modeOf = [](const std::string& p) {
    struct stat st {};
    lstat(p.c_str(), &st);
    return modeText(st.st_mode);
  };
  auto write = [&](const vl::WritePlan& plan, vl::OtherFile other) -> std::string {
    try {
      const std::vector<std::string> notes =
          vl::replaceFile(plan, other, [](int fd) { vl::writeAll(fd, "result", 6); });
      return notes.empty() ? "" : "notes: " + notes[0];
    } catch (const vl::FileWriteError& e) {
      return e.what();
    }
  };
  const std::string refused =
      "another file has taken its name since it was opened (the file was renamed or replaced meanwhile)";
  struct UmaskSet {
    mode_t old;
    ~UmaskSet() { umask(old); }
  } umaskSet{umask(027)};

  vlxtest::writeFile(file, "mine", 0600);
  vl::WritePlan plan = vl::planWrite(file, vl::FileRole());
  ASSERT_EQ(plan.why, "");
  ASSERT_EQ(rename(file.c_str(), away.c_str()), 0);
  putStranger();
  EXPECT_EQ(write(plan, vl::OtherFile::Refuse), refused);
  EXPECT_EQ(vlxtest::readFile(file), "someone's");
  EXPECT_EQ(write(plan, vl::OtherFile::Replace), "");
  EXPECT_EQ(vlxtest::readFile(file), "result");
  EXPECT_EQ(modeOf(file), "0600");

  // The name free: written, private.
  ASSERT_EQ(unlink(file.c_str()), 0);
  EXPECT_EQ(write(plan, vl::OtherFile::Refuse), "");
  EXPECT_EQ(modeOf(file), "0600");

  // The file checked back at its name: its bits as they are now.
  vlxtest::writeFile(file, "mine", 0600);
  plan = vl::planWrite(file, vl::FileRole());
  ASSERT_EQ(rename(file.c_str(), away.c_str()), 0);
  putStranger();
  EXPECT_EQ(write(plan, vl::OtherFile::Refuse), refused);
  ASSERT_EQ(rename(away.c_str(), file.c_str()), 0);
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  EXPECT_EQ(write(plan, vl::OtherFile::Refuse), "");
  EXPECT_EQ(vlxtest::readFile(file), "result");
  EXPECT_EQ(modeOf(file), "0640");

  // A link put at the name: replaced, or refused; what it leads to stays.
  vlxtest::writeFile(path("target.txt"), "linked", 0644);
  plan = vl::planWrite(file, vl::FileRole());
  ASSERT_EQ(unlink(file.c_str()), 0);
  ASSERT_EQ(symlink("target.txt", file.c_str()), 0);
  EXPECT_EQ(write(plan, vl::OtherFile::Refuse), refused);
  EXPECT_EQ(write(plan, vl::OtherFile::Replace), "");
  EXPECT_EQ(vlxtest::readFile(path("target.txt")), "linked");
  EXPECT_EQ(modeOf(file), "0640");

  // A folder at the name: neither.
  plan = vl::planWrite(file, vl::FileRole());
  ASSERT_EQ(unlink(file.c_str()), 0);
  ASSERT_EQ(mkdir(file.c_str(), 0700), 0);
  for (const vl::OtherFile other : {vl::OtherFile::Refuse, vl::OtherFile::Replace})
    EXPECT_EQ(write(plan, other), "the target exists and is not a regular file");
  EXPECT_EQ(vlxtest::listDir(root_),
            (std::vector<std::string>{"home", "photo.txt", "registry", "systmp", "target.txt", "tmp"}));
}

// A file made beforehand to hold the name for a result is the only one the
// result may replace (OtherFile::OnlyChecked): while it stands at the name
// it is replaced; another file, a link or none at the name refuses the
// save, and whatever is there is left as it is.
TEST_F(UserFileTest, OnlyTheFileCheckedIsReplacedWhenAsked) {
  const std::string gone =
      "the file made for it beforehand is no longer at its name (it was removed or replaced meanwhile)";
  struct Case {
    const char* name;
    std::function<void(const std::string& file)> meanwhile;
    std::string why;    // "" written
    std::string there;  // what the name leads to afterwards ("" nothing)
  };
  const std::string other = path("other.txt");
  const Case cases[] = {
      {"the file checked", [](const std::string&) {}, "", "result"},
      {"the file checked, renamed and back",
       [&](const std::string& file) {
         ASSERT_EQ(rename(file.c_str(), other.c_str()), 0);
         ASSERT_EQ(rename(other.c_str(), file.c_str()), 0);
       },
       "", "result"},
      {"another file",
       [&](const std::string& file) {
         vlxtest::writeFile(other, "someone's", 0644);
         ASSERT_EQ(rename(other.c_str(), file.c_str()), 0);
       },
       gone, "someone's"},
      {"a link to another file",
       [&](const std::string& file) {
         vlxtest::writeFile(other, "another photograph", 0644);
         ASSERT_EQ(unlink(file.c_str()), 0);
         ASSERT_EQ(symlink(other.c_str(), file.c_str()), 0);
       },
       gone, "another photograph"},
      {"none", [](const std::string& file) { ASSERT_EQ(unlink(file.c_str()), 0); }, gone, ""},
  };
  int row = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string file = path("reserved" + std::to_string(row++) + ".txt");
    vlxtest::writeFile(file, "", 0644);
    const vl::WritePlan plan = vl::planWrite(file, vl::FileRole());
    ASSERT_EQ(plan.why, "");
    c.meanwhile(file);
    std::string why;
    try {
      EXPECT_EQ(vl::replaceFile(plan, vl::OtherFile::OnlyChecked, [](int fd) { vl::writeAll(fd, "result", 6); }),
                std::vector<std::string>());
    } catch (const vl::FileWriteError& e) {
      why = e.what();
    }
    EXPECT_EQ(why, c.why);
    struct stat st;
    EXPECT_EQ(stat(file.c_str(), &st) == 0 ? vlxtest::readFile(file) : std::string(), c.there);
    if (c.there == "another photograph") {
      ASSERT_EQ(lstat(file.c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
    }
    unlink(file.c_str());
    unlink(other.c_str());
    EXPECT_EQ(vlxtest::listDir(root_), (std::vector<std::string>{"home", "registry", "systmp", "tmp"}));
  }
}

// The folder is held from the check: renamed, with a link to another folder
// at its name, it still gets the file, and the other folder's file of the
// same name stays as it was. A name that is a link is written through: the
// file it leads to is replaced, the link stays.
TEST_F(UserFileTest, TheFolderCheckedIsWrittenAndLinksAreFollowed) {
  vlxtest::makeDirs(path("proj/vdir"), 0755);
  vlxtest::makeDirs(path("other"), 0755);
  vlxtest::writeFile(path("proj/vdir/photo.txt"), "mine", 0644);
  vlxtest::writeFile(path("other/photo.txt"), "another photograph", 0644);
  const vl::WritePlan plan = vl::planWrite(path("proj/vdir/photo.txt"), vl::FileRole());
  ASSERT_EQ(plan.why, "");
  ASSERT_EQ(rename(path("proj/vdir").c_str(), path("proj/vdir.old").c_str()), 0);
  ASSERT_EQ(symlink("../other", path("proj/vdir").c_str()), 0);
  EXPECT_EQ(vl::replaceFile(plan, vl::OtherFile::Refuse, [](int fd) { vl::writeAll(fd, "edited", 6); }),
            std::vector<std::string>());
  EXPECT_EQ(vlxtest::readFile(path("proj/vdir.old/photo.txt")), "edited");
  EXPECT_EQ(vlxtest::readFile(path("other/photo.txt")), "another photograph");

  ASSERT_EQ(symlink("other/photo.txt", path("link.txt").c_str()), 0);
  const vl::WritePlan linked = vl::planWrite(path("link.txt"), vl::FileRole());
  ASSERT_EQ(linked.why, "");
  EXPECT_TRUE(linked.throughLink);
  EXPECT_EQ(linked.name, "photo.txt");
  EXPECT_EQ(vl::replaceFile(linked, vl::OtherFile::Refuse, [](int fd) { vl::writeAll(fd, "through", 7); }),
            std::vector<std::string>());
  struct stat st;
  ASSERT_EQ(lstat(path("link.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(vlxtest::readFile(path("other/photo.txt")), "through");
}

// An image's name must end in a format the image library writes; the
// reason names those formats. Case does not matter.
TEST_F(UserFileTest, AnImageNamesAFormatWritten) {
#ifdef VL_IMAGE_PPM_ONLY
  const std::string formats = ".ppm and .pnm (this build writes PPM only)";
  const char* written = "photo.PPM";
#else
  const std::string formats = ".tif, .tiff, .png, .jpg, .jpeg, .ppm and .pnm";
  const char* written = "photo.JPG";
#endif
  struct Case {
    const char* name;
    std::string why;
  } cases[] = {
      {written, ""},
      {"photo.gif", "unknown image format \".gif\"; the formats written are " + formats},
      {"photo.GIF", "unknown image format \".gif\"; the formats written are " + formats},
      {"photo", "it has no extension; the formats written are " + formats},
      {".png", "it has no extension; the formats written are " + formats},
  };
  vl::FileRole image;
  image.image = true;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(vl::planWrite(path(c.name), image).why, c.why);
    EXPECT_EQ(vl::planWrite(path(c.name), vl::FileRole()).why, "");
  }
}

}  // namespace
