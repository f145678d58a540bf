// vlregtool: writes and reads values of the file-backed registry; the install
// step (scripts/install.sh) writes the keys the plug-in and editor read.
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "exchange/registry.h"
#include "exchange/regstore.h"

namespace {

// Prints the help text to `out`: standard output when it was asked for, standard error when the
// arguments were wrong.
void usage(FILE* out) {
  std::fprintf(out,
               "Usage:\n"
               "  vlregtool [--hkcu] set KEY NAME TYPE VALUE...\n"
               "  vlregtool [--hkcu] get KEY NAME\n"
               "  vlregtool root\n"
               "\n"
               "Writes or reads one value of the file-backed registry under HKEY_LOCAL_MACHINE\n"
               "(--hkcu: HKEY_CURRENT_USER). KEY is the sub-key with \"\\\" separators, NAME the\n"
               "value name (\"\" is the key's default value). TYPE is one of\n"
               "  sz        VALUE is the text\n"
               "  dword     VALUE is a number (decimal or 0x hexadecimal, 0..4294967295)\n"
               "  binary    VALUE is hexadecimal bytes (\"0a1b...\")\n"
               "  multi_sz  each VALUE is one string of the list\n"
               "get prints the value as text (a list: one string per line) and exits 1 when the\n"
               "key cannot be opened, 2 when the value does not exist. root prints the store's\n"
               "root folder: $VL_REGISTRY_ROOT, else ~/.config/vemoraculon/registry.\n");
}

// Appends one byte for each two hex digits, so "0a1b" gives 0x0a, 0x1b. An odd length is refused,
// and an empty text gives no bytes and succeeds.
bool parseHex(const char* text, std::string& out) {
  std::size_t n = std::strlen(text);
  if (n % 2) return false;
  for (std::size_t i = 0; i < n; i += 2) {
    char pair[3] = {text[i], text[i + 1], 0};
    char* end = nullptr;
    long v = std::strtol(pair, &end, 16);
    // A character strtol could not read as hexadecimal leaves `end` on it, and the whole value is
    // refused.
    if (*end) return false;
    out.push_back(static_cast<char>(v));
  }
  return true;
}

// Turns the VALUE arguments into the stored bytes for TYPE, then opens or creates the key and
// writes them. It returns 64 for bad arguments, 1 when the store fails and 0 on success.
int doSet(vl::RegRoot root, const std::string& key, const std::string& name, const std::string& type,
          const std::vector<std::string>& values) {
  std::string data;
  uint32_t regType;
  if (type == "sz" && values.size() == 1) {
    regType = vl::kRegSz;
    // The text is stored with its terminating NUL.
    data = values[0] + '\0';
  } else if (type == "dword" && values.size() == 1) {
    regType = vl::kRegDword;
    errno = 0;
    char* end = nullptr;
    // Base 0 takes decimal, 0x hexadecimal and, as strtoull does, a leading 0 as octal, so "010"
    // is 8.
    unsigned long long v = std::strtoull(values[0].c_str(), &end, 0);
    // A leading minus is refused because strtoull would otherwise wrap a negative number into an
    // unsigned value (for example, "-0" gives 0).
    if (values[0].empty() || *end || errno || v > 0xFFFFFFFFull || values[0][0] == '-') {
      std::fprintf(stderr, "vlregtool: not a 32-bit number: %s\n", values[0].c_str());
      return 64;
    }
    // The four bytes go lowest first: 0x01020304 is stored as 04 03 02 01.
    for (int i = 0; i < 4; ++i) data.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
  } else if (type == "binary" && values.size() == 1) {
    regType = vl::kRegBinary;
    if (!parseHex(values[0].c_str(), data)) {
      std::fprintf(stderr, "vlregtool: not hexadecimal bytes: %s\n", values[0].c_str());
      return 64;
    }
  } else if (type == "multi_sz" && !values.empty()) {
    regType = vl::kRegMultiSz;
    // Each string ends in a NUL and one more NUL ends the list: "a" "b" becomes "a\0b\0\0".
    for (const std::string& v : values) data += v + '\0';
    data += '\0';
  } else {
    usage(stderr);
    return 64;
  }
  // `true` lets the key be created when it is missing; a negative descriptor means it could not be
  // opened or made.
  int fd = vl::regstore::openKey(root, key, true);
  if (fd < 0) {
    std::fprintf(
        stderr,
        "vlregtool: cannot create or open key %s\\%s under %s (its folders must be owned by you or root\n"
        "and not writable by group or others)\n",
        vl::registryRootKeyName(root), key.c_str(), vl::registryRoot().c_str());
    return 1;
  }
  bool ok = vl::regstore::writeValue(fd, name, regType, data);
  // The descriptor is closed before the result is checked, so a failed write does not leak it.
  close(fd);
  if (!ok) {
    std::fprintf(stderr, "vlregtool: cannot write value \"%s\"\n", name.c_str());
    return 1;
  }
  return 0;
}

// Exits 1 when the key cannot be opened for querying and 2 when the value has type none.
int doGet(vl::RegRoot root, const std::string& key, const std::string& name) {
  CRegistryA reg(0);
  if (!reg.Open(key.c_str(), root, vl::kRegQueryValue)) {
    std::fprintf(stderr, "vlregtool: cannot open key %s\\%s\n", vl::registryRootKeyName(root), key.c_str());
    return 1;
  }
  CRegEntryA& e = reg[name.c_str()];
  if (e.type() == vl::kRegNone) {
    std::fprintf(stderr, "vlregtool: no value \"%s\"\n", name.c_str());
    return 2;
  }
  e.ToString();
  if (e.type() == vl::kRegMultiSz) {
    for (const std::string& s : e.list()) std::printf("%s\n", s.c_str());
  } else if (e.type() == vl::kRegBinary) {
    // Binary data is printed as lowercase hex pairs, the same form that set accepts.
    for (uint8_t b : e.bytes()) std::printf("%02x", b);
    std::printf("\n");
  } else {
    std::printf("%s\n", e.text().c_str());
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  vl::RegRoot root = vl::RegRoot::LocalMachine;
  if (!args.empty() && (args[0] == "--help" || args[0] == "-h")) {
    usage(stdout);
    return 0;
  }
  // --hkcu counts only as the first argument, before the command.
  if (!args.empty() && args[0] == "--hkcu") {
    root = vl::RegRoot::CurrentUser;
    args.erase(args.begin());
  }
  if (args.size() == 1 && args[0] == "root") {
    std::printf("%s\n", vl::registryRoot().c_str());
    return 0;
  }
  // set needs at least one VALUE; every VALUE from the fifth argument on is passed, for multi_sz's
  // list.
  if (args.size() >= 5 && args[0] == "set")
    return doSet(root, args[1], args[2], args[3], std::vector<std::string>(args.begin() + 4, args.end()));
  if (args.size() == 3 && args[0] == "get") return doGet(root, args[1], args[2]);
  // Any other argument list is a usage error and exits 64, as doSet does.
  usage(stderr);
  return 64;
}
