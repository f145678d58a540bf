// acDeblurSharpen: deconvolution with ringing limitation, edge sharpening and
// a micro-contrast stage over an RGB host buffer, walked in overlapping square
// blocks by CBlockProcPSOvp.
//
// The blocks are independent until they are written back, so they are
// processed several at a time, each by a worker that owns its whole pipeline
// (deconvolvers over one shared kernel spectrum, limiter, smoothers, tone
// curves, work images). Write-back, progress and the stop test stay on the
// caller's thread and follow block order exactly, so the output, the progress
// values and the callback sequence are those of one block after another,
// whatever the thread count.
#include <omp.h>

#include <algorithm>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "pmdllcv/src/blockprocpsovp.h"
#include "pmdllcv/src/callprotocol.h"
#include "pmdllcv/src/exports_internal.h"
#include "vlbasecv/colortwist.h"
#include "vlbasecv/tbsplit.h"
#include "vldeblurcv/deblur_yuv.h"
#include "vldeblurcv/kernelfft.h"
#include "vldeblurcv/tonecurve.h"
#include "vldeblurcv/wlssmoother.h"
#include "vliaculon10.h"
#include "vlutils/img.h"
#include "vlutils/parallelrows.h"

namespace {

// Tiler settings of the deblur road: the margin must hold the kernel's
// support twice over so that the periodic FFT boundary stays out of the
// written part.
constexpr int kOverlap = 16;
constexpr int kTBOverlap = 24;  // rows the two contrast halves share
constexpr float kWlsLambda = 0.05f;
constexpr float kWlsAlpha = 1.2f;
constexpr int kWlsIterations = 20;

int tilerBorder(int kw, int kh) { return 2 * std::max(kw, kh) + 16; }

int blockSide(int width, int height) {
  cv::Size side;
  getFFTSize(side, cv::Size(width, height));
  return side.width;
}

struct Settings {
  bool deblur, sharpen, contrast;
  float contrastAmount, contrastAmount2;
};

// Progress record steps: store min(value, max), then call back when both
// callback and user pointer are set. False means the caller asked to stop.
class Progress {
 public:
  explicit Progress(ProgressCtrl* p) : m_p(p) {}
  bool active() const { return m_p != nullptr; }
  int cur() const { return m_p ? m_p->cur : 0; }
  bool set(long long value) {
    if (!m_p) return true;
    m_p->cur = static_cast<int32_t>(std::min<long long>(m_p->max, value));
    if (m_p->cb && m_p->user) return m_p->cb(m_p->cur, m_p->max, m_p->user) != 0;
    return true;
  }
  bool add(long long delta) { return m_p ? set(static_cast<long long>(m_p->cur) + delta) : true; }

 private:
  ProgressCtrl* m_p;
};

// Everything one thread needs to process blocks, allocated once per call for
// the block side.
struct BlockWorker {
  explicit BlockWorker(int side)
      : topDetail(side, side / 2 + kTBOverlap),
        bottomDetail(side, side / 2 + kTBOverlap),
        topGuide(side, side / 2 + kTBOverlap),
        bottomGuide(side, side / 2 + kTBOverlap) {}
  CDeblurYUV pipe;
  CWLSSmoother smoother[2];
  // One curve per contrast item: apply() rebuilds its points inside the
  // object, so the two halves must not share one.
  CToneCurve curve[2];
  GIMG<float> topDetail, bottomDetail, topGuide, bottomGuide;
  cv::Mat copy[2];
  CBlockProcPSOvp::Scratch scratch;
};

// Owns the workers. GIMG's destructor reports an overwritten guard row by
// throwing 103, which must reach the export's guard, so the workers are not
// held in a standard container (whose destructors are noexcept).
class WorkerPool {
 public:
  WorkerPool() = default;
  WorkerPool(const WorkerPool&) = delete;
  WorkerPool& operator=(const WorkerPool&) = delete;
  ~WorkerPool() noexcept(false) {
    if (std::uncaught_exceptions() == 0) {
      clear();
    } else {
      try {
        clear();
      } catch (int) {
        // already unwinding: the broken guard's buffer stays unreleased
      }
    }
  }
  BlockWorker& add(int side) {
    m_workers.reserve(m_workers.size() + 1);
    m_workers.push_back(new BlockWorker(side));
    return *m_workers.back();
  }
  // Deletes every worker, last first; throws 103 afterwards when a guard row
  // was found overwritten.
  void clear() { shrink(0); }
  // Deletes the workers beyond the first n, last first; throws as clear().
  void shrink(size_t n) {
    int err = 0;
    for (size_t i = m_workers.size(); i-- > n;) {
      try {
        delete m_workers[i];
      } catch (int e) {
        err = e;
      }
      m_workers.pop_back();
    }
    if (err) throw err;
  }
  // Throws 103 when a worker's guarded image was written past its end.
  void checkGuards() const {
    for (const BlockWorker* w : m_workers)
      for (const GIMG<float>* g : {&w->topDetail, &w->bottomDetail, &w->topGuide, &w->bottomGuide})
        g->checkGuard();
  }
  BlockWorker& operator[](size_t i) { return *m_workers[i]; }
  size_t size() const { return m_workers.size(); }

