// The file-backed registry store under CRegistry, also used directly by the
// install step (vlregtool).
//
// Layout: <root>/<root key>/<sub key folders...>/<value files>. The root is
// $VL_REGISTRY_ROOT when set and non-empty, else
// $XDG_CONFIG_HOME/vemoraculon/registry, else ~/.config/vemoraculon/registry.
// Root keys are the folders "HKEY_LOCAL_MACHINE" and "HKEY_CURRENT_USER"; a
// sub-key is split at "\" into nested folders, matched ignoring ASCII case
// (the exact name first). Each value is a regular file in its key folder named
// after the value plus a type suffix: ".sz" (string, UTF-8, trailing NUL
// optional), ".bin" (bytes), ".dword" (4 bytes little-endian), ".multi_sz"
// (NUL-separated UTF-8 strings, raw). The default (unnamed) value is "@.sz".
// In value file names "%", "/", a leading "." and the whole name "@" are
// written as %XX.
//
// Trust: a key's folders (from the root down) and its value files count only
// when owned by the caller or root and not writable by group or others; an
// untrusted folder makes the key unreadable, an untrusted value file is
// skipped. Symbolic links below the root are never followed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

namespace vl {

enum class RegRoot { LocalMachine, CurrentUser };

// Value types (the registry's numbering).
enum RegType : uint32_t { kRegNone = 0, kRegSz = 1, kRegBinary = 3, kRegDword = 4, kRegMultiSz = 7 };

// Access rights of an open key.
enum RegAccess : unsigned { kRegQueryValue = 0x1, kRegSetValue = 0x2, kRegCreateSubKey = 0x4 };

// The store's root folder as described above ("" when no home is known).
std::string registryRoot();
// "HKEY_LOCAL_MACHINE" or "HKEY_CURRENT_USER".
const char* registryRootKeyName(RegRoot root);

namespace regstore {

struct Value {
  std::string name;  // UTF-8, "" for the default value
  uint32_t type;     // one of RegType
  std::string data;  // the file's bytes
};

// Opens the folder of subKey ("A\B\C") as a directory descriptor (close it
// with close()). create: makes the missing folders (mode 0755). Returns -1
// when the key is missing, untrusted or cannot be opened.
int openKey(RegRoot root, const std::string& subKey, bool create);

// Lists the key's trusted values of known type whose data have at most
// maxData bytes, sorted by file name. False when the folder cannot be read.
bool listValues(int keyFd, std::size_t maxData, std::vector<Value>& out);

// Writes one value (temporary file + rename, mode 0644), replacing any value
// of the same name, whatever its type or case. False on failure.
bool writeValue(int keyFd, const std::string& name, uint32_t type, const std::string& data);

}  // namespace regstore
}  // namespace vl
