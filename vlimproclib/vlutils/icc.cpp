#include "vlutils/icc.h"

#include <lcms2.h>
#include <omp.h>

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

namespace {

// At most this many threads take part in one conversion.
constexpr int kMaxThreads = 32;

void silentErrorHandler(cmsContext, cmsUInt32Number, const char*) {}

// The call's colour-library state: a private context whose error handler
// says nothing (so concurrent calls share no handler), the two profiles and
// the transform, all released when the object goes.
class ColourCall {
 public:
  ColourCall() : ctx_(cmsCreateContext(nullptr, nullptr)) {
    if (ctx_) cmsSetLogErrorHandlerTHR(ctx_, silentErrorHandler);
  }
  ~ColourCall() {
    if (xform_) cmsDeleteTransform(xform_);
    if (dst_) cmsCloseProfile(dst_);
    if (src_) cmsCloseProfile(src_);
    if (ctx_) cmsDeleteContext(ctx_);
  }
  ColourCall(const ColourCall&) = delete;
  ColourCall& operator=(const ColourCall&) = delete;

  // Opens both sides and makes the transform; false when any step fails.
  bool make(const void* srcProfile, int srcSize, const void* dstProfile, int dstSize, cmsUInt32Number format) {
    if (!ctx_) return false;
    src_ = open(srcProfile, srcSize);
    if (!src_) return false;
    dst_ = open(dstProfile, dstSize);
    if (!dst_) return false;
    xform_ = cmsCreateTransformTHR(ctx_, src_, format, dst_, format, INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOCACHE);
    return xform_ != nullptr;
  }

  cmsHTRANSFORM transform() const { return xform_; }

 private:
  cmsHPROFILE open(const void* p, int size) {
    if (p && size >= 1) return cmsOpenProfileFromMemTHR(ctx_, p, cmsUInt32Number(size));
    return cmsCreate_sRGBProfileTHR(ctx_);
  }

  cmsContext ctx_ = nullptr;
  cmsHPROFILE src_ = nullptr;
  cmsHPROFILE dst_ = nullptr;
  cmsHTRANSFORM xform_ = nullptr;
};

bool noTransformNeeded(const void* srcProfile, int srcSize, const void* dstProfile, int dstSize) {
  return (!srcProfile && !dstProfile) || (srcSize < 1 && dstSize < 1);
}

// Per-thread row buffers, all allocated before the row loop (an allocation
// failure inside an OpenMP region would end the process). The loop runs with
// num_threads(count()), so every thread number indexes an existing buffer.
class RowBuffers {
 public:
  RowBuffers(int threads, size_t bytesEach) : n_(threads), bytes_(bytesEach), mem_(size_t(threads) * bytesEach) {}
  int count() const { return n_; }
  unsigned char* forThread(int t) { return mem_.data() + size_t(t) * bytes_; }

 private:
  int n_;
  size_t bytes_;
  std::vector<unsigned char> mem_;
};

}  // namespace

// Inside an enclosing parallel region the loop runs on the calling thread
// alone.
int iccRowLoopThreads() { return omp_in_parallel() ? 1 : std::min(kMaxThreads, std::max(1, omp_get_max_threads())); }

struct IccDisplayTransform::State {
  ColourCall call;
};

IccDisplayTransform::IccDisplayTransform() : state_(nullptr) {}

IccDisplayTransform::~IccDisplayTransform() { delete state_; }

// B, G, R plus one extra byte per pixel, transformed in place: the colour
// library reads the channels in that order and, without cmsFLAGS_COPY_ALPHA,
// never writes the extra byte, so alpha stays as it is and no row has to be
// gathered into packed R, G, B and back.
int IccDisplayTransform::make(const void* srcProfile, int srcSize, const void* dstProfile, int dstSize) {
  if (noTransformNeeded(srcProfile, srcSize, dstProfile, dstSize)) return -1;
  state_ = new State;
  return state_->call.make(srcProfile, srcSize, dstProfile, dstSize, TYPE_BGRA_8) ? 1 : 0;
}

void IccDisplayTransform::row(unsigned char* pixels, int width) const {
  cmsDoTransform(state_->call.transform(), pixels, pixels, cmsUInt32Number(width));
}

int iccConvertQImage(const void* srcProfile, int srcSize, const void* dstProfile, int dstSize, unsigned char* bits,
                     int rowBytes, int width, int height) {
  IccDisplayTransform colour;
  const int made = colour.make(srcProfile, srcSize, dstProfile, dstSize);
  if (made != 1) return made == 0 ? 0 : 1;
  if (width <= 0 || height <= 0) return 1;
#pragma omp parallel for schedule(static) num_threads(iccRowLoopThreads())
  for (int y = 0; y < height; ++y) colour.row(bits + ptrdiff_t(y) * rowBytes, width);
  return 1;
}

int iccConvert(const void* srcProfile, int srcSize, const void* dstProfile, int dstSize, void* data, bool eightBit,
               int rowBytes, int width, int height) {
  if (noTransformNeeded(srcProfile, srcSize, dstProfile, dstSize)) return 1;
  ColourCall call;
  if (!call.make(srcProfile, srcSize, dstProfile, dstSize, eightBit ? TYPE_RGB_8 : TYPE_RGB_16)) return 0;
  if (width <= 0 || height <= 0) return 1;

  const size_t rowSamples = size_t(3) * size_t(width);
  RowBuffers buffers(iccRowLoopThreads(), rowSamples * (eightBit ? 1 : 2) + 64);
  const cmsHTRANSFORM xform = call.transform();
  unsigned char* base = static_cast<unsigned char*>(data);

#pragma omp parallel for schedule(static) num_threads(buffers.count())
  for (int y = 0; y < height; ++y) {
    unsigned char* buf = buffers.forThread(omp_get_thread_num());
    unsigned char* row = base + ptrdiff_t(y) * rowBytes;
    if (eightBit) {
      cmsDoTransform(xform, row, buf, cmsUInt32Number(width));
      std::memcpy(row, buf, rowSamples);
    } else {
      // Host 0..32768 onto the transform's 0..65535: min(v, 32767) * 2 in,
      // half the result out.
      uint16_t* s = reinterpret_cast<uint16_t*>(row);
      for (size_t i = 0; i < rowSamples; ++i) s[i] = uint16_t(std::min<uint16_t>(s[i], 32767) * 2);
      cmsDoTransform(xform, row, buf, cmsUInt32Number(width));
      const uint16_t* o = reinterpret_cast<const uint16_t*>(buf);
      for (size_t i = 0; i < rowSamples; ++i) s[i] = uint16_t(o[i] >> 1);
    }
  }
  return 1;
}