 private:
  std::vector<BlockWorker*> m_workers;
};

// Working storage of a call for one block side: the workers with their
// pipelines, and the block slots. Allocating and first touching these planes
// costs about as much as deconvolving a small image, and the editor calls
// with the same side on every slider move, so the last call's storage is
// kept for the next one (see CallStorageLease).
struct CallStorage {
  int side = 0;
  WorkerPool workers;
  std::vector<std::vector<cv::Mat>> slots;
  // The last kernel and its spectrum at this side: slider moves that leave
  // the kernel alone reuse it.
  std::vector<float> kernel;
  cv::Size kernelSize;
  std::shared_ptr<const vl::CKernelSpectrum> spectrum;
  // The tiler's block-row buffer (block height x image width host pixels):
  // kept so that a call on the same region writes into pages already
  // mapped. At 16 bits per sample it is too large for the allocator to keep
  // between calls, and faulting fresh pages in on every preview cost more
  // than the write-back itself. Every byte read is written first in a call.
  cv::Mat rowBuf;

  // The kept spectrum when k is the kernel it was made from, else null.
  std::shared_ptr<const vl::CKernelSpectrum> spectrumOf(const cv::Mat& k) const {
    if (!spectrum || k.empty() || k.type() != CV_32FC1 || k.size() != kernelSize || !k.isContinuous())
      return nullptr;
    return std::equal(kernel.begin(), kernel.end(), k.ptr<float>()) ? spectrum : nullptr;
  }
  void keepSpectrum(const cv::Mat& k, std::shared_ptr<const vl::CKernelSpectrum> s) {
    spectrum.reset();
    if (k.empty() || k.type() != CV_32FC1 || !k.isContinuous() || !s) return;
    kernel.assign(k.ptr<float>(), k.ptr<float>() + k.total());
    kernelSize = k.size();
    spectrum = std::move(s);
  }

