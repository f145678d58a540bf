// The files vlhost writes besides OUTPUT (--report, --save-descriptor) and
// the files it reads besides INPUT (--descriptor): checked before the
// filter, never INPUT or OUTPUT, written by rename and never through a link
// another user planted in a shared folder; an interrupt during the save
// leaves no temporary file; messages show control characters escaped.
#include <dirent.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <climits>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <thread>

#include "../common/aclfiles.h"
#include "../common/testtools.h"
#include "rig.h"
#include "vlparams.h"

#ifndef VL_TEST_PPM
#include <lcms2.h>
#endif

namespace vltest {
namespace {

bool exists(const std::string& path) {
  struct stat st;
  return lstat(path.c_str(), &st) == 0;
}
std::string ext() { return imageExt(); }

// Names in folder that begin with a dot: temporary files left behind.
std::vector<std::string> hiddenFiles(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (const dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n[0] == '.' && n != "." && n != "..") names.push_back(n);
    }
    closedir(d);
  }
  return names;
}

// A sandbox with a small input image, the stand-in's dump file named.
struct Files {
  Sandbox box;
  TestImage image = makeImage(7, 4, false);
  Files() {
    box.set("VL_STANDIN_DUMP", box.path("dump.txt"));
    saveImage(in(), image);
  }
  std::string in() const { return box.path("in" + ext()); }
  std::string out() const { return box.path("out" + ext()); }
};

// ---- the extra files are checked before the filter, as OUTPUT is ----

// A --report or --save-descriptor file that is INPUT (by name or through a
// link), OUTPUT or the other extra file is refused before the filter runs,
// and so is a --report or OUTPUT that is a --descriptor file read (by name,
// through a link or a hard link); the photograph and the descriptor stay as
// they were.
TEST(VlhostFiles, ExtraFilesNeverReplaceInputOrOutput) {
  Files f;
  const std::string before = readText(f.in());
  ASSERT_EQ(symlink(f.in().c_str(), f.box.path("link.txt").c_str()), 0);
  const std::string descriptor = "DBT_ long 1\n";
  for (const std::string& d : {std::string("d.txt"), "d" + ext()}) std::ofstream(f.box.path(d)) << descriptor;
  ASSERT_EQ(symlink("d.txt", f.box.path("dlink.txt").c_str()), 0);
  ASSERT_EQ(link(f.box.path("d.txt").c_str(), f.box.path("dhard.txt").c_str()), 0);
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string line;  // {in}, {out}, {dir}, {ext} stand for the paths and the image extension
    std::string output = "{out}";
  };
  const Case cases[] = {
      {"descriptor is INPUT",
       {"--save-descriptor", "{in}"},
       "the --save-descriptor file {in} is the same file as INPUT {in}; INPUT is only read and never "
       "overwritten: name another --save-descriptor file"},
      {"report is INPUT",
       {"--report", "{in}"},
       "the --report file {in} is the same file as INPUT {in}; INPUT is only read and never overwritten: "
       "name another --report file"},
      {"report is a link to INPUT",
       {"--report", "{dir}/link.txt"},
       "the --report file {dir}/link.txt is the same file as INPUT {in} (it is a symbolic link to it); INPUT "
       "is only read and never overwritten: name another --report file"},
      {"report is OUTPUT",
       {"--report", "{out}"},
       "the --report file {out} is the same file as OUTPUT {out}: name another --report file"},
      {"descriptor is the report",
       {"--report", "{dir}/r.txt", "--save-descriptor", "{dir}/./r.txt"},
       "the --save-descriptor file {dir}/./r.txt is the same file as the --report file {dir}/r.txt: name "
       "another --save-descriptor file"},
      {"report folder missing",
       {"--report", "{dir}/none/r.txt"},
       "cannot write the --report file {dir}/none/r.txt: the folder {dir}/none does not exist"},
      {"control characters in the name",
       {"--report", "{dir}/none\x1b[2J/r.txt"},
       "cannot write the --report file {dir}/none\\x1b[2J/r.txt: the folder {dir}/none\\x1b[2J does not "
       "exist"},
      {"descriptor folder is a file",
       {"--save-descriptor", "{in}/d.txt"},
       "cannot write the --save-descriptor file {in}/d.txt: {in} is not a folder"},
      {"report is the descriptor read",
       {"--descriptor", "{dir}/d.txt", "--report", "{dir}/d.txt"},
       "the --report file {dir}/d.txt is the same file as the --descriptor file {dir}/d.txt; the "
       "--descriptor file is only read and never overwritten: name another --report file"},
      {"report is a link to the descriptor read",
       {"--descriptor", "{dir}/d.txt", "--report", "{dir}/dlink.txt"},
       "the --report file {dir}/dlink.txt is the same file as the --descriptor file {dir}/d.txt (it is a "
       "symbolic link to it); the --descriptor file is only read and never overwritten: name another "
       "--report file"},
      {"report is the second descriptor read, through a hard link",
       {"--descriptor", "{dir}/d{ext}", "--descriptor", "{dir}/d.txt", "--report", "{dir}/dhard.txt"},
       "the --report file {dir}/dhard.txt is the same file as the --descriptor file {dir}/d.txt; the "
       "--descriptor file is only read and never overwritten: name another --report file"},
      {"OUTPUT is the descriptor read",
       {"--descriptor", "{dir}/d{ext}"},
       "OUTPUT {dir}/d{ext} is the same file as the --descriptor file {dir}/d{ext}; the --descriptor file is "
       "only read and never overwritten: name another OUTPUT",
       "{dir}/d{ext}"},
  };
  auto fill = [&](std::string s) {
    for (const auto& [key, value] : {std::pair<std::string, std::string>{"{in}", f.in()},
                                     {"{out}", f.out()},
                                     {"{dir}", f.box.dir()},
                                     {"{ext}", ext()}}) {
      for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
    }
    return s;
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = {"--no-dialog", "--set", "DBT=1"};
    for (const std::string& o : c.options) args.push_back(fill(o));
    args.insert(args.end(), {f.in(), fill(c.output)});
    const ProcessResult r = runVlhost(f.box, args);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_EQ(r.err, "vlhost: " + fill(c.line) + "\n");
    EXPECT_FALSE(editorRan(f.box));
    EXPECT_FALSE(exists(f.out())) << "OUTPUT was written";
    EXPECT_TRUE(readText(f.in()) == before) << "INPUT was changed";
    for (const std::string& d : {std::string("d.txt"), "d" + ext()})
      EXPECT_EQ(readText(f.box.path(d)), descriptor) << d << " was changed";
  }
}

