// Listing a folder through a descriptor the caller has already checked, so
// that the listing cannot be redirected by a path swapped in between.
#pragma once

#include <string>
#include <vector>

namespace vl {

// Names in the folder open as dirFd, without "." and "..", sorted. The
// caller's descriptor stays open and usable. ok (when given) is false when
// the folder could not be read to its end; the names read so far are
// returned either way.
std::vector<std::string> listFolder(int dirFd, bool* ok = nullptr);

}  // namespace vl
