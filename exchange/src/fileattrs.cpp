#include "fileattrs.h"

#include <sys/xattr.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "exchange/printable.h"
#include "exchange/userfile.h"

namespace vl {

const char* const kAclAttribute = "system.posix_acl_access";

namespace {

bool gAclsUnsupported = false;

// The kernel's form of an ACL attribute: a 4-byte version (2), then one
// 8-byte entry each: tag, permission (rwx as 4, 2, 1), user or group id;
// little-endian.
constexpr uint32_t kAclVersion = 2;
constexpr uint16_t kUserObj = 0x01, kUser = 0x02, kGroupObj = 0x04, kGroup = 0x08, kMask = 0x10,
                   kOther = 0x20;
constexpr size_t kHeaderSize = 4, kEntrySize = 8;

uint32_t littleEndian(const std::string& bytes, size_t at, size_t size) {
  uint32_t value = 0;
  for (size_t i = size; i-- > 0;) value = (value << 8) | static_cast<unsigned char>(bytes[at + i]);
  return value;
}

bool wellFormed(const std::string& acl) {
  return acl.size() >= kHeaderSize && (acl.size() - kHeaderSize) % kEntrySize == 0 &&
         littleEndian(acl, 0, 4) == kAclVersion;
}

uint16_t tagAt(const std::string& acl, size_t at) { return uint16_t(littleEndian(acl, at, 2)); }
mode_t permAt(const std::string& acl, size_t at) { return mode_t(littleEndian(acl, at + 2, 2) & 7); }

std::string shown(const std::string& text) { return printableText(text, BadByte::Escaped); }

// Fills `out` from a call that, as getxattr and listxattr, gives the size
// needed when handed no buffer: false with errno set when it fails. The
// value may grow between the two calls: asked again then.
template <class Call>
bool readSized(std::string& out, Call call) {
  for (int attempt = 0; attempt < 8; ++attempt) {
    const ssize_t size = call(nullptr, 0);
    if (size < 0) return false;
    out.assign(size_t(size) + 1, '\0');
    const ssize_t got = call(&out[0], out.size());
    if (got >= 0) {
      out.resize(size_t(got));
      return true;
    }
    if (errno != ERANGE) return false;
  }
  return false;
}

// One attribute's value, read by path (the descriptor's /proc entry).
bool readAttribute(const std::string& path, const char* name, std::string& value) {
  return readSized(value, [&](char* buffer, size_t size) { return getxattr(path.c_str(), name, buffer, size); });
}

// The names of the file's attributes, NUL-separated.
bool listAttributes(const std::string& path, std::string& names) {
  return readSized(names, [&](char* buffer, size_t size) { return listxattr(path.c_str(), buffer, size); });
}

bool unsupported(int error) { return error == ENOTSUP || error == EOPNOTSUPP; }

}  // namespace

void setAclsUnsupported(bool unsupported) { gAclsUnsupported = unsupported; }

int setAttribute(int fd, const char* name, const std::string& value) {
  if (gAclsUnsupported && std::strcmp(name, kAclAttribute) == 0) {
    errno = ENOTSUP;
    return -1;
  }
  return fsetxattr(fd, name, value.data(), value.size(), 0);
}

ExtendedAttributes readExtendedAttributes(int source) {
  ExtendedAttributes attrs;
  // An O_PATH descriptor has no attribute calls of its own; its /proc entry
  // leads to the very file it holds, wherever that file is now.
  const std::string path = "/proc/self/fd/" + std::to_string(source);
  if (!readAttribute(path, kAclAttribute, attrs.acl)) {
    attrs.acl.clear();
    if (errno != ENODATA && !unsupported(errno))
      throw FileWriteError(std::string("cannot read the access control list of the file replaced (") +
                           std::strerror(errno) + ")");
  }
  std::string names;
  if (!listAttributes(path, names)) {
    if (!unsupported(errno))
      attrs.notes.push_back(std::string("its extended attributes were not kept: they cannot be listed (") +
                            std::strerror(errno) + ")");
    return attrs;
  }
  for (size_t at = 0; at < names.size();) {
    const std::string name = names.c_str() + at;
    at += name.size() + 1;
    if (name.rfind("user.", 0) != 0) continue;
    std::string value;
    if (readAttribute(path, name.c_str(), value))
      attrs.user.emplace_back(name, value);
    else if (errno != ENODATA)  // removed meanwhile: nothing to keep
      attrs.notes.push_back("its extended attribute " + shown(name) + " was not kept: it cannot be read (" +
                            std::strerror(errno) + ")");
  }
  return attrs;
}

std::string aclWithGroupAsOthers(const std::string& acl) {
  if (!wellFormed(acl)) return acl;
  mode_t other = 0;
  for (size_t at = kHeaderSize; at < acl.size(); at += kEntrySize) {
    if (tagAt(acl, at) == kOther) other = permAt(acl, at);
  }
  std::string limited = acl;
  for (size_t at = kHeaderSize; at < acl.size(); at += kEntrySize) {
    if (tagAt(acl, at) == kGroupObj) {
      limited[at + 2] = char(permAt(acl, at) & other);
      limited[at + 3] = '\0';
    }
  }
  return limited;
}

mode_t bitsWithoutAcl(const std::string& acl, mode_t fallback) {
  if (!wellFormed(acl)) return fallback;
  mode_t owner = 0, groupObj = 0, mask = 7, other = 0;
  for (size_t at = kHeaderSize; at < acl.size(); at += kEntrySize) {
    const mode_t perm = permAt(acl, at);
    const uint16_t tag = tagAt(acl, at);
    if (tag == kUserObj) owner = perm;
    if (tag == kGroupObj) groupObj = perm;
    if (tag == kMask) mask = perm;
    if (tag == kOther) other = perm;
  }
  mode_t group = groupObj & mask;
  for (size_t at = kHeaderSize; at < acl.size(); at += kEntrySize) {
    const uint16_t tag = tagAt(acl, at);
    const mode_t granted = permAt(acl, at) & mask;
    if (tag == kUser) group &= granted;
    if (tag == kUser || tag == kGroup) other &= granted;
  }
  return (owner << 6) | (group << 3) | other;
}

}  // namespace vl
