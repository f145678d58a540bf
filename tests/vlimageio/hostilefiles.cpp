#include "hostilefiles.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>
#include <jpeglib.h>
#include <lcms2.h>
#include <zlib.h>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <stdexcept>

#include "iccprofiles.h"

namespace vliotest {

namespace {

constexpr uint32_t kFarOffset = 0x136e5553;

uint32_t be32(const std::vector<uint8_t>& b, size_t o) {
  return uint32_t(b[o]) << 24 | uint32_t(b[o + 1]) << 16 | uint32_t(b[o + 2]) << 8 | b[o + 3];
}
void putBe32(std::vector<uint8_t>& b, size_t o, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[o + size_t(i)] = uint8_t(v >> (24 - 8 * i));
}
void putBe16(std::vector<uint8_t>& b, size_t o, uint32_t v) {
  b[o] = uint8_t(v >> 8);
  b[o + 1] = uint8_t(v);
}

using vltest::saveProfile;

std::vector<uint8_t> srgbProfile() { return saveProfile(cmsCreate_sRGBProfile()); }

// Offset of the tag table entry of `sig` in a profile.
size_t tagEntry(const std::vector<uint8_t>& icc, const char* sig) {
  const uint32_t count = be32(icc, 128);
  for (uint32_t i = 0; i < count; ++i) {
    const size_t e = 132 + 12 * size_t(i);
    if (std::memcmp(&icc[e], sig, 4) == 0) return e;
  }
  throw std::runtime_error(std::string("profile has no tag ") + sig);
}

// 16 x 8 pixels of a colour ramp in the given number of channels.
template <class T>
std::vector<T> ramp(int w, int h, int channels, double scale) {
  std::vector<T> v(size_t(w) * size_t(h) * size_t(channels));
  for (size_t i = 0; i < v.size(); ++i) v[i] = T(double(i * 37 % 101) / 100.0 * scale);
  return v;
}

// Encodes through OpenImageIO; one spec per page. In memory for one page;
// several go through a temporary file, since the TIFF writer reads back what
// it wrote when it adds a directory.
std::vector<uint8_t> encode(const std::string& format, const std::vector<OIIO::ImageSpec>& pages,
                            const void* pixels) {
  std::string name = "x." + format;
  const bool many = pages.size() > 1;
  if (many) {
    name = "/tmp/vlhostile-XXXXXX." + format;
    const int fd = mkstemps(&name[0], int(format.size()) + 1);
    if (fd < 0) throw std::runtime_error("no temporary file");
    close(fd);
  }
  auto out = OIIO::ImageOutput::create(name);
  if (!out) throw std::runtime_error("no writer for " + format);
  std::vector<unsigned char> bytes;
  OIIO::Filesystem::IOVecOutput proxy(bytes);
  if (!many) out->set_ioproxy(&proxy);
  if (!(many ? out->open(name, int(pages.size()), pages.data()) : out->open(name, pages[0])))
    throw std::runtime_error(out->geterror());
  for (size_t p = 0; p < pages.size(); ++p) {
    if (p > 0 && !out->open(name, pages[p], OIIO::ImageOutput::AppendSubimage))
      throw std::runtime_error(out->geterror());
    if (!out->write_image(pages[p].format, pixels)) throw std::runtime_error(out->geterror());
  }
  out->close();
  if (!many) return std::vector<uint8_t>(bytes.begin(), bytes.end());
  std::ifstream in(name, std::ios::binary);
  std::vector<uint8_t> file((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::remove(name.c_str());
  return file;
}

// RGB pixels of the given size (the 16 x 8 ramp without them).
std::vector<uint8_t> plainRgb(const std::string& format, const std::vector<uint8_t>& icc = {}, int width = 16,
                              int height = 8, const uint8_t* rgb = nullptr) {
  OIIO::ImageSpec spec(width, height, 3, OIIO::TypeDesc::UINT8);
  if (!icc.empty()) spec.attribute("ICCProfile", OIIO::TypeDesc(OIIO::TypeDesc::UINT8, int(icc.size())), icc.data());
  if (rgb) return encode(format, {spec}, rgb);
  const auto px = ramp<uint8_t>(16, 8, 3, 255);
  return encode(format, {spec}, px.data());
}

// A PNG chunk: length, type, data, CRC of type and data.
std::vector<uint8_t> pngChunk(const char* type, const std::vector<uint8_t>& data) {
  std::vector<uint8_t> c(8 + data.size() + 4);
  putBe32(c, 0, uint32_t(data.size()));
  std::memcpy(&c[4], type, 4);
  std::copy(data.begin(), data.end(), c.begin() + 8);
  putBe32(c, 8 + data.size(), uint32_t(crc32(0, &c[4], uInt(4 + data.size()))));
  return c;
}

// Little-endian classic TIFF as OpenImageIO writes it: sets the value of a
// SHORT or LONG tag of the first directory in place.
void setTiffTag(std::vector<uint8_t>& t, uint16_t tag, uint32_t value) {
  auto le16 = [&](size_t o) { return uint32_t(t[o]) | uint32_t(t[o + 1]) << 8; };
  auto le32 = [&](size_t o) { return le16(o) | le16(o + 2) << 16; };
  if (t.size() < 8 || t[0] != 'I') throw std::runtime_error("not a little-endian TIFF");
  const size_t ifd = le32(4);
  const uint32_t n = le16(ifd);
  for (uint32_t i = 0; i < n; ++i) {
    const size_t e = ifd + 2 + 12 * size_t(i);
    if (le16(e) != tag) continue;
    const uint32_t type = le16(e + 2);
    if (type == 3) {
      t[e + 8] = uint8_t(value);
      t[e + 9] = uint8_t(value >> 8);
    } else {
      for (int k = 0; k < 4; ++k) t[e + 8 + size_t(k)] = uint8_t(value >> (8 * k));
    }
    return;
  }
  throw std::runtime_error("TIFF has no such tag");
}

// A CMYK JPEG through libjpeg directly (OpenImageIO writes RGB only), with
// the given profile.
std::vector<uint8_t> cmykJpeg(const std::vector<uint8_t>& icc) {
  jpeg_compress_struct c;
  jpeg_error_mgr err;
  c.err = jpeg_std_error(&err);
  jpeg_create_compress(&c);
  unsigned char* mem = nullptr;
  unsigned long size = 0;
  jpeg_mem_dest(&c, &mem, &size);
  c.image_width = 16;
  c.image_height = 8;
  c.input_components = 4;
  c.in_color_space = JCS_CMYK;
  jpeg_set_defaults(&c);
  jpeg_start_compress(&c, TRUE);
  jpeg_write_icc_profile(&c, icc.data(), unsigned(icc.size()));
  const auto px = ramp<uint8_t>(16, 8, 4, 255);
  while (c.next_scanline < c.image_height) {
    JSAMPROW row = const_cast<JSAMPROW>(px.data() + size_t(c.next_scanline) * 16 * 4);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  jpeg_destroy_compress(&c);
  std::vector<uint8_t> bytes(mem, mem + size);
  std::free(mem);
  return bytes;
}

// The profile header's colour space changed to CMYK: what a printer profile
// ("SWOP") says about its data, enough for every check of the colour model.
std::vector<uint8_t> cmykProfile() {
  std::vector<uint8_t> p = srgbProfile();
  std::memcpy(&p[16], "CMYK", 4);
  return p;
}

}  // namespace

std::vector<uint8_t> profileWithFarTag() {
  std::vector<uint8_t> p = srgbProfile();
  putBe32(p, tagEntry(p, "desc") + 4, kFarOffset);
  return p;
}

std::vector<uint8_t> profileWithFarText() {
  std::vector<uint8_t> p = srgbProfile();
  const size_t tag = be32(p, tagEntry(p, "desc") + 4);
  if (std::memcmp(&p[tag], "mluc", 4) != 0) throw std::runtime_error("desc is not mluc");
  // The first record: language "en", then length and offset of its text.
  p[tag + 16] = 'e';
  p[tag + 17] = 'n';
  putBe32(p, tag + 24, kFarOffset);
  return p;
}

std::vector<uint8_t> adobeRgbProfile() {
  cmsCIExyY white;
  cmsWhitePointFromTemp(&white, 6504);
  const cmsCIExyYTRIPLE primaries = {{0.64, 0.33, 1.0}, {0.21, 0.71, 1.0}, {0.15, 0.06, 1.0}};
  cmsToneCurve* curve = cmsBuildGamma(nullptr, 563.0 / 256.0);
  cmsToneCurve* curves[3] = {curve, curve, curve};
  std::vector<uint8_t> p = saveProfile(cmsCreateRGBProfile(&white, &primaries, curves));
  cmsFreeToneCurve(curve);
  return p;
}

std::vector<uint8_t> grayProfile() {
  cmsToneCurve* curve = cmsBuildGamma(nullptr, 2.2);
  std::vector<uint8_t> p = saveProfile(cmsCreateGrayProfile(cmsD50_xyY(), curve));
  cmsFreeToneCurve(curve);
  return p;
}

std::vector<uint8_t> imageWithChannels(const std::string& format, int channels, const std::vector<uint8_t>& icc) {
  OIIO::ImageSpec spec(16, 8, channels, OIIO::TypeDesc::UINT8);
  spec.attribute("ICCProfile", OIIO::TypeDesc(OIIO::TypeDesc::UINT8, int(icc.size())), icc.data());
  const auto px = ramp<uint8_t>(16, 8, channels, 255);
  return encode(format, {spec}, px.data());
}

std::vector<uint8_t> imageWithProfile(const std::string& format, const std::vector<uint8_t>& icc) {
  return imageWithProfile(format, icc, 16, 8, nullptr);
}

std::vector<uint8_t> imageWithProfile(const std::string& format, const std::vector<uint8_t>& icc, int width,
                                      int height, const uint8_t* rgb) {
  if (format == "png") {
    // libpng checks a profile before writing it: the chunk is made here.
    std::vector<uint8_t> png = plainRgb("png", {}, width, height, rgb);
    std::vector<uint8_t> data = {'i', 'c', 'c', 0, 0};
    uLongf n = compressBound(uLong(icc.size()));
    std::vector<uint8_t> z(n);
    if (compress(z.data(), &n, icc.data(), uLong(icc.size())) != Z_OK) throw std::runtime_error("zlib");
    data.insert(data.end(), z.begin(), z.begin() + std::ptrdiff_t(n));
    const std::vector<uint8_t> chunk = pngChunk("iCCP", data);
    png.insert(png.begin() + 33, chunk.begin(), chunk.end());  // after the signature and IHDR
    return png;
  }
  // TIFF and JPEG carry the profile as it is: write a valid one of the same
  // size, then put the given bytes in its place.
  const std::vector<uint8_t> valid = srgbProfile();
  if (valid.size() != icc.size()) throw std::runtime_error("profile of another size");
  std::vector<uint8_t> file = plainRgb(format, valid, width, height, rgb);
  auto at = std::search(file.begin(), file.end(), valid.begin(), valid.end());
  if (at == file.end()) throw std::runtime_error("profile not found in the file");
  std::copy(icc.begin(), icc.end(), at);
  return file;
}

std::vector<uint8_t> profileInFile(const std::string& path) {
  auto in = OIIO::ImageInput::open(path);
  if (!in) throw std::runtime_error("cannot read " + path + ": " + OIIO::geterror());
  std::vector<uint8_t> icc;
  if (const OIIO::ParamValue* p = in->spec().find_attribute("ICCProfile")) {
    const uint8_t* b = static_cast<const uint8_t*>(p->data());
    icc.assign(b, b + p->datasize());
  }
  return icc;
}

int channelsInFile(const std::string& path) {
  auto in = OIIO::ImageInput::open(path);
  if (!in) throw std::runtime_error("cannot read " + path + ": " + OIIO::geterror());
  return in->spec().nchannels;
}

namespace {

// EXIF as a TIFF stream whose Make claims a gigabyte far outside, and
// whose EXIF directory and next directory are the first one again.
std::vector<uint8_t> damagedExif() {
  std::vector<uint8_t> t = {'M', 'M', 0, 42, 0, 0, 0, 8, 0, 3};
  auto entry = [&t](uint32_t tag, uint32_t type, uint32_t count, uint32_t value) {
    const size_t o = t.size();
    t.resize(o + 12);
    putBe16(t, o, tag);
    putBe16(t, o + 2, type);
    putBe32(t, o + 4, count);
    putBe32(t, o + 8, value);
  };
  entry(0x010F, 2, 0x40000000, 0x7FFFFFF0);  // Make
  entry(0x0112, 3, 1, 6u << 16);              // Orientation 6
  entry(0x8769, 4, 1, 8);                     // the EXIF directory
  t.insert(t.end(), {0, 0, 0, 8});            // the next directory
  return t;
}

const char kBrokenXmp[] = "<x:xmpmeta xmlns:x=\"adobe:ns:meta/\"><rdf:RDF xmlns:rdf=";

}  // namespace

std::vector<HostileFile> hostileFiles() {
  std::vector<HostileFile> files;
  for (const char* f : {"png", "tif", "jpg"}) {
    files.push_back({std::string("icc_far_tag.") + f, imageWithProfile(f, profileWithFarTag())});
    files.push_back({std::string("icc_far_text.") + f, imageWithProfile(f, profileWithFarText())});
  }
  {
    // Bytes the JPEG decoder skips (stray bytes, a stuffed zero, a marker
    // with a bogus length) before the profile marker: it still finds it.
    std::vector<uint8_t> j = imageWithProfile("jpg", profileWithFarText());
    const size_t afterApp0 = 4 + (size_t(j[4]) << 8 | j[5]);
    j.insert(j.begin() + std::ptrdiff_t(afterApp0), {0, 3, 0, 0xFF, 0, 0xFF, 0xFE, 0, 1, 0});
    files.push_back({"icc_far_text_stray.jpg", j});
  }

  {
    OIIO::ImageSpec page(16, 8, 3, OIIO::TypeDesc::UINT8);
    const auto px = ramp<uint8_t>(16, 8, 3, 255);
    files.push_back({"pages3.tif", encode("tif", {page, page, page}, px.data())});
  }
  {
    OIIO::ImageSpec spec(16, 8, 3, OIIO::TypeDesc::FLOAT);
    const auto px = ramp<float>(16, 8, 3, 1.0);
    files.push_back({"float32.tif", encode("tif", {spec}, px.data())});
    // The same values as 16-bit floating-point samples.
    OIIO::ImageSpec half(16, 8, 3, OIIO::TypeDesc::HALF);
    half.attribute("tiff:half", 1);  // else the writer widens them to 32 bits
    std::vector<uint16_t> halfPx(px.size());
    OIIO::convert_pixel_values(OIIO::TypeDesc::FLOAT, px.data(), OIIO::TypeDesc::HALF, halfPx.data(), int(px.size()));
    files.push_back({"half.tif", encode("tif", {half}, halfPx.data())});
  }
  {
    OIIO::ImageSpec spec(16, 8, 3, OIIO::TypeDesc::UINT32);
    const auto px = ramp<uint32_t>(16, 8, 3, 4294967295.0);
    files.push_back({"uint32.tif", encode("tif", {spec}, px.data())});
  }
  {
    OIIO::ImageSpec spec(16, 8, 64, OIIO::TypeDesc::UINT8);
    const auto px = ramp<uint8_t>(16, 8, 64, 255);
    files.push_back({"channels64.tif", encode("tif", {spec}, px.data())});
    // The same layout at 16 bits, claiming 8000 x 3000 pixels without their
    // data: 3 GB of channels.
    OIIO::ImageSpec deep(16, 8, 64, OIIO::TypeDesc::UINT16);
    const auto px16 = ramp<uint16_t>(16, 8, 64, 65535);
    std::vector<uint8_t> t = encode("tif", {deep}, px16.data());
    setTiffTag(t, 256, 8000);
    setTiffTag(t, 257, 3000);
    files.push_back({"channels64_3gb.tif", t});
  }

  files.push_back({"cmyk.jpg", cmykJpeg(cmykProfile())});
  {
    OIIO::ImageSpec spec(16, 8, 4, OIIO::TypeDesc::UINT8);
    spec.channelnames = {"C", "M", "Y", "K"};
    spec.attribute("tiff:ColorSpace", "CMYK");
    const auto px = ramp<uint8_t>(16, 8, 4, 255);
    files.push_back({"cmyk.tif", encode("tif", {spec}, px.data())});
  }
  {
    const std::vector<uint8_t> icc = adobeRgbProfile();
    OIIO::ImageSpec spec(16, 8, 3, OIIO::TypeDesc::UINT8);
    spec.attribute("ICCProfile", OIIO::TypeDesc(OIIO::TypeDesc::UINT8, int(icc.size())), icc.data());
    spec.attribute("Exif:ColorSpace", 65535);
    const auto px = ramp<uint8_t>(16, 8, 3, 255);
    files.push_back({"adobergb_uncalibrated.jpg", encode("jpg", {spec}, px.data())});
  }

  files.push_back({"gray_profile_gray.png", imageWithChannels("png", 1, grayProfile())});
  files.push_back({"gray_profile_gray.jpg", imageWithChannels("jpg", 1, grayProfile())});
  files.push_back({"gray_profile_rgb.tif", imageWithChannels("tif", 3, grayProfile())});
  files.push_back({"gray_profile_rgb.png", imageWithProfile("png", grayProfile())});

  {
    const std::string ppm = "P6\n2 2\n0\n" + std::string(12, '\0');
    files.push_back({"maxval0.ppm", std::vector<uint8_t>(ppm.begin(), ppm.end())});
  }
  {
    // A small JPEG whose frame header then claims 30000 x 23000 pixels.
    std::vector<uint8_t> j = plainRgb("jpg");
    for (size_t i = 2; i + 9 < j.size(); ++i) {
      if (j[i] == 0xFF && (j[i + 1] == 0xC0 || j[i + 1] == 0xC2)) {
        putBe16(j, i + 5, 23000);
        putBe16(j, i + 7, 30000);
        break;
      }
    }
    files.push_back({"huge_claim.jpg", j});
    // The same with bytes after its first segment that the decoder skips on
    // its way to the next marker (as a fuzzer found):
    const size_t afterApp0 = 4 + (size_t(j[4]) << 8 | j[5]);
    // Stray bytes, a stuffed zero and a marker with a bogus length.
    j.insert(j.begin() + std::ptrdiff_t(afterApp0), {0, 3, 0, 0xFF, 0, 0xFF, 0xFE, 0, 1, 0});
    files.push_back({"huge_claim_stray.jpg", j});
  }
  {
    // A PNG of a few hundred bytes whose header claims 20000 x 20000 RGB
    // pixels (1.2 GB): no deflate stream holds that much in so little.
    std::vector<uint8_t> png = plainRgb("png");
    putBe32(png, 16, 20000);
    putBe32(png, 20, 20000);
    putBe32(png, 29, uint32_t(crc32(0, &png[12], 17)));
    files.push_back({"huge_claim.png", png});
  }
  {
    std::vector<uint8_t> j = plainRgb("jpg");
    const size_t afterApp0 = 4 + (size_t(j[4]) << 8 | j[5]);
    std::vector<uint8_t> exif = {'E', 'x', 'i', 'f', 0, 0};
    const std::vector<uint8_t> tiff = damagedExif();
    exif.insert(exif.end(), tiff.begin(), tiff.end());
    std::vector<uint8_t> xmp;
    for (const char* part : {"http://ns.adobe.com/xap/1.0/", kBrokenXmp}) {
      xmp.insert(xmp.end(), part, part + std::strlen(part) + 1);  // with its zero byte
    }
    xmp.pop_back();  // the packet has none
    std::vector<uint8_t> segments;
    for (const auto* data : {&exif, &xmp}) {
      const size_t o = segments.size();
      segments.resize(o + 4);
      putBe16(segments, o, 0xFFE1);
      putBe16(segments, o + 2, uint32_t(data->size() + 2));
      segments.insert(segments.end(), data->begin(), data->end());
    }
    j.insert(j.begin() + std::ptrdiff_t(afterApp0), segments.begin(), segments.end());
    files.push_back({"metadata_damaged.jpg", j});

    std::vector<uint8_t> png = plainRgb("png");
    // Keyword, its zero byte, not compressed, method, no language or
    // translated keyword.
    const char kKeyword[] = "XML:com.adobe.xmp";
    std::vector<uint8_t> itxt(kKeyword, kKeyword + sizeof kKeyword);
    itxt.insert(itxt.end(), {0, 0, 0, 0});
    itxt.insert(itxt.end(), kBrokenXmp, kBrokenXmp + std::strlen(kBrokenXmp));
    std::vector<uint8_t> chunks = pngChunk("eXIf", tiff);
    const std::vector<uint8_t> text = pngChunk("iTXt", itxt);
    chunks.insert(chunks.end(), text.begin(), text.end());
    png.insert(png.begin() + 33, chunks.begin(), chunks.end());
    files.push_back({"metadata_damaged.png", png});
  }
  return files;
}

}  // namespace vliotest
