#include "exchange/ipcsegment.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <boost/interprocess/exceptions.hpp>
#include <csignal>
#include <cstring>
#include <limits>
#include <thread>

#include "testenv.h"

namespace {

using vl::IpcSegment;
using vlxtest::ExchangeEnv;
using namespace std::string_literals;

const std::string kParam = "__vemorAculon_param";
const std::string kRgb = "__vemorAculon_rgb";

class IpcSegmentTest : public ExchangeEnv {
 protected:
  std::string file(const std::string& name) const { return ipcFolder() + "/" + name; }
  std::string traceText() const { return vlxtest::readFile(docs() + "/vltrace.txt"); }
};

// The header as stored, field by field at the build's offsets.
struct RawHeader {
  uint64_t countOrSize;
  uint32_t lockWord, recursion, owner, zero;
};
RawHeader parseHeader(const std::string& bytes) {
  RawHeader h{};
  const size_t w = sizeof(std::size_t);
  EXPECT_EQ(bytes.size(), w + 16);
  if (bytes.size() != w + 16) return h;
  std::memcpy(&h.countOrSize, bytes.data(), w);  // little-endian: the low bytes come first
  std::memcpy(&h.lockWord, bytes.data() + w, 4);
  std::memcpy(&h.recursion, bytes.data() + w + 4, 4);
  std::memcpy(&h.owner, bytes.data() + w + 8, 4);
  std::memcpy(&h.zero, bytes.data() + w + 12, 4);
  return h;
}

TEST_F(IpcSegmentTest, HeaderSizeOfTheBuild) {
  EXPECT_EQ(sizeof(vl::SegHeader), sizeof(void*) == 8 ? 24u : 20u);
}

TEST_F(IpcSegmentTest, CreateLayouts) {
  struct Case {
    IpcSegment::Kind kind;
    size_t countOrSize, payload;
  } cases[] = {{IpcSegment::Typed, 1, 360},
               {IpcSegment::Typed, 2, 720},
               {IpcSegment::Raw, 16, 16},
               {IpcSegment::Raw, 1, 1},
               {IpcSegment::Raw, 100000, 100000}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.payload);
    IpcSegment seg(kParam, c.countOrSize, c.kind);
    EXPECT_TRUE(seg.created());
    EXPECT_EQ(seg.countOrSize(), c.countOrSize);
    EXPECT_EQ(seg.payloadSize(), c.payload);
    EXPECT_TRUE(seg.guardOk());
    const std::string data = vlxtest::readFile(file(kParam));
    ASSERT_EQ(data.size(), c.payload + 16);
    EXPECT_EQ(data, std::string(c.payload, '\0') + std::string(16, '\x08'));
    const RawHeader h = parseHeader(vlxtest::readFile(file(kParam + "Info")));
    EXPECT_EQ(h.countOrSize, c.countOrSize);  // typed: the record count, raw: the bytes
    EXPECT_EQ(h.lockWord, 0u);
    EXPECT_EQ(h.recursion, 0u);
    EXPECT_EQ(h.owner, 0xFFFFFFFFu);
    EXPECT_EQ(h.zero, 0u);
    struct stat st;
    ASSERT_EQ(stat(file(kParam).c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Writes through data() reach the file.
    seg.data()[0] = 0x5A;
    EXPECT_EQ(vlxtest::readFile(file(kParam))[0], '\x5A');
  }
  EXPECT_TRUE(vlxtest::listDir(ipcFolder()).empty());  // each destructor removed its files
}

TEST_F(IpcSegmentTest, CreateReplacesStaleFiles) {
  vlxtest::makeDirs(ipcFolder(), 0700);
  chmod(base().c_str(), 0700);
  vlxtest::writeFile(file(kRgb), std::string(5, 'j'), 0600);
  vlxtest::writeFile(file(kRgb + "Info"), std::string(77, 'j'), 0600);
  IpcSegment seg(kRgb, 64, IpcSegment::Raw);
  EXPECT_EQ(vlxtest::fileSize(file(kRgb)), 80);
  EXPECT_EQ(vlxtest::fileSize(file(kRgb + "Info")), static_cast<long long>(sizeof(vl::SegHeader)));
  EXPECT_TRUE(seg.guardOk());
  EXPECT_EQ(seg.data()[0], 0);
}

TEST_F(IpcSegmentTest, OpenSeesTheCreatorsSegment) {
  IpcSegment creator(kParam, 1, IpcSegment::Typed);
  creator.data()[100] = 42;
  auto opener = IpcSegment::openTyped(kParam);
  EXPECT_FALSE(opener->created());
  EXPECT_EQ(opener->countOrSize(), 1u);
  EXPECT_EQ(opener->payloadSize(), 360u);
  EXPECT_TRUE(opener->guardOk());
  EXPECT_EQ(opener->data()[100], 42);
  opener->data()[359] = 7;
  EXPECT_EQ(creator.data()[359], 7);
  // Opening checks no guard: a damaged guard is the reader's finding.
  creator.data()[360] = 9;
  auto again = IpcSegment::openTyped(kParam);
  EXPECT_FALSE(again->guardOk());
}

TEST_F(IpcSegmentTest, OpenOfAMissingSegmentRaisesNotReady) {
  setEnv("VLTRACE", "1");
  for (auto open : {IpcSegment::openTyped, IpcSegment::openRaw}) {
    try {
      open("__vemorAculon_srcIcc");
      ADD_FAILURE() << "no error";
    } catch (int code) {
      EXPECT_EQ(code, vl::CVLIPC_SHM_OPEN_NOT_READY);
    }
  }
  EXPECT_EQ(traceText(),
            "VA-OpenSharedMem(), exception CVLIPC_SHM_OPEN_NOT_READY - "s + std::strerror(ENOENT) + "\n" +
                "VA-OpenSharedMem(), exception CVLIPC_SHM_OPEN_NOT_READY - " + std::strerror(ENOENT) + "\n");
}

// Header and data file written by another process: every size is checked
// against the files before anything is mapped or read at it.
TEST_F(IpcSegmentTest, HostileHeadersAreRefused) {
  setEnv("VLTRACE", "1");
  const size_t w = sizeof(std::size_t);
  auto setCount = [w](std::string& h, uint64_t v) { std::memcpy(&h[0], &v, w); };
  struct Case {
    const char* what;
    IpcSegment::Kind kind;
    std::function<void(std::string& header, std::string& data)> damage;
  } cases[] = {
      {"size larger than the mapping", IpcSegment::Raw,
       [&](std::string& h, std::string&) { setCount(h, 17); }},
      {"size far beyond the mapping", IpcSegment::Raw,
       [&](std::string& h, std::string&) { setCount(h, 1u << 30); }},
      {"negative size", IpcSegment::Raw, [&](std::string& h, std::string&) { setCount(h, ~uint64_t(0)); }},
      {"size that wraps with the guard", IpcSegment::Raw,
       [&](std::string& h, std::string&) { setCount(h, std::numeric_limits<std::size_t>::max() - 8); }},
      {"size smaller than the mapping", IpcSegment::Raw,
       [&](std::string& h, std::string&) { setCount(h, 8); }},
      {"zero size", IpcSegment::Raw, [&](std::string& h, std::string&) { setCount(h, 0); }},
      {"record count 2 over one record", IpcSegment::Typed,
       [&](std::string& h, std::string&) { setCount(h, 2); }},
      {"record count that overflows", IpcSegment::Typed,
       [&](std::string& h, std::string&) { setCount(h, std::numeric_limits<std::size_t>::max() / 360 + 2); }},
      {"negative record count", IpcSegment::Typed,
       [&](std::string& h, std::string&) { setCount(h, ~uint64_t(0)); }},
      {"truncated header", IpcSegment::Raw, [](std::string& h, std::string&) { h.resize(10); }},
      {"empty header", IpcSegment::Raw, [](std::string& h, std::string&) { h.clear(); }},
      {"header of the other build", IpcSegment::Raw,
       [w](std::string& h, std::string&) { h.resize(w == 8 ? 20 : 24); }},
      {"truncated data file", IpcSegment::Raw, [](std::string&, std::string& d) { d.resize(d.size() - 1); }},
      {"empty data file", IpcSegment::Typed, [](std::string&, std::string& d) { d.clear(); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const size_t n = c.kind == IpcSegment::Typed ? 1 : 16;
    IpcSegment creator(kRgb, n, c.kind);
    std::string header = vlxtest::readFile(file(kRgb + "Info"));
    std::string data = vlxtest::readFile(file(kRgb));
    c.damage(header, data);
    // Rewrite in place (same files, so the creator still removes them).
    ASSERT_EQ(truncate(file(kRgb + "Info").c_str(), 0), 0);
    ASSERT_EQ(truncate(file(kRgb).c_str(), 0), 0);
    vlxtest::writeFile(file(kRgb + "Info"), header, 0600);
    vlxtest::writeFile(file(kRgb), data, 0600);
    vlxtest::writeFile(docs() + "/vltrace.txt", "");
    try {
      IpcSegment opener(kRgb, 0, c.kind);
      ADD_FAILURE() << "opened, payload " << opener.payloadSize();
    } catch (int code) {
      EXPECT_EQ(code, vl::CVLIPC_SHM_OPEN_NOT_READY);
    }
    EXPECT_EQ(traceText(), "VA-OpenSharedMem(), exception - CVLIPC_SHM_OPEN_NOT_READY\n");
    EXPECT_TRUE(vlxtest::exists(file(kRgb)));  // a failed open removes nothing
  }
}

TEST_F(IpcSegmentTest, CreateFailuresLeaveNoFiles) {
  setEnv("VLTRACE", "1");
  struct Case {
    const char* what;
    IpcSegment::Kind kind;
    size_t size;
    int code;
    std::string trace;
  } cases[] = {
      {"size beyond size_t", IpcSegment::Raw, std::numeric_limits<std::size_t>::max() - 3,
       vl::CVLIPC_MEMALLOC_FAILURE, "VA-createSharedMem(), exception - CVLIPC_MEMALLOC_FAILURE\n"},
      {"records beyond size_t", IpcSegment::Typed, std::numeric_limits<std::size_t>::max() / 100,
       vl::CVLIPC_MEMALLOC_FAILURE, "VA-createSharedMem(), exception - CVLIPC_MEMALLOC_FAILURE\n"},
      // Fits size_t on the 64-bit build but no file system takes it: the sizing fails.
      {"file larger than any file system", IpcSegment::Raw,
       sizeof(std::size_t) == 8 ? static_cast<std::size_t>(uint64_t(1) << 62) : 16,
       vl::CVLIPC_MEMALLOC_FAILURE, "VA-createSharedMem(), exception - CVLIPC_MEMALLOC_FAILURE\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    if (c.size == 16) continue;  // the 64-bit-only row on the 32-bit build
    vlxtest::writeFile(docs() + "/vltrace.txt", "");
    try {
      IpcSegment seg(kRgb, c.size, c.kind);
      ADD_FAILURE() << "created";
    } catch (int code) {
      EXPECT_EQ(code, c.code);
    }
    EXPECT_EQ(traceText(), c.trace);
    EXPECT_TRUE(vlxtest::listDir(ipcFolder()).empty());
  }
  // A folder in the way of the data file: creating it fails, the header file
  // made just before goes again.
  vlxtest::makeDirs(file(kRgb), 0700);
  vlxtest::writeFile(docs() + "/vltrace.txt", "");
  try {
    IpcSegment seg(kRgb, 16, IpcSegment::Raw);
    ADD_FAILURE() << "created";
  } catch (int code) {
    EXPECT_EQ(code, vl::CVLIPC_NEWALLOC_FAILURE);
  }
  EXPECT_EQ(traceText(), "VA-createSharedMem(), CVLIPC_NEWALLOC_FAILURE - "s + std::strerror(EEXIST) + "\n");
  EXPECT_EQ(vlxtest::listDir(ipcFolder()), std::vector<std::string>{kRgb});
  rmdir(file(kRgb).c_str());
}

// How mountSmallTmpfs went: mounted; this machine lets no test mount one
// (not root, and no user namespace either); or it should have, and did not.
enum class Mounted { Yes, NotAllowedHere, Failed };

// Enters a mount namespace of its own (called in a forked child) and mounts
// a tmpfs of 8 MB at path. Root with mount namespaces allowed (as on the CI
// machines) must succeed; anyone else may be refused a user namespace, or
// mounts inside it, by the system's policy.
Mounted mountSmallTmpfs(const std::string& path) {
  const bool privileged = geteuid() == 0 && unshare(CLONE_NEWNS) == 0;
  if (!privileged) {
    // A user namespace maps us to root inside it.
    const std::string uid = std::to_string(geteuid()), gid = std::to_string(getegid());
    if (unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return Mounted::NotAllowedHere;
    auto put = [](const char* file, const std::string& text) {
      const int fd = open(file, O_WRONLY | O_CLOEXEC);
      const bool ok = fd >= 0 && write(fd, text.data(), text.size()) == ssize_t(text.size());
      if (fd >= 0) close(fd);
      return ok;
    };
    put("/proc/self/setgroups", "deny");
    if (!put("/proc/self/uid_map", "0 " + uid + " 1") || !put("/proc/self/gid_map", "0 " + gid + " 1"))
      return Mounted::NotAllowedHere;
  }
  // Private first, so that the mount never shows outside this namespace.
  const bool ok = mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
                  mount("vltest", path.c_str(), "tmpfs", 0, "size=8m") == 0;
  if (ok) return Mounted::Yes;
  return privileged ? Mounted::Failed : Mounted::NotAllowedHere;
}

// A segment the folder's file system has no room for: creating it fails with
// CVLIPC_MEMALLOC_FAILURE and leaves no file, instead of a sparse file whose
// first write through the mapping is a SIGBUS. Each row runs in a child so
// that a SIGBUS (or SIGXFSZ) shows as a failed row, not a dead test.
TEST_F(IpcSegmentTest, CreateReservesTheSpace) {
  setEnv("VLTRACE", "1");
  constexpr size_t kMB = 1024 * 1024;
  enum Limit { SmallTmpfs, FileSizeLimit };
  const struct {
    Limit limit;
    const char* name;
  } rows[] = {
      // The kernel refuses a file size beyond the limit whether the space is
      // reserved or the file only extended (ftruncate fails with EFBIG as
      // well): this row checks the failure's handling, not the reservation.
      {FileSizeLimit, "8 MB file size limit (refused even without a reservation)"},
      // Only a full file system tells a reserved file from a sparse one: the
      // row that guards the reservation. It needs a mount of its own.
      {SmallTmpfs, "8 MB tmpfs (guards the reservation)"},
  };
  bool skipped = false;
  for (const auto& row : rows) {
    const Limit limit = row.limit;
    SCOPED_TRACE(row.name);
    vlxtest::writeFile(docs() + "/vltrace.txt", "");
    const std::string tmpDir = tmp(), ipc = ipcFolder(), trace = docs() + "/vltrace.txt";
    const int rc = vlxtest::runInChild([&]() -> int {
      if (limit == SmallTmpfs) {
        const Mounted m = mountSmallTmpfs(tmpDir);
        if (m == Mounted::NotAllowedHere) return 77;
        if (m == Mounted::Failed) return 78;
      } else {
        // Beyond the limit the kernel refuses the size (EFBIG) and would
        // also send SIGXFSZ, whose default ends the process.
        signal(SIGXFSZ, SIG_IGN);
        const rlimit lim{8 * kMB, 8 * kMB};
        if (setrlimit(RLIMIT_FSIZE, &lim) != 0) return 77;
      }
      try {
        IpcSegment big(kRgb, 12 * kMB, IpcSegment::Raw);
        std::memset(big.data(), 0xFF, big.payloadSize());  // what the plug-in does next
        return 10;
      } catch (int code) {
        if (code != vl::CVLIPC_MEMALLOC_FAILURE) return 11;
      }
      if (!vlxtest::listDir(ipc).empty()) return 12;
      if (limit == FileSizeLimit) return 0;
      // The failed segment gave its space back: 6 MB fit and can be filled;
      // 3 MB more do not.
      IpcSegment fits(kRgb, 6 * kMB, IpcSegment::Raw);
      std::memset(fits.data(), 0xFF, fits.payloadSize());
      if (!fits.guardOk()) return 13;
      try {
        IpcSegment more("__vemorAculon_srcIcc", 3 * kMB, IpcSegment::Raw);
        std::memset(more.data(), 0xFF, more.payloadSize());
        return 14;
      } catch (int code) {
        if (code != vl::CVLIPC_MEMALLOC_FAILURE) return 15;
      }
      if (vlxtest::listDir(ipc) != std::vector<std::string>{kRgb, kRgb + "Info"}) return 16;
      return 0;
    });
    if (rc == 77) {
      skipped = true;
      continue;
    }
    ASSERT_NE(rc, 78) << "running as root with mount namespaces, yet the tmpfs could not be mounted";
    EXPECT_EQ(rc, 0) << "-1: the child died from a signal; 10..16: the step that failed";
    const std::string line = "VA-createSharedMem(), exception - CVLIPC_MEMALLOC_FAILURE\n";
    EXPECT_EQ(vlxtest::readFile(trace), limit == SmallTmpfs ? line + line : line);
  }
  if (skipped) GTEST_SKIP() << "no file system can be mounted here (not root, and no user namespace allowed)";
}

// Removing by name must not delete a newer run's files of the same name.
TEST_F(IpcSegmentTest, DestroyRemovesOnlyItsOwnFiles) {
  auto first = IpcSegment::createRaw(kRgb, 16);
  auto opener = IpcSegment::openRaw(kRgb);
  auto second = IpcSegment::createRaw(kRgb, 32);  // replaces the files
  first.reset();
  opener.reset();
  ASSERT_TRUE(vlxtest::exists(file(kRgb)));
  ASSERT_TRUE(vlxtest::exists(file(kRgb + "Info")));
  auto check = IpcSegment::openRaw(kRgb);
  EXPECT_EQ(check->countOrSize(), 32u);
  check.reset();  // an opener that closes first removes the files
  EXPECT_TRUE(vlxtest::listDir(ipcFolder()).empty());
  second.reset();  // nothing left to remove, no error
}

TEST_F(IpcSegmentTest, OpenersKeepTheMemoryAfterTheFilesAreGone) {
  auto creator = IpcSegment::createRaw(kRgb, 4096);
  vlxtest::Pipe opened, removed, written;
  const int status = [&]() {
    pid_t child = fork();
    if (child == 0) {
      int rc = 0;
      {
        auto seg = IpcSegment::openRaw(kRgb);
        opened.signal();
        removed.wait();
        seg->data()[4000] = 0x77;  // written after every file is gone
        written.signal();
      }
      _exit(rc);
    }
    return child;
  }();
  opened.wait();
  auto mine = IpcSegment::openRaw(kRgb);
  creator.reset();
  EXPECT_TRUE(vlxtest::listDir(ipcFolder()).empty());
  removed.signal();
  written.wait();
  EXPECT_EQ(mine->data()[4000], 0x77);
  int st = 0;
  ASSERT_EQ(waitpid(status, &st, 0), status);
  EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
}

TEST_F(IpcSegmentTest, RecursiveLockAcrossThreadsAndProcesses) {
  auto seg = IpcSegment::createTyped(kParam, 1);
  auto other = IpcSegment::openTyped(kParam);
  const RawHeader freeHeader = parseHeader(vlxtest::readFile(file(kParam + "Info")));
  // The child maps the segment itself and ends with _exit, so no destructor
  // of its removes the files. Exit statuses keep the low 8 bits of a code.
  auto tryInChild = [&](auto fn) {
    return vlxtest::runInChild([&] { return fn(*new IpcSegment(kParam, 0, IpcSegment::Typed)) & 0xFF; });
  };
  constexpr int kChildUnlockFailure = vl::CVLIPC_UNLOCK_FAILURE & 0xFF;
  auto tryInThread = [&](auto fn) {
    int rc = 99;
    std::thread t([&] { rc = fn(*other); });
    t.join();
    return rc;
  };
  auto lockOnce = [](IpcSegment& s) { return s.lock(); };
  auto unlockOnce = [](IpcSegment& s) { return s.unlock(); };

  // A non-holder's unlock fails and changes nothing.
  EXPECT_EQ(seg->unlock(), vl::CVLIPC_UNLOCK_FAILURE);
  EXPECT_EQ(tryInChild(unlockOnce), kChildUnlockFailure);

  ASSERT_EQ(seg->lock(), 0);
  ASSERT_EQ(seg->lock(), 0);    // re-entered by the holder
  EXPECT_EQ(other->lock(), 0);  // the lock belongs to the thread, not the object
  EXPECT_EQ(seg->header()->recursion, 3u);
  EXPECT_EQ(seg->header()->owner, static_cast<uint32_t>(gettid()));
  EXPECT_EQ(tryInThread(lockOnce), 1);  // a second thread of this process
  EXPECT_EQ(tryInChild(lockOnce), 1);   // another process
  const std::string held = vlxtest::readFile(file(kParam + "Info"));
  EXPECT_EQ(tryInThread(unlockOnce), vl::CVLIPC_UNLOCK_FAILURE);
  EXPECT_EQ(tryInChild(unlockOnce), kChildUnlockFailure);
  EXPECT_EQ(vlxtest::readFile(file(kParam + "Info")), held);

  EXPECT_EQ(other->unlock(), 0);
  EXPECT_EQ(seg->unlock(), 0);
  EXPECT_EQ(tryInChild(lockOnce), 1);  // still held once
  EXPECT_EQ(seg->unlock(), 0);
  const RawHeader h = parseHeader(vlxtest::readFile(file(kParam + "Info")));
  EXPECT_EQ(h.lockWord, freeHeader.lockWord);
  EXPECT_EQ(h.recursion, 0u);
  EXPECT_EQ(h.owner, 0xFFFFFFFFu);
  EXPECT_EQ(seg->unlock(), vl::CVLIPC_UNLOCK_FAILURE);

  // Free again: another process takes it, and this one is refused until
  // that process lets go (here: it exits holding it, so it stays taken).
  EXPECT_EQ(tryInChild(lockOnce), 0);
  EXPECT_EQ(seg->lock(), 1);
}

TEST_F(IpcSegmentTest, RecursionOverflowRaises) {
  auto seg = IpcSegment::createRaw(kRgb, 16);
  ASSERT_EQ(seg->lock(), 0);
  seg->header()->recursion = 0xFFFFFFFFu;
  try {
    seg->lock();
    ADD_FAILURE() << "no error";
  } catch (const boost::interprocess::interprocess_exception& e) {
    EXPECT_STREQ(e.what(), "boost::interprocess::emulation_recursive_mutex recursive lock overflow");
  }
  EXPECT_EQ(seg->header()->recursion, 0xFFFFFFFFu);
}

}  // namespace
