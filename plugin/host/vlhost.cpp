// vlhost: runs the Vemor Aculon filter plug-in on an image file, as an image
// editor would, without one. See usage() for the command line.
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "hostcore.h"
#include "vlImageIO.h"
#include "vlparams.h"

namespace {

void usage(FILE* out) {
  std::fprintf(out,
               R"(Usage: vlhost [OPTIONS] [--] INPUT OUTPUT
       vlhost --about | --about-web [--open-urls] | --info [--plugin FILE]

Runs the Vemor Aculon filter on the image file INPUT and writes the result to
OUTPUT, the way an image editor runs the filter plug-in: it loads the plug-in,
calls its selectors (Parameters when the dialog is shown, Prepare, Start,
Continue while the plug-in asks for data, Finish) and hands it the image. The
plug-in starts the editor; with the dialog the editor's window opens and the
filter ends when you click OK or Cancel there.

INPUT is only read: an OUTPUT that is INPUT itself (under any name, through a
link or a hard link) is refused. OUTPUT is checked before the filter runs:
its folder must exist and be writable, its extension name a format below,
its name leave room for the temporary name, 8 bytes longer, that the result
is first written under, and an existing OUTPUT must be a file the user may
replace (not another user's file in a sticky folder such as /tmp). A bad
OUTPUT ends vlhost at once with status 2, before any editor window opens.
An OUTPUT that is a symbolic link is written through: the file it leads to
gets the result and the link stays. A replaced file that is the user's own
keeps its permission bits (set-user-ID, set-group-ID and sticky bits
dropped); the result over another user's file, and a new file, get 0666
less the umask.

Ctrl-C in the terminal reaches the editor as well: a running editor ends at
once as if its Cancel had been clicked (its window closes, the edits in it
are lost, nothing is written) and vlhost reports the cancel, which is no
error. SIGINT or SIGTERM sent to vlhost alone (kill -INT, kill -TERM) is
passed on to the editor and ends the run the same way. Should the editor
not answer within 3 s (or at a second Ctrl-C), vlhost stops waiting, as an
image editor's wait dialog does on Esc, and reports the failure; an editor
that runs without a display and has lost its host then ends by itself, and
one with a window stays open on its own.

One run of the filter at a time per user: while another one is under way,
vlhost prints
  vlhost: waiting for another run of the filter to end (Ctrl-C cancels)
and waits for it to end; Ctrl-C, SIGINT or SIGTERM then cancels at once.

When the editor fails, its reason is printed under the filter's box
"Cannot Proceed: Error: please report this error to Vemor Labs.", for
example "Error: no display to show the editor window on."

Image files: TIFF, PNG and JPEG with 8 or 16 bits per channel (.tif, .tiff,
.png, .jpg, .jpeg, also .ppm and .pnm; binary PPM only in the 32-bit build).
The output keeps the input's colour profile and metadata: EXIF (orientation,
GPS, camera and lens, maker notes), IPTC, XMP and comments come back as they
were when the format stays, a PNG's text chunks whole. Another format gets
what it can hold: the orientation always; no IPTC in a PNG, no comment in a
TIFF, of a PNG's texts only the comment (into a JPEG); nothing in a PPM.
TIFFs of 1 to 16 unsigned bits a sample are read, and floating-point ones
whose values lie between 0 and 1 (kept as 16-bit integers); signed-integer
samples and floating-point values outside 0 to 1 are refused (status 2).
A JPEG written
from a JPEG keeps its quantisation tables (luminance and chrominance each at
its own quality) and its sampling factors. An alpha channel is kept in TIFF
and PNG; a JPEG or PPM OUTPUT cannot hold one, and a PPM OUTPUT holds no
colour profile, so its colours are converted to sRGB: vlhost says each in a
note ("vlhost: note: ...") before the filter runs.

Options:
  --plugin FILE           plug-in to load (default: the plug-in in the lib
                          folder next to vlhost's bin folder)
  --no-dialog             replay silently: the editor shows nothing and applies
                          the values at once (playInfo 0, no Parameters call).
                          Without --set or --descriptor the plug-in replays its
                          stored values: the defaults in a new host process.
                          Blur type 3 (Unknown/Estimate) first estimates the
                          blur on the image centre (at most 1024 x 1024) with
                          the kernel size from DRD (see "Blur type 3" below)
                          and the edge softness from DDR
  --parameters, --no-parameters
                          call the Parameters selector, which resets the stored
                          values to the defaults, or not (default: only with
                          the dialog)
  --set KEY=VALUE         a scripting value handed to the filter; KEY is a
                          four-character key or its short form (DRD_ or DRD),
                          VALUE one the editor accepts for it:
                            DBT  blur type: 0, 1, 2 or 3 (0 Generic,
                                 1 Out-of-Focus, 2 Straight Motion,
                                 3 Unknown/Estimate)
                            DRD  blur radius: 0 to 6
                            DDR  motion angle: 0 to 180 (degrees)
                            DLM  suppress artifacts: 0 to 1
                            PSP  sharpness: 0 to 1
                            PRD  sharpness radius: 0.6 to 2
                            PDT  micro contrast: 0 to 1
                          An unknown key (keys are upper case), a value that
                          is not a finite number, a blur type that is not one
                          of its four integers or a value outside its range
                          ends vlhost with status 2 before the image is read.
  --descriptor FILE       replay the scripting descriptor in FILE; one value a
                          line: "DRD_ doub 2.5", "DBT_ long 1"; each line is
                          checked as --set values are
  --save-descriptor FILE  write the descriptor the filter recorded to FILE, in
                          the same form (replay it with --descriptor)
  --runs N                run the filter N times in this one host process, each
                          run on the previous result (default 1)
  --rect L,T,R,B          filter only this rectangle, which must hold at
                          least one pixel of the image: 0 <= L < R <= width,
                          0 <= T < B <= height (default: whole image)
  --row-pad N             give the plug-in host rows N bytes longer than needed
  --no-big-document       offer only 16-bit coordinates
  --no-padding            the host does not support input/output padding
  --no-sampling           the host does not support input sampling
  --no-icc                do not offer the document's colour profile
  --max-space N           the host's maximum space in bytes (default 1073741824)
  --mode N                report image mode N (default 3 for 8-bit, 11 for 16-bit)
  --selectors LIST        call exactly these selectors, e.g. 1,2,3,5 (0 About,
                          1 Parameters, 2 Prepare, 3 Start, 4 Continue, 5 Finish)
  --report FILE           write what the plug-in set in the host's records
  --write-always          write OUTPUT even when the filter fails
  --time                  print how long the filter ran (silent runs) or how
                          long the editor window was open

Test options (a host that misbehaves):
  --fail-advance in|out   the host cannot supply input / take output
  --fail-lock             the host cannot lock handles
  --fail-key KEY          reading KEY from the descriptor fails
  --about                 show the plug-in's About box (its text and its web
                          address button) and exit
  --about-web             show the About box and press its web address button:
                          the plug-in asks the host to browse to the maker's
                          site; vlhost prints the address
  --open-urls             let the browse function also open the address with
                          xdg-open (https addresses only, and only with a
                          display: DISPLAY or WAYLAND_DISPLAY set)
  --info                  print the plug-in's description (menu, scripting terms)
  -h, --help              show this help
  --                      end of the options: the arguments after it are
                          INPUT and OUTPUT, also when they start with a dash

Blur type 3 (Unknown/Estimate) with --no-dialog estimates a blur kernel, a
square whose side follows from the blur radius DRD:
  side = 2 x int(DRD x 10 / 6) + 1 pixels
DRD 0.6 gives 3 pixels, 1.2 gives 5, 1.8 gives 7, 2.4 gives 9, 3 gives 11,
and so on in steps of 0.6 up to 21 pixels at DRD 6, the largest; below 0.6
there is no kernel and the run fails. Choose the smallest DRD whose side
covers the blur: for a blur L pixels long (a motion's length, a defocus
disk's diameter) DRD = 0.3 x (L - 1), rounded up to a multiple of 0.6, e.g.
2.4 for a 9-pixel blur. A smaller DRD leaves part of the blur, and one much
larger makes the result worse too, not safer; a blur longer than 21 pixels
cannot be covered.

Environment: VLTRACE (set: write the trace file vltrace.txt in the Documents
folder; without one, vlhost says that no trace is written), VL_REGISTRY_ROOT
(the registry store that holds the editor's folder; scripts/install.sh
writes it), TMP (the shared-memory files go below it, in a folder
boost_interprocess_USER that must be the user's own; a relative TMP is taken
from the working folder).

Exit status: 0 the filter succeeded, 1 it failed or was cancelled (a cancel
prints "vlhost: the filter was cancelled"; a failure prints the filter's
result and its message boxes, as "Cannot Proceed: ..."), 2 a usage, value,
plug-in or image file error (a refused value, OUTPUT or --rect included:
those end vlhost before the filter runs).
)");
}

struct Args {
  std::string plugin, input, output;
  bool dialog = true;
  int parameters = -1;  // -1: with the dialog
  vlhost::Descriptor values;
  bool haveDescriptor = false;
  std::string saveDescriptor, report;
  int runs = 1;
  bool useRect = false;
  std::string rectArg;
  long rect[4] = {0, 0, 0, 0};  // left, top, right, bottom as given
  int rowPad = 0;
  bool about = false, aboutWeb = false, info = false, writeAlways = false, failLock = false, time = false;
  std::vector<int16_t> selectors;
  std::string failKey;
  vlhost::HostOptions options;
};

[[noreturn]] void usageError(const std::string& msg) {
  std::fprintf(stderr, "vlhost: %s\nTry 'vlhost --help'.\n", msg.c_str());
  std::exit(2);
}

long toLong(const std::string& s, const char* what, long lo, long hi) {
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (s.empty() || errno || *end || v < lo || v > hi) usageError(std::string("bad ") + what + ": " + s);
  return v;
}

uint32_t keyOf(std::string name) {
  if (name.size() == 3) name += '_';
  try {
    return vlhost::fourCC(name);
  } catch (const std::exception& e) {
    usageError(e.what());
  }
}

// A value vlhost will not hand to the filter: one line naming the key, the
// value and what is accepted, exit status 2.
[[noreturn]] void valueError(const std::string& msg) {
  std::fprintf(stderr, "vlhost: %s\n", msg.c_str());
  std::exit(2);
}

// The scripting keys and the values the editor accepts for each. The
// plug-in hands on whatever it is given, and the editor would clamp a value
// outside its slider or drop the whole record for one it cannot use, so a
// mistyped value would be lost without a word: vlhost checks every value
// before it loads the image.
struct KeyRange {
  uint32_t key;
  const char* what;
  double lo, hi;
};

using Limits = VlParamLimits;
const KeyRange kKeyRanges[] = {
    {VL_KEY_DBT, "the blur type", Limits::kBlurTypeMin, Limits::kBlurTypeMax},
    {VL_KEY_DRD, "the blur radius", Limits::kRadiusMin, Limits::kRadiusMax},
    {VL_KEY_DDR, "the motion angle", Limits::kAngleMin, Limits::kAngleMax},
    {VL_KEY_DLM, "the suppress artifacts value", Limits::kUnitMin, Limits::kUnitMax},
    {VL_KEY_PSP, "the sharpness", Limits::kUnitMin, Limits::kUnitMax},
    {VL_KEY_PRD, "the sharpness radius", Limits::kSharpRadiusMin, Limits::kSharpRadiusMax},
    {VL_KEY_PDT, "the micro contrast", Limits::kUnitMin, Limits::kUnitMax},
};

const KeyRange* rangeOf(uint32_t key) {
  for (const KeyRange& r : kKeyRanges) {
    if (r.key == key) return &r;
  }
  return nullptr;
}

std::string unknownKey(const std::string& key) {
  return "unknown key " + key + "; the keys are DBT, DRD, DDR, DLM, PSP, PRD and PDT (see vlhost --help)";
}

// What is accepted for a key: "0, 1, 2 or 3" for the blur type, else "a
// number from LO to HI".
std::string rangeText(const KeyRange& r) {
  if (r.key == VL_KEY_DBT) return r.what + std::string(" must be 0, 1, 2 or 3");
  char buf[128];
  std::snprintf(buf, sizeof buf, "%s must be a number from %g to %g", r.what, r.lo, r.hi);
  return buf;
}

// "" when the descriptor item is a value the editor accepts, else why not.
std::string itemProblem(const vlhost::DescItem& it) {
  const KeyRange* r = rangeOf(it.key);
  if (!r) return unknownKey(vlhost::fourCCText(it.key));
  if (it.key == VL_KEY_DBT) {
    if (it.type != VL_TYPE_INTEGER || it.integer < r->lo || it.integer > r->hi)
      return rangeText(*r) + (it.type != VL_TYPE_INTEGER ? " (a long value)" : "");
    return "";
  }
  const double v = it.type == VL_TYPE_INTEGER ? double(it.integer) : it.number;
  if (!std::isfinite(v) || v < r->lo || v > r->hi) return rangeText(*r);
  return "";
}

// One --set KEY=VALUE: KEY a four-character key or its three-letter short
// form, VALUE within the key's range.
vlhost::DescItem parseSet(const std::string& kv) {
  const size_t eq = kv.find('=');
  if (eq == std::string::npos) usageError("--set needs KEY=VALUE: " + kv);
  std::string name = kv.substr(0, eq);
  const std::string value = kv.substr(eq + 1);
  if (name.size() == 3) name += '_';
  const KeyRange* r = name.size() == 4 ? rangeOf(vlhost::fourCC(name)) : nullptr;
  if (!r) valueError(kv + ": " + unknownKey(kv.substr(0, eq)));
  vlhost::DescItem it;
  it.key = r->key;
  char* end = nullptr;
  errno = 0;
  if (r->key == VL_KEY_DBT) {
    const long v = std::strtol(value.c_str(), &end, 10);
    it.type = VL_TYPE_INTEGER;
    it.integer = int32_t(std::clamp<long>(v, INT32_MIN, INT32_MAX));
    if (value.empty() || errno || *end || v != it.integer) valueError(kv + ": " + rangeText(*r));
  } else {
    it.type = VL_TYPE_FLOAT;
    it.number = std::strtod(value.c_str(), &end);
    // An overflow gives an infinity, which the range check refuses.
    if (value.empty() || *end) valueError(kv + ": " + rangeText(*r));
  }
  const std::string problem = itemProblem(it);
  if (!problem.empty()) valueError(kv + ": " + problem);
  return it;
}

std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot read " + path);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// A descriptor file: its syntax (a usage error), then every value, refused
// with the line it stands on.
vlhost::Descriptor readDescriptorFile(const std::string& path) {
  std::string text;
  vlhost::Descriptor d;
  try {
    text = readFile(path);
    d = vlhost::descriptorFromText(text);
  } catch (const std::exception& e) {
    usageError(e.what());
  }
  // The items stand on the lines that are neither blank nor comments, in
  // order, as the descriptor reader takes them.
  std::istringstream in(text);
  std::string line;
  size_t item = 0;
  for (int number = 1; std::getline(in, line) && item < d.size(); ++number) {
    if (line.empty() || line[0] == '#') continue;
    const std::string problem = itemProblem(d[item++]);
    if (!problem.empty()) valueError(path + " line " + std::to_string(number) + ": " + line + ": " + problem);
  }
  return d;
}

void writeFile(const std::string& path, const std::string& text) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << text;
  if (!out.flush()) throw std::runtime_error("cannot write " + path);
}

std::string defaultPlugin() {
  char self[PATH_MAX];
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  std::string dir = ".";
  if (n > 0) {
    self[n] = '\0';
    dir = self;
    dir = dir.substr(0, dir.rfind('/'));
  }
  return dir + "/../lib/" VL_PLUGIN_FILE;
}

Args parse(int argc, char** argv) {
  Args a;
  std::vector<std::string> positional;
  bool optionsEnded = false;
  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    // After "--" every argument is a file name, also one that starts with a
    // dash.
    if (optionsEnded) {
      positional.push_back(arg);
      continue;
    }
    if (arg == "--") {
      optionsEnded = true;
      continue;
    }
    auto next = [&]() -> std::string {
      if (i + 1 >= argc) usageError("option " + arg + " needs a value");
      return argv[++i];
    };
    if (arg == "-h" || arg == "--help") {
      usage(stdout);
      std::exit(0);
    } else if (arg == "--plugin") {
      a.plugin = next();
    } else if (arg == "--no-dialog") {
      a.dialog = false;
    } else if (arg == "--parameters") {
      a.parameters = 1;
    } else if (arg == "--no-parameters") {
      a.parameters = 0;
    } else if (arg == "--set") {
      a.values.push_back(parseSet(next()));
      a.haveDescriptor = true;
    } else if (arg == "--descriptor") {
      const vlhost::Descriptor d = readDescriptorFile(next());
      a.values.insert(a.values.begin(), d.begin(), d.end());
      a.haveDescriptor = true;
    } else if (arg == "--save-descriptor") {
      a.saveDescriptor = next();
    } else if (arg == "--report") {
      a.report = next();
    } else if (arg == "--runs") {
      a.runs = int(toLong(next(), "run count", 1, 1000));
    } else if (arg == "--rect") {
      const std::string v = next();
      long* r = a.rect;
      char tail;
      if (std::sscanf(v.c_str(), "%ld,%ld,%ld,%ld%c", &r[0], &r[1], &r[2], &r[3], &tail) != 4)
        usageError("bad rectangle: " + v);
      a.useRect = true;
      a.rectArg = v;
    } else if (arg == "--row-pad") {
      a.rowPad = int(toLong(next(), "row padding", 0, 4096));
    } else if (arg == "--no-big-document") {
      a.options.bigDocument = false;
    } else if (arg == "--no-padding") {
      a.options.supportsPadding = false;
    } else if (arg == "--no-sampling") {
      a.options.samplingSupport = false;
    } else if (arg == "--no-icc") {
      a.options.canUseICC = false;
    } else if (arg == "--max-space") {
      a.options.maxSpace = int32_t(toLong(next(), "space", INT32_MIN, INT32_MAX));
    } else if (arg == "--mode") {
      a.options.imageMode = int16_t(toLong(next(), "mode", 0, 32767));
    } else if (arg == "--selectors") {
      std::stringstream s(next());
      std::string item;
      while (std::getline(s, item, ',')) a.selectors.push_back(int16_t(toLong(item, "selector", 0, 32767)));
    } else if (arg == "--write-always") {
      a.writeAlways = true;
    } else if (arg == "--fail-advance") {
      const std::string v = next();
      if (v == "in") {
        a.options.failAdvanceIn = true;
      } else if (v == "out") {
        a.options.failAdvanceOut = true;
      } else {
        usageError("--fail-advance takes in or out");
      }
    } else if (arg == "--fail-lock") {
      a.failLock = true;
    } else if (arg == "--fail-key") {
      a.failKey = next();
    } else if (arg == "--about") {
      a.about = true;
    } else if (arg == "--about-web") {
      a.about = true;
      a.aboutWeb = true;
    } else if (arg == "--open-urls") {
      a.options.openUrls = true;
    } else if (arg == "--time") {
      a.time = true;
    } else if (arg == "--info") {
      a.info = true;
    } else if (!arg.empty() && arg[0] == '-') {
      usageError("unknown option " + arg);
    } else {
      positional.push_back(arg);
    }
  }
  if (a.plugin.empty()) a.plugin = defaultPlugin();
  if (!a.about && !a.info) {
    if (positional.size() != 2) usageError("expected INPUT and OUTPUT");
    a.input = positional[0];
    a.output = positional[1];
  }
  a.options.playInfo = a.dialog ? vlPlayDisplay : vlPlayDontDisplay;
  return a;
}

