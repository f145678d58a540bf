// Fixture and helpers for the exchange tests: each case gets a fresh folder
// holding its own TMP, system temporary folder (TMPDIR), home with Documents,
// and registry root; USERNAME is fixed, VLTRACE and XDG_DOCUMENTS_DIR are
// unset. TearDown checks that no segment file is left and removes the folder.
#pragma once

#include <gtest/gtest.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

namespace vlxtest {

class ExchangeEnv : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // Sets or (value null) unsets a variable; the fixture restores it.
  void setEnv(const char* name, const char* value);

  std::string root_;  // the case's folder
  std::string tmp() const { return root_ + "/tmp"; }
  std::string sysTmp() const { return root_ + "/systmp"; }
  std::string home() const { return root_ + "/home"; }
  std::string docs() const { return home() + "/Documents"; }
  std::string registry() const { return root_ + "/registry"; }
  std::string base() const { return tmp() + "/boost_interprocess_vltester"; }
  std::string ipcFolder() const { return base() + "/Vemor_IPC"; }

 private:
  std::vector<std::pair<std::string, std::pair<bool, std::string>>> saved_;
};

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& bytes, unsigned mode = 0644);
bool exists(const std::string& path);  // lstat succeeds
long long fileSize(const std::string& path);
std::vector<std::string> listDir(const std::string& path);  // sorted, without . and ..
void makeDirs(const std::string& path, unsigned mode = 0755);
void removeTree(const std::string& path);  // never follows symbolic links

// Runs fn in a forked child; returns its exit status (fn's result), or -1
// when it died from a signal. The child never returns into the test.
int runInChild(const std::function<int()>& fn);

// A pipe to sequence a parent and a forked child.
struct Pipe {
  Pipe();
  ~Pipe();
  void signal();  // writes one byte
  void wait();    // reads one byte
  int fd[2];
};

}  // namespace vlxtest
