// The user name in the segment folder's name: one that would make the
// folder a path elsewhere is refused before anything is made or removed.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "exchange/ipcsegment.h"
#include "exchange/shmfolder.h"
#include "testenv.h"

namespace {

using vlxtest::ExchangeEnv;

class ShmFolderUserTest : public ExchangeEnv {};

TEST_F(ShmFolderUserTest, UserNameThatLeavesTheFolderIsRefused) {
  struct Case {
    const char* user;
    const char* why;
  };
  const Case cases[] = {
      {"x/../../outside", "it holds a \"/\""},
      {"a/b", "it holds a \"/\""},
      {".", "it is \".\""},
      {"..", "it is \"..\""},
  };
  // A folder of another program's, reachable from TMP through "..": a
  // clean-up there would delete its files.
  const std::string outside = root_ + "/outside";
  vlxtest::makeDirs(outside, 0700);
  vlxtest::writeFile(outside + "/precious", "keep me", 0600);
  vlxtest::makeDirs(tmp() + "/boost_interprocess_x", 0700);
  vlxtest::makeDirs(tmp() + "/boost_interprocess_a", 0700);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.user);
    setEnv("USERNAME", c.user);
    try {
      vl::prepareSharedMemFolder();
      ADD_FAILURE() << "the folder was prepared";
    } catch (const vl::SegmentFolderError& e) {
      EXPECT_EQ(std::string(e.what()), std::string("the user name in USERNAME cannot name the shared memory "
                                                   "folder: ") +
                                           c.why + "; set USERNAME to your login name or unset it");
    }
    EXPECT_THROW(vl::IpcSegment("__vemorAculon_rgb", 16, vl::IpcSegment::Raw), std::exception);
    EXPECT_FALSE(vl::removeSegmentFile("precious"));
    EXPECT_EQ(vlxtest::readFile(outside + "/precious"), "keep me");
    EXPECT_FALSE(vlxtest::exists(tmp() + "/boost_interprocess_."));
    EXPECT_FALSE(vlxtest::exists(tmp() + "/boost_interprocess_.."));
    EXPECT_FALSE(vlxtest::exists(tmp() + "/boost_interprocess_a/b"));
  }
}

}  // namespace
