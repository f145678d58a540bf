/*
 * Builds the test rig behind rig.h. Each Sandbox makes a private folder under /tmp with tmp,
 * home/Documents and reg subfolders, plus an environment map. run() forks each child into its own
 * process group with exactly that environment and sends stdout and stderr to files in the folder.
 * It polls for the child's end, an interrupt time, a stop request or the timeout, then kills
 * whatever is left of the group. BackgroundRun drives run() on a thread through a RunControl,
 * which its destructor uses to stop the group. For runs as another user, the programs and the
 * build libraries that ldd reports are copied under the sandbox's programs folder and opened to
 * all users. The registry and LD_LIBRARY_PATH are then pointed at these copies.
 */
#include "rig.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <stdexcept>
#include <thread>

#include "vlImageIO.h"

namespace vltest {

namespace {

void makeDir(const std::string& p, mode_t mode = 0755) {
  // EEXIST is accepted so that a folder can be made again (copiesFolder does so on every call);
  // the final mode is still cut by the umask, which openTree corrects later.
  if (mkdir(p.c_str(), mode) != 0 && errno != EEXIST) throw std::runtime_error("cannot make " + p);
}

// Calls visit for p and everything under it, a folder before its entries
// and leave (when given) for a folder after them; links are not followed.
void walkTree(const std::string& p, const std::function<void(const std::string&, const struct stat&)>& visit,
              const std::function<void(const std::string&)>& leave = nullptr) {
  struct stat st;
  // A path that is missing or cannot be stat'ed is skipped silently, so walking a missing tree
  // does nothing.
  if (lstat(p.c_str(), &st) != 0) return;
  visit(p, st);
  // Because lstat is used, a link to a folder is reported as a link and is not descended into.
  if (!S_ISDIR(st.st_mode)) return;
  if (DIR* d = opendir(p.c_str())) {
    while (dirent* e = readdir(d)) {
      const std::string n = e->d_name;
      if (n != "." && n != "..") walkTree(p + "/" + n, visit, leave);
    }
    closedir(d);
  }
  // leave runs only after every entry is visited, which lets removeTree rmdir a folder that has
  // just been emptied.
  if (leave) leave(p);
}

void removeTree(const std::string& p) {
  // Folders are opened to 0700 in visit, before their entries are read, so a folder a test left
  // unreadable can still be listed and emptied; errors are ignored throughout.
  walkTree(
      p,
      [](const std::string& q, const struct stat& st) {
        if (S_ISDIR(st.st_mode))
          chmod(q.c_str(), 0700);
        else
          unlink(q.c_str());
      },
      [](const std::string& q) { rmdir(q.c_str()); });
}

// Folders 0755 and files 0644 (programs 0755) under p, whatever the umask.
void openTree(const std::string& p) {
  walkTree(p, [](const std::string& q, const struct stat& st) {
    // A regular file with the owner-execute bit counts as a program; links and special files are
    // left as they are.
    if (S_ISDIR(st.st_mode) || (S_ISREG(st.st_mode) && (st.st_mode & 0100)))
      chmod(q.c_str(), 0755);
    else if (S_ISREG(st.st_mode))
      chmod(q.c_str(), 0644);
  });
}

}  // namespace

const char* imageExt() {
#ifdef VL_TEST_PPM
  return ".ppm";
#else
  return ".png";
#endif
}

std::string vlhostPath() { return VLHOST_PATH; }
std::string pluginPath() { return VL_PLUGIN_PATH; }
std::string standinDir() { return VL_STANDIN_DIR; }

// Example: groups {5,7} gives "--groups=5,7", while no groups gives "--clear-groups"; real and
// effective uid and gid all become kOtherUser, and "--" keeps argv's own options away from
// setpriv.
std::vector<std::string> asOtherUser(const std::vector<std::string>& argv, const std::vector<gid_t>& groups) {
  const std::string id = std::to_string(kOtherUser);
  std::string groupList;
  for (const gid_t g : groups) groupList += (groupList.empty() ? "" : ",") + std::to_string(g);
  std::vector<std::string> cmd = {"/usr/bin/setpriv", "--reuid=" + id, "--regid=" + id,
                                  groups.empty() ? "--clear-groups" : "--groups=" + groupList, "--"};
  cmd.insert(cmd.end(), argv.begin(), argv.end());
  return cmd;
}

namespace {

void copyFile(const std::string& from, const std::string& to, mode_t mode) {
  std::ifstream in(from, std::ios::binary);
  std::ofstream out(to, std::ios::binary | std::ios::trunc);
  // The copy counts only when the source opened and its whole buffer was written and flushed.
  if (!in || !(out << in.rdbuf()) || !out.flush()) throw std::runtime_error("cannot copy " + from + " to " + to);
  out.close();
  // The mode is set after writing, so the umask in force when ofstream created the file does not
  // decide the final permissions.
  if (chmod(to.c_str(), mode) != 0) throw std::runtime_error("cannot set the mode of " + to);
}

// The libraries `program` loads from inside `buildRoot`, as ldd resolves
// them (their full paths).
std::vector<std::string> buildLibraries(const std::string& program, const std::string& buildRoot) {
  std::vector<std::string> libs;
  const std::string cmd = "/usr/bin/ldd '" + program + "' 2>/dev/null";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) throw std::runtime_error("cannot run ldd on " + program);
  char line[4096];
  while (std::fgets(line, sizeof line, p)) {
    std::istringstream words(line);
    std::string name, arrow, path;
    // ldd lines read "name => path (address)"; lines without "=>" yield no path to keep.
    words >> name >> arrow >> path;
    // The trailing "/" keeps only paths inside buildRoot: with buildRoot "/b", "/b/lib/x.so" is
    // kept but "/bx/x.so" is not.
    if (arrow == "=>" && path.rfind(buildRoot + "/", 0) == 0) libs.push_back(path);
  }
  // A nonzero status from ldd throws, so a program whose libraries cannot be listed stops the
  // copy.
  if (pclose(p) != 0) throw std::runtime_error("ldd failed on " + program);
  return libs;
}

// With no slash, rfind gives npos and npos + 1 wraps to 0, so baseName returns the whole string;
// folderOf then also returns the whole string.
std::string baseName(const std::string& path) { return path.substr(path.rfind('/') + 1); }
std::string folderOf(const std::string& path) { return path.substr(0, path.rfind('/')); }

}  // namespace

