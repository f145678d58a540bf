// vlhost: runs the Vemor Aculon filter plug-in on an image file, as an image
// editor would, without one. See usage() for the command line.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <climits>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "exchange/regstore.h"
#include "hostcore.h"
#include "outputfiles.h"
#include "runsignals.h"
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
gets the result and the link stays; in a folder that others may write (its
group or all, sticky or not, as /tmp) a link is followed only when it
belongs to the user running vlhost or to the folder's owner (the kernel's
rule for sticky folders open to all, whatever the machine's setting), else
it is refused, naming the link and its owner. A
replaced file keeps its permission bits (set-user-ID, set-group-ID and
sticky bits dropped), whoever owned it, its access ACL and its user.*
extended attributes, as cp -p keeps them; a new file gets 0666 less the
umask. They are those of the file checked: a file put at OUTPUT's name
while the filter runs lends the result nothing (a private OUTPUT stays
private; OUTPUT is still written). The replaced file's owner and group are
kept where vlhost may set them: root keeps both; a user keeps the group
where it is one of theirs (where not, the result's group gets no more
permission than others have), and another user's file becomes the
user's, with the same bits. Where the result cannot take the ACL (a file
system without ACLs), its bits give no one more than the ACL did (the
group's from the ACL's group entry, not its mask) and vlhost says so:
  vlhost: note: OUTPUT: its access control list (ACL) was not kept (...)
