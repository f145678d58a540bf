/*
 * Tests vl's file trace. With VLTRACE set, even to an empty value, the fileTrace calls append
 * "name - detail" lines to vltrace.txt in the Documents folder, and fileTraceBegin first empties
 * the file and writes a system information header. Without VLTRACE the calls return 0 and leave
 * any existing file alone. The folder comes from XDG_DOCUMENTS_DIR or HOME/Documents and is never
 * created; a missing folder gives a positive return and one line on standard error. Cases that may
 * block, exit or need their own stderr run in forked children through runInChild.
 */
#include "exchange/trace.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "testenv.h"

namespace {

using vlxtest::ExchangeEnv;

// Splits on newlines; a final newline adds no empty entry, so the count equals the lines written.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

class TraceTest : public ExchangeEnv {
 protected:
  std::string traceFile() const { return docs() + "/vltrace.txt"; }
};

TEST_F(TraceTest, WithoutVltraceNothingIsCreatedOrTouched) {
  EXPECT_EQ(vl::fileTraceBegin("VA-Entry Vemor Aculon"), 0);
  EXPECT_EQ(vl::fileTraceInt("VA-Selector", 3), 0);
  EXPECT_FALSE(vlxtest::exists(traceFile()));

  vlxtest::writeFile(traceFile(), "old line\n");
  struct stat before;
  ASSERT_EQ(stat(traceFile().c_str(), &before), 0);
  // Without this pause, a write by the trace could keep the same modification time and go
  // unnoticed.
  usleep(20000);  // mtime resolution is far below 20 ms on the file systems used
  vl::fileTraceBegin("VA-Entry Vemor Aculon");
  vl::fileTraceText("VA-DoStart()", "begin");
  vl::fileTracePointer("VA-getInData() - end", this);
  struct stat after;
  ASSERT_EQ(stat(traceFile().c_str(), &after), 0);
  EXPECT_EQ(after.st_size, before.st_size);
  EXPECT_EQ(after.st_mtim.tv_sec, before.st_mtim.tv_sec);
  EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
}

TEST_F(TraceTest, BeginWritesTheSessionHeaderAndLinesAppend) {
  setEnv("VLTRACE", "");  // an empty value still enables the trace
  vlxtest::writeFile(traceFile(), "line of an earlier session\n");
  ASSERT_EQ(vl::fileTraceBegin("VA-Entry Vemor Aculon"), 0);
  vl::fileTraceText("VA-PluginMain()", "begin");
  vl::fileTraceInt("VA-Selector", 3);
  vl::fileTraceInt("VA-DoStart(), exception", -1004);
  vl::fileTracePointer("VA-Create IPC - end, gIPCProc", this);
  vl::fileTracePointer("VA-getInData() - end", nullptr);

  const std::string text = vlxtest::readFile(traceFile());
  // Lines end in "\n" alone, never "\r\n".
  EXPECT_EQ(text.find('\r'), std::string::npos);
  ASSERT_EQ(text.back(), '\n');
  const std::vector<std::string> l = lines(text);
  // 13 header lines plus the 5 traced lines.
  ASSERT_EQ(l.size(), 18u);
  const char* header[] = {"VA-Entry Vemor Aculon new session",
                          "System Information:",
                          "===================",
                          "OEM ID: [0-9]+",
                          "Processor Architecture: [0-9]+",
                          "CPU Level: [0-9]+",
                          "CPU Revision: [0-9]+",
                          "Number of CPUs: [1-9][0-9]*",
                          "Min Address: [0-9a-f]+",
                          "Max Address: [0-9a-f]{1,8}",
                          "Page size: [1-9][0-9]*",
                          "Windows Version: [0-9]+\\.[0-9]+",
                          "==================="};
  // Each header line is matched against its pattern, since the values vary by machine.
  for (size_t i = 0; i < 13; ++i) {
    SCOPED_TRACE(i);
    EXPECT_TRUE(std::regex_match(l[i], std::regex(header[i]))) << l[i];
  }
  // The expected architecture value is chosen by pointer size: 9 for 8-byte pointers, 0 otherwise.
  EXPECT_EQ(l[4], sizeof(void*) == 8 ? "Processor Architecture: 9" : "Processor Architecture: 0");
  EXPECT_EQ(l[13], "VA-PluginMain() - begin");
  EXPECT_EQ(l[14], "VA-Selector - 3");
  EXPECT_EQ(l[15], "VA-DoStart(), exception - -1004");
  // glibc's %p text ("0x...", "(nil)") is not compared, only the line's frame.
  EXPECT_EQ(l[16].rfind("VA-Create IPC - end, gIPCProc - ", 0), 0u) << l[16];
  // A non-null pointer must leave some text after the separator.
  EXPECT_GT(l[16].size(), std::string("VA-Create IPC - end, gIPCProc - ").size());
  EXPECT_EQ(l[17].rfind("VA-getInData() - end - ", 0), 0u) << l[17];

  // A second run in the same process appends; only begin empties the file.
  vl::fileTraceText("VA-DoStart()", "begin");
  // The 18 lines plus the one appended: the file is not emptied without begin.
  EXPECT_EQ(lines(vlxtest::readFile(traceFile())).size(), 19u);
  vl::fileTraceBegin("VA-Entry Vemor Aculon");
  // begin truncates the file and writes only the 13 header lines again.
  EXPECT_EQ(lines(vlxtest::readFile(traceFile())).size(), 13u);
}

TEST_F(TraceTest, DetailsAreDataAndCannotForgeLines) {
  setEnv("VLTRACE", "1");
  // Format directives must come out literally, and each CR and LF becomes a space. The expected
  // line therefore shows two spaces where "\r\n" was, and the detail cannot start a line of its
  // own.
  vl::fileTraceText("VA-doStart()", "%s%n%x\r\nVA-IPC OutStatus - 0");
  vl::fileTraceText("VA-doStart()", nullptr);
  vl::fileTraceText("VA-doStart()", std::string(10000, 'x').c_str());
  const std::vector<std::string> l = lines(vlxtest::readFile(traceFile()));
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[0], "VA-doStart() - %s%n%x  VA-IPC OutStatus - 0");
  // A null detail is written as "(null)".
  EXPECT_EQ(l[1], "VA-doStart() - (null)");
  // The 10000-character detail is cut so that the whole line, name and separator included, is
  // kTraceLineMax - 1 characters.
  EXPECT_EQ(l[2].size(), static_cast<size_t>(vl::kTraceLineMax) - 1);
}