namespace {

// The folder of the copies for another user, made readable to all.
std::string copiesFolder(Sandbox& box) {
  // mkdtemp made the folder 0700; 0755 lets the other user pass through it to programs and reg.
  if (chmod(box.dir().c_str(), 0755) != 0) throw std::runtime_error("cannot open the sandbox");
  const std::string root = box.path("programs");
  // The empty entry makes root itself before its subfolders; later calls reuse existing folders.
  for (const char* dir : {"", "/bin", "/lib", "/editor"}) makeDir(root + dir);
  return root;
}

// Copies program to `to` and the build's libraries it loads into root/lib.
void copyProgram(const std::string& root, const std::string& program, const std::string& to, mode_t mode) {
  copyFile(program, to, mode);
  // Two steps up from vlhost's path: "/b/bin/vlhost" gives "/b".
  const std::string buildRoot = folderOf(folderOf(vlhostPath()));
  // Libraries with the same base name land on the same file in root/lib, so one loaded by several
  // programs is simply rewritten.
  for (const std::string& lib : buildLibraries(program, buildRoot))
    copyFile(lib, root + "/lib/" + baseName(lib), 0644);
}

// Opens the copies to every user and names their libraries first in
// LD_LIBRARY_PATH.
void openCopies(Sandbox& box, const std::string& root) {
  // Opening runs after all copies are written, so every file made under the umask ends up
  // readable.
  openTree(root);
  const char* inherited = std::getenv("LD_LIBRARY_PATH");
  // Example: with "/x" inherited the value is "root/lib:/x"; with it unset or empty, just
  // "root/lib".
  box.set("LD_LIBRARY_PATH", root + "/lib" + (inherited && *inherited ? ":" + std::string(inherited) : ""));
}

}  // namespace