Another user's file in a sticky folder is refused unless vlhost may
replace it (root, with CAP_FOWNER). The --report and
--save-descriptor files are checked and written the same way (before the
filter; under a temporary name, then renamed into place, never truncated
through a link); neither may be INPUT, OUTPUT or the other one, and neither
OUTPUT nor the --report file may be a --descriptor file read (by any name
or link): a --save-descriptor FILE that is the --descriptor file rewrites
it in the same form. Each file's
folder is opened when it is checked and the file is written in that very
folder: a folder renamed, or replaced by a link, while the filter runs
changes nothing. A --report or --save-descriptor FILE that is "-" (standard
output), /dev/stdout, /dev/stderr or /dev/fd/N (any name that leads to one
of vlhost's own open descriptors) gets the text written to that stream as
it stands: appended after what it holds when the shell opened it with >>,
through a pipe, never by replacing the file behind it. So does one that is
a character device, such as /dev/null or /dev/tty (a write error on it, as
on /dev/full, is named as for a file); a standard stream that was closed
when vlhost started is refused. OUTPUT must not be a device.

A cancelled run (Cancel or Esc in the editor's window, Ctrl-C while the
filter runs) writes none of the files: OUTPUT, the --report and the
--save-descriptor files stay as they were, or absent.

Interrupts (Ctrl-C, SIGINT, SIGTERM, SIGHUP when the terminal is closed,
SIGQUIT) are held from the filter's start to vlhost's end. One that comes
after the editor has ended, even the moment it accepted the edit, and
before the first file is written cancels the run ("vlhost: the filter was
cancelled; nothing written"); one that comes while the files are written
lets them be finished first and vlhost says so, ending with status 1:
  vlhost: interrupted by SIGINT while the results were written; the save
  was finished first: written OUTPUT
No temporary file is left behind either way. A file that cannot be written
then (a full disk, its folder removed) is named with the reason, the others
are still written, and vlhost ends with status 2.

Ctrl-C in the terminal reaches the editor as well, and so do Ctrl-\ (SIGQUIT)
and a closed terminal's SIGHUP: a running editor ends at once as if its
Cancel had been clicked (its window closes, the edits in it are lost,
nothing is written) and vlhost reports the cancel, which is no error.
SIGINT, SIGTERM, SIGHUP or SIGQUIT sent to vlhost alone (kill -INT,
kill -TERM) is passed on to the editor as SIGINT and ends the run the same
way. Should the editor not answer within 3 s (or at a second Ctrl-C),
vlhost stops waiting, as an image editor's wait dialog does on Esc, and
reports the failure; an editor that runs without a display and has lost
its host then ends by itself, and one with a window stays open on its own.

One run of the filter at a time per user: while another one is under way,
vlhost prints
  vlhost: waiting for another run of the filter to end (Ctrl-C cancels)
and waits for it to end; Ctrl-C or one of the signals above then cancels
at once.

When the editor fails, its reason is printed under the filter's box
"Cannot Proceed: Error: please report this error to Vemor Labs.", for
example "Error: no display to show the editor window on.". An editor ended
by a signal (a crash, the out-of-memory killer) adds a line naming it:
  vlhost: the editor ended by signal 9 (Killed)
and an editor folder missing from the registry adds one naming the registry
store and scripts/install.sh.
File names and file contents in vlhost's messages show control characters
escaped ("\r", "\x1b").

Image files: TIFF, PNG and JPEG with 8 or 16 bits per channel (.tif, .tiff,
.png, .jpg, .jpeg, also .ppm and .pnm; binary PPM only in the 32-bit build).
A photograph stored turned (EXIF or TIFF Orientation 2 to 8, as phones store
portraits) is filtered upright, as viewers show it: the editor's window, the
motion angle DDR and --rect are as the picture is shown. OUTPUT gets the
input's stored layout back with its Orientation tag, so it is shown as the
input was (a PPM, which holds no orientation, gets the picture upright).
The output keeps the input's colour profile and metadata: EXIF (orientation,
GPS, camera and lens, maker notes), IPTC, XMP and comments come back as they
were when the format stays, a PNG's text chunks whole. Another format gets
what it can hold: EXIF and the orientation always; no IPTC or other
Photoshop resources in a PNG, no comment or EXIF thumbnail in a TIFF, of a
PNG's texts only the comments (each one, an empty one too, a comment of its
own); the print resolution everywhere but a PPM (300 dpi stays 300 dpi in
JFIF, pHYs and TIFF tags); nothing in a PPM. What OUTPUT leaves out is said
in a note before the filter runs; nothing INPUT lacked is added (a TIFF's
second page is no EXIF thumbnail, a JPEG without a JFIF header gets none).
A damaged metadata block (EXIF, IPTC, XMP) is left out with a warning
naming it, the others are kept; what cannot be read of a damaged EXIF
block is named the same way.
A save that would fail (a profile over 16 MiB into a PNG, more than 65500
pixels a side into a JPEG) is refused before the filter runs (status 2).
The XMP packet is kept byte for byte; one larger than a JPEG segment goes
into a JPEG as extended XMP, and a JPEG's extended XMP into every output.
A JPEG keeps all its comments and its Photoshop resources (also into a
TIFF); a Photoshop block that cannot be read is kept as it was, with a
warning. EXIF too large for a JPEG's 64 kB EXIF segment (a large maker
note or thumbnail, many tags) is kept in PNG and TIFF; a JPEG OUTPUT loses
the fewest of its largest pieces (a tag, or the thumbnail whole), named in
one warning. Metadata never stops a run.
A gray image comes back gray, with its own profile: the filter works on it
as RGB, and the output gets the luminance (0.299 R + 0.587 G + 0.114 B), so
an unchanged gray stays the same (a PPM OUTPUT holds RGB only).
TIFFs of 1 to 16 unsigned bits a sample are read, and floating-point ones
whose values lie between 0 and 1 (kept as 16-bit integers, with a note
naming half-floats or floating-point samples); a tag missing that the TIFF
standard gives a default (BitsPerSample 1 as in Pillow's bilevel files,
SamplesPerPixel, Compression, FillOrder, PlanarConfiguration, SampleFormat)
is read with it. Signed-integer samples, floating-point values outside 0 to
1, a TIFF without PhotometricInterpretation (it has no default) and an
empty file ("the file is empty") are refused (status 2).
A JPEG written from a JPEG keeps its quantisation tables (luminance and
chrominance each at its own quality) and its sampling factors. An alpha
channel is kept in TIFF and PNG; a JPEG or PPM OUTPUT cannot hold one, and a
PPM OUTPUT holds no colour profile, so its colours are converted to sRGB:
vlhost says each in a note ("vlhost: note: ...") before the filter runs.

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
                            DRD  blur radius: 0 to 6; for Generic sqrt(3)
                                 x the sigma of a Gaussian blur; for
                                 Straight Motion half the streak's length,
                                 the distance between the centres of its
                                 end pixels (a 6-pixel streak, which lights
                                 7 pixels, is DRD 3, so streaks up to 12);
                                 too large costs more than too small
                            DDR  motion angle: 0 to 180 (degrees)
                            DLM  suppress artifacts: 0 to 1
                            PSP  sharpness: 0 to 1
                            PRD  sharpness radius: 0.6 to 2
                            PDT  micro contrast: 0 to 1
                          VALUE is a decimal number: an optional sign, digits,
                          an optional fraction and exponent (2.5, -1, 25e-1);
                          the blur type takes digits only. Blanks before and
                          after it are ignored ("DRD= 3" and "DRD=3 " are 3).
                          An unknown key (keys are upper case), a value that
                          is not such a number (hex, inf, nan), one too large
                          or too close to 0 for a double to hold (1e-400), a
                          blur type that is not one of its four integers or a
                          value outside its range ends vlhost with status 2
                          before the image is read.
  --descriptor FILE       replay the scripting descriptor in FILE; one value a
                          line: "DRD_ doub 2.5", "DBT_ long 1"; the value is
                          written and checked as a --set value is. Any blanks
                          (spaces, tabs) may stand between and around KEY,
                          TYPE and VALUE, and lines may end in CRLF; lines
                          of blanks and "#" comments are skipped, and so is
                          a UTF-8 byte-order mark at its start. FILE is a
                          file or a pipe of at most 1 MiB without NUL bytes
                          (a folder or device is refused). Of several --descriptor
                          files the later one's values win, and --set
                          values win over them all
  --save-descriptor FILE  write the descriptor the filter recorded to FILE, in
                          the same form (replay it with --descriptor); FILE
                          is checked as OUTPUT is, before the filter
  --runs N                run the filter N times in this one host process, each
                          run on the previous result (default 1)
  --rect L,T,R,B          filter only this rectangle, which must lie inside
                          the image and hold at least one pixel of it:
                          0 <= L < R <= width, 0 <= T < B <= height
                          of the picture as shown (a photograph stored
                          turned is upright) (default: whole image)
  --row-pad N             give the plug-in host rows N bytes longer than needed
  --no-big-document       offer only 16-bit coordinates; they reach column and
                          row 32767 at most, so an image (or --rect) past that
                          is refused (status 2) before the filter
  --no-padding            the host does not support input/output padding
  --no-sampling           the host does not support input sampling
  --no-icc                do not offer the document's colour profile
  --max-space N           the host's maximum space in bytes (default 1073741824)
  --mode N                report image mode N (default 3 for 8-bit, 11 for 16-bit;
                          the filter takes 0, 3 and 11 and ends with result
                          -30101 on any other);
                          the host then holds the image at that mode's depth,
                          as an image editor converting it would: --mode 11
                          on an 8-bit image filters it at 16 bits and writes
                          8 bits again, --mode 3 (or 0) on a 16-bit image
                          filters and writes it at 8-bit precision
  --selectors LIST        call exactly these selectors, e.g. 1,2,3,5 (0 About,
                          1 Parameters, 2 Prepare, 3 Start, 4 Continue, 5 Finish)
  --report FILE           write what the plug-in set in the host's records;
                          FILE is checked as OUTPUT is, before the filter
  --reserved DEV:INO      OUTPUT is the file made beforehand to hold its name
                          for the result (scripts/run.sh makes one), of device
                          and inode numbers DEV and INO (stat -c %%d:%%i):
                          the result is written over that very file or not at
                          all. A symbolic link at OUTPUT's name is not
                          followed, and another file there, or none, is
                          refused with the reason, when OUTPUT is checked
                          (status 2 before the filter) and when it is saved
                          (status 2, OUTPUT not written). A run that wrote
                          OUTPUT and then had a fault ends with status 3,
                          not 1 or 2, so that those always mean OUTPUT was
                          not written
  --write-always          write OUTPUT even when the filter fails
  --time                  print how long the filter ran (silent runs) or how
                          long the editor window was open; a wait for another
                          run is not counted (it is said apart)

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
there is no kernel: a silent run of blur type 3 with a DRD below 0.6 (the
default DRD is 0) is refused with status 2 before the image is read.
Blur type 3 suits camera shake along a curved or wavering path; a straight
streak up to 12 pixels is better served by Straight Motion (DBT=2, DRD half
its length, DDR its angle), and blur type 3 can leave it worse than it was
(README.md gives the measured figures). Choose the smallest DRD whose side
covers the blur: for a blur L pixels across (a motion's length, a defocus
disk's diameter, for a curved shake the side of the square around the
middle of the smear that holds it) DRD = 0.3 x (L - 1), rounded up to a
multiple of 0.6, e.g. 2.4 for a shake 9 pixels across. A smaller DRD leaves
part of the blur and can leave the image worse than it was; a larger one
can cost too (up to 4.4 dB at DRD 6 in the measurements), so compare a few
steps upward in the editor. A blur longer than 21 pixels cannot be covered.
The estimation needs a region (the image or --rect,
at most its central 1024 x 1024 pixels) of at least 27 x 27 pixels at DRD
0.6, 30 at 1.2, 34 at 1.8, 41 at 2.4, 46 at 3, 49 at 3.6, 55 at 4.2, 63 at
4.8, 67 at 5.4 and 77 at 6 (the sides from which 3 in 4 regions of test
photographs give a blur); a smaller one is refused with status 2 before
the filter, naming the largest DRD that fits:
  vlhost: blur type 3 cannot estimate the blur: the image is too small for
  a blur radius of 6: at most 3 fits 48 x 48 pixels
