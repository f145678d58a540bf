#include "filescan.h"

#include "fileimage.h"
#include "metadata.h"

#include <cstdio>  // before jpeglib.h, which uses FILE

#include <jpeglib.h>
#include <lcms2.h>
#include <zlib.h>

#include <algorithm>
#include <csetjmp>
#include <cctype>
#include <cstdlib>
#include <cstring>
#include <set>

namespace vlio {

namespace {

uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }
uint32_t be32(const uint8_t* p) { return be16(p) << 16 | be16(p + 2); }

// ---- ICC profiles ----

// Offsets and sizes inside one tag of a profile: the parts every decoder's
// text readers follow.
std::string tagProblem(const uint8_t* tag, uint32_t size, const std::string& sig) {
  if (size < 8) return "its tag '" + sig + "' is too short";
  if (std::memcmp(tag, "desc", 4) == 0) {
    // textDescriptionType: ASCII count at 8, then the text.
    if (size < 12 || be32(tag + 8) > size - 12) return "its text record '" + sig + "' runs past its end";
  } else if (std::memcmp(tag, "mluc", 4) == 0) {
    // Record count at 8, record size at 12, records of language, country,
    // length and offset (from the tag's start) from 16.
    if (size < 16) return "its text record '" + sig + "' is too short";
    const uint32_t count = be32(tag + 8);
    if (be32(tag + 12) != 12 || count > (size - 16) / 12) return "its text record '" + sig + "' is malformed";
    for (uint32_t r = 0; r < count; ++r) {
      const uint8_t* rec = tag + 16 + 12 * size_t(r);
      const uint64_t len = be32(rec + 4);
      const uint64_t off = be32(rec + 8);
      if (off + len > size) return "its text record '" + sig + "' points outside the profile";
    }
  }
  return "";
}

void silentLcmsError(cmsContext, cmsUInt32Number, const char*) {}

// Little CMS with a private context that reports nothing.
class Lcms {
 public:
  Lcms() : ctx_(cmsCreateContext(nullptr, nullptr)) {
    if (ctx_) cmsSetLogErrorHandlerTHR(ctx_, silentLcmsError);
  }
  ~Lcms() {
    if (xform_) cmsDeleteTransform(xform_);
    if (srgb_) cmsCloseProfile(srgb_);
    if (profile_) cmsCloseProfile(profile_);
    if (ctx_) cmsDeleteContext(ctx_);
  }
  Lcms(const Lcms&) = delete;
  Lcms& operator=(const Lcms&) = delete;

  std::string check(const uint8_t* icc, size_t size) {
    if (!ctx_) return "the colour library cannot start";
    profile_ = cmsOpenProfileFromMemTHR(ctx_, icc, cmsUInt32Number(size));
    if (!profile_) return "the colour library cannot read it";
    // The header's colour space as a number: any value may stand there, and
    // only the library's named ones are valid for its enumeration type.
    space_ = be32(icc + 16);
    if (space_ != uint32_t(cmsSigRgbData) && space_ != uint32_t(cmsSigGrayData))
      return "it does not describe RGB or gray colours";
    srgb_ = cmsCreate_sRGBProfileTHR(ctx_);
    if (!srgb_) return "the colour library cannot start";
    xform_ = cmsCreateTransformTHR(ctx_, profile_, space_ == uint32_t(cmsSigRgbData) ? TYPE_RGB_8 : TYPE_GRAY_8, srgb_,
                                   TYPE_RGB_8, INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOCACHE);
    if (!xform_) return "the colour library cannot convert with it";
    return "";
  }

  // After a successful check of an RGB profile: whether it maps primaries,
  // mixtures and grays onto themselves in sRGB, within one step.
  bool isSrgb() const {
    if (!xform_ || space_ != uint32_t(cmsSigRgbData)) return false;
    std::vector<uint8_t> in;
    const uint8_t levels[] = {0, 32, 96, 160, 224, 255};
    for (uint8_t r : levels)
      for (uint8_t g : levels)
        for (uint8_t b : levels) in.insert(in.end(), {r, g, b});
    std::vector<uint8_t> out(in.size());
    cmsDoTransform(xform_, in.data(), out.data(), cmsUInt32Number(in.size() / 3));
    for (size_t i = 0; i < in.size(); ++i) {
      if (std::abs(int(in[i]) - int(out[i])) > 1) return false;
    }
    return true;
  }