// Order matters: setEditorPath rewrites Path.sz to the copied editor folder before openTree opens
// the registry files to all users, and openCopies comes last.
ProgramCopies copyProgramsForOtherUser(Sandbox& box) {
  const std::string root = copiesFolder(box);
  ProgramCopies c{root + "/bin/" + baseName(vlhostPath()), root + "/lib/" + baseName(pluginPath())};
  copyProgram(root, vlhostPath(), c.vlhost, 0755);
  copyProgram(root, pluginPath(), c.plugin, 0644);
  // VL_EDITOR_NAME is a string literal joined to "/" at compile time.
  copyProgram(root, standinDir() + "/" VL_EDITOR_NAME, root + "/editor/" VL_EDITOR_NAME, 0755);
  box.setEditorPath(root + "/editor");
  openTree(box.path("reg"));
  openCopies(box, root);
  return c;
}

std::string copyEditorForOtherUser(Sandbox& box, const std::string& editor) {
  const std::string root = copiesFolder(box);
  const std::string copy = root + "/bin/" + baseName(editor);
  copyProgram(root, editor, copy, 0755);
  for (const char* lib : {"libvliaculon10.so", "libvlImageIO.so"})
    copyProgram(root, folderOf(folderOf(editor)) + "/lib/" + lib, root + "/lib/" + lib, 0644);
  openCopies(box, root);
  return copy;
}

Sandbox::Sandbox() {
  // mkdtemp fills in the XXXXXX inside tmpl itself, which is why tmpl is a writable array.
  char tmpl[] = "/tmp/vlplugin-test-XXXXXX";
  if (!mkdtemp(tmpl)) throw std::runtime_error("mkdtemp failed");
  dir_ = tmpl;
  makeDir(path("tmp"));
  makeDir(path("home"));
  makeDir(path("home/Documents"));
  makeDir(path("reg"));
  // run() passes env_ as the child's whole environment, so home, temporary folder and registry
  // root all lie inside the sandbox.
  env_["HOME"] = path("home");
  env_["XDG_DOCUMENTS_DIR"] = path("home/Documents");
  env_["TMP"] = path("tmp");
  env_["USERNAME"] = "vltester";
  env_["VL_REGISTRY_ROOT"] = path("reg");
  env_["VLTRACE"] = "1";
  env_["PATH"] = "/usr/bin:/bin";
  // QEMU_LD_PREFIX: under qemu-user the emulated programs must not look
  // paths up in the emulator's prefix folder; see scripts/test.sh.
  for (const char* keep :
       {"ASAN_OPTIONS", "UBSAN_OPTIONS", "LSAN_OPTIONS", "LD_LIBRARY_PATH", "QEMU_LD_PREFIX"}) {
    // Only these variables are taken from the test process, and only when they are set.
    if (const char* v = std::getenv(keep)) env_[keep] = v;
  }
  setEditorPath(standinDir());
}

Sandbox::~Sandbox() {
  // Restoring in reverse means that if applyToSelf ran twice, the value saved first is set last
  // and wins.
  for (auto it = saved_.rbegin(); it != saved_.rend(); ++it) {
    // This marker stands for a variable that did not exist before applyToSelf, so it is removed
    // rather than set.
    if (it->second == std::string("\x01unset")) {
      unsetenv(it->first.c_str());
    } else {
      setenv(it->first.c_str(), it->second.c_str(), 1);
    }
  }
  removeTree(dir_);
}