void printInfo(const VlPluginResources& r) {
  std::printf("Menu: %s > %s\n", r.category, r.name);
  std::printf("Version: %d.%d\n", r.version >> 16, r.version & 0xFFFF);
  std::printf("Entry: %s (%s)\n", r.entryName, vlhost::fourCCText(r.codeArchitecture).c_str());
  std::printf("Modes: %s\n", r.enableExpression);
  if (r.maxWidth > 0) std::printf("Maximum size: %d x %d\n", r.maxWidth, r.maxHeight);
  std::printf("Scripting: suite \"%s\" (%s), event \"%s\"\n", r.suiteName,
              vlhost::fourCCText(r.suiteId).c_str(), r.eventName);
  for (int i = 0; i < r.paramCount; ++i) {
    std::printf("  %s %s %s\n", vlhost::fourCCText(r.params[i].key).c_str(),
                vlhost::fourCCText(r.params[i].type).c_str(), r.params[i].name);
  }
}

// Where OUTPUT is written and why it cannot be, checked before the filter
// runs, so that a user's accepted edits are never lost to a bad path.
struct OutputPlan {
  // The file the image library replaces: OUTPUT itself or, when OUTPUT is a
  // symbolic link, the file it leads to (the link stays, as when cp writes
  // through a link).
  std::string target;
  std::string problem;  // "" when OUTPUT can be written
};

