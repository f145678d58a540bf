/*
 * Checks how vl's shared memory folders are named, created and guarded. The base folder lies under
 * TMP (or TMPDIR, else /tmp) and carries the user name, and the Vemor_IPC segment folder sits
 * inside it. The ExchangeEnv fixture points TMP, TMPDIR and USERNAME at a fresh folder, so base()
 * and ipcFolder() name the exact paths the library must compute. prepareSharedMemFolder and
 * creating an IpcSegment run the same preparation, so every refusal is checked on both through
 * expectRefused. The cases cover the creation mode, the clean-up of stale entries in the base
 * folder, and the refusal of open, foreign or linked folders.
 */
#include "exchange/shmfolder.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <boost/interprocess/exceptions.hpp>

#include "exchange/ipcsegment.h"
#include "testenv.h"

namespace {

using vlxtest::ExchangeEnv;

class ShmFolderTest : public ExchangeEnv {
 protected:
  // Gives the bits of the entry itself, not of a link's target, including set-id and sticky bits.
  // 0xFFFF can never equal a mode masked with 07777, so a missing path fails every comparison with
  // a real mode.
  unsigned mode(const std::string& path) {
    struct stat st;
    return lstat(path.c_str(), &st) == 0 ? st.st_mode & 07777 : 0xFFFFu;
  }
  // Prepares the folder and expects the segment-layer error with the
  // folder's reason and what to do; so does a segment create.
  void expectRefused(const std::string& reason) {
    // Both entry points must give the very same text: the folder's reason followed by the same
    // advice.
    const std::string text = reason + "; set TMP to a folder of your own";
    try {
      vl::prepareSharedMemFolder();
      ADD_FAILURE() << "the folder was not refused";
    } catch (const vl::SegmentFolderError& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
    try {
      // With a non-zero size the segment is created, and creating prepares the folder first, so it
      // must meet the same refusal.
      vl::IpcSegment seg("__vemorAculon_rgb", 16, vl::IpcSegment::Raw);
      ADD_FAILURE() << "the segment was made";
    } catch (const vl::SegmentFolderError& e) {
      EXPECT_EQ(std::string(e.what()), text);
    }
  }
  // Builds the shared prefix of a refusal for a folder that others could reach; the reason goes
  // after the colon.
  static std::string notPrivate(const std::string& folder, const std::string& why) {
    return "the shared memory folder " + folder + " is not private to this user: " + why;
  }
};

// Under the fixture, USERNAME is vltester and TMP is tmp(). The fallback chain checked here is:
// TMP, then TMPDIR when TMP is empty or unset, then /tmp when neither is set.
TEST_F(ShmFolderTest, BaseFolderFromTmpAndUser) {
  EXPECT_EQ(vl::sharedMemBaseFolder(), tmp() + "/boost_interprocess_vltester");
  EXPECT_EQ(vl::sharedMemFolder(), tmp() + "/boost_interprocess_vltester/Vemor_IPC");
  setEnv("TMP", "");  // empty counts as unset: the system temporary folder
  EXPECT_EQ(vl::sharedMemBaseFolder(), sysTmp() + "/boost_interprocess_vltester");
  setEnv("TMP", nullptr);
  EXPECT_EQ(vl::sharedMemBaseFolder(), sysTmp() + "/boost_interprocess_vltester");
  setEnv("TMPDIR", nullptr);
  EXPECT_EQ(vl::sharedMemBaseFolder(), "/tmp/boost_interprocess_vltester");
  // TMP is set back to the fixture's folder so that only USERNAME varies below.
  setEnv("TMP", tmp().c_str());
  // Without USERNAME, the effective user's login name (never a folder that
  // every user would share).
  const passwd* pw = getpwuid(geteuid());
  ASSERT_NE(pw, nullptr);
  // An unset USERNAME and an empty one both fall back to the login name from the password entry.
  for (const char* user : {static_cast<const char*>(nullptr), ""}) {
    setEnv("USERNAME", user);
    EXPECT_EQ(vl::sharedMemBaseFolder(), tmp() + "/boost_interprocess_" + pw->pw_name);
  }
}

// A relative TMP (or TMPDIR) is taken from the working folder: the folder
// is always named by an absolute path, the one the editor is handed too.
TEST_F(ShmFolderTest, RelativeTmpIsTakenFromTheWorkingFolder) {
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // At the root, getcwd gives "/", and joining it with "/rel/tmp" would expect "//rel/tmp". An
  // empty prefix keeps the expectation at a single slash.
  const std::string here = std::string(cwd) == "/" ? "" : cwd;
  setEnv("TMP", "rel/tmp");
  EXPECT_EQ(vl::sharedMemBaseFolder(), here + "/rel/tmp/boost_interprocess_vltester");
  setEnv("TMP", nullptr);
  setEnv("TMPDIR", "./systmp");
  // "./" stays as written: the path is joined to the working folder, not normalised.
  EXPECT_EQ(vl::sharedMemBaseFolder(), here + "/./systmp/boost_interprocess_vltester");
  EXPECT_EQ(vl::absoluteFolder("/abs"), "/abs");
  // An empty folder stays empty rather than becoming the working folder.
  EXPECT_EQ(vl::absoluteFolder(""), "");
}

TEST_F(ShmFolderTest, FoldersAreCreatedPrivate) {
  ::umask(0);  // even a permissive umask gives private folders
  const std::string folder = vl::prepareSharedMemFolder();
  ::umask(022);
  EXPECT_EQ(folder, ipcFolder());
  EXPECT_EQ(mode(base()), 0700u);
  EXPECT_EQ(mode(ipcFolder()), 0700u);
  // A second call finds both folders existing and private, and returns the same path without an
  // error.
  EXPECT_EQ(vl::prepareSharedMemFolder(), folder);  // existing folders are fine
}

// Preparation removes plain files, whole trees and symbolic links from the base folder; a link is
// removed as the link itself. Dot names and the segment folder with its files stay.
TEST_F(ShmFolderTest, CleanUpDeletesOnlyInsideBase) {
  vl::prepareSharedMemFolder();
  const std::string outside = root_ + "/outside";
  vlxtest::makeDirs(outside);
  vlxtest::writeFile(outside + "/precious", "keep me");
  vlxtest::writeFile(base() + "/stale-file", "x");
  vlxtest::makeDirs(base() + "/stale-dir/deeper");
  vlxtest::writeFile(base() + "/stale-dir/deeper/f", "x");
  vlxtest::writeFile(base() + "/.keep", "dot names stay");
  vlxtest::makeDirs(base() + "/.hidden-dir");
  // The file inside Vemor_IPC must survive, because only the base folder's other entries are
  // cleaned.
  vlxtest::writeFile(ipcFolder() + "/__vemorAculon_param", "segment files stay", 0600);
  // If the clean-up followed these links, outside/precious would be lost; each link must be
  // unlinked, never traversed.
  ASSERT_EQ(symlink(outside.c_str(), (base() + "/link-to-dir").c_str()), 0);
  ASSERT_EQ(symlink((outside + "/precious").c_str(), (base() + "/link-to-file").c_str()), 0);
  vl::prepareSharedMemFolder();
  const std::vector<std::string> left = vlxtest::listDir(base());
  EXPECT_EQ(std::count(left.begin(), left.end(), "stale-file"), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), "stale-dir"), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), "link-to-dir"), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), "link-to-file"), 0);
  EXPECT_EQ(std::count(left.begin(), left.end(), ".keep"), 1);
  EXPECT_EQ(std::count(left.begin(), left.end(), ".hidden-dir"), 1);
  EXPECT_EQ(std::count(left.begin(), left.end(), "Vemor_IPC"), 1);
  EXPECT_EQ(vlxtest::readFile(outside + "/precious"), "keep me");
  EXPECT_EQ(vlxtest::listDir(ipcFolder()), std::vector<std::string>{"__vemorAculon_param"});
  // Removed here because TearDown expects an empty segment folder.
  unlink((ipcFolder() + "/__vemorAculon_param").c_str());

  // A folder holding a dot name is emptied the same way, so it cannot be
  // removed: the clean-up stops there without an error.
  vlxtest::makeDirs(base() + "/with-dot");
  vlxtest::writeFile(base() + "/with-dot/.x", "x");
  vlxtest::writeFile(base() + "/with-dot/plain", "x");
  // with-dot keeps its dot file and so cannot be removed, yet preparation still returns the
  // segment folder instead of throwing.
  EXPECT_EQ(vl::prepareSharedMemFolder(), ipcFolder());
  EXPECT_TRUE(vlxtest::exists(base() + "/with-dot/.x"));
  EXPECT_FALSE(vlxtest::exists(base() + "/with-dot/plain"));
  vlxtest::removeTree(base() + "/with-dot");

  // Opening a segment runs the same clean-up.
  vlxtest::writeFile(base() + "/another", "x");
  vl::IpcSegment seg("__vemorAculon_rgb", 16, vl::IpcSegment::Raw);
  EXPECT_FALSE(vlxtest::exists(base() + "/another"));
}