A region of at least that size on which no blur is found has too few
edges (a flat area such as sky); the filter then fails with that reason.

Environment: VLTRACE (set: write the trace file vltrace.txt in the Documents
folder; without one, vlhost says that no trace is written), VL_REGISTRY_ROOT
(the registry store that holds the editor's folder; scripts/install.sh
writes it), TMP (the shared-memory files go below it, in a folder
boost_interprocess_USER that must be the user's own; a relative TMP is taken
from the working folder), USERNAME (USER above, else the login name; one
holding "/", or one that is "." or "..", is refused).

Exit status: 0 the filter succeeded, 1 it failed or was cancelled (a cancel
prints "vlhost: the filter was cancelled"; a failure prints the filter's
result and its message boxes, as "Cannot Proceed: ...") or an interrupt
came while the files were written (they were finished), 2 a usage, value,
plug-in or image file error (a refused value, OUTPUT or --rect included:
those end vlhost before the filter runs) or a file that could not be
written, 3 (with --reserved only) OUTPUT was written and the run then had
a fault (an interrupt while the files were written, a --report or
--save-descriptor file that could not be written, --write-always after a
failure).
)");
}

struct Args {
  std::string plugin, input, output;
  bool dialog = true;
  int parameters = -1;  // -1: with the dialog
  vlhost::Descriptor values;  // in order: a later value of a key wins
  size_t fileValues = 0;      // the first ones come from --descriptor files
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
  // --reserved DEV:INO: the file made beforehand at OUTPUT's name for the
  // result, the only file OUTPUT may replace.
  bool reserved = false;
  uint64_t reservedDev = 0, reservedIno = 0;
  std::string reservedArg;
  // The --descriptor files read, each with the identity of the file read
  // (none for a pipe): no file vlhost writes may be one of them.
  std::vector<vlhost::ReadFile> descriptorFiles;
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
  if (!r) return unknownKey(vlhost::escapeControls(vlhost::fourCCText(it.key)));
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
  if (!r)
    valueError(vlhost::escapeControls(kv) + ": " + unknownKey(vlhost::escapeControls(kv.substr(0, eq))));
  vlhost::DescItem it;
  it.key = r->key;
  // The numbers of a descriptor file's grammar; a value too close to 0 to
  // be held says so, as it looks as if it lay in the range.
  const bool integer = r->key == VL_KEY_DBT;
  const vlhost::ParsedNumber n = vlhost::parseNumber(value, integer);
  if (n.fault != vlhost::ParsedNumber::None) {
    const bool underflow = n.fault == vlhost::ParsedNumber::Underflow;
    valueError(vlhost::escapeControls(kv) + ": " + rangeText(*r) +
               (underflow ? " (" + vlhost::numberFaultText(n.fault) + ")" : ""));
  }
  it.type = integer ? VL_TYPE_INTEGER : VL_TYPE_FLOAT;
  if (integer)
    it.integer = int32_t(n.value);
  else
    it.number = n.value;
  const std::string problem = itemProblem(it);
  if (!problem.empty()) valueError(vlhost::escapeControls(kv) + ": " + problem);
  return it;
}