// The registry is a tree of folders under reg; the key is the App Paths folder named after the
// editor plus ".exe".
static std::string keyFolder(const std::string& reg) {
  return reg + "/HKEY_LOCAL_MACHINE/SOFTWARE/Microsoft/Windows/CurrentVersion/App Paths/" VL_EDITOR_NAME
               ".exe";
}

void Sandbox::setEditorPath(const std::string& folder) {
  // Each level is made separately because makeDir does not create parents.
  std::string p = path("reg") + "/HKEY_LOCAL_MACHINE";
  makeDir(p);
  for (const char* part :
       {"SOFTWARE", "Microsoft", "Windows", "CurrentVersion", "App Paths", VL_EDITOR_NAME ".exe"}) {
    p += std::string("/") + part;
    makeDir(p);
  }
  // The temporary stream writes the folder with no newline and closes at the end of the statement;
  // a failure to open it is not reported.
  std::ofstream(keyFolder(path("reg")) + "/Path.sz", std::ios::trunc) << folder;
}

// Only the key folder goes, so setEditorPath can rebuild it under the remaining parents.
void Sandbox::clearRegistry() { removeTree(keyFolder(path("reg"))); }

std::string Sandbox::segmentFolder() const { return path("tmp") + "/boost_interprocess_vltester/Vemor_IPC"; }

std::vector<std::string> Sandbox::segmentFiles() const {
  std::vector<std::string> files;
  if (DIR* d = opendir(segmentFolder().c_str())) {
    while (dirent* e = readdir(d)) {
      // Names starting with '.' are skipped, including "." and ".."; a missing folder gives an
      // empty list.
      if (e->d_name[0] != '.') files.push_back(e->d_name);
    }
    closedir(d);
  }
  return files;
}

std::string Sandbox::trace() const { return readText(path("home/Documents/vltrace.txt")); }

void Sandbox::applyToSelf() const {
  // Each old value is appended before it is overwritten, so the destructor can replay the saved
  // list.
  auto& saved = const_cast<std::vector<std::pair<std::string, std::string>>&>(saved_);
  for (const auto& kv : env_) {
    const char* old = std::getenv(kv.first.c_str());
    saved.emplace_back(kv.first, old ? old : "\x01unset");
    setenv(kv.first.c_str(), kv.second.c_str(), 1);
  }
}

