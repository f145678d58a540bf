#include "exchange/handofflock.h"

#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <ostream>
#include <utility>
#include <vector>

#include "testenv.h"

// The test program is linked with --wrap=flock: the lock's flock calls come
// here. A test sets beforeNextLock to act between the lock's open of the
// file and its flock, the window in which another run may let go of the
// lock and remove the file; the hook runs once and counts itself.
namespace {
std::function<void()> beforeNextLock;
int hooksRun = 0;
}  // namespace

extern "C" int __real_flock(int fd, int operation);
extern "C" int __wrap_flock(int fd, int operation);
int __wrap_flock(int fd, int operation) {
  if (beforeNextLock) {
    const std::function<void()> hook = std::exchange(beforeNextLock, nullptr);
    ++hooksRun;
    hook();
  }
  return __real_flock(fd, operation);
}

namespace vl {
// Readable attempts in failure messages.
static void PrintTo(HandoffLock::Attempt a, std::ostream* os) {
  *os << (a == HandoffLock::Attempt::Acquired ? "Acquired"
          : a == HandoffLock::Attempt::Busy   ? "Busy"
                                              : "Failed");
}
}  // namespace vl

namespace {

using vl::HandoffLock;
using Attempt = vl::HandoffLock::Attempt;
using vlxtest::ExchangeEnv;

class HandoffLockTest : public ExchangeEnv {};

TEST_F(HandoffLockTest, OneHolderAtATimeAcrossObjectsAndProcesses) {
  HandoffLock a, b;
  ASSERT_EQ(a.tryAcquire(), Attempt::Acquired);
  EXPECT_TRUE(a.held());
  EXPECT_EQ(a.tryAcquire(), Attempt::Acquired);  // the holder asking again
  EXPECT_EQ(vlxtest::listDir(ipcFolder()), std::vector<std::string>{vl::HANDOFF_LOCK_NAME});
  EXPECT_EQ(b.tryAcquire(), Attempt::Busy);
  EXPECT_FALSE(b.held());
  EXPECT_EQ(vlxtest::runInChild([] {
              HandoffLock c;
              return c.tryAcquire() == Attempt::Busy ? 0 : 1;
            }),
            0);
  a.release();
  EXPECT_FALSE(a.held());
  EXPECT_TRUE(vlxtest::listDir(ipcFolder()).empty());  // the holder removes the file
  EXPECT_EQ(b.tryAcquire(), Attempt::Acquired);
  b.release();
  EXPECT_TRUE(vlxtest::listDir(ipcFolder()).empty());
}

// A run that dies (the host crashed) lets go with its process; its lock
// file stays but guards nothing.
TEST_F(HandoffLockTest, AHolderThatDiesLetsGo) {
  EXPECT_EQ(vlxtest::runInChild([] {
              HandoffLock dying;
              if (dying.tryAcquire() != Attempt::Acquired) return 1;
              _exit(0);  // no release
            }),
            0);
  EXPECT_EQ(vlxtest::listDir(ipcFolder()), std::vector<std::string>{vl::HANDOFF_LOCK_NAME});
  HandoffLock next;
  EXPECT_EQ(next.tryAcquire(), Attempt::Acquired);
  next.release();
  EXPECT_TRUE(vlxtest::listDir(ipcFolder()).empty());
}

// Holders remove the file as they let go, so a waiter may lock a file that is
// no longer at the name while a newcomer locks the next one; such a waiter
// must not count itself a holder. First that order is made to happen: the
// waiter has opened the file, the holder lets go (and a newcomer takes the
// lock on a new file), then the waiter locks. Then processes taking and
// letting go of the lock as fast as they can count how many hold it at once.
TEST_F(HandoffLockTest, NeverTwoHoldersUnderContention) {
  for (const bool newcomer : {false, true}) {
    SCOPED_TRACE(newcomer ? "a newcomer takes the lock before the waiter locks"
                          : "nobody else takes the lock");
    HandoffLock holder, waiter, next;
    ASSERT_EQ(holder.tryAcquire(), Attempt::Acquired);
    hooksRun = 0;
    beforeNextLock = [&] {
      holder.release();
      if (newcomer) {
        EXPECT_EQ(next.tryAcquire(), Attempt::Acquired);
      }
    };
    EXPECT_EQ(waiter.tryAcquire(), Attempt::Busy);  // its file is gone: not the lock
    EXPECT_EQ(hooksRun, 1) << "the lock no longer goes through flock: this test proves nothing";
    EXPECT_FALSE(waiter.held());
    EXPECT_FALSE(holder.held());
    EXPECT_EQ(vlxtest::listDir(ipcFolder()).size(), newcomer ? 1u : 0u);
    // The next attempt counts: the newcomer's file is taken, else a new one.
    EXPECT_EQ(waiter.tryAcquire(), newcomer ? Attempt::Busy : Attempt::Acquired);
    next.release();
    waiter.release();
    EXPECT_TRUE(vlxtest::listDir(ipcFolder()).empty());
  }

  struct Shared {
    std::atomic<int> inside, overlaps, taken;
  };
  void* mem = mmap(nullptr, sizeof(Shared), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  Shared* shared = new (mem) Shared{{0}, {0}, {0}};
  constexpr int kProcesses = 4, kRounds = 200;
  std::vector<pid_t> children;
  for (int p = 0; p < kProcesses; ++p) {
    const pid_t pid = fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      HandoffLock lock;
      for (int i = 0; i < kRounds; ++i) {
        Attempt a;
        while ((a = lock.tryAcquire()) == Attempt::Busy) sched_yield();
        if (a == Attempt::Failed) _exit(2);
        if (shared->inside.fetch_add(1) != 0) shared->overlaps.fetch_add(1);
        shared->taken.fetch_add(1);
        sched_yield();
        shared->inside.fetch_sub(1);
        lock.release();
      }
      _exit(0);
    }
    children.push_back(pid);
  }
  for (pid_t pid : children) {
    int st = 0;
    ASSERT_EQ(waitpid(pid, &st, 0), pid);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  EXPECT_EQ(shared->overlaps.load(), 0);
  EXPECT_EQ(shared->taken.load(), kProcesses * kRounds);
  munmap(mem, sizeof(Shared));
  EXPECT_TRUE(vlxtest::listDir(ipcFolder()).empty());
}

// A segment folder that is not private cannot hold the lock: the attempt
// fails with the reason, it does not wait for ever.
TEST_F(HandoffLockTest, FolderNotPrivateFails) {
  vlxtest::makeDirs(ipcFolder(), 0700);
  ASSERT_EQ(chmod(base().c_str(), 0755), 0);
  HandoffLock lock;
  EXPECT_EQ(lock.tryAcquire(), Attempt::Failed);
  EXPECT_FALSE(lock.held());
  EXPECT_NE(lock.error().find("not private"), std::string::npos) << lock.error();
  EXPECT_FALSE(vlxtest::exists(ipcFolder() + "/" + vl::HANDOFF_LOCK_NAME));
}

}  // namespace
