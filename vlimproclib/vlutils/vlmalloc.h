// Aligned 2-D allocator of the image containers and its heap fallback.
//
// vlMalloc2D hands out rows that start on 32-byte boundaries with a step that
// is a multiple of 32 bytes, which the vectorised loops rely on. When it fails
// the containers fall back to vlHeapAlloc (plain malloc). Both routes honour a
// test hook so that the failure paths can be exercised without exhausting
// memory.
#pragma once

#include <cstddef>

// Allocates `rows` rows of `rowBytes` bytes each. Sets *step to rowBytes
// rounded up to a multiple of 32, or to 0 when rowBytes or rows is not
// positive (then nothing is allocated). Returns a 32-byte aligned block of
// *step x rows bytes, or null. Free with vlFree2D.
void* vlMalloc2D(int rowBytes, int rows, int* step);
// Releases a block of vlMalloc2D; null is ignored.
void vlFree2D(void* p);

// Plain heap block of `bytes` bytes (at least one byte is requested, so an
// empty request still yields a distinct pointer), or null. Free with
// vlHeapFree.
void* vlHeapAlloc(size_t bytes);
// Releases a block of vlHeapAlloc; null is ignored.
void vlHeapFree(void* p);

// Test hook. kVlAllocNormal: both allocators work. kVlAllocFail2D: vlMalloc2D
// still reports the step but returns null. kVlAllocFailAll: vlHeapAlloc fails
// as well. Process-wide; tests restore kVlAllocNormal when done.
enum VlAllocFailMode { kVlAllocNormal = 0, kVlAllocFail2D = 1, kVlAllocFailAll = 2 };
void vlSetAllocFailMode(VlAllocFailMode mode);
// Size of the last request that reached vlHeapAlloc, for tests of the
// fallback's size rule.
size_t vlLastHeapRequest();
