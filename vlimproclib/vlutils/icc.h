// ICC colour conversion of display pixels and host RGB rows in place, from a
// source profile to a destination profile (Little CMS 2).
//
// Profile choice per side: the bytes at the pointer when the pointer is not
// null and the size is at least 1, otherwise the built-in sRGB profile. When
// both pointers are null, or both sizes are below 1, nothing is transformed.
// Transforms are 8-bit (16-bit for 16-bit host rows) RGB, relative
// colorimetric, without the one-pixel cache, one per call, shared by the
// threads of the call's OpenMP row loop.
//
// Errors of the colour library are silent (a per-call context with its own
// handler): a profile that cannot be opened or two profiles that cannot be
// joined give 0 with the pixels untouched. No state survives a call.
#pragma once

// Transforms width x height display pixels (bytes B, G, R, A) at bits, rows
// rowBytes apart, in place; byte 3 (alpha) and the row padding are not
// touched. Returns 1 when done or when no transform is needed (also for an
// empty size), 0 when a profile or the transform cannot be made. Works in
// place on the pixels with no buffer of its own; at most 32 threads take
// part.
int iccConvertQImage(const void* srcProfile, int srcSize, const void* dstProfile, int dstSize, unsigned char* bits,
                     int rowBytes, int width, int height);

// Transforms width x height host RGB pixels in place: 8-bit samples in 3-byte
// pixels when eightBit, else 16-bit samples of the host's 0..32768 scale in
// 6-byte pixels (each sample v goes in as min(v, 32767) * 2 and comes out
// shifted right by one, so 32768 is written back as at most 32767). Results
// as iccConvertQImage; the 16-bit branch too gives 0 when its transform
// cannot be made. Throws std::bad_alloc when its per-thread row buffers
// cannot be had (before any row is changed; everything opened is released
// first).
int iccConvert(const void* srcProfile, int srcSize, const void* dstProfile, int dstSize, void* data, bool eightBit,
               int rowBytes, int width, int height);

// The display-pixel transform of iccConvertQImage, for a caller that
// transforms rows inside its own row loop (the display conversion does it
// right after converting each row, while the row is in cache).
class IccDisplayTransform {
 public:
  IccDisplayTransform();
  ~IccDisplayTransform();
  IccDisplayTransform(const IccDisplayTransform&) = delete;
  IccDisplayTransform& operator=(const IccDisplayTransform&) = delete;

  // Profile choice and results as iccConvertQImage: 1 made, 0 a profile or
  // the transform cannot be made, -1 no transform needed. Call once.
  int make(const void* srcProfile, int srcSize, const void* dstProfile, int dstSize);
  // Transforms width display pixels in place, alpha untouched. Any number of
  // threads may call it at once after make returned 1.
  void row(unsigned char* pixels, int width) const;

 private:
  struct State;
  State* state_;
};

// Threads for a row loop that uses IccDisplayTransform or the conversions
// above: the OpenMP maximum, at most 32; 1 inside an enclosing parallel
// region.
int iccRowLoopThreads();