// The image library writes a temporary file "." NAME ".XXXXXX" beside the
// file it replaces and then renames it: the folder must take a name this
// many bytes longer than OUTPUT's.
constexpr size_t kTemporaryNameExtra = 8;

// OUTPUT's folder must exist and be writable, an existing OUTPUT must be a
// file we may replace and not INPUT itself, its name must leave room for the
// temporary name, and its extension must name a format the image library
// writes.
OutputPlan planOutput(const std::string& output, const std::string& input) {
  OutputPlan plan;
  plan.target = output;
  struct stat st;
  const bool link = lstat(output.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
  if (link) {
    char* real = realpath(output.c_str(), nullptr);
    if (!real) {
      plan.problem = "cannot write " + output + ": it is a symbolic link that leads to no file (" +
                     std::strerror(errno) + ")";
      return plan;
    }
    plan.target = real;
    std::free(real);
  }
  const std::string& path = plan.target;
  const std::string shown = link ? output + " (a symbolic link to " + path + ")" : output;
  auto refuse = [&](const std::string& why) {
    plan.problem = "cannot write " + shown + ": " + why;
    return plan;
  };
  const size_t slash = path.rfind('/');
  const std::string folder = slash == std::string::npos ? "." : slash == 0 ? "/" : path.substr(0, slash);
  const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
  const size_t dot = name.rfind('.');
  std::string ext = dot == std::string::npos || dot == 0 ? "" : name.substr(dot + 1);
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
#ifdef VLHOST_PPM_ONLY
  static const char* const kFormats[] = {"ppm", "pnm"};
  const char* known = ".ppm or .pnm (this build writes PPM only)";
#else
  static const char* const kFormats[] = {"tif", "tiff", "png", "jpg", "jpeg", "ppm", "pnm"};
  const char* known = ".tif, .tiff, .png, .jpg, .jpeg, .ppm or .pnm";
#endif
  bool formatKnown = false;
  for (const char* f : kFormats) formatKnown = formatKnown || ext == f;
  if (name.empty()) {
    plan.problem = "OUTPUT names a folder, not a file: " + output;
    return plan;
  }
  if (!formatKnown) {
    return refuse(
        (ext.empty() ? std::string("it has no extension") : "unknown image format \"." + ext + "\"") +
        "; use " + known);
  }
  struct stat dir;
  if (stat(folder.c_str(), &dir) != 0) return refuse("the folder " + folder + " does not exist");
  if (!S_ISDIR(dir.st_mode)) return refuse(folder + " is not a folder");
  if (access(folder.c_str(), W_OK | X_OK) != 0) return refuse("the folder " + folder + " is not writable");
  long nameMax = pathconf(folder.c_str(), _PC_NAME_MAX);
  if (nameMax <= 0) nameMax = NAME_MAX;
  if (name.size() + kTemporaryNameExtra > size_t(nameMax)) {
    return refuse("its name has " + std::to_string(name.size()) +
                  " bytes; the result is first written under a temporary name " +
                  std::to_string(kTemporaryNameExtra) + " bytes longer, so in this folder (names of up to " +
                  std::to_string(nameMax) + " bytes) OUTPUT's name may have at most " +
                  std::to_string(nameMax - long(kTemporaryNameExtra)) + " bytes");
  }
  if (path.size() + kTemporaryNameExtra >= PATH_MAX) {
    return refuse("the path has " + std::to_string(path.size()) + " bytes; at most " +
                  std::to_string(PATH_MAX - 1 - long(kTemporaryNameExtra)) + " are possible");
  }
  if (stat(path.c_str(), &st) != 0) return plan;  // a new file
  if (!S_ISREG(st.st_mode)) return refuse("it exists and is not a file");
  struct stat in;
  if (stat(input.c_str(), &in) == 0 && in.st_dev == st.st_dev && in.st_ino == st.st_ino) {
    plan.problem = "OUTPUT " + output + " is the same file as INPUT " + input +
                   (link ? " (OUTPUT is a symbolic link to it)" : "") +
                   "; INPUT is only read and never overwritten: name another OUTPUT";
    return plan;
  }
  // In a folder with the sticky bit (as /tmp) only a file's owner, the
  // folder's owner and the superuser may replace the file.
  const uid_t me = geteuid();
  if ((dir.st_mode & S_ISVTX) && st.st_uid != me && dir.st_uid != me && me != 0) {
    return refuse("it belongs to another user, and in the folder " + folder +
                  " (sticky, as /tmp) only a file's owner may replace it");
  }
  return plan;
}

// Loads INPUT into io; "" or the image library's message. A decoder
// library (libpng) prints its own failure on standard error before the load
// raises the same reason as its message, which vlhost prints once: standard
// error is caught during the load, and on a failure the decoder's own lines
// are left out. Everything else the load printed (its warnings) is passed on.
std::string loadInput(const std::string& path, ImageIoRecord& io, char** argv) {
  std::fflush(stderr);
  int caught = memfd_create("vlhost-load", MFD_CLOEXEC);
  const int saved = caught >= 0 ? dup(2) : -1;
  if (caught >= 0 && (saved < 0 || dup2(caught, 2) < 0)) {
    if (saved >= 0) close(saved);
    close(caught);
    caught = -1;
  }
  std::string failure;
  try {
    vlImageLoad(path.c_str(), &io, argv, 0);
  } catch (const char* e) {
    failure = e && *e ? e : "cannot load the image";
  }
  if (caught < 0) return failure;
  std::fflush(stderr);
  dup2(saved, 2);
  close(saved);
  std::string text;
  char buf[4096];
  ssize_t n;
  for (off_t at = 0; (n = pread(caught, buf, sizeof buf, at)) > 0; at += n) text.append(buf, size_t(n));
  close(caught);
  std::istringstream lines(text);
  std::string line;
  while (std::getline(lines, line)) {
    if (failure.empty() || line.rfind("libpng error: ", 0) != 0) std::fprintf(stderr, "%s\n", line.c_str());
  }
  return failure;
}

double secondsSince(const timespec& t0) {
  timespec t1;
  clock_gettime(CLOCK_MONOTONIC, &t1);
  return double(t1.tv_sec - t0.tv_sec) + double(t1.tv_nsec - t0.tv_nsec) * 1e-9;
}

const char* selectorName(int16_t s) {
  static const char* names[] = {"About", "Parameters", "Prepare", "Start", "Continue", "Finish"};
  return s >= 0 && s <= 5 ? names[s] : "unknown selector";
}

std::string rectText(const VlRect32& r) {
  char buf[96];
  std::snprintf(buf, sizeof buf, "%d,%d,%d,%d", r.left, r.top, r.right, r.bottom);
  return buf;
}

std::string rectText(const VlRect16& r) { return rectText(VlRect32{r.top, r.left, r.bottom, r.right}); }

// The lower-case extension of a file name, without the dot.
std::string lowerExtension(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return "";
  std::string ext = path.substr(dot + 1);
  for (char& c : ext) c = char(std::tolower(static_cast<unsigned char>(c)));
  return ext;
}

}  // namespace

