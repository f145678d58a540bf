/*
 * Keeps registry-style keys in memory. BasicRegistry holds the entries of one subkey, and each
 * BasicRegEntry caches one typed value: a string, a dword, binary data or a multi-string. The Set*
 * methods update the cache, then finishStore writes the value through regstore when the key is
 * writable. Refresh lists the stored values and replays them through the same Set* methods. With
 * kRegOnDemand the key descriptor is opened only when needed and closed after each store or
 * refresh. Text is kept as Ch and stored as UTF-8; the narrow build passes its bytes through
 * unconverted.
 */
#include "exchange/registry.h"

#include <unistd.h>

#include <algorithm>

namespace vl {
namespace {

// Caps in characters. Longer input is cut, not rejected: a string value by SetString, an entry
// name by operator[].
constexpr std::size_t kMaxCachedString = 2047;
constexpr std::size_t kMaxEntryName = 2048;
// Refresh skips values whose decoded name is longer than this, and regstore ignores value files of
// more than kMaxValueData bytes.
constexpr std::size_t kMaxValueName = 259;
constexpr std::size_t kMaxValueData = 2048;

// Bytes of one character as the registry counts multi-string data: the
// narrow build's bytes, the wide build's UTF-16 units.
template <class Ch>
constexpr std::size_t kUnitBytes = sizeof(Ch) == 1 ? 1 : 2;

std::string toUtf8(const std::string& s) { return s; }

// Each wchar_t is taken as a code point. Values above U+10FFFF and surrogates become U+FFFD. For
// example, 0xE9 becomes C3 A9 and 0x1F600 takes the four-byte branch.
std::string toUtf8(const std::wstring& s) {
  std::string out;
  for (wchar_t wc : s) {
    uint32_t c = static_cast<uint32_t>(wc);
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = 0xFFFD;
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

template <class Ch>
std::basic_string<Ch> fromUtf8(const std::string& s);

template <>
std::string fromUtf8<char>(const std::string& s) {
  return s;
}

// Invalid or truncated sequences become U+FFFD, one per offending byte.
template <>
std::wstring fromUtf8<wchar_t>(const std::string& s) {
  std::wstring out;
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const std::size_t n = s.size();
  for (std::size_t i = 0; i < n;) {
    unsigned char b = p[i];
    uint32_t c;
    std::size_t len;
    if (b < 0x80) {
      c = b, len = 1;
    } else if ((b & 0xE0) == 0xC0) {
      c = b & 0x1F, len = 2;
    } else if ((b & 0xF0) == 0xE0) {
      c = b & 0x0F, len = 3;
    } else if ((b & 0xF8) == 0xF0) {
      c = b & 0x07, len = 4;
    } else {
      out += static_cast<wchar_t>(0xFFFD), ++i;
      continue;
    }
    // A sequence cut off by the end of the input fails here, and only its first byte is replaced.
    bool ok = i + len <= n;
    for (std::size_t k = 1; ok && k < len; ++k) {
      if ((p[i + k] & 0xC0) != 0x80) ok = false;
      c = (c << 6) | (p[i + k] & 0x3F);
    }
    // Indexed by sequence length, this rejects overlong forms. C0 80 decodes to 0, which is below
    // 0x80, so it gives one U+FFFD; the 80 then gives another.
    static const uint32_t minimum[] = {0, 0, 0x80, 0x800, 0x10000};
    if (!ok || c < minimum[len] || c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) {
      out += static_cast<wchar_t>(0xFFFD), ++i;
      continue;
    }
    out += static_cast<wchar_t>(c);
    i += len;
  }
  return out;
}

template <class Ch>
Ch foldAscii(Ch c) {
  // Only the ASCII letters are folded. Any other character, accented letters included, must match
  // exactly.
  return c >= Ch('A') && c <= Ch('Z') ? static_cast<Ch>(c - Ch('A') + Ch('a')) : c;
}

template <class Ch>
bool equalNoCase(const std::basic_string<Ch>& a, const std::basic_string<Ch>& b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i)
    if (foldAscii(a[i]) != foldAscii(b[i])) return false;
  return true;
}

template <class Ch>
const Ch* orEmpty(const Ch* text) {
  // A null pointer reads as the empty string here and as length 0 in textLength.
  static const Ch empty[1] = {Ch(0)};
  return text ? text : empty;
}

template <class Ch>
std::size_t textLength(const Ch* text) {
  std::size_t n = 0;
  if (text)
    while (text[n]) ++n;
  return n;
}

// Fills out (capacity characters, every terminator counted) with the list.
template <class Ch>
void writeMulti(const std::vector<std::basic_string<Ch>>& list, Ch* out, std::size_t capacity) {
  if (!out || capacity == 0) return;
  // For example, with capacity 6 and {"ab","cde"}: "ab\0" takes pos to 3. The remaining room of 2
  // admits only "c\0", and the final terminator goes at 5. `pos` never passes capacity-1, because
  // n is at most room-1.
  std::size_t pos = 0;
  for (const auto& s : list) {
    const std::size_t room = capacity - 1 - pos;  // the final terminator is reserved
    if (room < 2) break;                          // no room for a character and its terminator
    const std::size_t n = std::min(s.size(), room - 1);
    std::copy(s.begin(), s.begin() + static_cast<std::ptrdiff_t>(n), out + pos);
    pos += n;
    out[pos++] = Ch(0);
  }
  out[pos] = Ch(0);
}

}  // namespace

// ---- BasicRegEntry ----

template <class Ch>
void BasicRegEntry<Ch>::finishStore(uint32_t type, const std::string& data) {
  // writable() may open an on-demand key. The value goes out only when the last open recorded
  // kRegSetValue. stored_ is set even when nothing was written.
  BasicRegistry<Ch>& reg = *owner_;
  if (reg.writable(*this) && (reg.access_ & kRegSetValue))
    regstore::writeValue(reg.fd_, toUtf8(name_), type, data);
  if (reg.flags_ & kRegOnDemand) reg.close();
  stored_ = true;
}

template <class Ch>
void BasicRegEntry<Ch>::SetString(const Ch* text) {
  type_ = kRegSz;
  // The data gets a trailing NUL, and Refresh reads a string back only up to its first NUL.
  string_.assign(orEmpty(text), std::min(textLength(text), kMaxCachedString));
  std::string data = toUtf8(string_);
  data.push_back('\0');
  finishStore(kRegSz, data);
}

template <class Ch>
void BasicRegEntry<Ch>::SetDword(uint32_t number) {
  type_ = kRegDword;
  number_ = number;
  // Stored little-endian: 0x01020304 becomes bytes 04 03 02 01, which Refresh reassembles in
  // reverse.
  std::string data(4, '\0');
  for (int i = 0; i < 4; ++i)
    data[static_cast<std::size_t>(i)] = static_cast<char>((number >> (8 * i)) & 0xFF);
  finishStore(kRegDword, data);
}

template <class Ch>
void BasicRegEntry<Ch>::SetBinary(const void* bytes, std::size_t count) {
  // Empty or null input leaves the type, the cache and the store untouched.
  if (count == 0 || !bytes) return;
  type_ = kRegBinary;
  const auto* b = static_cast<const uint8_t*>(bytes);
  bytes_.assign(b, b + count);
  finishStore(kRegBinary, std::string(reinterpret_cast<const char*>(b), count));
}

template <class Ch>
void BasicRegEntry<Ch>::SetMultiString(const Ch* data, std::size_t count, bool alreadySplit) {
  // With alreadySplit, list_ is taken as already current and only the raw data is stored.
  if (!data) count = 0;
  if (!alreadySplit) {
    type_ = kRegMultiSz;
    list_.clear();
    const std::size_t dataBytes = count * kUnitBytes<Ch>;
    // Data of two bytes or fewer (one wide unit, or two narrow characters) leaves the list empty.
    // Otherwise "ab\0c\0\0" with count 6 gives {"ab","c"}. A last string with no terminator is
    // kept too.
    if (dataBytes > 2) {
      for (std::size_t i = 0; i < count;) {
        std::size_t j = i;
        while (j < count && data[j] != Ch(0)) ++j;
        if (j == i) break;  // an empty string ends the list
        list_.emplace_back(data + i, j - i);
        i = j + 1;
      }
    }
  }
  // Every count character is stored, the terminators included.
  finishStore(kRegMultiSz, toUtf8(String(orEmpty(data), count)));
}

template <class Ch>
Ch* BasicRegEntry<Ch>::GetMultiString(Ch* out, std::size_t capacity) {
  if (owner_->flags_ & kRegRefreshBeforeRead && owner_->writable(*this)) owner_->Refresh();
  if (!out || capacity == 0) return out;
  // An entry of another type reads as an empty multi-string.
  if (type_ != kRegMultiSz) {
    out[0] = Ch(0);
    return out;
  }
  writeMulti(list_, out, capacity);
  return out;
}

template <class Ch>
const Ch* BasicRegEntry<Ch>::ToString() {
  if (owner_->flags_ & kRegRefreshBeforeRead && owner_->writable(*this)) owner_->Refresh();
  switch (type_) {
    case kRegSz:
      text_ = string_;
      break;
    case kRegBinary:
      text_.assign(bytes_.begin(), bytes_.end());
      break;
    case kRegDword: {
      const std::string digits = std::to_string(number_);
      text_.assign(digits.begin(), digits.end());
      break;
    }
    case kRegMultiSz: {
      // One terminator per string plus the final one, so writeMulti's reserve fits exactly:
      // {"ab","c"} needs 1+3+2=6. A C-string reader of the result stops at the first NUL. The
      // buffer stays valid until the next ToString.
      std::size_t size = 1;
      for (const auto& s : list_) size += s.size() + 1;
      text_.assign(size, Ch(0));
      writeMulti(list_, &text_[0], size);
      break;
    }
    default:
      text_.clear();
  }
  return text_.c_str();
}

// ---- BasicRegistry ----

template <class Ch>
BasicRegistry<Ch>::~BasicRegistry() {
  close();
}

template <class Ch>
void BasicRegistry<Ch>::close() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

template <class Ch>
bool BasicRegistry<Ch>::writable(const Entry& entry) {
  // Nothing is written back while Refresh replays values, nor for an entry with an empty name.
  if ((flags_ & kRegLoading) || entry.name_.empty()) return false;
  return (flags_ & kRegOnDemand) ? EnsureOpen(kRegSetValue) : fd_ >= 0;
}

template <class Ch>
bool BasicRegistry<Ch>::Open(const Ch* subKey, RegRoot root, unsigned access, bool reopen) {
  // Opening the same subkey again (ASCII case ignored) keeps the cached entries; a different
  // subkey drops them. A reopen keeps subKey_ and root_ and does not refresh.
  const String key(orEmpty(subKey), textLength(subKey));
  if (!reopen) {
    if (!(hasSubKey_ && equalNoCase(subKey_, key))) {
      entries_.clear();
      subKey_ = key;
      hasSubKey_ = true;
    }
    root_ = root;
  }
  close();
  // The first on-demand open records only query and create rights. A later reopen from EnsureOpen
  // records the access it asks for, such as kRegSetValue from writable(). openKey itself does not
  // use acc; only finishStore reads access_.
  unsigned acc = (!reopen && (flags_ & kRegOnDemand)) ? (kRegQueryValue | kRegCreateSubKey) : access;
  if (flags_ & kRegCreate) acc |= kRegCreateSubKey;
  fd_ = regstore::openKey(root, toUtf8(key), (flags_ & kRegCreate) != 0);
  if (fd_ < 0) return false;
  access_ = acc;
  return reopen ? true : Refresh();
}

template <class Ch>
bool BasicRegistry<Ch>::EnsureOpen(unsigned access) {
  // True when the key is already open or not on-demand.
  if (fd_ < 0 && (flags_ & kRegOnDemand)) return Open(subKey_.c_str(), root_, access, true);
  return true;
}

template <class Ch>
bool BasicRegistry<Ch>::Refresh() {
  if ((flags_ & kRegOnDemand) && !EnsureOpen(kRegQueryValue)) return false;
  std::vector<regstore::Value> values;
  if (fd_ < 0 || !regstore::listValues(fd_, kMaxValueData, values)) return false;
  const int saved = flags_;
  // kRegLoading makes writable() false, so the Set* calls below write nothing back. Clearing
  // kRegOnDemand keeps them from closing the key. Both flags come back after the loop.
  flags_ = (flags_ | kRegLoading) & ~kRegOnDemand;
  for (const regstore::Value& v : values) {
    const String name = fromUtf8<Ch>(v.name);
    if (name.size() > kMaxValueName) continue;
    // Finds or makes the entry. Cached entries whose value is no longer stored are left as they
    // are.
    Entry& e = (*this)[name.c_str()];
    switch (v.type) {
      case kRegSz:
        e.SetString(fromUtf8<Ch>(v.data.substr(0, v.data.find('\0'))).c_str());
        break;
      case kRegBinary:
        e.SetBinary(v.data.data(), v.data.size());
        break;
      case kRegDword: {
        uint32_t n = 0;
        // listValues admits only four-byte dwords, so all four indexes exist.
        for (int i = 3; i >= 0; --i) n = (n << 8) | static_cast<uint8_t>(v.data[static_cast<std::size_t>(i)]);
        e.SetDword(n);
        break;
      }
      case kRegMultiSz: {
        const String w = fromUtf8<Ch>(v.data);
        e.SetMultiString(w.data(), w.size(), false);
        break;
      }
      default:
        break;
    }
  }
  flags_ = saved;
  if (flags_ & kRegOnDemand) close();
  return true;
}

template <class Ch>
BasicRegEntry<Ch>& BasicRegistry<Ch>::operator[](const Ch* name) {
  // The name is cut to kMaxEntryName. The newest entries are searched first, and names are matched
  // ignoring ASCII case.
  const String n(orEmpty(name), std::min(textLength(name), kMaxEntryName));
  for (auto it = entries_.rbegin(); it != entries_.rend(); ++it)
    if (equalNoCase((*it)->name_, n)) return **it;
  entries_.emplace_back(new Entry(this, n));
  return *entries_.back();
}

// The templates are built here for char and wchar_t only.
template class BasicRegEntry<char>;
template class BasicRegEntry<wchar_t>;
template class BasicRegistry<char>;
template class BasicRegistry<wchar_t>;

}  // namespace vl