TEST_F(TraceTest, DocumentsFolderChoice) {
  setEnv("VLTRACE", "1");
  const std::string xdg = root_ + "/xdgdocs";
  vlxtest::makeDirs(xdg);
  setEnv("XDG_DOCUMENTS_DIR", xdg.c_str());
  vl::fileTraceInt("VA-Selector", 1);
  EXPECT_EQ(vlxtest::readFile(xdg + "/vltrace.txt"), "VA-Selector - 1\n");
  // XDG_DOCUMENTS_DIR takes precedence over HOME/Documents.
  EXPECT_FALSE(vlxtest::exists(traceFile()));

  // Empty XDG_DOCUMENTS_DIR: $HOME/Documents.
  setEnv("XDG_DOCUMENTS_DIR", "");
  vl::fileTraceInt("VA-Selector", 2);
  EXPECT_EQ(vlxtest::readFile(traceFile()), "VA-Selector - 2\n");
}

TEST_F(TraceTest, MissingDocumentsFolderReturnsTheErrorAndWritesNothing) {
  setEnv("VLTRACE", "1");
  const std::string newHome = root_ + "/nodocs";
  vlxtest::makeDirs(newHome);
  setEnv("HOME", newHome.c_str());
  EXPECT_GT(vl::fileTraceBegin("VA-Entry Vemor Aculon"), 0);
  EXPECT_GT(vl::fileTraceText("VA-DoStart()", "begin"), 0);
  // Nothing is made under the new HOME, not even Documents.
  EXPECT_TRUE(vlxtest::listDir(newHome).empty());  // the folder is not created
}

TEST_F(TraceTest, UnopenableFileIsSkippedSilently) {
  setEnv("VLTRACE", "1");
  // A folder at the file's name makes opening fail; unlike a missing Documents folder, this still
  // returns 0.
  vlxtest::makeDirs(traceFile());  // a folder where the file should be
  EXPECT_EQ(vl::fileTraceText("VA-DoStart()", "begin"), 0);
  EXPECT_EQ(vl::fileTraceBegin("VA-Entry Vemor Aculon"), 0);
}

// With VLTRACE set and no Documents folder, standard error says once why
// no trace is written (in a child, whose stderr goes to a file).
TEST_F(TraceTest, MissingDocumentsFolderIsSaidOnceOnStandardError) {
  setEnv("VLTRACE", "1");
  const std::string newHome = root_ + "/nodocs";
  vlxtest::makeDirs(newHome);
  setEnv("HOME", newHome.c_str());
  const std::string errFile = root_ + "/stderr.txt";
  const int rc = vlxtest::runInChild([&errFile] {
    // 3 marks a failed redirect, told apart from the expected 0.
    if (!freopen(errFile.c_str(), "w", stderr)) return 3;
    vl::fileTraceBegin("VA-Entry Vemor Aculon");
    vl::fileTraceText("VA-DoStart()", "begin");
    vl::fileTraceInt("VA-Selector", 3);
    vl::fileTracePointer("VA-getInData() - end", nullptr);
    std::fflush(stderr);
    return 0;
  });
  ASSERT_EQ(rc, 0);
  const std::vector<std::string> l = lines(vlxtest::readFile(errFile));
  // Four calls produce a single message.
  ASSERT_EQ(l.size(), 1u) << vlxtest::readFile(errFile);
  const std::string tail =
      ": VLTRACE is set, but no trace is written: there is no Documents folder " + newHome + "/Documents";
  ASSERT_GT(l[0].size(), tail.size());
  // Only the tail is compared; the text before it is not fixed by the test.
  EXPECT_EQ(l[0].substr(l[0].size() - tail.size()), tail);
  EXPECT_TRUE(vlxtest::listDir(newHome).empty());
}