// Each row opens one folder to others and expects refusal from both entry points. It then checks
// that nothing changed: the mode is as set and the unrelated file was not cleaned. modeText is the
// four-digit octal the message quotes, e.g. 01777 appears as "1777".
TEST_F(ShmFolderTest, FoldersOpenToOthersOrNotOursAreRefused) {
  vl::prepareSharedMemFolder();
  vlxtest::writeFile(base() + "/unrelated", "must survive a refused clean-up");
  struct Case {
    const char* what;
    std::string path;
    unsigned mode;
    const char* modeText;
  } cases[] = {
      {"base open to everyone", base(), 0777, "0777"},
      {"base open to the group", base(), 0750, "0750"},
      {"base with the sticky bit", base(), 01777, "1777"},
      {"segment folder readable by others", ipcFolder(), 0755, "0755"},
      {"segment folder writable by the group", ipcFolder(), 0770, "0770"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    chmod(c.path.c_str(), c.mode);
    expectRefused(notPrivate(c.path, std::string("it is open to other users (mode ") + c.modeText + ")"));
    EXPECT_EQ(mode(c.path), c.mode);  // never repaired behind the user's back
    EXPECT_TRUE(vlxtest::exists(base() + "/unrelated"));
    // Made private again before the next row, so each row tests only its own opening.
    chmod(c.path.c_str(), 0700);
  }
  // "unrelated" lies in the base folder, not in the segment folder, so no segment file of that
  // name exists to be removed.
  EXPECT_FALSE(vl::removeSegmentFile("unrelated"));
}

// Links are refused even when they lead to a private folder of our own, with a Vemor_IPC inside
// it.
TEST_F(ShmFolderTest, PlantedSymbolicLinksAreRefused) {
  const std::string elsewhere = root_ + "/elsewhere";
  vlxtest::makeDirs(elsewhere + "/Vemor_IPC", 0700);
  chmod(elsewhere.c_str(), 0700);
  vlxtest::writeFile(elsewhere + "/victim", "x");
  // base itself a link to a private folder of ours.
  ASSERT_EQ(symlink(elsewhere.c_str(), base().c_str()), 0);
  expectRefused("the shared memory folder " + base() + " is a symbolic link");
  EXPECT_TRUE(vlxtest::exists(elsewhere + "/victim"));
  unlink(base().c_str());
  // The segment folder a link.
  vlxtest::makeDirs(base(), 0700);
  // chmod sets exactly 0700, whatever the umask took from mkdir's request.
  chmod(base().c_str(), 0700);
  ASSERT_EQ(symlink((elsewhere + "/Vemor_IPC").c_str(), ipcFolder().c_str()), 0);
  expectRefused("the shared memory folder " + ipcFolder() + " is a symbolic link");
  unlink(ipcFolder().c_str());
  // A segment file planted as a link: create removes the link, open refuses it.
  vl::prepareSharedMemFolder();
  ASSERT_EQ(symlink((elsewhere + "/victim").c_str(), (ipcFolder() + "/__vemorAculon_rgb").c_str()), 0);
  try {
    // Size 0 opens an existing segment. Through a planted link it fails with the not-ready code,
    // which is thrown as an int.
    vl::IpcSegment open("__vemorAculon_rgb", 0, vl::IpcSegment::Raw);
    ADD_FAILURE() << "opened through a link";
  } catch (int code) {
    EXPECT_EQ(code, vl::CVLIPC_SHM_OPEN_NOT_READY);
  }
  {
    // Creating at the linked name replaces the link itself, and the victim behind it keeps its
    // content.
    vl::IpcSegment seg("__vemorAculon_rgb", 16, vl::IpcSegment::Raw);
    EXPECT_EQ(vlxtest::readFile(elsewhere + "/victim"), "x");
  }
  // Once the segment is destroyed, the folder holds nothing, not even the link.
  EXPECT_TRUE(vlxtest::listDir(ipcFolder()).empty());
}

TEST_F(ShmFolderTest, FoldersOfAnotherUserAreRefused) {
  // Giving a folder to another user needs root; 65534 is the user the expected message names as
  // nobody.
  if (geteuid() != 0) GTEST_SKIP() << "changing a folder's owner needs root";
  vl::prepareSharedMemFolder();
  vlxtest::writeFile(base() + "/unrelated", "x");
  ASSERT_EQ(chown(base().c_str(), 65534, 65534), 0);
  expectRefused(notPrivate(base(), "it belongs to the user nobody"));
  EXPECT_TRUE(vlxtest::exists(base() + "/unrelated"));
  // Ownership goes back to root before the segment folder is tried, so only one folder is wrong at
  // a time.
  ASSERT_EQ(chown(base().c_str(), 0, 0), 0);
  ASSERT_EQ(chown(ipcFolder().c_str(), 65534, 65534), 0);
  expectRefused(notPrivate(ipcFolder(), "it belongs to the user nobody"));
  ASSERT_EQ(chown(ipcFolder().c_str(), 0, 0), 0);
}

}  // namespace