 private:
  cmsContext ctx_;
  cmsHPROFILE profile_ = nullptr;
  cmsHPROFILE srgb_ = nullptr;
  cmsHTRANSFORM xform_ = nullptr;
  uint32_t space_ = 0;
};

// ---- JPEG ----

struct IccPart {
  int seq = 0;
  int count = 0;
  const uint8_t* data = nullptr;  // profile bytes of this marker
  size_t dataLen = 0;
  size_t segment = 0;  // the whole segment in the file, marker included
  size_t segmentLen = 0;
};

// The profile is the markers' data in sequence order; every number from 1 to
// the count once, all with the same count. What is wrong, or "". The joined
// bytes go to `icc` once the markers are consistent.
std::string iccFromParts(const std::vector<IccPart>& parts, std::vector<uint8_t>& icc) {
  const int count = parts[0].count;
  std::vector<const IccPart*> order(size_t(std::max(count, 0)), nullptr);
  for (const IccPart& p : parts) {
    if (count < 1 || p.count != count || p.seq < 1 || p.seq > count || order[size_t(p.seq - 1)]) {
      return "its markers are inconsistent";
    }
    order[size_t(p.seq - 1)] = &p;
  }
  icc.clear();
  for (const IccPart* p : order) {
    if (!p) return "some of its markers are missing";
    icc.insert(icc.end(), p->data, p->data + p->dataLen);
  }
  return profileProblem(icc.data(), icc.size());
}

bool isIccMarker(const uint8_t* seg, size_t len) {
  return len >= 14 && std::memcmp(seg, "ICC_PROFILE", 12) == 0;
}

// What the JPEG decoder itself reads of the header: the frame and the
// profile markers, through the same library and the same marker reading.
struct JpegHeader {
  bool ok = false;
  int width = 0, height = 0, components = 0;
  bool arithmetic = false;
  uint64_t blocks = 0;
  int quality = 0;
  JpegCoding coding;
  std::vector<std::vector<uint8_t>> icc;  // payloads of the profile markers
};

// The IJG quality (1 to 100) whose scaling of the standard tables comes
// closest to a file's quantisation tables, the way common image tools
// estimate a JPEG's quality: exact for every file written by libjpeg at a
// quality setting. 0 without a luminance table.
int estimateJpegQuality(const JQUANT_TBL* luminance, const JQUANT_TBL* chrominance) {
  // libjpeg's standard tables, in natural order.
  static const unsigned kLuminance[64] = {
      16, 11,  10,  16, 24, 40, 51, 61, 12,  12,  14,  19,  26, 58, 60, 55,  14,  13,  16,  24, 40, 57,
      69, 56,  14,  17, 22, 29, 51, 87, 80,  62,  18,  22,  37, 56, 68, 109, 103, 77,  24,  35, 55, 64,
      81, 104, 113, 92, 49, 64, 78, 87, 103, 121, 120, 101, 72, 92, 95, 98,  112, 100, 103, 99};
  static const unsigned kChrominance[64] = {17, 18, 24, 47, 99, 99, 99, 99, 18, 21, 26, 66, 99, 99, 99, 99,
                                            24, 26, 56, 99, 99, 99, 99, 99, 47, 66, 99, 99, 99, 99, 99, 99,
                                            99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99,
                                            99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99, 99};
  if (!luminance) return 0;
  // Tables of a baseline file are clamped at 255 when scaled.
  unsigned largest = 0;
  for (int i = 0; i < 64; ++i) {
    largest = std::max<unsigned>(largest, luminance->quantval[i]);
    if (chrominance) largest = std::max<unsigned>(largest, chrominance->quantval[i]);
  }
  const long limit = largest <= 255 ? 255 : 32767;
  auto distance = [limit](const JQUANT_TBL* t, const unsigned* standard, long scale) {
    long sum = 0;
    for (int i = 0; i < 64; ++i) {
      const long v = std::min(limit, std::max(1L, (long(standard[i]) * scale + 50) / 100));
      sum += std::labs(long(t->quantval[i]) - v);
    }
    return sum;
  };
  int best = 0;
  long bestDistance = 0;
  for (int q = 1; q <= 100; ++q) {
    const long scale = q < 50 ? 5000 / q : 200 - 2 * q;
    long d = distance(luminance, kLuminance, scale);
    if (chrominance) d += distance(chrominance, kChrominance, scale);
    if (best == 0 || d <= bestDistance) {  // on a tie the higher quality
      best = q;
      bestDistance = d;
    }
  }
  return best;
}

struct JpegErrors {
  jpeg_error_mgr mgr;
  jmp_buf jump;
};

void jpegFail(j_common_ptr c) { longjmp(reinterpret_cast<JpegErrors*>(c->err)->jump, 1); }
void jpegQuiet(j_common_ptr, int) {}
void jpegNoOutput(j_common_ptr) {}

// Runs in its own frame: nothing with a destructor lives across the jump.
bool readJpegHeader(jpeg_decompress_struct& c, JpegErrors& err, const std::vector<uint8_t>& f) {
  if (setjmp(err.jump)) return false;
  jpeg_mem_src(&c, f.data(), static_cast<unsigned long>(f.size()));
  jpeg_save_markers(&c, JPEG_APP0 + 2, 0xFFFF);
  return jpeg_read_header(&c, TRUE) == JPEG_HEADER_OK;
}

JpegHeader jpegHeader(const std::vector<uint8_t>& f) {
  JpegHeader h;
  jpeg_decompress_struct c;
  JpegErrors err;
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = jpegFail;
  err.mgr.emit_message = jpegQuiet;
  err.mgr.output_message = jpegNoOutput;
  jpeg_create_decompress(&c);
  if (readJpegHeader(c, err, f)) {
    h.ok = true;
    h.width = int(c.image_width);
    h.height = int(c.image_height);
    h.components = c.num_components;
    h.arithmetic = c.arith_code != 0;
    // Each component covers the image at its share of the largest sampling
    // factor, in blocks of 8 x 8 samples.
    for (int i = 0; i < c.num_components; ++i) {
      const jpeg_component_info& ci = c.comp_info[i];
      const uint64_t cw = (uint64_t(c.image_width) * uint64_t(ci.h_samp_factor) + uint64_t(c.max_h_samp_factor) - 1) /
                          uint64_t(std::max(1, c.max_h_samp_factor));
      const uint64_t ch = (uint64_t(c.image_height) * uint64_t(ci.v_samp_factor) + uint64_t(c.max_v_samp_factor) - 1) /
                          uint64_t(std::max(1, c.max_v_samp_factor));
      h.blocks += ((cw + 7) / 8) * ((ch + 7) / 8);
    }
    // Luminance is the first component's table, chrominance the second's
    // when it has a table of its own.
    auto table = [&c](int component) -> const JQUANT_TBL* {
      if (component >= c.num_components) return nullptr;
      const int n = c.comp_info[component].quant_tbl_no;
      return n >= 0 && n < NUM_QUANT_TBLS ? c.quant_tbl_ptrs[n] : nullptr;
    };
    const JQUANT_TBL* chrominance = table(1);
    h.quality = estimateJpegQuality(table(0), chrominance == table(0) ? nullptr : chrominance);
    for (int i = 0; i < c.num_components; ++i) {
      const jpeg_component_info& ci = c.comp_info[i];
      h.coding.components.push_back({ci.h_samp_factor, ci.v_samp_factor, ci.quant_tbl_no});
    }
    h.coding.tables.resize(NUM_QUANT_TBLS);
    for (int t = 0; t < NUM_QUANT_TBLS; ++t) {
      if (c.quant_tbl_ptrs[t])
        h.coding.tables[size_t(t)].assign(c.quant_tbl_ptrs[t]->quantval,
                                          c.quant_tbl_ptrs[t]->quantval + DCTSIZE2);
    }
    h.coding.progressive = c.progressive_mode != 0;
    for (jpeg_saved_marker_ptr m = c.marker_list; m; m = m->next) {
      if (m->marker == JPEG_APP0 + 2 && isIccMarker(m->data, m->data_length))
        h.icc.emplace_back(m->data, m->data + m->data_length);
    }
  }
  jpeg_destroy_decompress(&c);
  return h;
}

// The profile markers' places in the file, walking the segments the way the
// decoder finds its markers: stray bytes, fill bytes and stuffed zeros
// skipped, a bogus length read past.
std::vector<IccPart> iccSegments(const std::vector<uint8_t>& f) {
  std::vector<IccPart> parts;
  size_t pos = 2;
  while (pos + 4 <= f.size()) {
    if (f[pos] != 0xFF) {
      ++pos;
      continue;
    }
    const uint8_t m = f[pos + 1];
    if (m == 0xFF) {
      ++pos;
      continue;
    }
    if (m == 0x00 || m == 0xD8 || m == 0x01 || (m >= 0xD0 && m <= 0xD7)) {  // no length
      pos += 2;
      continue;
    }
    if (m == 0xD9 || m == 0xDA) break;  // end of image or start of the coded data
    const size_t len = be16(&f[pos + 2]);
    if (len < 2) {
      pos += 4;
      continue;
    }
    if (pos + 2 + len > f.size()) break;
    const uint8_t* seg = &f[pos + 4];
    if (m == 0xE2 && isIccMarker(seg, len - 2)) parts.push_back({seg[12], seg[13], seg + 14, len - 16, pos, len + 2});
    pos += 2 + len;
  }
  return parts;
}

}  // namespace

