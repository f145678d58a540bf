#include "exchange/ipcsegment.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <boost/interprocess/exceptions.hpp>
#include <boost/interprocess/file_mapping.hpp>
#include <boost/interprocess/mapped_region.hpp>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <limits>

#include "exchange/trace.h"

namespace bip = boost::interprocess;

namespace vl {
namespace {

constexpr uint32_t kNoOwner = 0xFFFFFFFFu;

uint32_t threadId() { return static_cast<uint32_t>(gettid()); }

// Payload bytes of a segment, or false when they (plus the guard bytes) do
// not fit size_t or a file offset.
bool payloadBytes(IpcSegment::Kind kind, uint64_t countOrSize, std::size_t& payload) {
  const uint64_t maxTotal = std::min<uint64_t>(std::numeric_limits<std::size_t>::max(),
                                               static_cast<uint64_t>(std::numeric_limits<int64_t>::max()));
  uint64_t bytes = countOrSize;
  if (kind == IpcSegment::Typed) {
    if (countOrSize > maxTotal / IpcSegment::kRecordSize) return false;
    bytes = countOrSize * IpcSegment::kRecordSize;
  }
  if (bytes > maxTotal - IpcSegment::kGuardSize) return false;
  payload = static_cast<std::size_t>(bytes);
  return true;
}

// The descriptor of a file made or opened here, closed on every way out.
struct OwnedFd {
  int fd = -1;
  ~OwnedFd() {
    if (fd >= 0) close(fd);
  }
};

// Maps the whole file at the segment folder's name through Boost, and makes
// sure the mapping is the file behind fd (the name was not swapped between
// the two opens). The file_mapping is dropped at once: the region stays
// valid and no descriptor is kept that a started program could inherit.
std::unique_ptr<bip::mapped_region> mapWhole(const std::string& name, int fd, std::size_t expected) {
  const std::string path = sharedMemFolder() + "/" + name;
  bip::file_mapping file(path.c_str(), bip::read_write);
  struct stat mine, theirs;
  if (fstat(fd, &mine) != 0 || fstat(file.get_mapping_handle().handle, &theirs) != 0 ||
      mine.st_dev != theirs.st_dev || mine.st_ino != theirs.st_ino)
    throw bip::interprocess_exception("shared memory file replaced while opening");
  auto region = std::make_unique<bip::mapped_region>(file, bip::read_write);
  if (region->get_size() != expected) throw bip::interprocess_exception("shared memory file changed size");
  return region;
}

}  // namespace

IpcSegment::IpcSegment(const std::string& name, std::size_t countOrSize, Kind kind)
    : name_(name), headerName_(name + "Info"), kind_(kind) {
  if (countOrSize > 0)
    create(countOrSize);
  else
    open();
}

std::unique_ptr<IpcSegment> IpcSegment::createTyped(const std::string& name, std::size_t count) {
  return std::make_unique<IpcSegment>(name, count, Typed);
}
std::unique_ptr<IpcSegment> IpcSegment::createRaw(const std::string& name, std::size_t size) {
  return std::make_unique<IpcSegment>(name, size, Raw);
}
std::unique_ptr<IpcSegment> IpcSegment::openTyped(const std::string& name) {
  return std::make_unique<IpcSegment>(name, 0, Typed);
}
std::unique_ptr<IpcSegment> IpcSegment::openRaw(const std::string& name) {
  return std::make_unique<IpcSegment>(name, 0, Raw);
}

void IpcSegment::create(std::size_t countOrSize) {
  removeSegmentFile(name_);  // stale files of an earlier run
  removeSegmentFile(headerName_);

  std::size_t payload = 0;
  const bool sizeFits = payloadBytes(kind_, countOrSize, payload);

  OwnedFd header, data;
  bool done = false;
  struct Cleanup {  // a failed create leaves none of its files behind
    IpcSegment& seg;
    bool& done;
    ~Cleanup() {
      if (done) return;
      // The descriptors (closed after this) keep the inodes alive meanwhile.
      if (seg.headerId_.ino) removeSegmentFile(seg.headerName_, seg.headerId_);
      if (seg.dataId_.ino) removeSegmentFile(seg.name_, seg.dataId_);
      seg.dataView_.reset();
      seg.headerView_.reset();
      seg.header_ = nullptr;
      seg.data_ = nullptr;
    }
  } cleanup{*this, done};

  auto makeFile = [](OwnedFd& fd, const std::string& fileName, SegmentFileId& id) {
    fd.fd = openSegmentFile(SegmentOpenMode::Create, fileName, SegmentAccess::ReadWrite);
    if (fd.fd < 0) {
      fileTraceText("VA-createSharedMem(), CVLIPC_NEWALLOC_FAILURE", std::strerror(errno));
      throw CVLIPC_NEWALLOC_FAILURE;
    }
    id = segmentFileId(fd.fd);
  };
  makeFile(header, headerName_, headerId_);
  makeFile(data, name_, dataId_);
  const std::size_t dataBytes = payload + kGuardSize;
  // The files get their blocks now, not when a page is first written: a
  // sparse file on a full file system (a small TMP) would make that first
  // write through the mapping a SIGBUS in the host. posix_fallocate zero-fills.
  if (!sizeFits || posix_fallocate(header.fd, 0, static_cast<off_t>(sizeof(SegHeader))) != 0 ||
      posix_fallocate(data.fd, 0, static_cast<off_t>(dataBytes)) != 0) {
    fileTraceText("VA-createSharedMem(), exception", "CVLIPC_MEMALLOC_FAILURE");
    throw CVLIPC_MEMALLOC_FAILURE;
  }
  headerView_ = mapWhole(headerName_, header.fd, sizeof(SegHeader));
  dataView_ = mapWhole(name_, data.fd, dataBytes);

  data_ = static_cast<uint8_t*>(dataView_->get_address());
  std::memset(data_ + payload, kGuardValue, kGuardSize);
  header_ = static_cast<SegHeader*>(headerView_->get_address());
  header_->countOrSize = 0;
  header_->lockWord = 0;
  header_->recursion = 0;
  header_->owner = kNoOwner;
  header_->zero = 0;
  header_->countOrSize = countOrSize;
  countOrSize_ = countOrSize;
  payloadSize_ = payload;
  created_ = true;
  done = true;
}

void IpcSegment::open() {
  OwnedFd header, data;
  auto openFile = [](OwnedFd& fd, const std::string& fileName, SegmentFileId& id) {
    fd.fd = openSegmentFile(SegmentOpenMode::Open, fileName, SegmentAccess::ReadWrite);
    if (fd.fd < 0) {
      fileTraceText("VA-OpenSharedMem(), exception CVLIPC_SHM_OPEN_NOT_READY", std::strerror(errno));
      throw CVLIPC_SHM_OPEN_NOT_READY;
    }
    id = segmentFileId(fd.fd);
  };
  openFile(header, headerName_, headerId_);
  openFile(data, name_, dataId_);
  auto notReady = []() {
    fileTraceText("VA-OpenSharedMem(), exception", "CVLIPC_SHM_OPEN_NOT_READY");
    return CVLIPC_SHM_OPEN_NOT_READY;
  };
  // Sizes come from the other process: the header must be exactly one
  // SegHeader and the data file exactly the payload it announces plus the
  // guard bytes, before any of it is used.
  struct stat hst, dst;
  if (fstat(header.fd, &hst) != 0 || fstat(data.fd, &dst) != 0 || !S_ISREG(hst.st_mode) ||
      !S_ISREG(dst.st_mode) || static_cast<uint64_t>(hst.st_size) != sizeof(SegHeader))
    throw notReady();
  headerView_ = mapWhole(headerName_, header.fd, sizeof(SegHeader));
  header_ = static_cast<SegHeader*>(headerView_->get_address());
  const std::size_t countOrSize = __atomic_load_n(&header_->countOrSize, __ATOMIC_ACQUIRE);
  std::size_t payload = 0;
  if (countOrSize == 0 || !payloadBytes(kind_, countOrSize, payload) ||
      static_cast<uint64_t>(dst.st_size) != static_cast<uint64_t>(payload) + kGuardSize) {
    headerView_.reset();
    header_ = nullptr;
    throw notReady();
  }
  dataView_ = mapWhole(name_, data.fd, payload + kGuardSize);
  data_ = static_cast<uint8_t*>(dataView_->get_address());
  countOrSize_ = countOrSize;
  payloadSize_ = payload;
}

IpcSegment::~IpcSegment() {
  // Removed while still mapped: the mapping keeps each file's inode alive, so
  // its number cannot have passed to a newer run's file of the same name,
  // which the identity check would then take for ours.
  removeSegmentFile(name_, dataId_);
  removeSegmentFile(headerName_, headerId_);
  headerView_.reset();
  header_ = nullptr;
  dataView_.reset();
  data_ = nullptr;
}

bool IpcSegment::guardOk() const {
  if (!data_) return false;
  for (std::size_t i = 0; i < kGuardSize; ++i)
    if (data_[payloadSize_ + i] != kGuardValue) return false;
  return true;
}

// The recursive lock lives in the mapped header words, so both processes see
// it: the lock word changes only by compare-and-swap, the owner is one
// 32-bit word read and written atomically, and only the owner touches the
// recursion count.
int IpcSegment::lock() {
  if (!header_) return CVLIPC_NO_HEADER;
  const uint32_t me = threadId();
  if (__atomic_load_n(&header_->owner, __ATOMIC_ACQUIRE) == me) {
    const uint32_t count = __atomic_load_n(&header_->recursion, __ATOMIC_RELAXED);
    if (count + 1 == 0)
      throw bip::interprocess_exception(
          "boost::interprocess::emulation_recursive_mutex recursive lock overflow");
    __atomic_store_n(&header_->recursion, count + 1, __ATOMIC_RELAXED);
    return 0;
  }
  uint32_t expected = 0;
  if (!__atomic_compare_exchange_n(&header_->lockWord, &expected, 1u, false, __ATOMIC_ACQUIRE,
                                   __ATOMIC_RELAXED))
    return 1;
  __atomic_store_n(&header_->owner, me, __ATOMIC_RELAXED);
  __atomic_store_n(&header_->recursion, 1u, __ATOMIC_RELAXED);
  return 0;
}

int IpcSegment::unlock() {
  if (!header_) return CVLIPC_NO_HEADER;
  const uint32_t count = __atomic_load_n(&header_->recursion, __ATOMIC_RELAXED);
  // A thread that does not hold the lock must not wrap the count to 2^32-1.
  if (__atomic_load_n(&header_->owner, __ATOMIC_ACQUIRE) != threadId() || count == 0)
    return CVLIPC_UNLOCK_FAILURE;
  __atomic_store_n(&header_->recursion, count - 1, __ATOMIC_RELAXED);
  if (count - 1 > 0) return 0;
  __atomic_store_n(&header_->owner, kNoOwner, __ATOMIC_RELEASE);
  uint32_t expected = 1;
  if (!__atomic_compare_exchange_n(&header_->lockWord, &expected, 0u, false, __ATOMIC_RELEASE,
                                   __ATOMIC_RELAXED))
    return CVLIPC_UNLOCK_FAILURE;
  return 0;
}

}  // namespace vl