  // Drops what was made for another side.
  void fit(int s) {
    if (side == s) return;
    side = 0;
    spectrum.reset();
    rowBuf.release();
    slots.clear();
    workers.clear();
    side = s;
  }
  // At least n workers and n slots for this side.
  void grow(size_t nWorkers, size_t nSlots) {
    while (workers.size() < nWorkers) workers.add(side);
    if (slots.size() < nSlots) slots.resize(nSlots, std::vector<cv::Mat>(3));
  }
  // What is kept after a call: on a machine with many threads the workers of
  // a large image would hold gigabytes between calls, so at most
  // kKeptWorkers workers and two slots each stay.
  static constexpr size_t kKeptWorkers = 8;
  void trim() {
    if (slots.size() > 2 * kKeptWorkers) slots.resize(2 * kKeptWorkers);
    workers.shrink(kKeptWorkers);
  }
};

// Lends the kept storage to one call at a time; a call that finds it taken
// (two callers at once) gets storage of its own for its duration. It is
// declared before everything that uses the storage (the tiler, the compute
// thread), so it ends the call after them. A call that ends normally, done
// or stopped, leaves the storage checked (guard rows) and trimmed; a call
// that ends by an exception, or whose guards were overwritten, drops it.
class CallStorageLease {
 public:
  CallStorageLease() : m_lock(mutex(), std::try_to_lock) {}
  CallStorageLease(const CallStorageLease&) = delete;
  CallStorageLease& operator=(const CallStorageLease&) = delete;
  ~CallStorageLease() noexcept(false) {
    if (!m_lock.owns_lock()) return;  // m_own checks its guards as it goes
    CallStorage*& k = kept();
    if (!k) return;
    if (std::uncaught_exceptions() == 0) {
      try {
        k->workers.checkGuards();
        k->trim();
        return;
      } catch (...) {
        drop(k);
        throw;
      }
    }
    drop(k);
  }
  CallStorage& get() {
    if (!m_lock.owns_lock()) return m_own;
    CallStorage*& k = kept();
    if (!k) k = new CallStorage();
    return *k;
  }
  // Frees the kept storage (library unload).
  static void release() noexcept {
    std::lock_guard<std::mutex> l(mutex());
    drop(kept());
  }

 private:
  static std::mutex& mutex() {
    static std::mutex m;
    return m;
  }
  static CallStorage*& kept() {
    static CallStorage* k = nullptr;
    return k;
  }
  // Deletes the kept storage; a broken guard's buffer stays unreleased.
  static void drop(CallStorage*& k) noexcept {
    CallStorage* dropped = k;
    k = nullptr;
    try {
      delete dropped;
    } catch (int) {
      // reported by the call that found it, or already unwinding
    }
  }
  std::unique_lock<std::mutex> m_lock;
  CallStorage m_own;
};

// Base/detail contrast boost of one half of Y (Farbman et al. 2008): the WLS
// smoother gives the base layer, the tone curve amplifies the detail, and
// the two are added again.
void contrastItem(CWLSSmoother& smoother, CToneCurve& curve, cv::Mat& half, GIMG<float>& detail,
                  GIMG<float>& guide, const Settings& s) {
  GIMG<float> base(half.cols, half.rows, half.ptr<float>(), static_cast<int>(half.step));
  cv::Mat detailMat(detail.roiHeight, detail.roiWidth, CV_32FC1, detail.roi, detail.step);
  cv::Mat guideMat(guide.roiHeight, guide.roiWidth, CV_32FC1, guide.roi, guide.step);
  const int cols = half.cols;
  vl::parallelRows(half.rows, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      const float* h = half.ptr<float>(y);
      std::copy(h, h + cols, detailMat.ptr<float>(y));
      std::copy(h, h + cols, guideMat.ptr<float>(y));
    }
  });
  smoother.process(detail, base, guide, kWlsLambda, kWlsAlpha, true, kWlsIterations);
  vl::parallelRows(half.rows, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      const float* h = half.ptr<float>(y);
      float* d = detailMat.ptr<float>(y);
      for (int x = 0; x < cols; ++x) d[x] = d[x] - h[x];
    }
  });
  curve.apply(detail, s.contrastAmount2, s.contrastAmount, 0.18f, -0.5f, 0.5f, 3.0f);
  vl::parallelRows(half.rows, [&](int y0, int y1) {
    for (int y = y0; y < y1; ++y) {
      float* h = half.ptr<float>(y);
      const float* d = detailMat.ptr<float>(y);
      for (int x = 0; x < cols; ++x) h[x] = h[x] + d[x];
    }
  });
}