std::vector<uint8_t> jpegWithoutProfile(const std::vector<uint8_t>& f) {
  std::vector<uint8_t> out;
  out.reserve(f.size());
  size_t from = 0;
  for (const IccPart& p : iccSegments(f)) {
    out.insert(out.end(), f.begin() + std::ptrdiff_t(from), f.begin() + std::ptrdiff_t(p.segment));
    from = p.segment + p.segmentLen;
  }
  out.insert(out.end(), f.begin() + std::ptrdiff_t(from), f.end());
  return out;
}

namespace {

void scanJpeg(std::vector<uint8_t>& f, FileScan& scan, bool remove) {
  const JpegHeader h = jpegHeader(f);
  if (!h.ok) return;  // the decoder refuses the header as well
  scan.width = h.width;
  scan.height = h.height;
  scan.jpegComponents = h.components;
  scan.jpegArithmetic = h.arithmetic;
  scan.jpegBlocks = h.blocks;
  scan.jpegQuality = h.quality;
  scan.jpegCoding = h.coding;
  if (h.icc.empty()) return;
  std::vector<IccPart> seen;
  for (const auto& m : h.icc) seen.push_back({m[12], m[13], m.data() + 14, m.size() - 14, 0, 0});
  const std::string problem = iccFromParts(seen, scan.profile);
  if (problem.empty()) return;

  scan.droppedProfile = problem;
  if (!remove) return;
  std::vector<uint8_t> out = jpegWithoutProfile(f);
  // The decoder must find no profile marker left; should the walk have
  // missed one, the file is refused rather than handed over.
  if (!jpegHeader(out).icc.empty()) throw Error("the embedded colour profile is damaged (" + problem + ") and cannot be left out");
  f.swap(out);
}

// ---- PNG ----

bool isKeptPngChunk(const uint8_t* type) {
  for (const char* t : {"gAMA", "cHRM", "sRGB", "oFFs"}) {
    if (std::memcmp(type, t, 4) == 0) return true;
  }
  return false;
}

}  // namespace