int main(int argc, char** argv) {
  Args args = parse(argc, argv);
  vlhost::Host host;
  host.setPrintBoxes(true);
  if (!host.load(args.plugin)) {
    std::fprintf(stderr, "vlhost: %s\n", host.error().c_str());
    return 2;
  }
  if (args.info) {
    if (!host.resources()) {
      std::fprintf(stderr, "vlhost: the plug-in has no description\n");
      return 2;
    }
    printInfo(*host.resources());
    return 0;
  }
  host.options() = args.options;
  if (args.about) {
    host.setDialogCommands(args.aboutWeb ? std::vector<uintptr_t>{vlAboutWebItem, 1}
                                         : std::vector<uintptr_t>{1});
    return host.about() == 0 ? 0 : 1;
  }
  const OutputPlan output = planOutput(args.output, args.input);
  if (!output.problem.empty()) {
    std::fprintf(stderr, "vlhost: %s\n", output.problem.c_str());
    return 2;
  }

  ImageIoRecord io{};
  const std::string loadFailure = loadInput(args.input, io, argv);
  if (!loadFailure.empty()) {
    std::fprintf(stderr, "vlhost: %s\n", loadFailure.c_str());
    return 2;
  }
  // The output is a new file: what it cannot hold of the input is said, and
  // the filter runs on what was read.
  if (io.dropped & VLIIO_DROPS_PAGES)
    std::fprintf(stderr, "vlhost: note: %s has several pages; processing the first page only\n", args.input.c_str());
  if (io.dropped & VLIIO_DROPS_DEPTH)
    std::fprintf(stderr, "vlhost: note: %s has samples deeper than 16 bits; the output has 16-bit integers\n",
                 args.input.c_str());
  if (io.dropped & VLIIO_DROPS_CHANNELS)
    std::fprintf(stderr, "vlhost: note: %s has channels besides RGB and alpha; the output has RGB and alpha only\n",
                 args.input.c_str());
  // What OUTPUT's format cannot hold of the input is said as well.
  const std::string outExt = lowerExtension(output.target);
  const bool ppmOut = outExt == "ppm" || outExt == "pnm";
  if ((io.dropped & VLIIO_HAS_ALPHA) && (ppmOut || outExt == "jpg" || outExt == "jpeg"))
    std::fprintf(stderr,
                 "vlhost: note: %s has an alpha channel, which a %s file cannot hold; the output has none\n",
                 args.input.c_str(), ppmOut ? "PPM" : "JPEG");
  if (io.icc && io.iccSize > 0 && ppmOut)
    std::fprintf(
        stderr,
        "vlhost: note: %s has a colour profile, which a PPM file cannot hold; the output's colours are "
        "converted to sRGB\n",
        args.input.c_str());
  vlhost::HostImage& img = host.image();
  img.width = io.width;
  img.height = io.height;
  img.sixteenBit = io.bitsPerChannel != 8;
  const int64_t rowLen = int64_t(io.width) * img.bytesPerPixel();
  img.rowBytes = int32_t(rowLen + args.rowPad);
  img.pixels.assign(size_t(int64_t(img.rowBytes) * io.height), 0);
  const uint8_t* src = img.sixteenBit ? reinterpret_cast<const uint8_t*>(io.data16) : io.data8;
  for (int32_t y = 0; y < io.height; ++y) {
    std::memcpy(img.pixels.data() + int64_t(y) * img.rowBytes, src + int64_t(y) * io.rowBytes,
                size_t(rowLen));
  }
  if (io.icc && io.iccSize > 0) img.icc.assign(io.icc, io.icc + io.iccSize);

  if (args.useRect) {
    // The plug-in filters what the host asks for; a rectangle outside the
    // image would only fail inside the filter with an error code.
    const long* r = args.rect;
    if (r[0] < 0 || r[1] < 0 || r[0] >= r[2] || r[1] >= r[3] || r[2] > io.width || r[3] > io.height) {
      usageError("--rect " + args.rectArg + ": the rectangle must hold at least one pixel of the " +
                 std::to_string(io.width) + " x " + std::to_string(io.height) + " image: 0 <= L < R <= " +
                 std::to_string(io.width) + " and 0 <= T < B <= " + std::to_string(io.height));
    }
    host.options().useFilterRect = true;
    host.options().filterRect = VlRect32{int32_t(r[1]), int32_t(r[0]), int32_t(r[3]), int32_t(r[2])};
  }
  vlhost::setLockFails(args.failLock);
  if (!args.failKey.empty()) vlhost::setFailingKey(keyOf(args.failKey));

  std::string report;
  auto call = [&](int16_t s) {
    const int16_t r = host.call(s);
    const vlhost::HostRecordView& v = host.view();
    report += "call " + std::to_string(s) + " result " + std::to_string(r) + " maxSpace " +
              std::to_string(v.maxSpace) + " bufferSpace " + std::to_string(v.bufferSpace) + " recordInfo " +
              std::to_string(v.recordInfo) + " using32 " + std::to_string(v.using32) + "\n";
    for (const auto& a : host.advanceLog())
      report += "advance " + rectText(a.first) + " " + rectText(a.second) + "\n";
    return r;
  };

  int16_t result = 0;
  int16_t failedSelector = -1;
  double startSeconds = 0.0;
  size_t boxesBefore = 0;
  for (int run = 0; run < args.runs && result == 0; ++run) {
    // A silent run always hands the plug-in a descriptor: its play setting
    // is what tells the plug-in not to show the editor. Without values it is
    // empty, and the plug-in replays its stored parameters.
    host.setDescriptor(args.haveDescriptor || !args.dialog ? &args.values : nullptr);
    std::vector<int16_t> sequence = args.selectors;
    if (sequence.empty()) {
      const bool withParameters = args.parameters < 0 ? args.dialog : args.parameters == 1;
      if (withParameters) sequence.push_back(vlSelectorParameters);
      sequence.push_back(vlSelectorPrepare);
      sequence.push_back(vlSelectorStart);
      sequence.push_back(vlSelectorFinish);
    }
    for (int16_t s : sequence) {
      timespec t0;
      clock_gettime(CLOCK_MONOTONIC, &t0);
      boxesBefore = host.boxes().size();
      // Ctrl-C during the whole Start (not only inside the wait dialog) is
      // the wait dialog's: a host killed half way would leave the segments.
      if (s == vlSelectorStart) vlhost::installInterruptHandler();
      result = call(s);
      if (s == vlSelectorStart) vlhost::restoreInterruptHandler();
      if (s == vlSelectorStart) startSeconds += secondsSince(t0);
      if (result != 0) {
        failedSelector = s;
        break;
      }
      // Continue while the plug-in asks for data.
      while (s == vlSelectorStart || s == vlSelectorContinue) {
        const VlFilterRecord& rec = host.record();
        auto empty = [](const VlRect16& r) { return r.right <= r.left || r.bottom <= r.top; };
        if (empty(rec.inRect) && empty(rec.outRect)) break;
        if (host.advanceState() != 0 || (result = call(vlSelectorContinue)) != 0) {
          failedSelector = vlSelectorContinue;
          if (result == 0) result = -1;
          break;
        }
        s = vlSelectorContinue;
      }
      if (result != 0) break;
    }
  }

  const vlhost::HostRecordView& v = host.view();
  report += "inputPadding " + std::to_string(v.inputPadding) + "\noutputPadding " +
            std::to_string(v.outputPadding) + "\ninputRate " + std::to_string(v.inputRate) + "\n";
  if (const uint8_t* p = host.storedParameters()) {
    piParam params;
    std::memcpy(&params, p, sizeof params);
    char buf[256];
    std::snprintf(buf, sizeof buf, "params %d %.17g %.17g %.17g %.17g %.17g %.17g\n", params.DBT, params.DRD,
                  params.DDR, params.DLM, params.PSP, params.PRD, params.PDT);
    report += buf;
  }
  report += "dataWordHandle " + std::string(host.dataWord() ? "yes" : "no") + "\n";

  int exitCode = 0;
  try {
    if (!args.report.empty()) writeFile(args.report, report);
    if (!args.saveDescriptor.empty() && host.hasWrittenDescriptor()) {
      writeFile(args.saveDescriptor, vlhost::descriptorToText(host.writtenDescriptor()));
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "vlhost: %s\n", e.what());
    exitCode = 2;
  }
  if (result == vlErrUserCanceled && host.boxes().size() == boxesBefore) {
    // Cancelled, by the user in the editor or by Ctrl-C: no error.
    std::fprintf(stderr, "vlhost: the filter was cancelled%s\n", args.writeAlways ? "" : "; nothing written");
    exitCode = 1;
  } else if (result != 0) {
    std::fprintf(stderr, "vlhost: the filter's %s ended with result %d\n", selectorName(failedSelector),
                 result);
    exitCode = 1;
  }
  if (args.time && result == 0 && startSeconds > 0.0) {
    if (args.dialog)
      std::printf("vlhost: the editor ran for %.1f s, its window open for about that long\n", startSeconds);
    else
      std::printf("vlhost: the filter took %.3f s\n", startSeconds);
  }
  if (result == 0 || args.writeAlways) {
    uint8_t* dst = img.sixteenBit ? reinterpret_cast<uint8_t*>(io.data16) : io.data8;
    for (int32_t y = 0; y < io.height; ++y) {
      std::memcpy(dst + int64_t(y) * io.rowBytes, img.pixels.data() + int64_t(y) * img.rowBytes,
                  size_t(rowLen));
    }
    try {
      vlImageSave(output.target.c_str(), &io, 0);
    } catch (const char* e) {
      std::fprintf(stderr, "vlhost: %s\n", e ? e : "cannot save the image");
      return 2;
    }
  }
  return exitCode;
}
