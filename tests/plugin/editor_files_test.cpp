// The photograph the editor edits by itself (vlaculon_x64 IMAGE) is written
// back as vlhost writes OUTPUT: checked before the window opens, in the
// folder held since (a folder swapped while the window is open changes
// nothing), through a link, with the permission bits and group of the file
// checked; another file at its name is refused at OK, keeping the window
// and the work. The seams press OK once the test has done what another
// user would do while the window is open (VL_EDITOR_TEST_READY / GO).
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <string>
#include <vector>

#include "../common/aclfiles.h"
#include "../common/testtools.h"
#include "e2ephoto.h"
#include "rig.h"

namespace vltest {
namespace {

bool contains(const std::string& text, const std::string& part) {
  return text.find(part) != std::string::npos;
}
bool exists(const std::string& path) { return access(path.c_str(), F_OK) == 0; }
void touch(const std::string& path) { std::ofstream{path}; }

struct stat statOf(const std::string& path) {
  struct stat st {};
  lstat(path.c_str(), &st);
  return st;
}

// A sandbox whose editor presses OK (or `action`) once GO exists, after it
// has made READY.
struct FileBox : EditorBox {
  explicit FileBox(const std::string& action = "ok") {
    seams(action);
    set("VL_EDITOR_TEST_READY", ready());
    set("VL_EDITOR_TEST_GO", go());
  }
  std::string ready() const { return path("ready"); }
  std::string go() const { return path("go"); }
};

// The text of the box that OK shows when it cannot write the file.
std::string okRefused(const std::string& file, const std::string& why) {
  return "Editor box: Cannot save image file \"" + file + "\": " + why +
         ". | The file is unchanged, and your work is kept.";
}

// The text of the box that ends the editor before the window opens.
std::string startRefused(const std::string& file, const std::string& why) {
  return "Editor box: Cannot Save Image - Error Code: 2004 | Cannot save image file \"" + file +
         "\": " + why + ".\nThe plug-in has encounterred an error";
}

// A folder of the photograph, in a folder others may write (not sticky),
// is renamed while the window is open and a link to another folder takes
// its name: OK writes the photograph in the folder it was opened in; the
// other folder's photograph of the same name stays as it was.
TEST(StandaloneFiles, FolderSwappedWhileTheWindowIsOpenChangesNothingElse) {
  FileBox box;
  const std::string proj = box.path("proj"), vdir = proj + "/vdir", other = box.path("other");
  ASSERT_EQ(mkdir(proj.c_str(), 0777), 0);
  ASSERT_EQ(chmod(proj.c_str(), 0777), 0);
  ASSERT_EQ(mkdir(vdir.c_str(), 0755), 0);
  ASSERT_EQ(mkdir(other.c_str(), 0755), 0);
  saveImage(vdir + "/photo.png", makeImage(48, 32, false, 1));
  saveImage(other + "/photo.png", makeImage(48, 32, false, 2));
  const uint64_t otherBefore = fileHash(other + "/photo.png");
  const ino_t node = statOf(vdir + "/photo.png").st_ino;
  bool swapped = false;
  const ProcessResult r = box.run({editorPath(), vdir + "/photo.png"}, 120, -1, std::string(), [&] {
    if (swapped || !exists(box.ready())) return;
    swapped =
        std::rename(vdir.c_str(), (vdir + ".old").c_str()) == 0 && symlink("../other", vdir.c_str()) == 0;
    touch(box.go());
  });
  ASSERT_TRUE(swapped);
  EXPECT_EQ(r.signal, 0);
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(fileHash(other + "/photo.png"), otherBefore) << "another photograph was replaced";
  EXPECT_NE(statOf(vdir + ".old/photo.png").st_ino, node) << "the photograph was not written";
  EXPECT_EQ(loadImage(vdir + ".old/photo.png").width, 48);
  EXPECT_TRUE(S_ISLNK(statOf(vdir).st_mode));
}

// The photograph (private, 0600) is renamed while the window is open and
// another file, open to all, takes its name: OK refuses and keeps the
// window; once the photograph is back, OK writes it. Moved away for good,
// the name is free, and OK writes a new photograph there, private as the
// one opened was.
TEST(StandaloneFiles, AnotherFileAtItsNameIsRefusedAtOk) {
  struct Case {
    const char* name;
    bool stranger;  // another file takes the name, and the photograph comes back later
  } cases[] = {{"another file at its name", true}, {"the name free", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileBox box;
    const std::string file = box.path("photo.png"), away = box.path("away.png");
    saveImage(file, makeImage(48, 32, false, 1));
    ASSERT_EQ(chmod(file.c_str(), 0600), 0);
    const ino_t node = statOf(file).st_ino;
    uint64_t strangers = 0;
    int stage = 0;
    const ProcessResult r = box.run({editorPath(), file}, 120, -1, std::string(), [&] {
      if (stage == 0 && exists(box.ready())) {
        std::rename(file.c_str(), away.c_str());
        if (c.stranger) {
          saveImage(box.path("stranger.png"), makeImage(40, 30, false, 3));
          chmod(box.path("stranger.png").c_str(), 0666);
          strangers = fileHash(box.path("stranger.png"));
          std::rename(box.path("stranger.png").c_str(), file.c_str());
        }
        touch(box.go());
        stage = 1;
      } else if (stage == 1 && c.stranger && !exists(box.go())) {
        // OK was refused: the other file is as it was; the photograph back.
        if (fileHash(file) == strangers) stage = 2;
        std::rename(away.c_str(), file.c_str());
        touch(box.go());
      }
    });
    EXPECT_EQ(stage, c.stranger ? 2 : 1);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(contains(r.err, okRefused(file,
                                        "another file has taken its name since it was opened (the file "
                                        "was renamed or replaced meanwhile)")),
              c.stranger)
        << r.err;
    const struct stat st = statOf(file);
    EXPECT_NE(st.st_ino, node);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    EXPECT_EQ(loadImage(file).width, 48);
  }
}

// A photograph opened through a symbolic link is written through it: the
// file it leads to gets the result, the link stays. In a sticky folder open
// to all (as /tmp), a link of another user (neither the folder's owner nor
// this user) is not followed: refused before the window (the kernel's
// protected_symlinks rule, whatever the machine's setting).
TEST(StandaloneFiles, ALinkIsWrittenThrough) {
  struct Case {
    const char* name;
    bool ofAnotherUser;
  } cases[] = {{"own link", false}, {"another user's link in a sticky folder", true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (c.ofAnotherUser && geteuid() != 0) {
      std::printf("skipped: a link of another user (lchown) needs root\n");
      continue;
    }
    FileBox box;
    const std::string shared = box.path("shared"), photo = box.path("pictures/photo.png"),
                      link = shared + "/link.png";
    ASSERT_EQ(mkdir(box.path("pictures").c_str(), 0755), 0);
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    saveImage(photo, makeImage(48, 32, false, 1));
    ASSERT_EQ(symlink(photo.c_str(), link.c_str()), 0);
    if (c.ofAnotherUser) {
      ASSERT_EQ(lchown(link.c_str(), kOtherUser, kOtherUser), 0);
    }
    const uint64_t before = fileHash(photo);
    const ino_t node = statOf(photo).st_ino;
    const ProcessResult r = box.run({editorPath(), link}, 120, -1, std::string(), [&] {
      if (exists(box.ready())) touch(box.go());
    });
    EXPECT_EQ(r.signal, 0);
    EXPECT_TRUE(S_ISLNK(statOf(link).st_mode)) << "the link was replaced";
    if (c.ofAnotherUser) {
      EXPECT_EQ(r.exitCode, 255) << r.err;
      const passwd* pw = getpwuid(kOtherUser);
      const std::string owner =
          pw ? "the user " + std::string(pw->pw_name) + " (uid 65534)" : "the user id 65534";
      EXPECT_TRUE(contains(r.err, startRefused(link, "it is a symbolic link that belongs to " + owner +
                                                         ", and in the folder " + shared +
                                                         " (sticky and writable by all, as /tmp) a link is "
                                                         "followed only when it belongs to you or to the "
                                                         "folder's owner")))
          << r.err;
      EXPECT_FALSE(exists(box.ready())) << "the window was shown";
      EXPECT_EQ(fileHash(photo), before);
    } else {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_NE(statOf(photo).st_ino, node) << "not written through the link";
    }
  }
}

// Another user's file in a sticky folder (as /tmp), even one open to all
// (0666), cannot be replaced by this user: the kernel refuses the rename.
// The editor refuses it before the window opens, so that no work is lost
// on it; its own file in the same folder opens. The editor runs as a
// second user (uid 65534) from copies in the sandbox.
TEST(StandaloneFiles, AnotherUsersFileInAStickyFolderIsRefusedBeforeTheWindow) {
  if (geteuid() != 0) GTEST_SKIP() << "running the editor as a second user needs root";
  const std::string missing = vltest::programMissing("/usr/bin/setpriv", "util-linux");
  if (!missing.empty()) GTEST_FAIL() << missing;
  struct Case {
    const char* name;
    bool ofAnotherUser;
  } cases[] = {{"root's file, open to all", true}, {"own file", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FileBox box("cancel");
    const std::string editor = copyEditorForOtherUser(box, editorPath());
    const std::string shared = box.path("shared"), file = shared + "/photo.png";
    ASSERT_EQ(mkdir(shared.c_str(), 0755), 0);
    ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
    for (const char* own : {"home", "home/Documents", "tmp"}) {
      ASSERT_EQ(chown(box.path(own).c_str(), kOtherUser, kOtherUser), 0);
    }
    box.set("VL_EDITOR_TEST_READY", shared + "/ready");
    box.unset("VL_EDITOR_TEST_GO");
    saveImage(file, makeImage(48, 32, false, 1));
    ASSERT_EQ(chmod(file.c_str(), 0666), 0);
    if (!c.ofAnotherUser) {
      ASSERT_EQ(chown(file.c_str(), kOtherUser, kOtherUser), 0);
    }
    const uint64_t before = fileHash(file);
    const ProcessResult r = box.run(asOtherUser({editor, file}), 120);
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, 255) << r.err;
    EXPECT_EQ(
        contains(r.err, startRefused(file, "it belongs to another user, and in the folder " + shared +
                                               " (sticky, as /tmp) only a file's owner may replace it")),
        c.ofAnotherUser)
        << r.err;
    EXPECT_EQ(exists(shared + "/ready"), !c.ofAnotherUser) << r.err;
    EXPECT_EQ(fileHash(file), before);
  }
}

// Written back in a folder of another user whose set-group-ID bit gives
// new files that folder's group, the photograph keeps its own group and
// bits.
TEST(StandaloneFiles, ThePhotographKeepsItsGroupAndBits) {
  if (geteuid() != 0) GTEST_SKIP() << "a folder and group of another user need root";
  FileBox box;
  const std::string folder = box.path("theirs"), file = folder + "/photo.png";
  ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
  ASSERT_EQ(chown(folder.c_str(), kOtherUser, kOtherUser), 0);
  ASSERT_EQ(chmod(folder.c_str(), 02777), 0);
  saveImage(file, makeImage(48, 32, false, 1));
  ASSERT_EQ(chown(file.c_str(), 0, 0), 0);
  ASSERT_EQ(chmod(file.c_str(), 0640), 0);
  const ino_t node = statOf(file).st_ino;
  const ProcessResult r = box.run({editorPath(), file}, 120, -1, std::string(), [&] {
    if (exists(box.ready())) touch(box.go());
  });
  EXPECT_EQ(r.exitCode, 0) << r.err;
  const struct stat st = statOf(file);
  EXPECT_NE(st.st_ino, node) << "not written";
  EXPECT_EQ(st.st_gid, 0u);
  EXPECT_EQ(st.st_mode & 07777, 0640u);
}

// What OK writes keeps of the photograph it replaces, read back with stat,
// getfacl and getfattr: another user's private photograph saved by root
// keeps its owner, group and bits; a team member (kOtherUser, with the
// team's group) saving a team photograph of another user in the team's
// 2775 folder keeps its bits and group and becomes its owner; a photograph
// with an ACL and user.* attributes keeps them. Where the ACL cannot be
// set (the seam VL_EDITOR_TEST_NO_ACL, as on a file system without ACLs),
// the group's bits come from the ACL's group entry, not from its mask, and
// a box says the ACL was not kept.
TEST(StandaloneFiles, ThePhotographKeepsItsOwnerBitsAndAcl) {
  constexpr uid_t kAlice = 65533;
  constexpr gid_t kTeam = 65532;
  const std::string kPrivate = "u::rw,u:65533:rw,g::---,m::rw,o::---";
  struct Case {
    const char* name;
    bool byMember;  // the editor runs as kOtherUser, a member of kTeam, in the team's folder
    uid_t owner;
    gid_t group;
    mode_t mode;
    std::string acl;  // setfacl --set form; "" none
    bool aclsUnsupported;
    uid_t expectedOwner;
    mode_t expectedMode;
    std::string expectedAcl;  // as getfacl lists it
    bool note;
  } cases[] = {
      {"another user's private photograph saved by root", false, kOtherUser, kOtherUser, 0600, "", false,
       kOtherUser, 0600, "user::rw-\ngroup::---\nother::---", false},
      {"a member saves a 0640 team photograph", true, kAlice, kTeam, 0640, "", false, kOtherUser, 0640,
       "user::rw-\ngroup::r--\nother::---", false},
      {"a member saves a 0660 team photograph", true, kAlice, kTeam, 0660, "", false, kOtherUser, 0660,
       "user::rw-\ngroup::rw-\nother::---", false},
      {"an ACL", false, 0, 0, 0600, kPrivate, false, 0, 0660,
       "user::rw-\nuser:65533:rw-\ngroup::---\nmask::rw-\nother::---", false},
      {"an ACL that cannot be set", false, 0, 0, 0600, kPrivate, true, 0, 0600,
       "user::rw-\ngroup::---\nother::---", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    if (geteuid() != 0 && (c.byMember || c.owner != 0)) {
      std::printf("skipped: files and runs of other users need root\n");
      continue;
    }
    FileBox box;
    const AclFolder acls(box.dir(), VL_TEST_BUILD_DIR);
    ASSERT_EQ(acls.problem(), "");
    std::string editor = editorPath(), folder = acls.path() + "/pictures";
    ASSERT_EQ(mkdir(folder.c_str(), 0755), 0);
    if (c.byMember) {
      const std::string missing = programMissing("/usr/bin/setpriv", "util-linux");
      if (!missing.empty()) GTEST_FAIL() << missing;
      editor = copyEditorForOtherUser(box, editorPath());
      for (const char* own : {"home", "home/Documents", "tmp"}) {
        ASSERT_EQ(chown(box.path(own).c_str(), kOtherUser, kOtherUser), 0);
      }
      folder = box.path("team");
      ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
      ASSERT_EQ(chown(folder.c_str(), kAlice, kTeam), 0);
      ASSERT_EQ(chmod(folder.c_str(), 02775), 0);
      // OK is pressed once the window is ready: the member makes the mark.
      box.set("VL_EDITOR_TEST_READY", folder + "/.ready");
      box.unset("VL_EDITOR_TEST_GO");
    }
    const std::string file = folder + "/plan.png";
    saveImage(file, makeImage(48, 32, false, 1));
    ASSERT_EQ(chown(file.c_str(), c.owner, c.group), 0);
    ASSERT_EQ(chmod(file.c_str(), c.mode), 0);
    if (!c.acl.empty()) {
      ASSERT_TRUE(setAcl(file, c.acl));
    }
    ASSERT_TRUE(setUserAttribute(file, "user.comment", "a comment"));
    if (c.aclsUnsupported) box.set("VL_EDITOR_TEST_NO_ACL", "1");
    const ino_t node = statOf(file).st_ino;
    const std::vector<std::string> argv = {editor, file};
    const ProcessResult r =
        box.run(c.byMember ? asOtherUser(argv, {kTeam}) : argv, 120, -1, std::string(), [&] {
          if (exists(box.ready())) touch(box.go());
        });
    EXPECT_EQ(r.signal, 0);
    EXPECT_EQ(r.exitCode, 0) << r.err;
    const struct stat st = statOf(file);
    EXPECT_NE(st.st_ino, node) << "not written";
    EXPECT_EQ(st.st_uid, c.expectedOwner);
    EXPECT_EQ(st.st_gid, c.group);
    EXPECT_EQ(st.st_mode & 07777, c.expectedMode) << std::oct << (st.st_mode & 07777);
    EXPECT_EQ(aclOf(file), c.expectedAcl);
    EXPECT_EQ(userAttributeOf(file, "user.comment"), "a comment");
    const std::string note =
        "\"" + file +
        "\" was saved, but its access control list (ACL) was not kept (Operation not "
        "supported); its permission bits, 0600, give no one more access than the ACL did.";
    EXPECT_EQ(contains(r.err, "Editor box: " + note + " | \n"), c.note) << r.err;
    EXPECT_EQ(contains(r.err, VL_EDITOR_NAME ": note: " + note + "\n"), c.note) << r.err;
    unlink((folder + "/.ready").c_str());
  }
}

}  // namespace
}  // namespace vltest