bool inflateLimited(const uint8_t* z, size_t n, size_t limit, std::vector<uint8_t>& out) {
  z_stream s{};
  if (inflateInit(&s) != Z_OK) return false;
  out.resize(std::min<size_t>(limit, 1 << 16));
  s.next_in = const_cast<Bytef*>(z);
  s.avail_in = uInt(n);
  int rc = Z_OK;
  size_t done = 0;
  while (rc == Z_OK) {
    if (done == out.size()) {
      if (out.size() >= limit) break;
      out.resize(std::min(limit, out.size() * 2));
    }
    s.next_out = out.data() + done;
    s.avail_out = uInt(out.size() - done);
    rc = inflate(&s, Z_NO_FLUSH);
    done = out.size() - s.avail_out;
    if (rc == Z_BUF_ERROR && s.avail_in == 0) break;  // input ends early
  }
  inflateEnd(&s);
  out.resize(done);
  return rc == Z_STREAM_END;
}

namespace {

void scanPng(std::vector<uint8_t>& f, FileScan& scan, bool remove) {
  std::vector<std::pair<size_t, size_t>> iccChunks;  // start, length of each iCCP chunk
  std::string problem;
  bool pixelData = false;  // an IDAT chunk was passed
  size_t pos = 8;
  while (pos + 12 <= f.size()) {
    const size_t len = be32(&f[pos]);
    const uint8_t* type = &f[pos + 4];
    const size_t avail = f.size() - pos - 12;
    if (std::memcmp(type, "IHDR", 4) == 0 && len >= 13 && avail >= 13) {
      const uint8_t* d = &f[pos + 8];
      scan.width = int(std::min<uint32_t>(be32(d), 0x7fffffff));
      scan.height = int(std::min<uint32_t>(be32(d + 4), 0x7fffffff));
      const uint64_t depth = d[8];
      const int colourType = d[9];
      const uint64_t channels = colourType == 2 ? 3 : colourType == 4 ? 2 : colourType == 6 ? 4 : 1;
      scan.pngRawBytes = uint64_t(be32(d + 4)) * (1 + (uint64_t(be32(d)) * channels * depth + 7) / 8);
    } else if (std::memcmp(type, "IDAT", 4) == 0) {
      scan.pngDataBytes += std::min(len, avail);
      pixelData = true;
    } else if (!pixelData && len <= avail && isKeptPngChunk(type)) {
      // Only what comes before the pixel data counts; the first of a kind.
      const std::string t(reinterpret_cast<const char*>(type), 4);
      const bool again = std::any_of(scan.pngChunks.begin(), scan.pngChunks.end(),
                                     [&t](const PngChunk& c) { return c.type == t; });
      if (!again) scan.pngChunks.push_back({t, std::vector<uint8_t>(&f[pos + 8], &f[pos + 8] + len)});
    } else if (len <= avail && isPngMetadataChunk(type)) {
      scan.pngMetadata.push_back({std::string(reinterpret_cast<const char*>(type), 4),
                                  std::vector<uint8_t>(&f[pos + 8], &f[pos + 8] + len), pixelData});
    } else if (std::memcmp(type, "iCCP", 4) == 0) {
      iccChunks.push_back({pos, 12 + std::min(len, avail)});
      if (problem.empty()) {
        const uint8_t* d = &f[pos + 8];
        const size_t n = std::min(len, avail);
        const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(d, 0, std::min<size_t>(n, 80)));
        std::vector<uint8_t> icc;
        if (iccChunks.size() > 1) {
          problem = "the file holds more than one";
        } else if (!nul || size_t(nul - d) + 2 > n || nul[1] != 0) {
          problem = "its chunk is malformed";
        } else if (!inflateLimited(nul + 2, n - size_t(nul - d) - 2, kMaxPngProfile, icc)) {
          problem = "its compressed data is broken or too large";
        } else {
          problem = profileProblem(icc.data(), icc.size());
          scan.profile = std::move(icc);
        }
      }
    } else if (std::memcmp(type, "IEND", 4) == 0) {
      break;
    }
    if (len > avail) {
      scan.pngCut = true;
      break;
    }
    pos += 12 + len;
  }
  // The file ends inside a chunk's header.
  if (pos < f.size() && pos + 12 > f.size()) scan.pngCut = true;
  if (problem.empty()) return;
  scan.droppedProfile = problem;
  if (iccChunks.size() > 1) scan.profile.clear();
  if (!remove) return;
  std::vector<uint8_t> out;
  out.reserve(f.size());
  size_t from = 0;
  for (const auto& c : iccChunks) {
    out.insert(out.end(), f.begin() + std::ptrdiff_t(from), f.begin() + std::ptrdiff_t(c.first));
    from = c.first + c.second;
  }
  out.insert(out.end(), f.begin() + std::ptrdiff_t(from), f.end());
  f.swap(out);
}

