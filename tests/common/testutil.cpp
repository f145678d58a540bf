/*
 * Helpers shared by the tests: finding data files, loading 8-bit binary PPMs into OpenCV, turning
 * them into float planes, and comparing images by PSNR or largest difference. A direct wrap-around
 * convolution and seeded Gaussian noise build blurred, noisy inputs. The last two functions name
 * the Gram kernel SIMD levels and report when a level cannot run here, restoring the previous
 * level afterwards.
 */
#include "testutil.h"

#include <cmath>
#include <cstdlib>
#include <fstream>
#include <limits>
#include <random>
#include <stdexcept>

#include "vldeblurcv/gramupdate.h"

namespace vltest {

// VL_TEST_DATA, when set, overrides the built-in default folder; the file's existence is not
// checked.
std::string dataPath(const std::string& name) {
  const char* dir = std::getenv("VL_TEST_DATA");
  std::string base = dir ? dir : VL_TEST_DATA_DEFAULT;
  return base + "/" + name;
}

namespace {
// Reads one header token of a PNM file, skipping white space and comments.
std::string pnmToken(std::istream& in) {
  // A token ends at the first white space after it, and that byte is consumed; at EOF the gathered
  // text, possibly empty, is returned, so std::stoi then throws.
  std::string tok;
  int c;
  while ((c = in.get()) != EOF) {
    if (c == '#') {
      while ((c = in.get()) != EOF && c != '\n') {
      }
      continue;
    }
    if (std::isspace(c)) {
      if (!tok.empty()) break;
      continue;
    }
    tok.push_back(static_cast<char>(c));
  }
  return tok;
}
}  // namespace

cv::Mat loadPPM(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) throw std::runtime_error("cannot open " + path);
  if (pnmToken(in) != "P6") throw std::runtime_error("not a binary PPM: " + path);
  const int w = std::stoi(pnmToken(in));
  const int h = std::stoi(pnmToken(in));
  // Reading maxval consumes the single white-space byte the format puts before the samples, so the
  // rows below start at the first sample.
  const int maxval = std::stoi(pnmToken(in));
  if (w <= 0 || h <= 0 || w > 16384 || h > 16384 || maxval != 255)
    throw std::runtime_error("unsupported PPM header: " + path);
  // Bytes keep the file's R, G, B order; nothing swaps them to OpenCV's usual BGR.
  cv::Mat img(h, w, CV_8UC3);
  for (int y = 0; y < h; ++y)
    if (!in.read(reinterpret_cast<char*>(img.ptr(y)), static_cast<std::streamsize>(w) * 3))
      throw std::runtime_error("truncated PPM: " + path);
  return img;
}

void splitFloat(const cv::Mat& rgb8, cv::Mat planes[3]) {
  cv::Mat f;
  rgb8.convertTo(f, CV_32FC3, 1.0 / 255.0);
  cv::split(f, planes);
}

double psnr(const cv::Mat& a, const cv::Mat& b, cv::Rect roi) {
  CV_Assert(a.size() == b.size() && a.type() == b.type());
  // An empty roi means the whole image.
  if (roi.area() == 0) roi = cv::Rect(0, 0, a.cols, a.rows);
  cv::Mat da, db;
  a(roi).convertTo(da, CV_64F);
  b(roi).convertTo(db, CV_64F);
  cv::Mat d = da - db;
  const double mse = d.dot(d) / static_cast<double>(d.total() * d.channels());
  if (mse == 0) return std::numeric_limits<double>::infinity();
  // The peak is 1, so inputs are taken as scaled to 0..1: an MSE of 0.0001 gives 40 dB.
  return 10.0 * std::log10(1.0 / mse);
}

double maxAbsDiff(const cv::Mat& a, const cv::Mat& b) {
  CV_Assert(a.size() == b.size() && a.channels() == b.channels());
  cv::Mat da, db;
  a.convertTo(da, CV_64F);
  b.convertTo(db, CV_64F);
  return cv::norm(da, db, cv::NORM_INF);
}

cv::Mat circularConvolve(const cv::Mat& in, const cv::Mat& kernel, int cx, int cy) {
  cv::Mat src, k;
  in.convertTo(src, CV_64F);
  kernel.convertTo(k, CV_64F);
  const int w = src.cols, h = src.rows;
  cv::Mat out(h, w, CV_64F, cv::Scalar(0));
  for (int y = 0; y < h; ++y) {
    double* o = out.ptr<double>(y);
    for (int j = 0; j < k.rows; ++j) {
      // The double modulo wraps negative rows: y = 0 with j - cy = 1 gives (-1 % h + h) % h = h -
      // 1.
      const int sy = (((y - (j - cy)) % h) + h) % h;
      const double* s = src.ptr<double>(sy);
      const double* kr = k.ptr<double>(j);
      for (int i = 0; i < k.cols; ++i) {
        const double kv = kr[i];
        // Zero kernel entries are skipped, which only saves work.
        if (kv == 0) continue;
        const int off = i - cx;
        for (int x = 0; x < w; ++x) {
          const int sx = (((x - off) % w) + w) % w;
          o[x] += kv * s[sx];
        }
      }
    }
  }
  return out;
}

void addNoise(cv::Mat& img, double sigma, uint64_t seed) {
  // The same seed gives the same noise; values are drawn row by row, channels interleaved.
  std::mt19937_64 rng(seed);
  std::normal_distribution<double> n(0.0, sigma);
  CV_Assert(img.depth() == CV_32F || img.depth() == CV_64F);
  for (int y = 0; y < img.rows; ++y) {
    if (img.depth() == CV_32F) {
      float* p = img.ptr<float>(y);
      for (int x = 0; x < img.cols * img.channels(); ++x) p[x] += static_cast<float>(n(rng));
    } else {
      double* p = img.ptr<double>(y);
      for (int x = 0; x < img.cols * img.channels(); ++x) p[x] += n(rng);
    }
  }
}

std::string gramLevelName(int level) {
  switch (level) {
    case 3:
      return "avx512vnni";
    case 2:
      return "avxvnni";
    case 1:
      return "avx2";
    case 0:
      return "portable";
    default:
      return "level " + std::to_string(level);
  }
}

std::string gramLevelMissing(int level) {
  // setGramSimdLevel's return value is put back afterwards, so the check leaves the active level
  // as it was.
  const int saved = vl::setGramSimdLevel(level);
  const int runs = vl::gramSimdLevel();
  vl::setGramSimdLevel(saved);
  if (runs == level) return std::string();
  return "this processor has no " + gramLevelName(level) + " kernel; it would run " + gramLevelName(runs) +
         " (level " + std::to_string(runs) + ") instead";
}

}  // namespace vltest