// Whoever can write in the Documents folder may plant something under the
// trace file's name. The trace neither follows, writes nor empties it.
struct PlantCase {
  const char* name;
  enum Kind { LinkToOurFile, OtherUsersFile, OtherUsersFifo } kind;
};

// Lets gtest print a case by its name in failure messages.
void PrintTo(const PlantCase& c, std::ostream* os) { *os << c.name; }

class TracePlantTest : public TraceTest, public ::testing::WithParamInterface<PlantCase> {};

constexpr uid_t kOtherUser = 65534;  // nobody

TEST_P(TracePlantTest, PlantedFileIsLeftAlone) {
  const PlantCase& c = GetParam();
  // A link of our own can be made without privileges; the other two kinds need chown.
  if (c.kind != PlantCase::LinkToOurFile && geteuid() != 0)
    GTEST_SKIP() << "making a file of another user needs root";
  setEnv("VLTRACE", "1");
  const std::string victim = root_ + "/victim.txt";
  const std::string precious = "a line that must stay\n";
  switch (c.kind) {
    case PlantCase::LinkToOurFile:
      vlxtest::writeFile(victim, precious);
      ASSERT_EQ(symlink(victim.c_str(), traceFile().c_str()), 0);
      break;
    case PlantCase::OtherUsersFile:
      // Open to all, yet another user's: the trace must neither append to it nor empty it.
      vlxtest::writeFile(traceFile(), precious, 0666);
      ASSERT_EQ(chown(traceFile().c_str(), kOtherUser, kOtherUser), 0);
      break;
    case PlantCase::OtherUsersFifo:
      ASSERT_EQ(mkfifo(traceFile().c_str(), 0666), 0);
      ASSERT_EQ(chown(traceFile().c_str(), kOtherUser, kOtherUser), 0);
      break;
  }
  // In a child with an alarm: opening a FIFO for writing without a reader
  // would otherwise block for ever.
  const int rc = vlxtest::runInChild([] {
    // SIGALRM ends the child after 20 seconds, so a blocking open shows as rc -1 instead of
    // hanging the suite.
    alarm(20);
    vl::fileTraceBegin("VA-Entry Vemor Aculon");
    vl::fileTraceText("VA-DoStart()", "begin");
    return 0;
  });
  EXPECT_EQ(rc, 0) << "the trace blocked or crashed";
  struct stat st;
  ASSERT_EQ(lstat(traceFile().c_str(), &st), 0);
  switch (c.kind) {
    case PlantCase::LinkToOurFile:
      // The link stays a link, and its target keeps its line.
      EXPECT_TRUE(S_ISLNK(st.st_mode));
      EXPECT_EQ(vlxtest::readFile(victim), precious);
      break;
    case PlantCase::OtherUsersFile:
      EXPECT_EQ(st.st_uid, kOtherUser);
      EXPECT_EQ(vlxtest::readFile(traceFile()), precious);
      break;
    case PlantCase::OtherUsersFifo:
      EXPECT_TRUE(S_ISFIFO(st.st_mode));
      break;
  }
}

const PlantCase kPlantCases[] = {
    {"linkToOurFile", PlantCase::LinkToOurFile},
    {"otherUsersFile", PlantCase::OtherUsersFile},
    {"otherUsersFifo", PlantCase::OtherUsersFifo},
};

// Names each instance after the case's name field.
INSTANTIATE_TEST_SUITE_P(Trace, TracePlantTest, ::testing::ValuesIn(kPlantCases),
                         [](const ::testing::TestParamInfo<PlantCase>& info) { return info.param.name; });

// Two processes append at once without a lock: every line must stay whole.
TEST_F(TraceTest, ConcurrentAppendsKeepLinesWhole) {
  setEnv("VLTRACE", "1");
  constexpr int kLines = 2000;
  auto writer = [](const char* who) {
    return [who]() {
      for (int i = 0; i < kLines; ++i) vl::fileTraceInt(who, i);
      return 0;
    };
  };
  pid_t a = fork();
  // One writer is forked directly and the other runs through runInChild, so both append at once;
  // _exit keeps the first child out of the test.
  if (a == 0) _exit(writer("VA-plugin-side")());
  int rc = vlxtest::runInChild(writer("VQ-editor-side"));
  int st = 0;
  waitpid(a, &st, 0);
  ASSERT_EQ(rc, 0);
  ASSERT_TRUE(WIFEXITED(st));
  const std::vector<std::string> l = lines(vlxtest::readFile(traceFile()));
  ASSERT_EQ(l.size(), 2u * kLines);
  const std::regex whole("(VA-plugin-side|VQ-editor-side) - [0-9]+");
  int next[2] = {0, 0};
  for (const std::string& s : l) {
    ASSERT_TRUE(std::regex_match(s, whole)) << s;
    // The second character, A or Q, tells the two sides apart.
    int side = s[1] == 'A' ? 0 : 1;
    // The number after the last space must count up from 0 for each side, so a lost, repeated or
    // split line breaks the sequence.
    EXPECT_EQ(std::stoi(s.substr(s.rfind(' ') + 1)), next[side]++);  // each side's lines in order
  }
}

}  // namespace