// ---- TIFF ----

// Tags whose absence stands for a value the TIFF standard gives, and that
// value. The decoder reads some of them as it pleases when they are missing
// (a bilevel image without BitsPerSample as 8-bit samples), so the first
// directory gets the ones it lacks written into it. A per-sample tag has one
// value for each sample of a pixel.
struct TiffDefault {
  uint16_t tag;
  uint16_t value;
  bool perSample;
};
constexpr uint16_t kSamplesPerPixelTag = 277;
constexpr uint16_t kPhotometricTag = 262;
constexpr TiffDefault kTiffDefaults[] = {
    {258, 1, true},                   // BitsPerSample: 1
    {259, 1, false},                  // Compression: none
    {266, 1, false},                  // FillOrder: the highest bit of a byte first
    {kSamplesPerPixelTag, 1, false},  // SamplesPerPixel: 1
    {284, 1, false},                  // PlanarConfiguration: the samples of a pixel together
    {339, 1, true},                   // SampleFormat: unsigned integers
};

// The first directory of a TIFF as the scan found it.
struct TiffDirectory {
  bool little = true;
  bool big = false;
  uint64_t offset = 0;  // of its entry count
  uint64_t entries = 0;
  std::set<uint16_t> tags;
  uint64_t samplesPerPixel = 1;
};

// Writes the standard's value of every tag in kTiffDefaults that the first
// directory lacks: a copy of the directory with the added entries (in tag
// order, as a directory must be) goes to the end of the file, their values
// that do not fit in an entry before it, and the header points to the copy.
// The old directory's bytes stay where they were, unread.
void addTiffDefaults(std::vector<uint8_t>& f, const TiffDirectory& d) {
  struct Entry {
    uint16_t tag;
    std::vector<uint8_t> bytes;
  };
  const size_t entrySize = d.big ? 20 : 12;
  const size_t countBytes = d.big ? 8 : 2;
  const size_t inlineBytes = d.big ? 8 : 4;
  auto put = [&](std::vector<uint8_t>& out, size_t at, uint64_t v, size_t n) {
    for (size_t i = 0; i < n; ++i) out[at + i] = uint8_t(v >> (8 * (d.little ? i : n - 1 - i)));
  };
  std::vector<Entry> entries;
  std::vector<uint8_t> values;  // out-of-entry values, placed at the end of the file first
  const size_t valuesAt = (f.size() + 7) / 8 * 8;
  for (const TiffDefault& def : kTiffDefaults) {
    if (d.tags.count(def.tag)) continue;
    const uint64_t count = def.perSample ? d.samplesPerPixel : 1;
    Entry e{def.tag, std::vector<uint8_t>(entrySize, 0)};
    put(e.bytes, 0, def.tag, 2);
    put(e.bytes, 2, 3, 2);  // SHORT
    put(e.bytes, 4, count, d.big ? 8 : 4);
    const size_t valueField = d.big ? 12 : 8;
    if (count * 2 <= inlineBytes) {
      for (uint64_t i = 0; i < count; ++i) put(e.bytes, valueField + size_t(i) * 2, def.value, 2);
    } else {
      put(e.bytes, valueField, valuesAt + values.size(), inlineBytes);
      const size_t from = values.size();
      values.resize(from + size_t(count) * 2);
      for (uint64_t i = 0; i < count; ++i) put(values, from + size_t(i) * 2, def.value, 2);
      values.resize((values.size() + 7) / 8 * 8, 0);
    }
    entries.push_back(std::move(e));
  }
  if (entries.empty()) return;
  const size_t first = size_t(d.offset) + countBytes;
  for (uint64_t i = 0; i < d.entries; ++i) {
    const uint8_t* e = &f[first + size_t(i) * entrySize];
    entries.push_back(Entry{uint16_t(d.little ? e[0] | e[1] << 8 : e[0] << 8 | e[1]),
                            std::vector<uint8_t>(e, e + entrySize)});
  }
  std::stable_sort(entries.begin(), entries.end(),
                   [](const Entry& a, const Entry& b) { return a.tag < b.tag; });
  const size_t ifdAt = valuesAt + values.size();
  const size_t ifdBytes = countBytes + entries.size() * entrySize + inlineBytes;
  // A classic TIFF addresses 4 GiB; a directory beyond that cannot be added.
  if (!d.big && ifdAt + ifdBytes > 0xFFFFFFFFu) {
    throw Error(
        "its first directory lacks tags that the TIFF standard gives defaults, and the file is too large "
        "to add them to");
  }
  std::vector<uint8_t> ifd(ifdBytes, 0);
  put(ifd, 0, entries.size(), countBytes);
  for (size_t i = 0; i < entries.size(); ++i) {
    std::memcpy(&ifd[countBytes + i * entrySize], entries[i].bytes.data(), entrySize);
  }
  // The next directory's offset, as the old directory holds it.
  std::memcpy(&ifd[ifdBytes - inlineBytes], &f[first + size_t(d.entries) * entrySize], inlineBytes);
  f.resize(valuesAt, 0);
  f.insert(f.end(), values.begin(), values.end());
  f.insert(f.end(), ifd.begin(), ifd.end());
  put(f, d.big ? 8 : 4, ifdAt, inlineBytes);
}