// A --save-descriptor file that is the --descriptor file read rewrites it
// in the same form: the values replayed, and those the filter recorded.
TEST(VlhostFiles, SaveDescriptorMayRewriteTheDescriptorRead) {
  Files f;
  const std::string d = f.box.path("d.txt");
  std::ofstream(d) << "# mine\nDBT_ long 1\nDRD_ doub 2\n";
  const ProcessResult r =
      runVlhost(f.box, {"--no-dialog", "--descriptor", d, "--save-descriptor", d, f.in(), f.out()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  const std::string saved = readText(d);
  EXPECT_EQ(saved.rfind("DBT_ long 1\nDRD_ doub ", 0), 0u) << saved;
  EXPECT_EQ(saved.find("# mine"), std::string::npos) << saved;
}

// A file whose folder was removed, as the current folder of a shell that
// stays in it after `rmdir`, is refused before the filter: no file can be
// made there any more, and the result would be lost after the filter ran.
TEST(VlhostFiles, AFolderThatWasRemovedIsRefusedBeforeTheFilter) {
#ifdef VL_TEST_EMULATOR
  GTEST_SKIP() << "the shell around vlhost would run through the emulator";
#endif
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string output;
    std::string line;
  };
  const Case cases[] = {
      {"OUTPUT",
       {},
       "out" + ext(),
       "vlhost: cannot write out" + ext() + ": the current folder no longer exists (it was removed)"},
      {"--report",
       {"--report", "r.txt"},
       "{dir}/out" + ext(),
       "vlhost: cannot write the --report file r.txt: the current folder no longer exists (it was removed)"},
      {"--save-descriptor",
       {"--save-descriptor", "./d.desc"},
       "{dir}/out" + ext(),
       "vlhost: cannot write the --save-descriptor file ./d.desc: the current folder no longer exists (it "
       "was "
       "removed)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Files f;
    std::vector<std::string> argv = {
        "/bin/sh",     "-c",       "mkdir gone && cd gone && rmdir ../gone && exec \"$0\" \"$@\"",
        vlhostPath(),  "--plugin", pluginPath(),
        "--no-dialog", "--set",    "DBT=1"};
    argv.insert(argv.end(), c.options.begin(), c.options.end());
    std::string output = c.output;
    if (output.rfind("{dir}", 0) == 0) output.replace(0, 5, f.box.dir());
    argv.insert(argv.end(), {f.in(), output});
    const ProcessResult r = f.box.run(argv);
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_EQ(r.err, c.line + "\n");
    EXPECT_FALSE(editorRan(f.box)) << "the filter ran";
    EXPECT_FALSE(exists(f.out()));
  }
}

// An extra file that is a link (in a folder of the user's own) is written
// through: the link stays and the file it leads to gets the text, as a new
// file renamed into place; a hard link to the old file keeps the old text.
TEST(VlhostFiles, ExtraFilesAreWrittenByRenameThroughTheirLinks) {
  Files f;
  const std::string target = f.box.path("saved/report.txt");
  ASSERT_EQ(mkdir(f.box.path("saved").c_str(), 0700), 0);
  std::ofstream(target) << "old report\n";
  ASSERT_EQ(link(target.c_str(), f.box.path("saved/copy.txt").c_str()), 0);
  ASSERT_EQ(symlink(target.c_str(), f.box.path("report.txt").c_str()), 0);
  const ProcessResult r =
      runVlhost(f.box, {"--no-dialog", "--set", "DBT=1", "--report", f.box.path("report.txt"),
                     "--save-descriptor", f.box.path("desc.txt"), f.in(), f.out()});
  ASSERT_EQ(r.exitCode, 0) << r.err;
  struct stat st;
  ASSERT_EQ(lstat(f.box.path("report.txt").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link was replaced";
  EXPECT_EQ(readText(target).rfind("call ", 0), 0u) << readText(target);
  EXPECT_EQ(readText(f.box.path("saved/copy.txt")), "old report\n") << "written through the old file";
  EXPECT_EQ(readText(f.box.path("desc.txt")).rfind("DBT_ long 1\n", 0), 0u);
  EXPECT_TRUE(hiddenFiles(f.box.dir()).empty());
  EXPECT_TRUE(hiddenFiles(f.box.path("saved")).empty());
}

// ---- links in a folder that others may write (as /tmp) ----

std::string userText(uid_t uid) {
  const passwd* pw = getpwuid(uid);
  return pw && pw->pw_name && *pw->pw_name
             ? "the user " + std::string(pw->pw_name) + " (uid " + std::to_string(uid) + ")"
             : "the user id " + std::to_string(uid);
}

// Another user's link in a folder that others may write (its group or all,
// sticky or not: without the sticky bit they may even rename their link over
// a name that stood there) decides nothing: OUTPUT, --report and
// --save-descriptor through it are refused before the filter, naming the
// link and its owner, and the file it leads to stays as it was. A link of
// the user's own or of the folder's owner is written through, and so is
// another user's link in a folder only its owner may write. The links and
// folders of "another user" (uid 65534) are made with lchown, which needs
// root.
TEST(VlhostFiles, LinksOfOtherUsersInSharedFoldersAreNotFollowed) {
  if (geteuid() != 0) GTEST_SKIP() << "making links of another user (lchown) needs root";
  const uid_t other = 65534;
  struct Case {
    const char* name;
    const char* option;  // "" OUTPUT, else the option whose file is the link
    mode_t folderMode;
    bool folderOfOther;  // the folder belongs to uid 65534
    bool linkOfOther;    // the link belongs to uid 65534
    const char* refused;     // the folder as the refusal describes it; null: written through
    bool viaFolder = false;  // the link leads to the victim's folder, not the file
  };
  const char* const tmp = "sticky and writable by all, as /tmp";
  const Case cases[] = {
      {"OUTPUT, another user's link", "", 01777, false, true, tmp},
      {"report, another user's link", "--report", 01777, false, true, tmp},
      {"descriptor, another user's link", "--save-descriptor", 01777, false, true, tmp},
      {"OUTPUT, through another user's link to a folder", "", 01777, false, true, tmp, true},
      {"OUTPUT, the folder owner's link", "", 01777, true, true, nullptr},
      {"report, own link in another user's folder", "--report", 01777, true, false, nullptr},
      {"OUTPUT, another user's link in a folder writable by all", "", 0777, false, true, "writable by all"},
      {"report, another user's link in a group's folder", "--report", 02775, false, true,
       "writable by its group"},
      {"OUTPUT, through another user's link to a folder, in a group's folder", "", 0770, false, true,
       "writable by its group", true},
      {"OUTPUT, the group folder owner's link", "", 02775, true, true, nullptr},
      {"OUTPUT, another user's link in a folder only its owner writes", "", 0755, false, true, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Files f;
    const bool image = *c.option == '\0';
    const std::string name = image ? "result" + ext() : "result.txt";
    const std::string victim =
        f.box.path("private/" + (image ? "wedding" + ext() : std::string("notes.txt")));
    ASSERT_EQ(mkdir(f.box.path("private").c_str(), 0700), 0);
    if (image) {
      saveImage(victim, makeImage(3, 3, false, 5));
    } else {
      std::ofstream(victim) << "private notes\n";
    }
    const std::string before = readText(victim);
    const std::string shared = f.box.path("shared");
    ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
    ASSERT_EQ(chmod(shared.c_str(), c.folderMode), 0);
    if (c.folderOfOther) {
      ASSERT_EQ(chown(shared.c_str(), other, other), 0);
    }
    const std::string link = shared + "/" + (c.viaFolder ? std::string("pictures") : name);
    ASSERT_EQ(symlink(c.viaFolder ? f.box.path("private").c_str() : victim.c_str(), link.c_str()), 0);
    const std::string given = c.viaFolder ? link + victim.substr(victim.rfind('/')) : link;
    if (c.linkOfOther) {
      ASSERT_EQ(lchown(link.c_str(), other, other), 0);
    }

    std::vector<std::string> args = {"--no-dialog", "--set", "DBT=1"};
    if (!image) args.insert(args.end(), {c.option, given});
    args.insert(args.end(), {f.in(), image ? given : f.out()});
    const ProcessResult r = runVlhost(f.box, args);
    if (c.refused) {
      EXPECT_EQ(r.exitCode, 2) << r.err;
      EXPECT_EQ(r.err,
                "vlhost: cannot write " + (image ? "" : std::string("the ") + c.option + " file ") + given +
                    (c.viaFolder ? ": it leads through the symbolic link " + link + ", which belongs to "
                                 : std::string(": it is a symbolic link that belongs to ")) +
                    userText(other) + ", and in the folder " + shared + " (" + c.refused +
                    ") a link is followed only when it belongs to you or to the folder's owner\n");
      EXPECT_FALSE(editorRan(f.box));
      EXPECT_TRUE(readText(victim) == before) << "the linked file was replaced";
    } else {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_FALSE(readText(victim) == before) << "not written through the link";
    }
    struct stat st;
    ASSERT_EQ(lstat(link.c_str(), &st), 0);
    EXPECT_TRUE(S_ISLNK(st.st_mode));
  }
}

// ---- an interrupt while the results are written ----

// The seam VLHOST_TEST_SIGNAL_AT sends vlhost the signal at a given moment
// from the end of the filter's Start on. Before the first file is written
// the run is cancelled;
// once writing has begun every file is finished (also on SIGHUP, as when
// the terminal is closed, and SIGQUIT). No temporary file stays.
TEST(VlhostFiles, InterruptDuringTheSaveLeavesNoTemporaryFile) {
  struct Case {
    const char* point;
    int exitCode;
    bool written;
    std::string line;  // {out}, {report} stand for the paths
  };
  const Case cases[] = {
      // Start has returned, its own interrupt handler still in place.
      {"start-end", 1, false, "vlhost: the filter was cancelled; nothing written"},
      {"start-end:INT", 1, false, "vlhost: the filter was cancelled; nothing written"},
      {"start-end:HUP", 1, false, "vlhost: the filter was cancelled; nothing written"},
      {"start-end:QUIT", 1, false, "vlhost: the filter was cancelled; nothing written"},
      {"before-save", 1, false, "vlhost: the filter was cancelled; nothing written"},
      {"save", 1, true,
       "vlhost: interrupted by SIGTERM while the results were written; the save was finished first: written "
       "{out}, {report}"},
      {"save:INT", 1, true,
       "vlhost: interrupted by SIGINT while the results were written; the save was finished first: written "
       "{out}, {report}"},
      {"text", 1, true,
       "vlhost: interrupted by SIGTERM while the results were written; the save was finished first: written "
       "{out}, {report}"},
      {"save:HUP", 1, true,
       "vlhost: interrupted by SIGHUP while the results were written; the save was finished first: written "
       "{out}, {report}"},
      {"text:HUP", 1, true,
       "vlhost: interrupted by SIGHUP while the results were written; the save was finished first: written "
       "{out}, {report}"},
      {"save:QUIT", 1, true,
       "vlhost: interrupted by SIGQUIT while the results were written; the save was finished first: written "
       "{out}, {report}"},
      // After vlhost has said all it says: the files are complete, and the
      // run ends as it would have.
      {"end", 0, true, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.point);
    Files f;
    f.box.set("VLHOST_TEST_SIGNAL_AT", c.point);
    const std::string report = f.box.path("report.txt");
    const ProcessResult r = runVlhost(f.box, {"--no-dialog", "--report", report, f.in(), f.out()});
    EXPECT_EQ(r.signal, 0) << "vlhost was killed by the signal";
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    std::string line = c.line;
    for (const auto& [key, value] :
         {std::pair<std::string, std::string>{"{out}", f.out()}, {"{report}", report}}) {
      for (size_t at; (at = line.find(key)) != std::string::npos;) line.replace(at, key.size(), value);
    }
    EXPECT_EQ(r.err, line.empty() ? line : line + "\n");
    EXPECT_EQ(exists(f.out()), c.written);
    EXPECT_EQ(exists(report), c.written);
    if (c.written) {
      EXPECT_EQ(loadImage(f.out()).v, inverted(f.image, 0, 0, f.image.width, f.image.height).v);
    }
    EXPECT_TRUE(hiddenFiles(f.box.dir()).empty()) << hiddenFiles(f.box.dir()).front();
  }
}

// A cancelled run writes none of the files: Ctrl-C while the filter runs
// and Cancel in the editor's window leave an existing report and
// descriptor as they were and make no new ones, as the message says.
TEST(VlhostFiles, ACancelledRunWritesNothing) {
  struct Case {
    const char* name;
    const char* variable;  // of the stand-in editor
    const char* value;
  };
  const Case cases[] = {
      {"Ctrl-C while the filter runs", "VL_STANDIN_INTERRUPT_AT_START", "1"},
      {"Cancel in the window", "VL_STANDIN_MODE", "cancel"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Files f;
    f.box.set(c.variable, c.value);
    const std::string report = f.box.path("s.txt"), descriptor = f.box.path("s.desc");
    std::ofstream(report) << "earlier report\n";
    const ProcessResult r = runVlhost(
        f.box, {"--set", "DBT=1", "--report", report, "--save-descriptor", descriptor, f.in(), f.out()});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(r.err, "vlhost: the filter was cancelled; nothing written\n");
    EXPECT_FALSE(exists(f.out())) << "OUTPUT was written";
    EXPECT_EQ(readText(report), "earlier report\n");
    EXPECT_FALSE(exists(descriptor)) << "the descriptor was written";
    EXPECT_TRUE(hiddenFiles(f.box.dir()).empty());
  }
}

// A file that cannot be written when the results are saved (its folder
// removed after the check) is named; the others are still written.
TEST(VlhostFiles, EveryFileThatFailsIsNamedAndTheOthersWritten) {
  struct Case {
    const char* name;
    std::vector<std::string> removed;  // folders removed after the check
    std::vector<std::string> lines;    // {dir} stands for the sandbox
  };
  const Case cases[] = {
      {"the report",
       {"r"},
       {"vlhost: cannot write the --report file {dir}/r/s.txt: cannot create a temporary file in its folder "
        "(No such file or directory)"}},
      {"OUTPUT and the report",
       {"o", "r"},
       {"vlhost: cannot write {dir}/o/out" + ext() +
            ": cannot create a temporary file in its folder (No such file or directory)",
        "vlhost: cannot write the --report file {dir}/r/s.txt: cannot create a temporary file in its folder "
        "(No such file or directory)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Files f;
    std::string command = "rmdir";
    for (const char* d : {"o", "r", "d"}) ASSERT_EQ(mkdir(f.box.path(d).c_str(), 0700), 0);
    for (const std::string& d : c.removed) command += " '" + f.box.path(d) + "'";
    f.box.set("VLHOST_TEST_RUN_AT", "before-save");
    f.box.set("VLHOST_TEST_RUN", command);
    const std::string out = f.box.path("o/out" + ext()), descriptor = f.box.path("d/s.desc");
    const ProcessResult r =
        runVlhost(f.box, {"--no-dialog", "--set", "DBT=1", "--report", f.box.path("r/s.txt"),
                          "--save-descriptor", descriptor, f.in(), out});
    EXPECT_EQ(r.exitCode, 2) << r.err;
    std::string expected;
    for (std::string line : c.lines) {
      for (size_t at; (at = line.find("{dir}")) != std::string::npos;) line.replace(at, 5, f.box.dir());
      expected += line + "\n";
    }
    EXPECT_EQ(r.err, expected);
    EXPECT_EQ(readText(descriptor).rfind("DBT_ long 1\n", 0), 0u) << "the descriptor was not written";
    EXPECT_EQ(exists(out), c.removed.size() == 1);
  }
}

// `command` as a shell command line that runs it as the other user, for the
// seam VLHOST_TEST_RUN (the command holds no double quotes).
std::string asOtherUserShell(const std::string& command) {
  std::string prefix;
  for (const std::string& a : asOtherUser({"/bin/sh", "-c"})) prefix += a + " ";
  return prefix + "\"" + command + "\"";
}

// ---- a folder swapped while the filter runs ----

// In a sticky folder open to all, a folder "bobdir" is checked as the
// folder of OUTPUT, --report and --save-descriptor; while the filter runs
// (the seam VLHOST_TEST_RUN_AT runs a command after the filter) it is
// renamed and a link to the victim's folder takes its name. The files go
// to the folder that was checked; the victim's files stay as they were.
void swapFolderWhileTheFilterRuns(bool byOtherUser) {
  Files f;
  const std::string shared = f.box.path("shared"), bobdir = shared + "/bobdir",
                    precious = f.box.path("precious");
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(chmod(shared.c_str(), 01777), 0);
  ASSERT_EQ(mkdir(bobdir.c_str(), 0700), 0);
  ASSERT_EQ(chmod(bobdir.c_str(), 0777), 0);
  ASSERT_EQ(mkdir(precious.c_str(), 0700), 0);
  const std::vector<std::string> names = {"out" + ext(), "r.txt", "d.desc"};
  for (const std::string& n : names) std::ofstream(precious + "/" + n) << "precious " << n << "\n";
  std::string command =
      "mv '" + bobdir + "' '" + bobdir + ".old' && ln -s '" + precious + "' '" + bobdir + "'";
  if (byOtherUser) {
    ASSERT_EQ(chown(bobdir.c_str(), kOtherUser, kOtherUser), 0);
    ASSERT_EQ(chmod(f.box.dir().c_str(), 0755), 0);  // the other user reaches the shared folder
    command = asOtherUserShell(command);
  }
  f.box.set("VLHOST_TEST_RUN_AT", "before-save");
  f.box.set("VLHOST_TEST_RUN", command);
  const ProcessResult r =
      runVlhost(f.box, {"--no-dialog", "--set", "DBT=1", "--set", "DRD=1", "--report", bobdir + "/r.txt",
                        "--save-descriptor", bobdir + "/d.desc", f.in(), bobdir + "/" + names[0]});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  struct stat st;
  ASSERT_EQ(lstat(bobdir.c_str(), &st), 0);
  ASSERT_TRUE(S_ISLNK(st.st_mode)) << "the folder was not swapped";
  if (byOtherUser) {
    EXPECT_EQ(st.st_uid, kOtherUser);
  }
  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    EXPECT_EQ(readText(precious + "/" + n), "precious " + n + "\n") << "the victim's file was replaced";
    EXPECT_TRUE(exists(bobdir + ".old/" + n)) << "not written to the folder that was checked";
  }
  EXPECT_EQ(loadImage(bobdir + ".old/" + names[0]).v,
            inverted(f.image, 0, 0, f.image.width, f.image.height).v);
  EXPECT_EQ(readText(bobdir + ".old/d.desc").rfind("DBT_ long 1\n", 0), 0u);
  EXPECT_TRUE(hiddenFiles(precious).empty());
  EXPECT_TRUE(hiddenFiles(bobdir + ".old").empty());
}

TEST(VlhostFiles, AFolderSwappedByTheUserChangesNothing) { swapFolderWhileTheFilterRuns(false); }

// The same swap by another user (uid 65534), who owns bobdir; vlhost runs
// as root and the victim's folder is root's own.
TEST(VlhostFiles, AFolderSwappedByAnotherUserChangesNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user (setpriv) needs root";
  const std::string missing = programMissing("/usr/bin/setpriv", "util-linux");
  if (!missing.empty()) GTEST_FAIL() << missing;
  swapFolderWhileTheFilterRuns(true);
}

// ---- OUTPUT replaced while the filter runs ----

// A private OUTPUT (0600) in a folder others may write (not sticky) is
// renamed while the filter runs, and a file open to all (0666) takes its
// name, put there by the user or by another user (uid 65534). OUTPUT is
// still written (vlhost was asked to write that name), but the file put
// there lends it nothing: the result is private, as the file checked was.
void replaceOutputWhileTheFilterRuns(bool byOtherUser) {
  Files f;
  const std::string shared = f.box.path("shared"), out = shared + "/out" + ext();
  ASSERT_EQ(mkdir(shared.c_str(), 0700), 0);
  ASSERT_EQ(chmod(shared.c_str(), 0777), 0);
  saveImage(out, makeImage(3, 3, false, 5));
  ASSERT_EQ(chmod(out.c_str(), 0600), 0);
  std::string command = "mv '" + out + "' '" + out + ".away' && printf theirs > '" + shared +
                        "/x' && chmod 0666 '" + shared + "/x' && mv '" + shared + "/x' '" + out + "'";
  if (byOtherUser) {
    ASSERT_EQ(chmod(f.box.dir().c_str(), 0755), 0);  // the other user reaches the shared folder
    command = asOtherUserShell(command);
  }
  f.box.set("VLHOST_TEST_RUN_AT", "before-save");
  f.box.set("VLHOST_TEST_RUN", command);
  const ProcessResult r = runVlhost(f.box, {"--no-dialog", "--set", "DBT=1", f.in(), out});
  EXPECT_EQ(r.exitCode, 0) << r.err;
  EXPECT_EQ(r.err, "");
  ASSERT_TRUE(exists(out + ".away")) << "OUTPUT was not replaced while the filter ran";
  struct stat st;
  ASSERT_EQ(stat(out.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0600u) << std::oct << (st.st_mode & 07777);
  EXPECT_EQ(st.st_uid, geteuid());
  EXPECT_EQ(loadImage(out).v, inverted(f.image, 0, 0, f.image.width, f.image.height).v);
  EXPECT_TRUE(hiddenFiles(shared).empty());
}

TEST(VlhostFiles, OutputReplacedByTheUserLendsNothing) { replaceOutputWhileTheFilterRuns(false); }

TEST(VlhostFiles, OutputReplacedByAnotherUserLendsNothing) {
  if (geteuid() != 0) GTEST_SKIP() << "acting as another user (setpriv) needs root";
  const std::string missing = programMissing("/usr/bin/setpriv", "util-linux");
  if (!missing.empty()) GTEST_FAIL() << missing;
  replaceOutputWhileTheFilterRuns(true);
}

// ---- what OUTPUT keeps of the file it replaces ----

// A member of a team (kOtherUser, with the team's group) saves a team file
// of another user (0640 or 0660, group team) in the team's 2775 folder: the
// result keeps the bits and the group, so no one else may read it, and the
// team may still write it where it could; it becomes the member's, who may
// not give a file away.
TEST(VlhostFiles, AMemberSavingATeamFileKeepsItsBitsAndGroup) {
  if (geteuid() != 0) GTEST_SKIP() << "files of another user and a run as a team member need root";
  const std::string missing = programMissing("/usr/bin/setpriv", "util-linux");
  if (!missing.empty()) GTEST_FAIL() << missing;
#ifdef VL_TEST_EMULATOR
  GTEST_SKIP() << "setpriv cannot start vlhost through the emulator";
#endif
  constexpr uid_t kAlice = 65533;
  constexpr gid_t kTeam = 65532;
  for (const mode_t mode : {0640u, 0660u}) {
    SCOPED_TRACE(std::to_string(mode));
    Files f;
    const ProgramCopies copies = copyProgramsForOtherUser(f.box);
    ASSERT_EQ(chown(f.box.path("tmp").c_str(), kOtherUser, kOtherUser), 0);
    f.box.unset("VLTRACE");
    ASSERT_EQ(chmod(f.in().c_str(), 0644), 0);
    const std::string team = f.box.path("team"), plan = team + "/plan" + ext();
    ASSERT_EQ(mkdir(team.c_str(), 0700), 0);
    ASSERT_EQ(chown(team.c_str(), kAlice, kTeam), 0);
    ASSERT_EQ(chmod(team.c_str(), 02775), 0);
    saveImage(plan, makeImage(3, 3, false, 5));
    ASSERT_EQ(chown(plan.c_str(), kAlice, kTeam), 0);
    ASSERT_EQ(chmod(plan.c_str(), mode), 0);
    const ProcessResult r = f.box.run(asOtherUser(
        {copies.vlhost, "--plugin", copies.plugin, "--no-dialog", "--set", "DBT=1", f.in(), plan}, {kTeam}));
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, "");
    struct stat st;
    ASSERT_EQ(stat(plan.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, mode) << std::oct << (st.st_mode & 07777);
    EXPECT_EQ(st.st_uid, kOtherUser);
    EXPECT_EQ(st.st_gid, kTeam);
    EXPECT_EQ(loadImage(plan).v, inverted(f.image, 0, 0, f.image.width, f.image.height).v);
    EXPECT_TRUE(hiddenFiles(team).empty());
  }
}

// OUTPUT and the --report file keep their access ACL and user.* attributes
// (read back with getfacl and getfattr). Where the ACL cannot be set (the
// seam VLHOST_TEST_NO_ACL, as on a file system without ACLs), the result's
// bits give no one more than the ACL did: the group's come from the ACL's
// group entry, not from the mask the old file's bits showed, and a note
// says so for each file.
TEST(VlhostFiles, OutputKeepsItsAclAndUserAttributes) {
  const std::string kListed = "user::rw-\nuser:65533:rw-\ngroup::---\nmask::rw-\nother::---";
  const std::string kNote =
      ": its access control list (ACL) was not kept (Operation not supported); its permission bits, 0600, "
      "give no one more access than the ACL did\n";
  struct Case {
    const char* name;
    bool aclsUnsupported;
    std::string acl;  // as getfacl lists it
    mode_t mode;
  } cases[] = {{"the ACL kept", false, kListed, 0660},
               {"no ACL can be set", true, "user::rw-\ngroup::---\nother::---", 0600}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Files f;
    const AclFolder acls(f.box.dir(), VL_TEST_BUILD_DIR);
    ASSERT_EQ(acls.problem(), "");
    const std::string out = acls.path() + "/photo" + ext(), report = acls.path() + "/report.txt";
    saveImage(out, makeImage(3, 3, false, 5));
    std::ofstream(report) << "an older report\n";
    for (const std::string& file : {out, report}) {
      ASSERT_TRUE(setAcl(file, "u::rw,u:65533:rw,g::---,m::rw,o::---"));
      ASSERT_TRUE(setUserAttribute(file, "user.comment", "a comment"));
    }
    if (c.aclsUnsupported) f.box.set("VLHOST_TEST_NO_ACL", "1");
    const ProcessResult r =
        runVlhost(f.box, {"--no-dialog", "--set", "DBT=1", "--report", report, f.in(), out});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    EXPECT_EQ(r.err, c.aclsUnsupported ? "vlhost: note: " + out + kNote + "vlhost: note: the --report file " +
                                             report + kNote
                                       : "");
    for (const std::string& file : {out, report}) {
      SCOPED_TRACE(file);
      EXPECT_EQ(aclOf(file), c.acl);
      EXPECT_EQ(userAttributeOf(file, "user.comment"), "a comment");
      struct stat st;
      ASSERT_EQ(stat(file.c_str(), &st), 0);
      EXPECT_EQ(st.st_mode & 07777, c.mode) << std::oct << (st.st_mode & 07777);
    }
    EXPECT_EQ(loadImage(out).v, inverted(f.image, 0, 0, f.image.width, f.image.height).v);
    EXPECT_EQ(readText(report).rfind("call ", 0), 0u) << readText(report);
  }
}

// ---- OUTPUT made beforehand for the result (--reserved) ----

// The identity of a file as `stat -c %d:%i` prints it.
std::string identityOf(const std::string& path) {
  struct stat st;
  if (lstat(path.c_str(), &st) != 0) return "none";
  return std::to_string(uint64_t(st.st_dev)) + ":" + std::to_string(uint64_t(st.st_ino));
}

// With --reserved DEV:INO, OUTPUT is written over that empty file at its
// name or not at all: a link found at the name (followed, it would replace
// another photograph of the user's), another file or none, when OUTPUT is
// checked or when it is saved (the seam VLHOST_TEST_RUN_AT puts it there
// while the filter runs), is refused with the reason, and whatever is at
// the name is left as it is. The status says whether the result was
// written: 3, not 1 or 2, when it was and a fault came after it.
TEST(VlhostFiles, AReservedOutputIsWrittenOverThatFileOrNotAtAll) {
  // What is put at OUTPUT's name before vlhost runs (done here: a shell
  // would run through the emulator in a cross build).
  enum class Before { Nothing, Link, Other, Removed };
  struct Case {
    const char* name;
    Before before;
    const char* during;  // a shell command run in the folder at the seam "before-save" ("" none)
    std::vector<std::string> options;
    int exitCode;
    std::string line;  // {out}, {victim}, {id} stand for the paths and the identity
    const char* left;  // what stays at OUTPUT's name: "result", "link", "other", "none"
  };
  const char* refused = "vlhost: cannot write {out}: ";
  const std::string saved = std::string(refused) +
                            "the file made for it beforehand is no longer at its name (it was removed or "
                            "replaced meanwhile)";
  const std::string link = "rm out{ext} && ln -s private/wedding{ext} out{ext}";
  const std::string other = "printf theirs > x && mv x out{ext}";
  const Case cases[] = {
      {"the file made for it", Before::Nothing, "", {}, 0, "", "result"},
      {"a link at its name",
       Before::Link,
       "",
       {},
       2,
       std::string(refused) +
           "it is a symbolic link (to {victim}), and OUTPUT must be the file --reserved {id} names, made for "
           "the result: a link at its name is not followed",
       "link"},
      {"another file at its name",
       Before::Other,
       "",
       {},
       2,
       std::string(refused) +
           "another file has taken its name: OUTPUT must be the file --reserved {id} names, made for the "
           "result",
       "other"},
      {"no file at its name",
       Before::Removed,
       "",
       {},
       2,
       std::string(refused) +
           "it does not exist, and OUTPUT must be the file --reserved {id} names, made for the result",
       "none"},
      {"a link put at its name while the filter runs", Before::Nothing, link.c_str(), {}, 2, saved, "link"},
      {"another file put at its name while the filter runs",
       Before::Nothing,
       other.c_str(),
       {},
       2,
       saved,
       "other"},
      {"the file removed while the filter runs", Before::Nothing, "rm out{ext}", {}, 2, saved, "none"},
      {"written, then the report fails",
       Before::Nothing,
       "",
       {"--report", "/dev/full"},
       3,
       "vlhost: cannot write the --report file /dev/full: write error (No space left on device)",
       "result"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Files f;
    const std::string victim = f.box.path("private/wedding" + ext());
    ASSERT_EQ(mkdir(f.box.path("private").c_str(), 0700), 0);
    saveImage(victim, makeImage(3, 3, false, 5));
    const std::string victimBefore = readText(victim);
    std::ofstream(f.out()).flush();
    const std::string id = identityOf(f.out());
    auto fill = [&](std::string s) {
      char* real = realpath(victim.c_str(), nullptr);
      const std::string victimReal = real ? real : victim;
      std::free(real);
      for (const auto& [key, value] : {std::pair<std::string, std::string>{"{out}", f.out()},
                                       {"{victim}", victimReal},
                                       {"{id}", id},
                                       {"{ext}", ext()}}) {
        for (size_t at; (at = s.find(key)) != std::string::npos;) s.replace(at, key.size(), value);
      }
      return s;
    };
    if (c.before == Before::Link || c.before == Before::Removed) {
      ASSERT_EQ(unlink(f.out().c_str()), 0);
    }
    if (c.before == Before::Link) {
      ASSERT_EQ(symlink(("private/wedding" + ext()).c_str(), f.out().c_str()), 0);
    }
    if (c.before == Before::Other) {
      std::ofstream(f.box.path("x")) << "theirs";
      ASSERT_EQ(rename(f.box.path("x").c_str(), f.out().c_str()), 0);
    }
    if (*c.during) {
      f.box.set("VLHOST_TEST_RUN_AT", "before-save");
      f.box.set("VLHOST_TEST_RUN", "cd '" + f.box.dir() + "' && " + fill(c.during));
    }
    std::vector<std::string> args = {"--no-dialog", "--set", "DBT=1", "--reserved", id};
    args.insert(args.end(), c.options.begin(), c.options.end());
    args.insert(args.end(), {f.in(), f.out()});
    const ProcessResult r = runVlhost(f.box, args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_EQ(r.err, c.line.empty() ? "" : fill(c.line) + "\n");
    EXPECT_TRUE(readText(victim) == victimBefore) << "the other photograph was replaced";
    struct stat st;
    const bool there = lstat(f.out().c_str(), &st) == 0;
    const std::string left = !there                          ? "none"
                             : S_ISLNK(st.st_mode)           ? "link"
                             : readText(f.out()) == "theirs" ? "other"
                             : identityOf(f.out()) == id     ? "the empty file"
                                                             : "result";
    EXPECT_EQ(left, c.left);
    if (left == "result") {
      EXPECT_EQ(loadImage(f.out()).v, inverted(f.image, 0, 0, f.image.width, f.image.height).v);
    }
    EXPECT_TRUE(hiddenFiles(f.box.dir()).empty());
  }
}

// --reserved takes DEV:INO, two decimal numbers.
TEST(VlhostFiles, AReservedValueIsTwoNumbers) {
  for (const char* value : {"", "12", "12:", ":34", "12:x", "-1:2", "12:34:56", "0x1:2"}) {
    SCOPED_TRACE(value);
    Files f;
    const ProcessResult r = runVlhost(f.box, {"--no-dialog", "--reserved", value, f.in(), f.out()});
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_EQ(r.err, std::string("vlhost: --reserved takes DEV:INO, the device and inode numbers of a file "
                                 "(stat -c %d:%i): ") +
                         value + "\nTry 'vlhost --help'.\n");
    EXPECT_FALSE(editorRan(f.box));
    EXPECT_FALSE(exists(f.out()));
  }
}

// ---- the report and the descriptor on vlhost's own streams ----

// "-", /dev/stdout, /dev/stderr, /dev/fd/N and character devices write the
// text to that stream as it stands: a file opened for appending keeps its
// earlier lines (two texts on one stream are both appended, one after the
// other), a pipe gets the text, and a write error is reported with its
// reason. A standard stream that is closed is refused before the filter.
// The redirections are made by a shell around vlhost.
TEST(VlhostFiles, StreamsAreWrittenAsTheyStand) {
#ifdef VL_TEST_EMULATOR
  GTEST_SKIP() << "the shell around vlhost would run through the emulator";
#endif
  const std::string report = "call ", descriptor = "DBT_ long 1\n";
  struct Case {
    const char* name;
    std::vector<std::string> options;
    std::string redirect;  // the shell's, after vlhost's command line
    const char* file;      // the file that gets the texts ("" none)
    std::vector<std::string> texts;  // the starts of the texts it gets after its earlier line, in order
    int exitCode;
    std::string err;  // {dir} stands for the sandbox
    bool refused;     // before the filter
  };
  const Case cases[] = {
      {"- appended to a log", {"--time", "--report", "-"}, ">> log.txt", "log.txt", {report}, 0, "", false},
      {"/dev/stdout appended to a log",
       {"--time", "--report", "/dev/stdout"},
       ">> log.txt",
       "log.txt",
       {report},
       0,
       "",
       false},
      {"/dev/stderr appended to a log",
       {"--report", "/dev/stderr"},
       "2>> log.txt",
       "log.txt",
       {report},
       0,
       "",
       false},
      {"/dev/fd/3 appended to a log",
       {"--save-descriptor", "/dev/fd/3"},
       "3>> log.txt",
       "log.txt",
       {descriptor},
       0,
       "",
       false},
      {"- and /dev/stdout both appended to one log",
       {"--report", "-", "--save-descriptor", "/dev/stdout"},
       ">> log.txt",
       "log.txt",
       {report, descriptor},
       0,
       "",
       false},
      {"/dev/stdout into a pipe",
       {"--report", "/dev/stdout"},
       "| cat >> log.txt",
       "log.txt",
       {report},
       0,
       "",
       false},
      {"/dev/stdout on a full disk",
       {"--report", "/dev/stdout", "--save-descriptor", "{dir}/d.desc"},
       "> /dev/full",
       "",
       {},
       2,
       "vlhost: cannot write the --report file /dev/stdout: write error (No space left on device)\n",
       false},
      {"/dev/full named",
       {"--report", "/dev/full", "--save-descriptor", "{dir}/d.desc"},
       "",
       "",
       {},
       2,
       "vlhost: cannot write the --report file /dev/full: write error (No space left on device)\n",
       false},
      {"/dev/null named",
       {"--report", "/dev/null", "--save-descriptor", "/dev/null"},
       "",
       "",
       {},
       0,
       "",
       false},
      {"/dev/fd/0 open for reading",
       {"--report", "/dev/fd/0"},
       "< /dev/null",
       "",
       {},
       2,
       "vlhost: cannot write the --report file /dev/fd/0: it names vlhost's descriptor 0, which is open for "
       "reading only\n",
       true},
      {"- with standard output closed",
       {"--report", "-"},
       ">&-",
       "",
       {},
       2,
       "vlhost: cannot write the --report file -: it names vlhost's standard output (descriptor 1), which is "
       "closed\n",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Files f;
    auto fill = [&](std::string s) {
      for (size_t at; (at = s.find("{dir}")) != std::string::npos;) s.replace(at, 5, f.box.dir());
      return s;
    };
    std::ofstream(f.box.path("log.txt")) << "earlier line\n";
    std::vector<std::string> argv = {"/bin/sh",     "-c",       "\"$0\" \"$@\" " + c.redirect,
                                     vlhostPath(),  "--plugin", pluginPath(),
                                     "--no-dialog", "--set",    "DBT=1"};
    for (const std::string& o : c.options) argv.push_back(fill(o));
    argv.insert(argv.end(), {f.in(), f.out()});
    const ProcessResult r = f.box.run(argv);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.err;
    EXPECT_EQ(r.err, fill(c.err));
    EXPECT_EQ(exists(f.out()), !c.refused) << "refused before the filter";
    if (*c.file) {
      const std::string text = readText(f.box.path(c.file));
      EXPECT_EQ(text.rfind("earlier line\n", 0), 0u) << "the earlier lines are gone: " << text;
      size_t at = 0;
      for (const std::string& start : c.texts) {
        at = text.find(start, at);
        EXPECT_NE(at, std::string::npos) << start << " is missing or out of order in: " << text;
      }
      if (c.options[0] == "--time") {
        EXPECT_TRUE(
            std::regex_search(text, std::regex("^earlier line\nvlhost: the filter took [0-9.]+ s\ncall ")))
            << text;
      }
    }
    if (c.exitCode == 2 && !c.refused) {
      EXPECT_EQ(readText(f.box.path("d.desc")).rfind(descriptor, 0), 0u) << "the descriptor was not written";
    }
  }
}

// ---- descriptor files ----

// A descriptor file that is a folder, a device, too large, holds a NUL byte
// or a CR other than a line end's is refused before the filter; the message names the file and
// shows the line's control characters escaped.
TEST(VlhostDescriptors, BadDescriptorFilesAreRefused) {
  struct Case {
    const char* name;
    std::string content;  // written to {file}; "" with path set
    std::string path;     // a path other than {file}
    std::string line;     // {file} stands for the path
  };
  const Case cases[] = {
      {"folder", "", "{dir}", "vlhost: the descriptor file {file} is a folder"},
      {"device", "", "/dev/zero", "vlhost: the descriptor file {file} is a device or socket, not a file"},
      {"too large", "# " + std::string(1 << 20, 'x') + "\n", "",
       "vlhost: the descriptor file {file} is larger than 1 MiB; a descriptor holds a few lines"},
      {"NUL byte", std::string("DRD_ doub 2\0.5\n", 15), "",
       "vlhost: {file}: descriptor line 1 (\"DRD_ doub 2\\x00.5\"): it holds a NUL byte"},
      {"CR inside a line", "DBT_ long 1\r2\r\n", "",
       "vlhost: {file}: descriptor line 1 (\"DBT_ long 1\\r2\\r\"): bad integer"},
      {"terminal escape", "DRD_ doub 2\x1b[2J\n", "",
       "vlhost: {file}: descriptor line 1 (\"DRD_ doub 2\\x1b[2J\"): bad number"},
      {"escape in a key", "DR\x1b_ long 1\n", "",
       "vlhost: {file} line 1: DR\\x1b_ long 1: unknown key DR\\x1b_; the keys are DBT, DRD, DDR, DLM, PSP, "
       "PRD and PDT (see vlhost --help)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Files f;
    std::string file = f.box.path("values\x07.txt");
    if (c.path == "{dir}") {
      file = f.box.dir();
    } else if (!c.path.empty()) {
      file = c.path;
    } else {
      std::ofstream(file, std::ios::binary) << c.content;
    }
    const ProcessResult r = runVlhost(f.box, {"--no-dialog", "--descriptor", file, f.in(), f.out()});
    EXPECT_EQ(r.exitCode, 2) << r.err;
    std::string shown = file;
    if (shown.find('\x07') != std::string::npos) shown.replace(shown.find('\x07'), 1, "\\a");
    std::string line = c.line;
    line.replace(line.find("{file}"), 6, shown);
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), line);
    EXPECT_FALSE(editorRan(f.box));
  }
}

// Of two descriptor files the later one's values win, as among --set
// values, and --set wins over both; a FIFO is read like a file.
TEST(VlhostDescriptors, LaterValuesWinAndAPipeIsRead) {
  Files f;
  std::ofstream(f.box.path("one.txt")) << "DRD_ doub 1.2\nDDR_ doub 10\n";
  std::ofstream(f.box.path("two.txt")) << "DRD_ doub 2.4\n";
  ASSERT_EQ(mkfifo(f.box.path("pipe.txt").c_str(), 0600), 0);
  std::thread writer([&] { std::ofstream(f.box.path("pipe.txt")) << "PSP_ doub 0.5\nDDR_ doub 20\n"; });
  const ProcessResult r = runVlhost(
      f.box, {"--no-dialog", "--descriptor", f.box.path("one.txt"), "--set", "DLM=0.25", "--descriptor",
              f.box.path("two.txt"), "--descriptor", f.box.path("pipe.txt"), f.in(), f.out()});
  // A writer still waiting for a reader (a vlhost that never opened the
  // pipe) is let through, so the join cannot hang.
  const int reader = open(f.box.path("pipe.txt").c_str(), O_RDONLY | O_NONBLOCK);
  writer.join();
  if (reader >= 0) close(reader);
  ASSERT_EQ(r.exitCode, 0) << r.err;
  // DBT DRD DDR DLM PSP PRD PDT as the editor received them.
  std::istringstream initial(readDump(f.box.path("dump.txt"))["initial"]);
  double v[7] = {};
  for (double& x : v) initial >> x;
  EXPECT_EQ(v[1], 2.4);
  EXPECT_EQ(v[2], 20.0);
  EXPECT_EQ(v[3], 0.25);
  EXPECT_EQ(v[4], 0.5);
}

// ---- errors found up front ----

// A silent run of blur type 3 with a blur radius below 0.6 has no kernel to
// estimate: refused before the image is read. At 0.6 it runs.
TEST(VlhostValues, BlurType3NeedsARadiusOfAtLeast06) {
  struct Case {
    const char* name;
    std::vector<std::string> sets;
    std::string descriptor;
    std::string shown;  // what the message says of DRD; "" accepted
  };
  const Case cases[] = {
      {"radius below", {"DBT=3", "DRD=0.5"}, "", "0.5"},
      {"default radius", {"DBT=3"}, "", "0, the default"},
      {"from a descriptor", {}, "DBT_ long 3\nDRD_ doub 0.3\n", "0.3"},
      {"a later radius wins", {"DRD=3", "DBT=3", "DRD=0.59"}, "", "0.59"},
      {"radius 0.6", {"DBT=3", "DRD=0.6"}, "", ""},
      {"another blur type", {"DBT=1", "DRD=0"}, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Files f;
    // Large enough for the estimation at radius 0.6.
    saveImage(f.in(), makeImage(vlEstimateMinSide(1), vlEstimateMinSide(1), false));
    std::vector<std::string> args = {"--no-dialog"};
    if (!c.descriptor.empty()) {
      std::ofstream(f.box.path("values.txt")) << c.descriptor;
      args.insert(args.end(), {"--descriptor", f.box.path("values.txt")});
    }
    for (const std::string& s : c.sets) args.insert(args.end(), {"--set", s});
    args.insert(args.end(), {f.in(), f.out()});
    const ProcessResult r = runVlhost(f.box, args);
    if (c.shown.empty()) {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      continue;
    }
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_EQ(r.err,
              "vlhost: blur type 3 needs a blur radius of at least 0.6 (DRD is " + c.shown +
                  "): the blur is estimated with a kernel of 2 x int(DRD x 10 / 6) + 1 pixels, and below "
                  "0.6 there is none (see \"Blur type 3\" in vlhost --help)\n");
    EXPECT_FALSE(editorRan(f.box));
  }
}

// A silent run of blur type 3 estimates the blur on the centre of the image
// (or --rect), at most 1024 x 1024 pixels: one too small for the kernel of
// the radius is refused before the filter with the size as the reason and
// the largest radius that fits, never an engine error under the filter's
// box.
TEST(VlhostValues, BlurType3NeedsARegionLargeEnoughForItsKernel) {
  struct Case {
    int width, height;
    std::vector<std::string> args;
    std::string why;  // "" accepted
  };
  const std::string small = "the image is too small for a blur radius of ";
  const Case cases[] = {
      {48, 48, {"--set", "DRD=6"}, small + "6: at most 3 fits 48 x 48 pixels"},
      {10, 10, {"--set", "DRD=0.6"}, small + "0.6: 10 x 10 pixels, and blur type 3 needs at least 27 x 27"},
      {512, 3, {"--set", "DRD=3"}, small + "3: 512 x 3 pixels, and blur type 3 needs at least 27 x 27"},
      {64,
       64,
       {"--set", "DRD=3", "--rect", "0,0,30,64"},
       "the --rect rectangle is too small for a blur radius of 3: at most 1.2 fits 30 x 64 pixels"},
      {76, 77, {"--set", "DRD=6"}, small + "6: at most 5.4 fits 76 x 77 pixels"},
      // Each step's smallest side: one pixel less does not fit the step, and
      // the side itself fits it but not the next step.
      {26, 26, {"--set", "DRD=0.6"}, small + "0.6: 26 x 26 pixels, and blur type 3 needs at least 27 x 27"},
      {27, 27, {"--set", "DRD=1.2"}, small + "1.2: at most 0.6 fits 27 x 27 pixels"},
      {29, 29, {"--set", "DRD=1.2"}, small + "1.2: at most 0.6 fits 29 x 29 pixels"},
      {30, 30, {"--set", "DRD=1.8"}, small + "1.8: at most 1.2 fits 30 x 30 pixels"},
      {33, 33, {"--set", "DRD=1.8"}, small + "1.8: at most 1.2 fits 33 x 33 pixels"},
      {34, 34, {"--set", "DRD=2.4"}, small + "2.4: at most 1.8 fits 34 x 34 pixels"},
      {40, 40, {"--set", "DRD=2.4"}, small + "2.4: at most 1.8 fits 40 x 40 pixels"},
      {41, 41, {"--set", "DRD=3"}, small + "3: at most 2.4 fits 41 x 41 pixels"},
      {45, 45, {"--set", "DRD=3"}, small + "3: at most 2.4 fits 45 x 45 pixels"},
      {46, 46, {"--set", "DRD=3.6"}, small + "3.6: at most 3 fits 46 x 46 pixels"},
      {48, 48, {"--set", "DRD=3.6"}, small + "3.6: at most 3 fits 48 x 48 pixels"},
      {49, 49, {"--set", "DRD=4.2"}, small + "4.2: at most 3.6 fits 49 x 49 pixels"},
      {54, 54, {"--set", "DRD=4.2"}, small + "4.2: at most 3.6 fits 54 x 54 pixels"},
      {55, 55, {"--set", "DRD=4.8"}, small + "4.8: at most 4.2 fits 55 x 55 pixels"},
      {62, 62, {"--set", "DRD=4.8"}, small + "4.8: at most 4.2 fits 62 x 62 pixels"},
      {63, 63, {"--set", "DRD=5.4"}, small + "5.4: at most 4.8 fits 63 x 63 pixels"},
      {66, 66, {"--set", "DRD=5.4"}, small + "5.4: at most 4.8 fits 66 x 66 pixels"},
      {67, 67, {"--set", "DRD=6"}, small + "6: at most 5.4 fits 67 x 67 pixels"},
      {76, 76, {"--set", "DRD=6"}, small + "6: at most 5.4 fits 76 x 76 pixels"},
      {77, 77, {"--set", "DRD=6"}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.why);
    Files f;
    saveImage(f.in(), makeImage(c.width, c.height, false));
    std::vector<std::string> args = {"--no-dialog", "--set", "DBT=3"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {f.in(), f.out()});
    const ProcessResult r = runVlhost(f.box, args);
    EXPECT_EQ(r.exitCode, c.why.empty() ? 0 : 2) << r.err;
    EXPECT_EQ(editorRan(f.box), c.why.empty());
    if (!c.why.empty()) {
      EXPECT_EQ(r.err, "vlhost: blur type 3 cannot estimate the blur: " + c.why +
                           " (see \"Blur type 3\" in vlhost --help)\n");
    }
  }
}

// The image library's reason is never cut, however long the path: a load
// of a missing file in a folder path of some 3000 bytes ends with the
// cause.
TEST(VlhostMessages, LongPathsKeepTheReason) {
  Files f;
  std::string folder = f.box.dir();
  while (folder.size() < 3000) {
    folder += "/" + std::string(200, 'd');
    ASSERT_EQ(mkdir(folder.c_str(), 0700), 0);
  }
  const std::string missing = folder + "/missing" + ext();
  const ProcessResult r = runVlhost(f.box, {"--no-dialog", missing, f.out()});
  EXPECT_EQ(r.exitCode, 2) << r.err;
  const std::string start = "vlhost: Cannot load image file \"" + missing + "\": ";
  EXPECT_EQ(r.err.rfind(start, 0), 0u) << r.err;
  EXPECT_GT(r.err.size(), start.size() + 3);
  EXPECT_EQ(r.err.substr(r.err.size() - 2), ".\n") << r.err;
}

// Start failures vlhost can say more of than the plug-in's box: an editor
// ended by a signal, a registry without the editor's folder, a USERNAME
// that would put the segment folder elsewhere. The boxes stay as they are.
TEST(VlhostMessages, StartFailuresSayWhatToDo) {
  const std::string generic = "Cannot Proceed: Error: please report this error to Vemor Labs.";
  struct Case {
    const char* name;
    std::function<void(Sandbox&)> setup;
    std::vector<std::string> boxes;
    std::string line;  // {reg} stands for the registry store
  };
  const Case cases[] = {
      {"editor killed by a signal",
       [](Sandbox& b) { b.set("VL_STANDIN_MODE", "abort"); },
       {generic},
       "vlhost: the editor ended by signal 6 (Aborted)"},
      {"no registry",
       [](Sandbox& b) { b.clearRegistry(); },
       {"Cannot Proceed: Error: cannot read common runtime path registry.", generic},
       "vlhost: the editor's folder could not be read from the registry store {reg}; run scripts/install.sh "
       "to register the editor there (VL_REGISTRY_ROOT names another store)"},
      {"user name with a slash",
       [](Sandbox& b) { b.set("USERNAME", "x/../../elsewhere"); },
       {"Cannot Proceed: Error: C++ exception\nError: the user name in USERNAME cannot name the shared "
        "memory "
        "folder: it holds a \"/\"; set USERNAME to your login name or unset it."},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Files f;
    c.setup(f.box);
    const ProcessResult r = runVlhost(f.box, {"--no-dialog", f.in(), f.out()});
    EXPECT_EQ(r.exitCode, 1) << r.err;
    EXPECT_EQ(boxLines(r.err), c.boxes) << r.err;
    std::string line = c.line;
    if (line.find("{reg}") != std::string::npos) line.replace(line.find("{reg}"), 5, f.box.path("reg"));
    if (!line.empty()) {
      EXPECT_NE(r.err.find("\n" + line + "\n"), std::string::npos) << r.err;
    }
    EXPECT_EQ(r.err.find("ended by signal") != std::string::npos,
              c.line.find("ended by signal") != std::string::npos);
  }
}

// --time counts the filter alone: a wait for another run is said apart. The
// first run's editor is held until the second has waited at least 0.5 s.
TEST(VlhostMessages, TimeLeavesTheWaitForAnotherRunOut) {
  Files a, b;
  b.box.set("TMP", a.box.path("tmp"));
  a.box.set("VL_STANDIN_HOLD", a.box.path("release"));
  BackgroundRun runA(a.box, vlhostCommand({"--no-dialog", a.in(), a.out()}), 30);
  auto waitFor = [](const std::function<bool()>& cond) {
    for (int i = 0; i < 4000 && !cond(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
    return cond();
  };
  EXPECT_TRUE(waitFor([&] { return exists(a.box.path("release.held")) || runA.done(); }));
  BackgroundRun runB(b.box, vlhostCommand({"--no-dialog", "--time", b.in(), b.out()}), 30);
  EXPECT_TRUE(waitFor([&] {
    return readText(b.box.path("stderr.txt")).find("vlhost: waiting for another run") != std::string::npos ||
           runB.done();
  }));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::ofstream(a.box.path("release")).put('\n');
  const ProcessResult& ra = runA.result();
  const ProcessResult& rb = runB.result();
  EXPECT_EQ(ra.exitCode, 0) << ra.err;
  ASSERT_EQ(rb.exitCode, 0) << rb.err;
  std::smatch m;
  ASSERT_TRUE(
      std::regex_match(rb.out, m,
                       std::regex("vlhost: the filter took ([0-9.]+) s \\(after ([0-9.]+) s of waiting "
                                  "for another run\\)\n")))
      << rb.out;
  EXPECT_GE(std::stod(m[2]), 0.5);
}

#ifndef VL_TEST_PPM
// sRGB with a private tag of `extra` bytes: a sound profile of any size.
std::vector<uint8_t> paddedSrgbProfile(size_t extra) {
  cmsHPROFILE p = cmsCreate_sRGBProfile();
  std::vector<uint8_t> pad(extra, 0x5a);
  cmsWriteRawTag(p, cmsTagSignature(0x766c7064), pad.data(), cmsUInt32Number(pad.size()));
  cmsUInt32Number size = 0;
  cmsSaveProfileToMem(p, nullptr, &size);
  std::vector<uint8_t> out(size);
  cmsSaveProfileToMem(p, out.data(), &size);
  cmsCloseProfile(p);
  return out;
}

// A save that OUTPUT's format cannot take (a profile over 16 MiB into a
// PNG, more than 65500 pixels a side into a JPEG) is refused before the
// filter runs, with the reason the save would give; nothing is written.
// The same input into a format that holds it runs.
TEST(VlhostFiles, SaveThatWouldFailIsRefusedBeforeTheFilter) {
  Sandbox box;
  box.set("VL_STANDIN_DUMP", box.path("dump.txt"));
  TestImage bigProfile = makeImage(8, 4, false);
  bigProfile.icc = paddedSrgbProfile(size_t(17) << 20);
  saveImage(box.path("profile.tif"), bigProfile);
  saveImage(box.path("wide.png"), makeImage(65501, 1, false));
  struct Case {
    const char* in;
    const char* out;
    std::string reason;  // empty: the run goes ahead
  } cases[] = {
      {"profile.tif", "out.png", "the colour profile is too large for a PNG file ("},
      {"wide.png", "out.jpg",
       "the image is too large for a JPEG file (65501 x 1 pixels; at most 65500 pixels a side)"},
      {"wide.png", "out.png", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in) + " to " + c.out);
    unlink(box.path("dump.txt").c_str());
    const ProcessResult r =
        runVlhost(box, {"--no-dialog", "--set", "DBT=1", box.path(c.in), box.path(c.out)});
    if (c.reason.empty()) {
      EXPECT_EQ(r.exitCode, 0) << r.err;
      EXPECT_TRUE(exists(box.path(c.out)));
      continue;
    }
    EXPECT_EQ(r.exitCode, 2) << r.err;
    EXPECT_EQ(r.err.find("vlhost: Cannot save image file \"" + box.path(c.out) + "\": " + c.reason), 0u)
        << r.err;
    EXPECT_FALSE(editorRan(box));
    EXPECT_FALSE(exists(box.path(c.out)));
  }
}
void writeFile(const std::string& path, const std::string& bytes) {
  std::ofstream(path, std::ios::binary) << bytes;
}

std::string withJpegSegments(const std::string& jpeg, const std::string& segments) {
  return jpeg.substr(0, 2) + segments + jpeg.substr(2);
}

std::string jpegSegment(uint8_t marker, const std::string& data) {
  const size_t n = data.size() + 2;
  return std::string{char(0xFF), char(marker), char(n >> 8), char(n & 0xFF)} + data;
}

std::string pngChunk(const std::string& type, const std::string& data) {
  // CRC-32 of the type and data, as the PNG format defines it.
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char b : type + data) {
    crc ^= b;
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  crc ^= 0xFFFFFFFFu;
  auto be = [](uint32_t v) { return std::string{char(v >> 24), char(v >> 16), char(v >> 8), char(v)}; };
  return be(uint32_t(data.size())) + type + data + be(crc);
}

// What OUTPUT's format cannot hold of the input's metadata is said in a
// note before the filter runs, as alpha and the profile are: IPTC and other
// Photoshop resources into a PNG, a PNG's texts besides the comment into a
// JPEG or TIFF, a comment into a TIFF, any metadata into a PPM. An OUTPUT
// of the input's format gets no note.
TEST(VlhostFiles, MetadataTheOutputCannotHoldIsNoted) {
  Sandbox box;
  box.set("VL_STANDIN_DUMP", box.path("dump.txt"));
  const TestImage image = makeImage(8, 4, false);
  saveImage(box.path("plain.jpg"), image);
  saveImage(box.path("plain.png"), image);
  // An IPTC keyword in a Photoshop resource, and a comment.
  const std::string iptc = std::string("\x1c\x02\x19\x00\x06", 5) + "deblur";
  const std::string photoshop = std::string(
                                    "Photoshop 3.0\0"
                                    "8BIM\x04\x04\0\0\0\0\0",
                                    25) +
                                char(iptc.size()) + iptc;
  writeFile(box.path("in.jpg"),
            withJpegSegments(readText(box.path("plain.jpg")),
                             jpegSegment(0xED, photoshop) + jpegSegment(0xFE, "A comment")));
  // Photoshop resources without IPTC: the resolution (300 dpi as 16.16
  // fixed point, in inches) alone.
  const std::string resolution("\x01\x2c\0\0\0\x01\0\x01\x01\x2c\0\0\0\x01\0\x01", 16);
  writeFile(box.path("resources.jpg"),
            withJpegSegments(readText(box.path("plain.jpg")),
                             jpegSegment(0xED, std::string("Photoshop 3.0\0"
                                                           "8BIM\x03\xed\0\0\0\0\0\x10",
                                                           26) +
                                                   resolution)));
  const std::string png = readText(box.path("plain.png"));
  const size_t afterHeader = 8 + 25;
  writeFile(box.path("in.png"),
            png.substr(0, afterHeader) + pngChunk("tEXt", std::string("Author\0Ann", 10)) +
                pngChunk("tEXt", std::string("Comment\0A comment", 17)) + png.substr(afterHeader));
  struct Case {
    const char* in;
    const char* out;
    std::vector<std::string> notes;
  } cases[] = {
      {"in.jpg", "out.png", {" has IPTC metadata, which a PNG file cannot hold; the output has none\n"}},
      {"in.jpg", "out.tif", {" has a comment, which a TIFF file cannot hold; the output has none\n"}},
      {"in.jpg",
       "out.ppm",
       {" has metadata (EXIF, IPTC, XMP, comments or text chunks), which a PPM file cannot hold; the output "
        "has "
        "none\n"}},
      {"in.jpg", "out.jpg", {}},
      {"resources.jpg",
       "out.png",
       {" has Photoshop image resources (resolution, paths and the like), which a PNG file cannot hold; the "
        "output has none\n"}},
      {"resources.jpg", "out.tif", {}},
      {"in.png",
       "out.jpg",
       {" has PNG text chunks besides its comment, which a JPEG file cannot hold; the output has none\n"}},
      {"in.png",
       "out.tif",
       {" has PNG text chunks besides its comment, which a TIFF file cannot hold; the output has none\n",
        " has a comment, which a TIFF file cannot hold; the output has none\n"}},
      {"in.png", "out.png", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.in) + " to " + c.out);
    const ProcessResult r =
        runVlhost(box, {"--no-dialog", "--set", "DBT=1", box.path(c.in), box.path(c.out)});
    EXPECT_EQ(r.exitCode, 0) << r.err;
    size_t notes = 0;
    for (size_t at = r.err.find("vlhost: note: "); at != std::string::npos;
         at = r.err.find("vlhost: note: ", at + 1))
      ++notes;
    EXPECT_EQ(notes, c.notes.size()) << r.err;
    for (const std::string& note : c.notes)
      EXPECT_NE(r.err.find("vlhost: note: " + box.path(c.in) + note), std::string::npos) << r.err;
  }
}
#endif

}  // namespace
}  // namespace vltest
