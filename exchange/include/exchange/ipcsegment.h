// Named shared-memory segments between the plug-in (which creates them) and
// the editor (which opens them), backed by two files in the private segment
// folder (exchange/shmfolder.h):
//   NAME        the payload, then 16 guard bytes of value 8
//   NAME"Info"  the header: count-or-size and a recursive lock that works
//               across processes (SegHeader, 24 bytes in the 64-bit build,
//               20 in the 32-bit one)
// A typed segment holds count records of 360 bytes (ShmParamRecord) and its
// header says the count; a raw segment holds size bytes and its header says
// the size. A plug-in and the editor it starts are always of the same build.
//
// Errors raised by the constructor (int):
//   CVLIPC_NEWALLOC_FAILURE (-1006)   creating either file failed
//   CVLIPC_MEMALLOC_FAILURE (-1000)   sizing either file failed: no room for
//                                     it in the folder's file system (the
//                                     blocks are reserved at creation), or a
//                                     size that does not fit the address space
//   CVLIPC_SHM_OPEN_NOT_READY (-1004) opening failed: a file is missing, or
//                                     the header file is not sizeof(SegHeader)
//                                     bytes, or its count-or-size does not
//                                     match the data file's size exactly
// each with its trace line (exchange/trace.h). Folder and mapping failures
// raise boost::interprocess::interprocess_exception (a std::exception). A
// constructor that fails leaves no file it created behind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "exchange/shmfolder.h"

namespace boost {
namespace interprocess {
class mapped_region;
}
}  // namespace boost

namespace vl {

constexpr int CVLIPC_MEMALLOC_FAILURE = -1000;
constexpr int CVLIPC_NO_HEADER = -1001;       // lock/unlock without a header
constexpr int CVLIPC_UNLOCK_FAILURE = -1002;  // unlock by a thread that does not hold the lock
constexpr int CVLIPC_SHM_OPEN_NOT_READY = -1004;
constexpr int CVLIPC_NEWALLOC_FAILURE = -1006;

// The header file's layout. owner is the holder's thread id (gettid, unique
// across processes), 0xFFFFFFFF when free.
struct SegHeader {
  std::size_t countOrSize;
  uint32_t lockWord;   // 0 free, 1 held; changed only by compare-and-swap
  uint32_t recursion;  // how often the owner holds the lock
  uint32_t owner;
  uint32_t zero;
};
static_assert(sizeof(void*) != 8 || sizeof(SegHeader) == 24, "64-bit segment header is 24 bytes");
static_assert(sizeof(void*) != 4 || sizeof(SegHeader) == 20, "32-bit segment header is 20 bytes");
static_assert(offsetof(SegHeader, lockWord) == sizeof(std::size_t), "lock word follows count-or-size");
static_assert(offsetof(SegHeader, recursion) == sizeof(std::size_t) + 4, "recursion count offset");
static_assert(offsetof(SegHeader, owner) == sizeof(std::size_t) + 8, "owner offset");
static_assert(offsetof(SegHeader, zero) == sizeof(std::size_t) + 12, "zero word offset");

class IpcSegment {
 public:
  enum Kind { Typed, Raw };
  static constexpr std::size_t kRecordSize = 360;
  static constexpr std::size_t kGuardSize = 16;
  static constexpr uint8_t kGuardValue = 8;

  // Typed: countOrSize records; raw: countOrSize bytes. Above 0 creates the
  // segment (stale files of the same name are removed first; new files are
  // zero-filled; guard bytes written; header {count-or-size, 0, 0, -1, 0});
  // 0 opens an existing one (nothing initialised, guards not checked).
  IpcSegment(const std::string& name, std::size_t countOrSize, Kind kind);
  static std::unique_ptr<IpcSegment> createTyped(const std::string& name, std::size_t count);
  static std::unique_ptr<IpcSegment> createRaw(const std::string& name, std::size_t size);
  static std::unique_ptr<IpcSegment> openTyped(const std::string& name);
  static std::unique_ptr<IpcSegment> openRaw(const std::string& name);

  // Removes the data and the header file, each only while its name still
  // belongs to the file this object created or opened, then unmaps both
  // views. The other process's views stay valid.
  ~IpcSegment();
  IpcSegment(const IpcSegment&) = delete;
  IpcSegment& operator=(const IpcSegment&) = delete;

  // One attempt, never blocks: 0 acquired (or re-entered by the holding
  // thread), 1 held by another thread (of any process), CVLIPC_NO_HEADER.
  // A recursion count that would wrap throws interprocess_exception
  // "boost::interprocess::emulation_recursive_mutex recursive lock overflow".
  int lock();
  // 0 released one level (at the last, the lock is free); CVLIPC_NO_HEADER;
  // CVLIPC_UNLOCK_FAILURE when the calling thread does not hold the lock
  // (nothing is changed).
  int unlock();

  // First payload byte; payloadSize() bytes, then the 16 guard bytes.
  uint8_t* data() const { return data_; }
  // The header's value as written (create) or read and checked (open).
  std::size_t countOrSize() const { return countOrSize_; }
  // Payload bytes: count × 360 (typed) or size (raw); matches the mapping.
  std::size_t payloadSize() const { return payloadSize_; }
  // True when all 16 bytes after the payload are 8.
  bool guardOk() const;
  Kind kind() const { return kind_; }
  bool created() const { return created_; }
  const std::string& name() const { return name_; }
  const std::string& headerName() const { return headerName_; }
  // The mapped header (for diagnostics and tests).
  SegHeader* header() const { return header_; }

 private:
  void create(std::size_t countOrSize);
  void open();

  std::string name_;
  std::string headerName_;
  Kind kind_;
  bool created_ = false;
  std::size_t countOrSize_ = 0;
  std::size_t payloadSize_ = 0;
  uint8_t* data_ = nullptr;
  SegHeader* header_ = nullptr;
  SegmentFileId dataId_, headerId_;
  std::unique_ptr<boost::interprocess::mapped_region> headerView_;
  std::unique_ptr<boost::interprocess::mapped_region> dataView_;
};

}  // namespace vl