void scanTiff(std::vector<uint8_t>& f, FileScan& scan, bool remove) {
  constexpr uint32_t kIccTag = 34675;
  const bool little = f[0] == 'I';
  auto u16 = [&](size_t o) -> uint64_t { return little ? (uint64_t(f[o]) | uint64_t(f[o + 1]) << 8) : be16(&f[o]); };
  auto u32 = [&](size_t o) -> uint64_t { return little ? (u16(o) | u16(o + 2) << 16) : be32(&f[o]); };
  auto u64 = [&](size_t o) -> uint64_t { return little ? (u32(o) | u32(o + 4) << 32) : (u32(o) << 32 | u32(o + 4)); };
  const bool big = u16(2) == 43;
  if (big && f.size() < 16) return;
  const size_t entrySize = big ? 20 : 12;
  uint64_t ifd = big ? u64(8) : u32(4);
  std::set<uint64_t> seen;
  TiffDirectory firstDirectory;
  firstDirectory.little = little;
  firstDirectory.big = big;
  // Every directory of the chain, as far as the file holds it; the decoder
  // reports a damaged chain itself.
  while (ifd != 0 && ifd < f.size() && seen.insert(ifd).second && seen.size() <= 65536) {
    const size_t countBytes = big ? 8 : 2;
    if (ifd + countBytes > f.size()) break;
    const uint64_t n = big ? u64(size_t(ifd)) : u16(size_t(ifd));
    const size_t first = size_t(ifd) + countBytes;
    if (n > (f.size() - first) / entrySize) break;
    // The first directory's tags, when the whole directory lies in the file.
    const bool firstWhole = seen.size() == 1 && first + size_t(n) * entrySize + (big ? 8 : 4) <= f.size();
    if (firstWhole) {
      firstDirectory.offset = ifd;
      firstDirectory.entries = n;
    }
    for (uint64_t i = 0; i < n; ++i) {
      const size_t e = first + size_t(i) * entrySize;
      if (firstWhole) {
        firstDirectory.tags.insert(uint16_t(u16(e)));
        // A SHORT as the standard has it, or a LONG; a count no pixel has is
        // the decoder's to refuse.
        const uint64_t type = u16(e + 2);
        if (u16(e) == kSamplesPerPixelTag && (type == 3 || type == 4))
          firstDirectory.samplesPerPixel =
              std::min<uint64_t>(type == 3 ? u16(e + (big ? 12 : 8)) : u32(e + (big ? 12 : 8)), 65535);
      }
      if (u16(e) != kIccTag) continue;
      const uint64_t type = u16(e + 2);
      const uint64_t count = big ? u64(e + 4) : u32(e + 4);
      const size_t inlineBytes = big ? 8 : 4;
      std::string problem;
      const bool firstPage = seen.size() == 1;
      const uint8_t* icc = nullptr;
      if (type != 1 && type != 7) {
        problem = "its tag has an unexpected type";
      } else if (count <= inlineBytes) {
        icc = &f[e + (big ? 12 : 8)];
      } else {
        const uint64_t off = big ? u64(e + 12) : u32(e + 8);
        if (off > f.size() || count > f.size() - off) {
          problem = "it lies outside the file";
        } else {
          icc = &f[size_t(off)];
        }
      }
      if (icc) {
        problem = profileProblem(icc, size_t(count));
        if (firstPage && scan.profile.empty()) scan.profile.assign(icc, icc + count);
      }
      if (problem.empty()) continue;
      if (scan.droppedProfile.empty()) scan.droppedProfile = problem;
      if (!remove) continue;
      // Renumbered to a tag no decoder knows, just after the profile's own
      // number (directories are sorted by tag): the bytes stay, nothing
      // reads them as a profile.
      const uint32_t unknownTag = kIccTag + 1;
      f[e] = uint8_t(little ? unknownTag & 0xFF : unknownTag >> 8);
      f[e + 1] = uint8_t(little ? unknownTag >> 8 : unknownTag & 0xFF);
    }
    const size_t next = first + size_t(n) * entrySize;
    if (next + (big ? 8 : 4) > f.size()) break;
    ifd = big ? u64(next) : u32(next);
  }
  // A first directory the decoder cannot read is its own failure to report.
  if (!remove || firstDirectory.offset == 0) return;
  if (!firstDirectory.tags.count(kPhotometricTag)) {
    throw Error(
        "the file does not say how its samples show (its first directory has no PhotometricInterpretation "
        "tag, which the TIFF standard gives no default)");
  }
  addTiffDefaults(f, firstDirectory);
}