void contrastStage(BlockWorker& w, cv::Mat& y, const Settings& s) {
  cv::Mat top, bottom;
  TBSplit(y, top, bottom, kTBOverlap);
  vl::copyRows(top, w.copy[0]);
  vl::copyRows(bottom, w.copy[1]);
  GIMG<float>* detail[2] = {&w.topDetail, &w.bottomDetail};
  GIMG<float>* guide[2] = {&w.topGuide, &w.bottomGuide};
  std::exception_ptr err[2];
  auto item = [&](int i, CWLSSmoother& smoother) {
    try {
      contrastItem(smoother, w.curve[i], w.copy[i], *detail[i], *guide[i], s);
    } catch (...) {
      err[i] = std::current_exception();
    }
  };
  // Each half gives the same bits however it is run. A block alone in its
  // image (outside any active parallel region, more than two threads) smooths its
  // halves one after the other, each with the whole team; otherwise the
  // halves are two items, on one thread when already inside the
  // block-parallel region. One after the other they share one smoother's
  // buffers (the smoother keeps nothing else between calls).
  if (omp_get_active_level() == 0 && omp_get_max_threads() > 2) {
    item(0, w.smoother[0]);
    item(1, w.smoother[0]);
  } else {
#pragma omp parallel for schedule(static) num_threads(2) if (!omp_in_parallel())
    for (int i = 0; i < 2; ++i) item(i, w.smoother[i]);
  }
  for (const std::exception_ptr& e : err)
    if (e) std::rethrow_exception(e);
  TBMerge(w.copy[0], w.copy[1], y);
}

void processBlock(BlockWorker& w, cv::Mat planes[3], const Settings& s) {
  matRGB2YUV(planes, false);
  w.pipe.proc(planes, s.deblur, s.sharpen);
  if (s.contrast) contrastStage(w, planes[0], s);
  matYUV2RGB(planes, false);
}

// Hand-over between the compute threads and the caller's thread. Block i
// lives in slot i % slots; it may be filled once block i - slots has been
// written back.
class BlockFeed {
 public:
  BlockFeed(size_t blocks, size_t slots) : m_slots(slots), m_done(blocks, false), m_err(blocks) {}
  // Waits until block i's slot is free; false when the call is ending.
  bool waitForSlot(size_t i) {
    std::unique_lock<std::mutex> l(m_mutex);
    m_cv.wait(l, [&] { return m_cancel || i < m_written + m_slots; });
    return !m_cancel;
  }
  void done(size_t i, std::exception_ptr err) {
    {
      std::lock_guard<std::mutex> l(m_mutex);
      m_done[i] = true;
      m_err[i] = err;
    }
    m_cv.notify_all();
  }
  std::exception_ptr waitDone(size_t i) {
    std::unique_lock<std::mutex> l(m_mutex);
    m_cv.wait(l, [&] { return static_cast<bool>(m_done[i]); });
    return m_err[i];
  }
  void written(size_t i) {
    {
      std::lock_guard<std::mutex> l(m_mutex);
      m_written = i + 1;
    }
    m_cv.notify_all();
  }
  void cancel() {
    {
      std::lock_guard<std::mutex> l(m_mutex);
      m_cancel = true;
    }
    m_cv.notify_all();
  }

 private:
  std::mutex m_mutex;
  std::condition_variable m_cv;
  const size_t m_slots;
  size_t m_written = 0;
  bool m_cancel = false;
  std::vector<char> m_done;
  std::vector<std::exception_ptr> m_err;
};

// The thread that runs the compute team, so that the caller's thread never
// runs inside a parallel region (progress callbacks may use OpenMP
// themselves). Leaving the scope, by return, stop or exception, stops
// handing out blocks and joins.
class ComputeThread {
 public:
  explicit ComputeThread(BlockFeed& feed) : m_feed(feed) {}
  ComputeThread(const ComputeThread&) = delete;
  ComputeThread& operator=(const ComputeThread&) = delete;
  template <class F>
  void start(F&& body) {
    m_thread = std::thread([body]() mutable {
      try {
        body();
      } catch (...) {
        // body catches per block; nothing else can fail here
      }
    });
  }
  ~ComputeThread() {
    m_feed.cancel();
    if (m_thread.joinable()) m_thread.join();
  }

 private:
  BlockFeed& m_feed;
  std::thread m_thread;
};

