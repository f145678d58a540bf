#include "vldeblurcv/deblur_yuv.h"

#include <omp.h>

#include <algorithm>
#include <exception>

#include "vlutils/parallelrows.h"

cv::Size& getFFTSize(cv::Size& out, cv::Size image) {
  const int m = std::max(image.width, image.height);
  // Beyond 1024 the blocks go back to 512: more, smaller transforms.
  const int side = m <= 256 ? 256 : m <= 512 ? 512 : m <= 1024 ? 1024 : 512;
  out = cv::Size(side, side);
  return out;
}

CDeblurYUV::CDeblurYUV() = default;

// Members go in reverse order: m_savedY, m_workUV, m_workY, the sharpener,
// the limiter, the U/V deconvolver, the Y deconvolver.
CDeblurYUV::~CDeblurYUV() = default;

const cv::Size& CDeblurYUV::setBlockSize(int width, int height) {
  getFFTSize(m_block, cv::Size(width, height));
  return m_block;
}

void CDeblurYUV::allocate(cv::Size size) {
  // The sharpener's range pass uses m_workY as scratch; a fresh plane is
  // zeroed so that nothing uninitialised is ever around to be read.
  if (m_workY.size() != size || m_workY.type() != CV_32FC1) {
    m_workY.create(size, CV_32FC1);
    m_workY.setTo(0.0f);
  }
  m_workUV.create(size, CV_32FC1);
  m_savedY.create(size, CV_32FC1);
  m_limit.allocate(size);
  m_sharpen.allocate(size);
}

int CDeblurYUV::proc(cv::Mat planes[3], bool deblur, bool sharpen) {
  if (!deblur && !sharpen) return 1;
  cv::Mat& Y = planes[0];
  allocate(Y.size());

  if (deblur) {
    // Luma gets the sparse prior and the ringing control, chroma the cheap
    // quadratic inverse filter. Each item gives the same bits however it is
    // run. Called outside any parallel region with more than two threads,
    // the items run one after the other and every loop and transform inside
    // them uses the whole team (a block alone in its image). Otherwise they
    // are two OpenMP items; item 0 is the long one (about 3-4x item 1), and
    // with a single thread it runs first.
    std::exception_ptr err[2];
    auto item = [&](int i) {
      try {
        if (i == 0) {
          vl::copyRows(Y, m_savedY);
          m_deconvY.deconv(Y, m_workY);
          m_limit.proc(m_savedY, m_workY, Y);
        } else {
          // In place: the deconvolver reads its input before it writes.
          for (int k = 1; k <= 2; ++k) m_deconvUV.deconv(planes[k], planes[k]);
        }
      } catch (...) {
        err[i] = std::current_exception();
      }
    };
    if (omp_get_active_level() == 0 && omp_get_max_threads() > 2) {
      item(0);
      item(1);
    } else {
#pragma omp parallel for schedule(static) num_threads(2) if (!omp_in_parallel())
      for (int i = 0; i < 2; ++i) item(i);
    }
    for (const std::exception_ptr& e : err)
      if (e) std::rethrow_exception(e);
  }

  if (sharpen) {
    m_sharpen.configure(m_sharpRadius, m_sharpThreshold);
    m_sharpen.m_amount = m_sharpAmount;
    m_sharpen.m_amount2 = m_sharpAmount2;
    m_sharpen.Proc(Y, m_workY);
    vl::copyRows(m_workY, Y);
  }
  return 1;
}