// A descriptor file is a few lines of text: anything larger is not one.
constexpr size_t kMaxDescriptorBytes = 1 << 20;

// The bytes of a descriptor file: a regular file or a pipe (a FIFO, a
// shell's process substitution) of at most kMaxDescriptorBytes; a folder or
// a device is refused. `file` gets the identity of the file read.
std::string readDescriptorBytes(const std::string& path, vlhost::ReadFile& file) {
  const std::string shown = vlhost::escapeControls(path);
  const int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0)
    throw std::runtime_error("cannot read the descriptor file " + shown + " (" + std::strerror(errno) + ")");
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  struct stat st;
  if (fstat(fd, &st) != 0) throw std::runtime_error("cannot read the descriptor file " + shown);
  if (S_ISDIR(st.st_mode)) throw std::runtime_error("the descriptor file " + shown + " is a folder");
  if (!S_ISREG(st.st_mode) && !S_ISFIFO(st.st_mode))
    throw std::runtime_error("the descriptor file " + shown + " is a device or socket, not a file");
  file.path = path;
  file.regular = S_ISREG(st.st_mode);
  file.dev = st.st_dev;
  file.ino = st.st_ino;
  std::string text;
  char buf[65536];
  for (;;) {
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0)
      throw std::runtime_error("cannot read the descriptor file " + shown + " (" + std::strerror(errno) +
                               ")");
    if (n == 0) break;
    text.append(buf, size_t(n));
    if (text.size() > kMaxDescriptorBytes) {
      throw std::runtime_error("the descriptor file " + shown + " is larger than " +
                               std::to_string(kMaxDescriptorBytes / 1024 / 1024) +
                               " MiB; a descriptor holds a few lines");
    }
  }
  return text;
}

// A descriptor file: its syntax (a usage error naming the file), then every
// value, refused with the line it stands on. `file` gets the file's identity.
vlhost::Descriptor readDescriptorFile(const std::string& path, vlhost::ReadFile& file) {
  std::string text;
  vlhost::Descriptor d;
  std::vector<int> itemLines;
  try {
    text = readDescriptorBytes(path, file);
  } catch (const std::exception& e) {
    usageError(e.what());
  }
  // A text editor may start the file with a UTF-8 byte-order mark: it is no
  // part of the first line.
  if (text.compare(0, 3, "\xEF\xBB\xBF") == 0) text.erase(0, 3);
  try {
    d = vlhost::descriptorFromText(text, &itemLines);
  } catch (const std::exception& e) {
    usageError(vlhost::escapeControls(path) + ": " + e.what());
  }
  // Each refused value is shown with its line, without its line end.
  std::vector<std::string> lines;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    lines.push_back(line);
  }
  for (size_t item = 0; item < d.size(); ++item) {
    const std::string problem = itemProblem(d[item]);
    const int number = itemLines[item];
    if (!problem.empty())
      valueError(vlhost::escapeControls(path) + " line " + std::to_string(number) + ": " +
                 vlhost::escapeControls(lines[size_t(number - 1)]) + ": " + problem);
  }
  return d;
}

// A silent run of blur type 3 estimates the blur with a square kernel of
// 2 x int(DRD x 10 / 6) + 1 pixels (the editor's formula): below a radius
// of 0.6 there is none, and the run could only fail after the filter. The
// values a run replays are the last of each key, else the stored ones (the
// defaults in a new host process: blur type 0, radius 0).
struct Replayed {
  int32_t type = 0;
  double radius = 0.0;
  bool radiusGiven = false;
};

Replayed replayedValues(const vlhost::Descriptor& values) {
  Replayed r;
  for (const vlhost::DescItem& it : values) {
    if (it.key == VL_KEY_DBT) r.type = it.integer;
    if (it.key == VL_KEY_DRD) {
      r.radius = it.type == VL_TYPE_INTEGER ? double(it.integer) : it.number;
      r.radiusGiven = true;
    }
  }
  return r;
}