ProcessResult Sandbox::run(const std::vector<std::string>& argv, int timeoutSec, int interruptAfterMs,
                           const std::string& readyFile, const std::function<void()>& whileRunning,
                           bool interruptGroup, int lingerMs, RunControl* control) const {
  ProcessResult r;
  const std::string outPath = path("stdout.txt"), errPath = path("stderr.txt");
  std::vector<std::string> envText;
  // envText must outlive execve, because envp points into its strings' buffers.
  for (const auto& kv : env_) envText.push_back(kv.first + "=" + kv.second);
  std::vector<char*> envp, args;
  for (auto& s : envText) envp.push_back(&s[0]);
  envp.push_back(nullptr);
  std::vector<std::string> argCopy = argv;
#ifdef VL_TEST_EMULATOR
  // Programs of this build run through the emulator on this machine.
  argCopy.insert(argCopy.begin(), VL_TEST_EMULATOR);
#endif
  for (auto& s : argCopy) args.push_back(&s[0]);
  args.push_back(nullptr);

  const pid_t pid = fork();
  if (pid < 0) throw std::runtime_error("fork failed");
  if (pid == 0) {
    // Both the child and the parent call setpgid, so the group exists whichever one runs first,
    // before the parent signals it.
    setpgid(0, 0);
    const int out = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    const int err = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    // The child ends with 126 when an output file or chdir fails and with 127 when execve returns;
    // _exit skips the parent's exit handlers.
    if (out < 0 || err < 0) _exit(126);
    dup2(out, 1);
    dup2(err, 2);
    close(out);
    close(err);
    if (chdir(dir_.c_str()) != 0) _exit(126);
    // execve does no PATH search, so args[0] must already be a path.
    execve(args[0], args.data(), envp.data());
    _exit(127);
  }
  setpgid(pid, pid);
  // The group id equals the child's pid because of setpgid(pid, pid).
  if (control) control->group = pid;
  const auto start = std::chrono::steady_clock::now();
  bool interrupted = false;
  int status = 0;
  for (;;) {
    const pid_t w = waitpid(pid, &status, WNOHANG);
    if (w == pid) break;
    const auto ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start)
            .count();
    // The interrupt is sent at most once: for example, with 200 ms and a ready file, nothing is
    // sent before 200 ms, and after that it waits for the file, checked about every 5 ms; if the
    // file never appears, only the timeout ends the run.
    if (interruptAfterMs >= 0 && !interrupted && ms >= interruptAfterMs &&
        (readyFile.empty() || access(readyFile.c_str(), F_OK) == 0)) {
      if (interruptGroup)
        killpg(pid, interruptSignal_);
      else
        kill(pid, interruptSignal_);
      interrupted = true;
    }
    const bool stop = control && control->stop;
    // Example: with timeoutSec 30, the group is killed once more than 30000 ms have passed; a stop
    // request marks stopped instead of timedOut, and the blocking waitpid then collects the killed
    // child's status.
    if (stop || ms > timeoutSec * 1000) {
      (stop ? r.stopped : r.timedOut) = true;
      killpg(pid, SIGKILL);
      waitpid(pid, &status, 0);
      break;
    }
    if (whileRunning) whileRunning();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // A child ended by a signal keeps exitCode at -1.
  if (WIFEXITED(status)) r.exitCode = WEXITSTATUS(status);
  if (WIFSIGNALED(status)) r.signal = WTERMSIG(status);
  // Anything of the group still alive (an editor left running) is reported
  // and then ended, so that no test leaves a process behind. Members that
  // became our children (this process as their subreaper) are reaped.
  const auto ended = std::chrono::steady_clock::now() + std::chrono::milliseconds(lingerMs);
  for (;;) {
    // waitpid(-pid) reaps any child of this process that is still in that group.
    while (waitpid(-pid, nullptr, WNOHANG) > 0) {
    }
    // killpg with signal 0 sends nothing and fails once no member of the group remains.
    if (killpg(pid, 0) != 0 || std::chrono::steady_clock::now() >= ended) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  r.leftovers = killpg(pid, 0) == 0;
  if (r.leftovers) {
    killpg(pid, SIGKILL);
    // Up to 200 rounds of 5 ms, about one second, for the killed members to vanish, reaping those
    // that are our children.
    for (int i = 0; i < 200 && killpg(pid, 0) == 0; ++i) {
      while (waitpid(-pid, nullptr, WNOHANG) > 0) {
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  r.out = readText(outPath);
  r.err = readText(errPath);
  return r;
}

BackgroundRun::BackgroundRun(const Sandbox& box, std::vector<std::string> argv, int timeoutSec,
                             int interruptAfterMs, std::string readyFile, bool interruptGroup) {
  // box is captured by reference, which is why it must outlive the run; argv and readyFile are
  // moved into the lambda.
  thread_ = std::thread([this, &box, argv = std::move(argv), timeoutSec, interruptAfterMs,
                         readyFile = std::move(readyFile), interruptGroup] {
    try {
      result_ = box.run(argv, timeoutSec, interruptAfterMs, readyFile, std::function<void()>(),
                        interruptGroup, 0, &control_);
    } catch (...) {
      // The exception is kept so that result() rethrows it on the caller's thread; done_ is set
      // either way.
      error_ = std::current_exception();
    }
    done_ = true;
  });
}

BackgroundRun::~BackgroundRun() {
  // stop makes run kill the group on its next poll, so the join below does not wait for the
  // timeout.
  control_.stop = true;
  if (thread_.joinable()) thread_.join();
}

const ProcessResult& BackgroundRun::result() {
  // After the first join the thread is no longer joinable, so later calls just return the stored
  // result.
  if (thread_.joinable()) thread_.join();
  if (error_) std::rethrow_exception(error_);
  return result_;
}

NoCoreFiles::NoCoreFiles() {
  // Only the soft limit drops to 0, and children inherit it through fork and exec; the saved value
  // is restored by the destructor.
  getrlimit(RLIMIT_CORE, &old_);
  rlimit none = old_;
  none.rlim_cur = 0;
  setrlimit(RLIMIT_CORE, &none);
}

NoCoreFiles::~NoCoreFiles() { setrlimit(RLIMIT_CORE, &old_); }

TestImage makeImage(int width, int height, bool sixteen, unsigned seed) {
  TestImage img;
  img.width = width;
  img.height = height;
  img.sixteen = sixteen;
  img.v.resize(size_t(width) * height * 3);
  // The seed is mixed once, then each sample takes one linear congruential step; the same seed
  // always gives the same image.
  uint32_t s = seed * 2654435761u + 12345u;
  for (auto& x : img.v) {
    s = s * 1664525u + 1013904223u;
    // % 32769 keeps 16-bit samples in 0..32768, the host range; 8-bit samples take one byte,
    // 0..255.
    x = sixteen ? uint16_t((s >> 8) % 32769u) : uint16_t((s >> 8) & 0xFF);
  }
  return img;
}

void saveImage(const std::string& path, const TestImage& img) {
  // The samples and profile are copied into locals so the record's pointers stay valid during
  // vlImageSave.
  ImageIoRecord rec{};
  std::vector<uint8_t> b8;
  std::vector<uint16_t> b16;
  rec.width = img.width;
  rec.height = img.height;
  std::vector<uint8_t> icc = img.icc;
  rec.icc = icc.empty() ? nullptr : icc.data();
  rec.iccSize = int32_t(icc.size());
  if (img.sixteen) {
    b16.assign(img.v.begin(), img.v.end());
    rec.data16 = b16.data();
    // Three channels of two bytes each: width 10 gives 60 row bytes.
    rec.rowBytes = img.width * 6;
    rec.bitsPerChannel = 16;
  } else {
    b8.assign(img.v.begin(), img.v.end());
    rec.data8 = b8.data();
    rec.rowBytes = img.width * 3;
    rec.bitsPerChannel = 8;
  }
  try {
    vlImageSave(path.c_str(), &rec, 0);
  } catch (const char* e) {
    throw std::runtime_error(e);
  }
}

TestImage loadImage(const std::string& path) {
  ImageIoRecord rec{};
  try {
    vlImageLoad(path.c_str(), &rec, nullptr, 0);
  } catch (const char* e) {
    throw std::runtime_error(e);
  }
  TestImage img;
  img.width = rec.width;
  img.height = rec.height;
  // Any depth other than 8 is read as 16-bit.
  img.sixteen = rec.bitsPerChannel != 8;
  img.v.resize(size_t(rec.width) * rec.height * 3);
  if (rec.icc && rec.iccSize > 0) img.icc.assign(rec.icc, rec.icc + rec.iccSize);
  for (int y = 0; y < rec.height; ++y) {
    for (int x = 0; x < rec.width * 3; ++x) {
      // Rows are found by rowBytes in bytes, which may be larger than the samples themselves; for
      // 16-bit, the row start is taken in bytes and then read as uint16_t.
      img.v[size_t(y) * rec.width * 3 + x] =
          img.sixteen ? reinterpret_cast<const uint16_t*>(reinterpret_cast<const uint8_t*>(rec.data16) +
                                                          size_t(y) * rec.rowBytes)[x]
                      : rec.data8[size_t(y) * rec.rowBytes + x];
    }
  }
  return img;
}

TestImage inverted(const TestImage& img, int left, int top, int right, int bottom) {
  TestImage r = img;
  for (int y = top; y < bottom; ++y) {
    for (int x = left; x < right; ++x) {
      // right and bottom are exclusive; each sample becomes the maximum minus itself, so 8-bit 10
      // becomes 245 and 16-bit 100 becomes 32668.
      for (int c = 0; c < 3; ++c) r.at(x, y, c) = uint16_t((img.sixteen ? 32768 : 255) - img.at(x, y, c));
    }
  }
  return r;
}

std::string readText(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  // A file that cannot be opened yields "".
  s << in.rdbuf();
  return s.str();
}

uint64_t fileHash(const std::string& path) {
  uint64_t h = 14695981039346656037ull;
  for (const char c : readText(path)) {
    // Casting to uint8_t keeps a negative char from spreading its sign bits into the hash.
    h ^= uint8_t(c);
    h *= 1099511628211ull;
  }
  return h;
}

std::map<std::string, std::string> readDump(const std::string& path) {
  std::map<std::string, std::string> m;
  std::istringstream in(readText(path));
  std::string line;
  while (std::getline(in, line)) {
    const size_t sp = line.find(' ');
    // "width 640" maps "width" to "640"; a line with no space maps the whole line to ""; a
    // repeated key keeps its last value.
    m[line.substr(0, sp)] = sp == std::string::npos ? "" : line.substr(sp + 1);
  }
  return m;
}

std::vector<std::string> vlhostCommand(const std::vector<std::string>& args) {
  std::vector<std::string> argv = {vlhostPath(), "--plugin", pluginPath()};
  argv.insert(argv.end(), args.begin(), args.end());
  return argv;
}

ProcessResult runVlhost(const Sandbox& box, const std::vector<std::string>& args) {
  return box.run(vlhostCommand(args));
}

std::vector<ProcessInfo> allProcesses() {
  std::vector<ProcessInfo> found;
  DIR* d = opendir("/proc");
  if (!d) return found;
  while (const dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    // Only all-digit entries in /proc are processes.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    // pid (comm) state ppid pgrp ...; comm may hold spaces and parentheses.
    const std::string stat = readText("/proc/" + name + "/stat");
    // rfind finds the last ')', so a name such as "a) b" cannot cut the fields short: "12 (a) b) S
    // 1 12" leaves " S 1 12".
    const size_t open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) continue;
    std::istringstream rest(stat.substr(close + 1));
    ProcessInfo p;
    long parent = 0, group = 0;
    // A process that ended between readdir and the read gives empty text, which the parenthesis
    // check above skips.
    if (!(rest >> p.state >> parent >> group)) continue;
    p.pid = pid_t(std::stol(name));
    p.parent = pid_t(parent);
    p.group = pid_t(group);
    p.name = stat.substr(open, close + 1 - open);
    found.push_back(p);
  }
  closedir(d);
  return found;
}

void endChildProcesses() {
  for (const ProcessInfo& p : allProcesses()) {
    // Only direct children are handled; each is killed and then reaped with a blocking wait.
    if (p.parent != getpid()) continue;
    kill(p.pid, SIGKILL);
    waitpid(p.pid, nullptr, 0);
  }
}

bool editorRan(const Sandbox& box) { return access(box.path("dump.txt").c_str(), F_OK) == 0; }

std::vector<std::string> boxLines(const std::string& err) {
  // indent is as many spaces as the 16-character prefix, the way later lines of a box are
  // indented.
  const std::string indent(std::string("Cannot Proceed: ").size(), ' ');
  std::vector<std::string> lines;
  std::istringstream in(err);
  std::string line;
  bool inBox = false;
  while (std::getline(in, line)) {
    // A line starting with the prefix begins a new box; indented lines that follow are appended,
    // and any other line ends the box.
    if (line.rfind("Cannot Proceed: ", 0) == 0) {
      lines.push_back(line);
      inBox = true;
    } else if (inBox && line.rfind(indent, 0) == 0) {
      lines.back() += "\n" + line.substr(indent.size());
    } else {
      inBox = false;
    }
  }
  return lines;
}

}  // namespace vltest