struct Args {
  ProgressCtrl* p;
  const DeblurImage* img;
  const BlurKernel* k;
  int useKernel;
  float hlLambda, hlAlpha, limitLevel;
  float sharpRadius, sharpAmount, sharpAmount2, sharpThreshold;
  float contrastAmount, contrastAmount2;
};

// Applies the export's settings to one worker's pipeline. The first worker
// computes the kernel spectrum; the others share it read-only.
// The first worker takes the kept spectrum when the kernel is the last
// call's (store non-null), or computes it and leaves it in store.
void setupPipeline(CDeblurYUV& pipe, const Args& a, const cv::Mat& kernel, const CDeblurYUV* first,
                   CallStorage* store = nullptr) {
  const cv::Size size = pipe.setBlockSize(a.img->width, a.img->height);
  if (a.useKernel != 0) {
    const cv::Point centre(a.k->centreX, a.k->centreY);
    if (first) {
      pipe.m_deconvY.setup(first->m_deconvY.kernelSpectrum(), a.hlLambda, a.hlAlpha, true);
      pipe.m_deconvUV.setup(first->m_deconvUV.kernelSpectrum(), 0.01f);
    } else {
      std::shared_ptr<const vl::CKernelSpectrum> kept = store ? store->spectrumOf(kernel) : nullptr;
      if (kept && kept->size() == size.width && size.width == size.height) {
        pipe.m_deconvY.setup(kept, a.hlLambda, a.hlAlpha, true);
      } else {
        pipe.m_deconvY.setup(kernel, centre, size, a.hlLambda, a.hlAlpha, true);
        if (store) store->keepSpectrum(kernel, pipe.m_deconvY.kernelSpectrum());
      }
      pipe.m_deconvUV.setup(pipe.m_deconvY.kernelSpectrum(), 0.01f);
    }
    pipe.m_limit.m_imSize = size;
    pipe.m_limit.m_steps = 1;
    const int kmax = std::max(a.k->width, a.k->height);
    pipe.m_limit.m_radius = std::clamp(static_cast<int>((kmax + 0.8) / 3.0), 1, 5);
    const float v = 3.0f * (1.0f - a.limitLevel) + 1.0f;
    pipe.m_limit.m_hiScale = v;
    pipe.m_limit.m_loScale = 1.0f / v;
    pipe.m_limit.m_slope = static_cast<double>(a.limitLevel) < 0.1 ? 1.0f : 1.0f - a.limitLevel;
  }
  pipe.m_sharpRadius = a.sharpRadius;
  pipe.m_sharpAmount = a.sharpAmount;
  pipe.m_sharpAmount2 = a.sharpAmount2;
  pipe.m_sharpThreshold = a.sharpThreshold;
  pipe.allocate(size);
}