// ---- PNM ----

// P2, P3, P5 and P6 carry a maxval after width and height; it must lie in
// 1..65535 (a maxval of 0 leaves every sample undefined).
void checkPnmHeader(const std::vector<uint8_t>& f) {
  const char kind = char(f[1]);
  if (kind == '1' || kind == '4') return;
  size_t pos = 2;
  uint64_t values[3] = {0, 0, 0};
  for (uint64_t& v : values) v = uint64_t(readPnmHeaderNumber(f, pos, "PNM"));
  if (values[2] < 1 || values[2] > 65535) {
    throw Error("invalid PNM maxval " + std::to_string(values[2]) + " (it must lie between 1 and 65535)");
  }
}

}  // namespace

std::string profileProblem(const uint8_t* icc, size_t size) {
  if (size < 132) return "it is too short";
  if (be32(icc) != size) return "its size field does not match its length";
  if (std::memcmp(icc + 36, "acsp", 4) != 0) return "it has no profile signature";
  const uint32_t tags = be32(icc + 128);
  if (tags > (size - 132) / 12) return "its tag table runs past its end";
  for (uint32_t i = 0; i < tags; ++i) {
    const uint8_t* e = icc + 132 + 12 * size_t(i);
    const std::string sig(reinterpret_cast<const char*>(e), 4);
    const uint64_t off = be32(e + 4);
    const uint64_t len = be32(e + 8);
    if (off + std::max<uint64_t>(len, 4) > size) return "its tag '" + sig + "' points outside the profile";
    const std::string problem = tagProblem(icc + off, uint32_t(len), sig);
    if (!problem.empty()) return problem;
  }
  return Lcms().check(icc, size);
}

bool profileIsGray(const std::vector<uint8_t>& icc) { return icc.size() >= 20 && std::memcmp(&icc[16], "GRAY", 4) == 0; }

namespace {

// The relative luminance (Y, 0..1) that a gray profile gives each gray value,
// as 4096 samples of a curve: the gray profile through Little CMS to Lab, and
// L* to Y. A profile that connects through Lab has a gray curve giving L*
// (scaled to 0..1), not luminance, so its curve cannot be used as it is.
cmsToneCurve* luminanceCurveOf(cmsContext ctx, cmsHPROFILE gray) {
  constexpr int kSamples = 4096;
  cmsHPROFILE lab = cmsCreateLab4ProfileTHR(ctx, nullptr);
  if (!lab) return nullptr;
  cmsHTRANSFORM xform =
      cmsCreateTransformTHR(ctx, gray, TYPE_GRAY_FLT, lab, TYPE_Lab_FLT, INTENT_RELATIVE_COLORIMETRIC, cmsFLAGS_NOCACHE);
  cmsCloseProfile(lab);
  if (!xform) return nullptr;
  std::vector<float> in(kSamples), labs(size_t(kSamples) * 3), y(kSamples);
  for (int i = 0; i < kSamples; ++i) in[size_t(i)] = float(i) / float(kSamples - 1);
  cmsDoTransform(xform, in.data(), labs.data(), kSamples);
  cmsDeleteTransform(xform);
  for (size_t i = 0; i < y.size(); ++i) {
    const cmsCIELab l = {labs[3 * i], 0.0, 0.0};
    cmsCIEXYZ xyz;
    cmsLab2XYZ(cmsD50_XYZ(), &xyz, &l);  // Y of the D50 white is 1
    y[i] = float(std::min(1.0, std::max(0.0, xyz.Y)));
  }
  return cmsBuildTabulatedToneCurveFloat(ctx, kSamples, y.data());
}

}  // namespace