void checkEstimateRadius(const vlhost::Descriptor& values) {
  const Replayed r = replayedValues(values);
  const int32_t type = r.type;
  const double radius = r.radius;
  const bool radiusGiven = r.radiusGiven;
  if (type != 3 || vlEstimateStep(radius) >= 1) return;
  valueError(
      std::string("blur type 3 needs a blur radius of at least 0.6 (DRD is ") + vlNumberText(radius) +
      (radiusGiven ? "" : ", the default") +
      "): the blur is estimated with a kernel of 2 x int(DRD x 10 / 6) + 1 pixels, and below 0.6 there is "
      "none (see \"Blur type 3\" in vlhost --help)");
}

// A silent run of blur type 3 estimates the blur on the centre of the
// filter rectangle, at most 1024 x 1024 pixels: one too small for the
// kernel of the radius could only fail inside the editor.
void checkEstimateSize(const vlhost::Descriptor& values, bool rect, long width, long height) {
  const Replayed r = replayedValues(values);
  if (r.type != 3) return;
  const std::string problem = vlEstimateSizeProblem(rect ? "the --rect rectangle" : "the image", r.radius,
                                                    std::min(width, 1024L), std::min(height, 1024L));
  if (!problem.empty())
    valueError("blur type 3 cannot estimate the blur: " + problem +
               " (see \"Blur type 3\" in vlhost --help)");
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
      // The files' values come before every --set value, in the files'
      // order: as among --set values, the later one wins.
      vlhost::ReadFile file;
      const vlhost::Descriptor d = readDescriptorFile(next(), file);
      a.descriptorFiles.push_back(file);
      a.values.insert(a.values.begin() + std::ptrdiff_t(a.fileValues), d.begin(), d.end());
      a.fileValues += d.size();
      a.haveDescriptor = true;
    } else if (arg == "--save-descriptor") {
      a.saveDescriptor = next();
    } else if (arg == "--report") {
      a.report = next();
    } else if (arg == "--reserved") {
      // DEV:INO as `stat -c %d:%i` prints them.
      const std::string v = next();
      const size_t colon = v.find(':');
      auto number = [&](const std::string& part, uint64_t& to) {
        char* end = nullptr;
        errno = 0;
        to = std::strtoull(part.c_str(), &end, 10);
        return !part.empty() && std::isdigit(static_cast<unsigned char>(part[0])) && !errno && !*end;
      };
      if (colon == std::string::npos || !number(v.substr(0, colon), a.reservedDev) ||
          !number(v.substr(colon + 1), a.reservedIno))
        usageError("--reserved takes DEV:INO, the device and inode numbers of a file (stat -c %d:%i): " +
                   vlhost::escapeControls(v));
      a.reserved = true;
      a.reservedArg = v;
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
  if (!a.dialog && !a.about && !a.info) checkEstimateRadius(a.values);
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
    // Upright, as the user sees the photograph; the save turns it back.
    vlImageLoad(path.c_str(), &io, argv, VLIIO_LOAD_UPRIGHT);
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
    if (failure.empty() || line.rfind("libpng error: ", 0) != 0)
      std::fprintf(stderr, "%s\n", vlhost::escapeControls(line).c_str());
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

// Whether the host holds 16-bit samples under image mode `mode` (-1: the
// mode follows the file). RGB48 is 16-bit and RGB and bitmap 8-bit, as the
// plug-in reads them; a mode the plug-in refuses keeps the file's depth.
bool modeIsSixteenBit(int16_t mode, bool fileSixteenBit) {
  if (mode == vlModeRGB48) return true;
  if (mode == vlModeRGB || mode == vlModeBitmap) return false;
  return fileSixteenBit;
}

// Copies the image rows between the file's buffer and the host's, in
// (toHost) or back out, converting the samples when the two depths differ,
// as an image editor converts a document between 8 and 16 bits a channel:
// 8-bit 0..255 against the host's 16-bit 0..32768, rounded. An 8-bit image
// comes back unchanged from a 16-bit host buffer that was not filtered.
void copyRows(ImageIoRecord& io, vlhost::HostImage& img, bool toHost) {
  const bool fileSixteen = io.bitsPerChannel != 8;
  uint8_t* file = fileSixteen ? reinterpret_cast<uint8_t*>(io.data16) : io.data8;
  const size_t samples = size_t(io.width) * 3;
  for (int32_t y = 0; y < io.height; ++y) {
    uint8_t* f = file + int64_t(y) * io.rowBytes;
    uint8_t* h = img.pixels.data() + int64_t(y) * img.rowBytes;
    if (fileSixteen == img.sixteenBit) {
      std::memcpy(toHost ? h : f, toHost ? f : h, samples * (fileSixteen ? 2 : 1));
      continue;
    }
    // A padded host row may start at an odd address: the 16-bit samples
    // are copied bytewise.
    uint8_t* eight = fileSixteen ? h : f;
    uint8_t* sixteen = fileSixteen ? f : h;
    const bool toSixteen = toHost != fileSixteen;
    for (size_t i = 0; i < samples; ++i) {
      uint16_t v;
      if (toSixteen) {
        v = uint16_t((uint32_t(eight[i]) * 32768 + 127) / 255);
        std::memcpy(sixteen + 2 * i, &v, 2);
      } else {
        std::memcpy(&v, sixteen + 2 * i, 2);
        eight[i] = uint8_t((std::min<uint32_t>(v, 32768) * 255 + 16384) / 32768);
      }
    }
  }
}

// OUTPUT, the --report file and the --save-descriptor file (in this
// order; an option not given has an empty plan), each checked as OUTPUT is
// and none of them INPUT or another of them. A bad one ends vlhost with
// status 2 before the image is read.
std::vector<vlhost::WritePlan> planFiles(const Args& args) {
  std::vector<vlhost::WritePlan> plans;
  const std::pair<const std::string*, const char*> named[] = {
      {&args.output, ""}, {&args.report, "--report"}, {&args.saveDescriptor, "--save-descriptor"}};
  for (const auto& n : named) {
    if (n.first->empty()) {
      plans.emplace_back();
      continue;
    }
    const bool output = plans.empty();
    vlhost::WritePlan plan = vlhost::planWrite(*n.first, n.second, output);
    if (plan.problem.empty() && output && args.reserved)
      plan.problem = vlhost::reservedProblem(plan, args.reservedDev, args.reservedIno, args.reservedArg);
    if (plan.problem.empty()) plan.problem = vlhost::sameFileProblem(plan, args.input);
    // The descriptor read is the user's; --save-descriptor may rewrite it in
    // the same form, nothing else replaces it.
    for (const vlhost::ReadFile& read : args.descriptorFiles) {
      if (plan.problem.empty() && &args.saveDescriptor != n.first)
        plan.problem = vlhost::sameFileProblem(plan, read);
    }
    for (const vlhost::WritePlan& earlier : plans) {
      if (plan.problem.empty() && !earlier.given.empty())
        plan.problem = vlhost::sameFileProblem(plan, earlier);
    }
    if (!plan.problem.empty()) {
      std::fprintf(stderr, "vlhost: %s\n", plan.problem.c_str());
      std::exit(2);
    }
    plans.push_back(std::move(plan));
  }
  return plans;
}

// What vlhost knows beyond the filter's boxes when Start failed: an editor
// ended by a signal (the out-of-memory killer, a crash), or where the
// registry that should name the editor's folder is.
void explainStartFailure(const vlhost::Host& host, const vlhost::ChildSignalWatch& editorEnd) {
  if (const int sig = editorEnd.signal()) {
    const char* name = strsignal(sig);
    std::fprintf(stderr, "vlhost: the editor ended by signal %d (%s)\n", sig, name ? name : "unknown signal");
  }
  const std::vector<std::string>& boxes = host.boxes();
  if (std::find(boxes.begin(), boxes.end(),
                "Cannot Proceed: Error: cannot read common runtime path registry.") != boxes.end()) {
    std::fprintf(stderr,
                 "vlhost: the editor's folder could not be read from the registry store %s; run "
                 "scripts/install.sh to register the editor there (VL_REGISTRY_ROOT names another store)\n",
                 vlhost::escapeControls(vl::registryRoot()).c_str());
  }
}

// --time: the filter's own time; a wait for another run is not part of it.
void printTime(const Args& args, double startSeconds, double waited) {
  const double ran = std::max(0.0, startSeconds - waited);
  char wait[96] = "";
  if (waited > 0.0) std::snprintf(wait, sizeof wait, " (after %.1f s of waiting for another run)", waited);
  if (args.dialog)
    std::printf("vlhost: the editor ran for %.1f s, its window open for about that long%s\n", ran, wait);
  else
    std::printf("vlhost: the filter took %.3f s%s\n", ran, wait);
}

// An interrupt that came while the files were written: they were finished
// first (or, on a failure, their temporaries removed), and vlhost says so.
void reportLateInterrupt(int sig, const std::vector<std::string>& written, int& exitCode) {
  std::string list;
  for (const std::string& w : written) list += (list.empty() ? "" : ", ") + vlhost::escapeControls(w);
  std::fprintf(stderr, "vlhost: interrupted by %s while the results were written; %s\n",
               vlhost::interruptName(sig),
               list.empty() ? "nothing written" : ("the save was finished first: written " + list).c_str());
  if (exitCode == 0) exitCode = 1;
}

// One run of vlhost; its exit status. The host (and the plug-in it
// loaded) is gone when it returns.
int runHost(int argc, char** argv) {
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
  const std::vector<vlhost::WritePlan> files = planFiles(args);
  const vlhost::WritePlan& output = files.front();

  ImageIoRecord io{};
  const std::string loadFailure = loadInput(args.input, io, argv);
  if (!loadFailure.empty()) {
    std::fprintf(stderr, "vlhost: %s\n", vlhost::escapeControls(loadFailure).c_str());
    return 2;
  }
  // The output is a new file: what it cannot hold of the input is said, and
  // the filter runs on what was read.
  const std::string inputShown = vlhost::escapeControls(args.input);
  if (io.dropped & VLIIO_DROPS_PAGES)
    std::fprintf(stderr, "vlhost: note: %s has several pages; processing the first page only\n", inputShown.c_str());
  if (io.dropped & VLIIO_DROPS_DEPTH)
    std::fprintf(stderr, "vlhost: note: %s has %s; the output has 16-bit integers\n", inputShown.c_str(),
                 (io.dropped & VLIIO_DROPS_HALF)    ? "half-float (16-bit floating-point) samples"
                 : (io.dropped & VLIIO_DROPS_FLOAT) ? "floating-point samples"
                                                    : "samples deeper than 16 bits");
  if (io.dropped & VLIIO_DROPS_CHANNELS)
    std::fprintf(stderr, "vlhost: note: %s has channels besides RGB and alpha; the output has RGB and alpha only\n",
                 inputShown.c_str());
  // What OUTPUT's format cannot hold of the input is said as well.
  const std::string outExt = vl::lowerExtension(output.target);
  const bool ppmOut = outExt == "ppm" || outExt == "pnm";
  if ((io.dropped & VLIIO_HAS_ALPHA) && (ppmOut || outExt == "jpg" || outExt == "jpeg"))
    std::fprintf(stderr,
                 "vlhost: note: %s has an alpha channel, which a %s file cannot hold; the output has none\n",
                 inputShown.c_str(), ppmOut ? "PPM" : "JPEG");
  if (io.icc && io.iccSize > 0 && ppmOut)
    std::fprintf(
        stderr,
        "vlhost: note: %s has a colour profile, which a PPM file cannot hold; the output's colours are "
        "converted to sRGB\n",
        inputShown.c_str());
  // And the metadata OUTPUT's format has no place for.
  const bool pngOut = outExt == "png", tiffOut = outExt == "tif" || outExt == "tiff";
  const char* outFormat = pngOut ? "PNG" : tiffOut ? "TIFF" : ppmOut ? "PPM" : "JPEG";
  auto metadataNote = [&](unsigned bit, bool lost, const char* what) {
    if ((unsigned(io.dropped) & bit) && lost)
      std::fprintf(stderr, "vlhost: note: %s has %s, which a %s file cannot hold; the output has none\n",
                   inputShown.c_str(), what, outFormat);
  };
  metadataNote(VLIIO_HAS_METADATA, ppmOut, "metadata (EXIF, IPTC, XMP, comments or text chunks)");
  metadataNote(VLIIO_HAS_IPTC, pngOut, "IPTC metadata");
  metadataNote(VLIIO_HAS_PHOTOSHOP, pngOut, "Photoshop image resources (resolution, paths and the like)");
  metadataNote(VLIIO_HAS_PNG_TEXT, !pngOut && !ppmOut, "PNG text chunks besides its comment");
  metadataNote(VLIIO_HAS_THUMBNAIL, tiffOut, "an EXIF thumbnail");
  metadataNote(VLIIO_HAS_COMMENT, tiffOut, "a comment");
  // A save that would fail is refused now, before the work it would lose.
  try {
    vlImageSave(output.target.c_str(), &io, VLIIO_SAVE_CHECK);
  } catch (const char* e) {
    std::fprintf(stderr, "vlhost: %s\n", vlhost::escapeControls(e ? e : "cannot save the image").c_str());
    return 2;
  }
  vlhost::HostImage& img = host.image();
  img.width = io.width;
  img.height = io.height;
  // The host holds the image at the depth of the mode it reports: the
  // plug-in copies 3 or 6 bytes a pixel as the mode says, whatever the file
  // held.
  img.sixteenBit = modeIsSixteenBit(args.options.imageMode, io.bitsPerChannel != 8);
  img.rowBytes = int32_t(int64_t(io.width) * img.bytesPerPixel() + args.rowPad);
  img.pixels.assign(size_t(int64_t(img.rowBytes) * io.height), 0);
  copyRows(io, img, true);
  if (io.icc && io.iccSize > 0) img.icc.assign(io.icc, io.icc + io.iccSize);

  if (args.useRect) {
    // The plug-in filters what the host asks for; a rectangle outside the
    // image would only fail inside the filter with an error code.
    const long* r = args.rect;
    if (r[0] < 0 || r[1] < 0 || r[0] >= r[2] || r[1] >= r[3] || r[2] > io.width || r[3] > io.height) {
      usageError("--rect " + args.rectArg + ": the rectangle must lie inside the " +
                 std::to_string(io.width) + " x " + std::to_string(io.height) +
                 " image and hold at least one pixel: 0 <= L < R <= " + std::to_string(io.width) +
                 " and 0 <= T < B <= " + std::to_string(io.height));
    }
    host.options().useFilterRect = true;
    host.options().filterRect = VlRect32{int32_t(r[1]), int32_t(r[0]), int32_t(r[3]), int32_t(r[2])};
  }
  // Without 32-bit coordinates the filter record's rectangles are 16-bit,
  // so they reach column and row 32767 at most: a filter rectangle past
  // that would be filtered in part only.
  if (!args.options.bigDocument) {
    const long right = args.useRect ? args.rect[2] : io.width,
               bottom = args.useRect ? args.rect[3] : io.height;
    if (right > INT16_MAX || bottom > INT16_MAX) {
      const std::string what =
          args.useRect ? "--rect " + vlhost::escapeControls(args.rectArg) +
                             " ends past column or row 32767, which a host without 32-bit coordinates cannot "
                             "reach."
                       : "the image is " + std::to_string(io.width) + " x " + std::to_string(io.height) +
                             " pixels, and a host without 32-bit coordinates reaches only columns and rows 0 "
                             "to 32766: the rest would stay unfiltered.";
      valueError("--no-big-document: " + what +
                 " Leave out --no-big-document, or filter a --rect that ends by column and row 32767");
    }
  }
  if (!args.dialog) {
    const long* r = args.rect;
    checkEstimateSize(args.values, args.useRect, args.useRect ? r[2] - r[0] : io.width,
                      args.useRect ? r[3] - r[1] : io.height);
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
  for (int run = 0; run < args.runs && result == 0 && !vlhost::heldInterrupt(); ++run) {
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
      if (s == vlSelectorStart) {
        // Interrupts are held from the first Start to the end, so that none
        // is lost between the editor's end and the save: a filter that ends
        // after one writes nothing, and no other run of it starts.
        vlhost::holdInterrupts();
        if (vlhost::heldInterrupt()) break;
        // Ctrl-C during the whole Start (not only inside the wait dialog)
        // is the wait dialog's: a host killed half way would leave the
        // segments. The handler passes each interrupt on to the hold.
        vlhost::installInterruptHandler();
      }
      {
        const vlhost::ChildSignalWatch editorEnd;
        result = call(s);
        // A failure shows boxes; a cancel (the same result) shows none.
        if (s == vlSelectorStart && result != 0 && host.boxes().size() > boxesBefore)
          explainStartFailure(host, editorEnd);
      }
      if (s == vlSelectorStart) {
        vlhost::atTestPoint("start-end");
        vlhost::restoreInterruptHandler();
        startSeconds += secondsSince(t0);
        // An interrupt that ended the filter (as cancelled, or by an editor
        // given up) is that result's, said as such; after a filter that
        // succeeded it cancels the run.
        if (result != 0) vlhost::forgetHeldInterrupts();
      }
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

  // From here on to its end (from the first Start on, when there was one)
  // an interrupt no longer ends vlhost half way through a file: before the
  // first file is written it cancels the run, once the writing has begun
  // every file is finished and vlhost says so.
  vlhost::holdInterrupts();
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
  const bool cancelled = result == vlErrUserCanceled && host.boxes().size() == boxesBefore;
  if (cancelled) {
    // Cancelled, by the user in the editor or by Ctrl-C: no error.
    std::fprintf(stderr, "vlhost: the filter was cancelled%s\n", args.writeAlways ? "" : "; nothing written");
    exitCode = 1;
  } else if (result != 0) {
    // The plug-in says no more of a mode it does not take than its result.
    const std::string why = result == vlErrBadMode
                                ? ": the filter does not take image mode " +
                                      std::to_string(host.record().imageMode) +
                                      "; it takes 3 (RGB), 11 (RGB48) and 0 (bitmap, filtered as RGB)"
                                : "";
    std::fprintf(stderr, "vlhost: the filter's %s ended with result %d%s\n", selectorName(failedSelector),
                 result, why.c_str());
    exitCode = 1;
  }
  if (args.time && result == 0 && startSeconds > 0.0)
    printTime(args, startSeconds, host.otherRunWaitSeconds());

  vlhost::atTestPoint("before-save");
  if (vlhost::heldInterrupt()) {
    if (exitCode == 0) std::fprintf(stderr, "vlhost: the filter was cancelled; nothing written\n");
    return 1;
  }
  // A cancelled run writes none of the files: those that exist keep what
  // they hold.
  if (cancelled && !args.writeAlways) return exitCode;
  std::vector<std::string> written;
  bool outputWritten = false;
  if (result == 0 || args.writeAlways) {
    copyRows(io, img, false);
    vlhost::atTestPoint("save");
    try {
      // In the folder opened when OUTPUT was checked. An OUTPUT replaced
      // meanwhile is still written: vlhost was asked to write that name;
      // but not one made beforehand for the result (--reserved), which
      // only that file may hold.
      vlhost::saveFile(output, args.reserved ? vl::OtherFile::OnlyChecked : vl::OtherFile::Replace,
                       [&](int fd) { vlImageEncode(fd, output.target.c_str(), &io, 0); });
      written.push_back(output.given);
      outputWritten = true;
    } catch (const char* e) {
      std::fprintf(stderr, "vlhost: %s\n", vlhost::escapeControls(e ? e : "cannot save the image").c_str());
      exitCode = 2;
    } catch (const vl::FileWriteError& e) {
      std::fprintf(stderr, "vlhost: cannot write %s: %s\n", vl::shownName(output).c_str(), e.what());
      exitCode = 2;
    }
  }
  // Each file that fails is named; the others are still written.
  auto writeText = [&](const vlhost::WritePlan& plan, const std::string& text) {
    try {
      vlhost::writeTextFile(plan, text);
      written.push_back(plan.given);
    } catch (const std::exception& e) {
      std::fprintf(stderr, "vlhost: %s\n", e.what());
      exitCode = 2;
    }
  };
  if (!args.report.empty()) writeText(files[1], report);
  if (!args.saveDescriptor.empty() && host.hasWrittenDescriptor())
    writeText(files[2], vlhost::descriptorToText(host.writtenDescriptor()));
  if (vlhost::heldInterrupt()) reportLateInterrupt(vlhost::heldInterrupt(), written, exitCode);
  // A caller that made OUTPUT's file beforehand learns from the status
  // alone whether the result is in it: 1 and 2 then mean it is not.
  if (args.reserved && outputWritten && exitCode != 0) exitCode = 3;
  return exitCode;
}

}  // namespace

int main(int argc, char** argv) {
  vlhost::reserveClosedStandardStreams();
  const int exitCode = runHost(argc, argv);
  std::fflush(stdout);
  std::fflush(stderr);
  vlhost::atTestPoint("end");
  return exitCode;
}