int deblurRun(const Args& a) {
  Progress prog(a.p);
  prog.add(1);  // the result of the first step is not a stop

  Settings s;
  s.sharpen = static_cast<double>(a.sharpAmount2) > 1.01 || static_cast<double>(a.sharpAmount) > 1.01;
  s.contrast = a.contrastAmount2 > 0.01f || a.contrastAmount > 0.01f;
  s.deblur = a.useKernel != 0;
  s.contrastAmount = a.contrastAmount;
  s.contrastAmount2 = a.contrastAmount2;

  const DeblurImage& img = *a.img;
  const int side = blockSide(img.width, img.height);
  cv::Mat kernel;
  if (a.k->width > 0 && a.k->height > 0 && a.k->data)
    kernel = cv::Mat(a.k->height, a.k->width, CV_32FC1, a.k->data,
                     static_cast<size_t>(a.k->width) * sizeof(float));

  CallStorageLease lease;
  CallStorage& store = lease.get();
  store.fit(side);
  WorkerPool& workers = store.workers;
  store.grow(1, 0);
  BlockWorker& first = workers[0];
  setupPipeline(first.pipe, a, kernel, nullptr, &store);

  const int type = img.psType == VL_PS_RGB8 ? CV_8UC3 : CV_16UC3;
  const cv::Mat src(img.height, img.width, type, const_cast<void*>(img.src),
                    static_cast<size_t>(img.srcRowBytes));
  cv::Mat dst(img.height, img.width, type, img.dst, static_cast<size_t>(img.dstRowBytes));
  CBlockProcPSOvp tiler(true);
  tiler.rowBuf = store.rowBuf;  // init reuses it when the size and type agree
  tiler.init(src, dst, side, side, false, kOverlap, tilerBorder(a.k->width, a.k->height), 1);
  store.rowBuf = tiler.rowBuf;
  const std::vector<CBlockProcPSOvp::Pos> pos = tiler.plannedPositions();

  // With fewer blocks than threads (a preview region: one to a few 1024
  // blocks) the blocks go one after the other on the caller's thread, where
  // the pipeline's own loops and transforms use the whole OpenMP team.
  // Otherwise a compute thread runs a team whose threads take whole blocks,
  // in order, while the caller's thread writes finished blocks back in order.
  const int threads = std::max(1, omp_get_max_threads());
  const size_t nBlocks = pos.size();
  const int nWorkers = nBlocks < static_cast<size_t>(threads) ? 1 : threads;
  const size_t nSlots =
      std::min<size_t>(nWorkers > 1 ? 2 * static_cast<size_t>(nWorkers) : 1, std::max<size_t>(nBlocks, 1));
  store.grow(static_cast<size_t>(nWorkers), nSlots);
  std::vector<std::vector<cv::Mat>>& slots = store.slots;
  for (size_t i = 0; i < nSlots; ++i) tiler.allocBlock(slots[i].data());

  // The first getNextBlock: move to the first block and fill it here, so
  // that an empty image fails before the next progress step.
  bool have = tiler.nextPosition();
  if (have) tiler.fillBlock(pos[0].x, pos[0].y, slots[0].data(), first.scratch);

  const int planned = std::max(1, tiler.nBlocksX * tiler.nBlocksY);
  const long long half = a.p ? (a.p->span / planned) / 2 : 0;
  const long long c0 = prog.cur();
  prog.add(2);

  // The caller's side of one block, in block order: the stop test after
  // processing, the write-back, the advance and the stop test after it.
  auto finish = [&](size_t i) {
    if (!prog.add(half + 1)) return false;
    if (!have || tiler.x != pos[i].x || tiler.y != pos[i].y) throw 0;  // walk and plan disagree
    tiler.doneABlock(slots[i % nSlots].data());
    have = tiler.nextPosition();
    return prog.add(half + 1);
  };

  if (nWorkers == 1) {
    for (size_t i = 0; i < nBlocks; ++i) {
      cv::Mat* planes = slots[i % nSlots].data();
      if (i > 0) tiler.fillBlock(pos[i].x, pos[i].y, planes, first.scratch);
      processBlock(first, planes, s);

      if (!finish(i)) return 0;
    }
  } else {
    // The compute threads would wait on a write-back team of the caller's
    // thread; one thread writes back while they work.
    tiler.setParallelWriteBack(false);
    BlockFeed feed(nBlocks, nSlots);
    ComputeThread compute(feed);
    compute.start([&] {
#pragma omp parallel num_threads(nWorkers)
      {
        // Each thread sets its own pipeline up over the shared spectra.
        const int t = omp_get_thread_num();
        BlockWorker& w = workers[t];
        std::exception_ptr setupErr;
        if (t > 0) {
          try {
            setupPipeline(w.pipe, a, kernel, &first.pipe);
          } catch (...) {
            setupErr = std::current_exception();
          }
        }
#pragma omp for schedule(dynamic, 1)
        for (size_t i = 0; i < nBlocks; ++i) {
          if (!feed.waitForSlot(i)) continue;
          std::exception_ptr err = setupErr;
          if (!err) {
            try {
              cv::Mat* planes = slots[i % nSlots].data();
              if (i > 0) tiler.fillBlock(pos[i].x, pos[i].y, planes, w.scratch);
              processBlock(w, planes, s);
            } catch (...) {
              err = std::current_exception();
            }
          }
          feed.done(i, err);
        }
      }
    });
    for (size_t i = 0; i < nBlocks; ++i) {
      std::exception_ptr err = feed.waitDone(i);
      if (err) std::rethrow_exception(err);
      if (!finish(i)) return 0;
      feed.written(i);
    }
  }
  if (have) throw 0;  // the walk went on past its plan
  if (a.p && !prog.set(c0 + a.p->span)) return 0;
  return 1;
}

