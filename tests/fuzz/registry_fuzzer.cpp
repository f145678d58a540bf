// Registry values from the store's files: any bytes in a value file of any
// type, read back through the narrow and the wide wrapper as the plug-in and
// the editor do.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

#include "exchange/registry.h"
#include "fuzzinput.h"

namespace {

std::string& keyDir() {
  static std::string dir;
  return dir;
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
  const std::string root = vlfuzz::makeWorkDir("registry");
  setenv("VL_REGISTRY_ROOT", root.c_str(), 1);
  std::string dir = root + "/HKEY_LOCAL_MACHINE";
  mkdir(dir.c_str(), 0755);
  dir += "/SOFTWARE";
  mkdir(dir.c_str(), 0755);
  dir += "/Fuzz";
  mkdir(dir.c_str(), 0755);
  keyDir() = dir;
  return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vlfuzz::Input in(data, size);
  static const char* const kSuffix[] = {".sz", ".bin", ".dword", ".multi_sz"};
  const std::string file = keyDir() + "/v" + kSuffix[in.range(0, 3)];
  const size_t capacity = static_cast<size_t>(in.range(0, 300));
  // Registry values are small; the store reads them whole.
  const std::vector<uint8_t> bytes = in.bytes(64 * 1024);
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  if (fd < 0) std::abort();
  if (!bytes.empty() && write(fd, bytes.data(), bytes.size()) != static_cast<ssize_t>(bytes.size())) std::abort();
  close(fd);

  {
    CRegistryA reg(0);
    if (reg.Open("SOFTWARE\\Fuzz", vl::RegRoot::LocalMachine, vl::kRegQueryValue)) {
      CRegEntryA& e = reg["v"];
      const char* text = e.ToString();
      size_t n = 0;
      while (text[n]) ++n;  // terminated
      std::vector<char> out(capacity + 1, 'x');
      e.GetMultiString(out.data(), capacity);
      if (out[capacity] != 'x') std::abort();  // wrote past its capacity
    }
  }
  {
    vl::BasicRegistry<wchar_t> reg(0);
    if (reg.Open(L"SOFTWARE\\Fuzz", vl::RegRoot::LocalMachine, vl::kRegQueryValue)) {
      vl::BasicRegEntry<wchar_t>& e = reg[L"v"];
      const wchar_t* text = e.ToString();
      size_t n = 0;
      while (text[n]) ++n;
      std::vector<wchar_t> out(capacity + 1, L'x');
      e.GetMultiString(out.data(), capacity);
      if (out[capacity] != L'x') std::abort();
    }
  }
  unlink(file.c_str());
  return 0;
}