std::vector<uint8_t> grayProfileAsRgb(const std::vector<uint8_t>& icc) {
  cmsContext ctx = cmsCreateContext(nullptr, nullptr);
  if (!ctx) return {};
  cmsSetLogErrorHandlerTHR(ctx, silentLcmsError);
  std::vector<uint8_t> out;
  if (cmsHPROFILE gray = cmsOpenProfileFromMemTHR(ctx, icc.data(), cmsUInt32Number(icc.size()))) {
    const auto* trc = static_cast<const cmsToneCurve*>(cmsReadTag(gray, cmsSigGrayTRCTag));
    // Connecting through XYZ the gray curve gives luminance and serves as
    // it is; through Lab it gives L*, which is turned into luminance.
    cmsToneCurve* luminance = nullptr;
    if (trc && cmsGetPCS(gray) == cmsSigLabData) luminance = luminanceCurveOf(ctx, gray);
    const cmsToneCurve* curve = cmsGetPCS(gray) == cmsSigXYZData ? trc : luminance;
    if (curve && profileIsGray(icc)) {
      // The curve on all three channels: R = G = B is the gray the profile
      // describes (the colorants of a matrix-shaper profile add up to the
      // PCS white), whatever the primaries; sRGB's are taken.
      cmsCIExyY white;
      cmsWhitePointFromTemp(&white, 6504);
      const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.30, 0.60, 1.0}, {0.15, 0.06, 1.0}};
      cmsToneCurve* curves[3] = {const_cast<cmsToneCurve*>(curve), const_cast<cmsToneCurve*>(curve),
                                 const_cast<cmsToneCurve*>(curve)};
      if (cmsHPROFILE rgb = cmsCreateRGBProfileTHR(ctx, &white, &primaries, curves)) {
        cmsMLU* desc = cmsMLUalloc(ctx, 1);
        if (desc && cmsMLUsetASCII(desc, "en", "US", "Gray profile as RGB")) {
          cmsWriteTag(rgb, cmsSigProfileDescriptionTag, desc);
        }
        if (desc) cmsMLUfree(desc);
        cmsUInt32Number n = 0;
        if (cmsSaveProfileToMem(rgb, nullptr, &n) && n > 0) {
          out.resize(n);
          if (!cmsSaveProfileToMem(rgb, out.data(), &n)) out.clear();
        }
        // The gray profile's creation date instead of the time of the call:
        // one gray profile always gives the same bytes, so the profile of a
        // gray file saved and loaded again compares equal.
        if (out.size() >= 36) std::memcpy(&out[24], &icc[24], 12);
        cmsCloseProfile(rgb);
      }
    }
    if (luminance) cmsFreeToneCurve(luminance);
    cmsCloseProfile(gray);
  }
  cmsDeleteContext(ctx);
  return out;
}

bool profileIsSrgb(const std::vector<uint8_t>& icc) {
  if (!profileProblem(icc.data(), icc.size()).empty()) return false;
  Lcms lcms;
  return lcms.check(icc.data(), icc.size()).empty() && lcms.isSrgb();
}

namespace {

FileScan scanBytes(std::vector<uint8_t>& f, bool remove) {
  FileScan scan;
  auto starts = [&](const char* sig, size_t n) { return f.size() >= n && std::memcmp(f.data(), sig, n) == 0; };
  if (starts("II*\0", 4) || starts("MM\0*", 4) || starts("II+\0", 4) || starts("MM\0+", 4)) {
    scan.format = FileFormat::Tiff;
    if (f.size() >= 8) scanTiff(f, scan, remove);
  } else if (starts("\x89PNG\r\n\x1a\n", 8)) {
    scan.format = FileFormat::Png;
    scanPng(f, scan, remove);
  } else if (starts("\xFF\xD8\xFF", 3)) {
    scan.format = FileFormat::Jpeg;
    scanJpeg(f, scan, remove);
  } else if (f.size() >= 2 && f[0] == 'P' && f[1] >= '1' && f[1] <= '6') {
    scan.format = FileFormat::Pnm;
    checkPnmHeader(f);
  } else {
    throw Error("unsupported file format (TIFF, PNG, JPEG and PPM files are read)");
  }
  return scan;
}

}  // namespace

FileScan scanFile(std::vector<uint8_t>& bytes) { return scanBytes(bytes, true); }

FileScan scanFileAsIs(const std::vector<uint8_t>& bytes) {
  // Without removing anything the scan only reads the bytes.
  return scanBytes(const_cast<std::vector<uint8_t>&>(bytes), false);
}

}  // namespace vlio