// Checks that need no work: -3 for each, before the busy flag is set.
bool argsValid(const Args& a) {
  const DeblurImage* img = a.img;
  if (!img || !a.k) return false;
  if (img->psType != VL_PS_RGB8 && img->psType != VL_PS_RGB16) return false;
  if (!img->src || !img->dst) return false;
  if (img->width < 0 || img->height < 0) return false;
  const long long bpp = img->psType == VL_PS_RGB8 ? 3 : 6;
  const long long rowLen = bpp * img->width;
  if (img->srcRowBytes < rowLen || img->dstRowBytes < rowLen) return false;
  // 16-bit rows must start on a sample: the rows are viewed as 16-bit
  // matrices, whose row step is a whole number of samples.
  if (img->psType == VL_PS_RGB16 && (img->srcRowBytes % 2 != 0 || img->dstRowBytes % 2 != 0)) return false;
  // A NaN or infinite setting would spread through the whole image (black,
  // or partly black, pixels); every float is checked, used or not.
  for (float v : {a.hlLambda, a.hlAlpha, a.limitLevel, a.sharpRadius, a.sharpAmount, a.sharpAmount2,
                  a.sharpThreshold, a.contrastAmount, a.contrastAmount2})
    if (!std::isfinite(v)) return false;
  // Source and destination must not share a byte: the tiler re-reads source
  // rows after it has written destination rows.
  if (img->width > 0 && img->height > 0) {
    const uintptr_t s0 = reinterpret_cast<uintptr_t>(img->src);
    const uintptr_t d0 = reinterpret_cast<uintptr_t>(img->dst);
    const uintptr_t s1 = s0 + static_cast<uintptr_t>(img->height - 1) * img->srcRowBytes + rowLen;
    const uintptr_t d1 = d0 + static_cast<uintptr_t>(img->height - 1) * img->dstRowBytes + rowLen;
    if (s0 < d1 && d0 < s1) return false;
  }
  // The kernel's margin must leave an inner block larger than the overlap.
  const BlurKernel& k = *a.k;
  const int kmax = std::max(k.width, k.height);
  const int side = blockSide(img->width, img->height);
  if (k.width < 0 || k.height < 0 || kmax >= side) return false;
  if (2 * tilerBorder(k.width, k.height) + kOverlap >= side) return false;
  if (a.useKernel != 0) {
    if (k.width < 1 || k.height < 1 || !k.data) return false;
    double sum = 0;
    const size_t n = static_cast<size_t>(k.width) * static_cast<size_t>(k.height);
    for (size_t i = 0; i < n; ++i) sum += k.data[i];
    if (!std::isfinite(sum) || sum == 0.0) return false;
  }
  return true;
}

}  // namespace

void vl::releaseDeblurStorage() noexcept { CallStorageLease::release(); }

extern "C" VL_API int acDeblurSharpen(ProgressCtrl* p, const DeblurImage* img, const BlurKernel* k,
                                      int useKernel, float hlLambda, float hlAlpha, float limitLevel,
                                      float sharpRadius, float sharpAmount, float sharpAmount2,
                                      float sharpThreshold, float contrastAmount, float contrastAmount2) {
  vl::clearErrMsg();
  if (vl::isBusy()) return VL_OK;
  const Args a{p,
               img,
               k,
               useKernel,
               hlLambda,
               hlAlpha,
               limitLevel,
               sharpRadius,
               sharpAmount,
               sharpAmount2,
               sharpThreshold,
               contrastAmount,
               contrastAmount2};
  if (!argsValid(a)) return VL_EINVAL;
  return vl::runGuarded([&] { return deblurRun(a); });
}
