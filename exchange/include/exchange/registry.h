// Registry key and typed value wrappers over the file-backed store
// (exchange/regstore.h). A CRegistry wraps one key and caches its values as
// CRegEntry objects, which convert between the value types and text.
//
// Two builds of the same code: BasicRegistry<char> (CRegistryA, UTF-8 text)
// and BasicRegistry<wchar_t> (CRegistryW, wide text converted from and to the
// store's UTF-8). CRegistry / CRegEntry name the narrow pair, or the wide one
// when VL_REGISTRY_WIDE is defined before this header is included.
//
// Typical read (the plug-in, the editor):
//   CRegistry reg(0);
//   if (!reg.Open("SOFTWARE\\...\\vlaculon_x64.exe", vl::RegRoot::LocalMachine, vl::kRegQueryValue))
//     ...missing or untrusted key...;
//   std::string folder = reg["Path"].ToString();   // "" when the value is missing
//
// Values are held in growable strings: ToString never writes past a buffer,
// whatever the value's size.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "exchange/regstore.h"

namespace vl {

// CRegistry flags.
enum RegFlags : int {
  kRegCreate = 1,             // Open creates a missing key (and adds kRegCreateSubKey)
  kRegOnDemand = 2,           // the key is closed after every store and refresh, reopened when needed
  kRegRefreshBeforeRead = 4,  // ToString / GetMultiString reload all values first
  kRegLoading = 8,            // set while Refresh runs: stores go to the cache only
};

template <class Ch>
class BasicRegistry;

template <class Ch>
class BasicRegEntry {
 public:
  using String = std::basic_string<Ch>;

  virtual ~BasicRegEntry() = default;
  BasicRegEntry(const BasicRegEntry&) = delete;
  BasicRegEntry& operator=(const BasicRegEntry&) = delete;

  // The four stores set the type and the cached value, write the value to the
  // store when the key is writable (loading flag clear, a non-empty name, the
  // key open with kRegSetValue access, or reopened for it on demand), close the
  // key in on-demand mode and set the stored flag. Write failures are silent.
  //
  // Caches at most 2047 characters and writes them with a terminator.
  void SetString(const Ch* text);
  void SetDword(uint32_t number);
  // count 0 does nothing at all.
  void SetBinary(const void* bytes, std::size_t count);
  // data: NUL-separated strings, count characters. Unless alreadySplit, sets
  // the type and splits data into the list (an empty string or the end ends
  // it; data of 2 bytes or less gives an empty list); always writes data
  // unchanged.
  void SetMultiString(const Ch* data, std::size_t count, bool alreadySplit);

  // Type 7: each string with its terminator while room is left (a string is
  // cut to fit), then one more terminator; every terminator counts inside
  // capacity. Other types: the empty text. Returns out.
  Ch* GetMultiString(Ch* out, std::size_t capacity);

  // The value as text: type 1 the string, 3 the bytes (one character each),
  // 4 the number as unsigned decimal, 7 the strings each followed by a
  // terminator plus a final terminator, 0 "". The pointer stays valid until
  // the next ToString on this entry; text() gives the same characters with
  // their full length (type 7 holds embedded terminators).
  const Ch* ToString();
  const String& text() const { return text_; }

  const String& name() const { return name_; }
  uint32_t type() const { return type_; }
  uint32_t number() const { return number_; }
  const std::vector<uint8_t>& bytes() const { return bytes_; }
  const std::vector<String>& list() const { return list_; }
  const String& string() const { return string_; }
  bool stored() const { return stored_; }

 private:
  friend class BasicRegistry<Ch>;
  BasicRegEntry(BasicRegistry<Ch>* owner, String name) : owner_(owner), name_(std::move(name)) {}
  void finishStore(uint32_t type, const std::string& data);

  BasicRegistry<Ch>* owner_;
  String name_;
  uint32_t type_ = kRegNone;
  uint32_t number_ = 0;
  String string_;
  std::vector<uint8_t> bytes_;
  std::vector<String> list_;
  String text_;
  bool stored_ = false;
};

template <class Ch>
class BasicRegistry {
 public:
  using String = std::basic_string<Ch>;
  using Entry = BasicRegEntry<Ch>;

  // Closed, no sub-key, no entries.
  explicit BasicRegistry(int flags = 0) : flags_(flags) {}
  // Closes the key and deletes every entry.
  virtual ~BasicRegistry();
  BasicRegistry(const BasicRegistry&) = delete;
  BasicRegistry& operator=(const BasicRegistry&) = delete;

  // Not a reopen: the same sub-key (ignoring case) keeps the cached entries,
  // another discards them. Opens (with kRegCreate: creates) the key; a first
  // open then runs Refresh and returns its result, a reopen returns true.
  // False when the key is missing, untrusted or cannot be opened.
  bool Open(const Ch* subKey, RegRoot root = RegRoot::LocalMachine, unsigned access = kRegQueryValue,
            bool reopen = false);
  // Loads every value whose name has at most 259 characters and whose data
  // have at most 2048 bytes; larger ones are skipped. False without an open
  // key or when its values cannot be listed.
  bool Refresh();
  // Closed and on demand: reopens the stored sub-key with access; else true.
  bool EnsureOpen(unsigned access);
  // The last entry whose name equals name ignoring case; a miss appends an
  // empty entry of type 0 (name cut to 2048 characters). "" is the default
  // value.
  Entry& operator[](const Ch* name);

  bool isOpen() const { return fd_ >= 0; }
  int flags() const { return flags_; }
  unsigned access() const { return access_; }
  const String& subKey() const { return subKey_; }
  std::size_t entryCount() const { return entries_.size(); }

 private:
  friend class BasicRegEntry<Ch>;
  void close();
  bool writable(const Entry& entry);

  int fd_ = -1;
  int flags_;
  unsigned access_ = 0;
  RegRoot root_ = RegRoot::LocalMachine;
  bool hasSubKey_ = false;
  String subKey_;
  std::vector<std::unique_ptr<Entry>> entries_;
};

extern template class BasicRegEntry<char>;
extern template class BasicRegEntry<wchar_t>;
extern template class BasicRegistry<char>;
extern template class BasicRegistry<wchar_t>;

}  // namespace vl

using CRegistryA = vl::BasicRegistry<char>;
using CRegEntryA = vl::BasicRegEntry<char>;
using CRegistryW = vl::BasicRegistry<wchar_t>;
using CRegEntryW = vl::BasicRegEntry<wchar_t>;
#ifdef VL_REGISTRY_WIDE
using CRegistry = CRegistryW;
using CRegEntry = CRegEntryW;
#else
using CRegistry = CRegistryA;
using CRegEntry = CRegEntryA;
#endif
