// TIFF, PNG and JPEG through OpenImageIO.
#include "bigtiff.h"
#include "fileimage.h"
#include "filepatch.h"
#include "filescan.h"
#include "metadata.h"
#include "vlImageIO.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

namespace vlio {

struct Metadata {
  OIIO::ImageSpec spec;  // the source file's spec with all its attributes
  FileFormat format = FileFormat::Unknown;
  int jpegQuality = 0;              // of a JPEG source, 0 when unknown
  JpegCoding jpegCoding;            // of a JPEG source: sampling factors and tables
  std::vector<PngChunk> pngChunks;  // of a PNG source: colour chunks and offset, as read
  std::shared_ptr<const MetadataBlocks> blocks;  // EXIF, IPTC, XMP, comments, PNG text
};

namespace {

std::string oiioMessage(std::string msg, const char* fallback) {
  // A decoder adds lines that restate the first one's cause ("PNG read
  // error: ...", "PNG library error."): the message is its first line.
  const size_t first = msg.find_first_not_of('\n');
  msg = first == std::string::npos ? std::string() : msg.substr(first, msg.find('\n', first) - first);
  while (!msg.empty() && msg.back() == '.') msg.pop_back();
  return msg.empty() ? std::string(fallback) : msg;
}

// Attributes describing the old pixel layout rather than the picture; the
// writer derives them from what it writes now.
bool isLayoutAttribute(const std::string& name) {
  static const char* const names[] = {"ICCProfile", "oiio:BitsPerSample", "tiff:PhotometricInterpretation",
                                      "tiff:ColorSpace", "tiff:ExtraSamples"};
  for (const char* n : names) {
    if (name == n) return true;
  }
  // The reader's description of the old profile, not the profile written.
  return name.compare(0, 11, "ICCProfile:") == 0;
}

// The file's bytes; a file larger than any image the library can hold plus
// its compressed overhead is refused before it is read.
std::vector<uint8_t> readWholeFile(const std::string& path) {
  return readRegularFile(path, uint64_t(4) << 30);
}

// Only RGB and gray pixels are edited: a decoder that turns CMYK or Lab into
// RGB on its own does so without the file's profile, and the profile would
// then be written beside RGB pixels it does not describe.
std::string colourModelProblem(const OIIO::ImageSpec& spec, const FileScan& scan) {
  std::string model;
  if (scan.format == FileFormat::Jpeg) {
    const std::string cs = spec.get_string_attribute("jpeg:ColorSpace");
    if (cs == "CMYK" || cs == "YCCK" || scan.jpegComponents == 4) model = "CMYK";
  } else if (scan.format == FileFormat::Tiff) {
    // Gray (0, 1), RGB (2), palette (3) and YCbCr (6) arrive as gray or RGB.
    switch (spec.get_int_attribute("tiff:PhotometricInterpretation", 2)) {
      case 0: case 1: case 2: case 3: case 6: break;
      case 5: model = spec.get_string_attribute("tiff:ColorSpace") == "CMYK" ? "CMYK" : "ink separation"; break;
      case 8: case 9: case 10: model = "CIE Lab"; break;
      case 32844: case 32845: model = "LogLuv"; break;
      default: model = "unknown"; break;
    }
  }
  if (model.empty()) return "";
  return "the image's colour model (" + model + ") is not supported; only RGB and gray images can be edited";
}

// What the record will not carry, so that a save writes less than the file
// held: pages after the first, samples deeper than 16 bits, channels besides
// the colour ones kept and one alpha.
void noteDropped(OIIO::ImageInput& in, const OIIO::ImageSpec& spec, int keptChannels, FileImage& img) {
  auto add = [&img](unsigned bit, const std::string& text) {
    img.dropped |= bit;
    img.droppedText += (img.droppedText.empty() ? "" : "; ") + text;
  };
  // A second page or a reduced-size level: counted up to a bound, since a
  // hostile file may chain very many directories.
  int pages = 1;
  while (pages < 100 && in.seek_subimage(pages, 0)) ++pages;
  const bool levels = in.seek_subimage(0, 1);
  in.geterror();  // failed seeks leave texts that are no failure of the load
  if (!in.seek_subimage(0, 0)) throw Error(oiioMessage(in.geterror(), "cannot decode the image"));
  if (pages > 1) {
    add(VLIIO_DROPS_PAGES, "the file has " + std::string(pages >= 100 ? "100 or more" : std::to_string(pages)) +
                               " pages (only the first is kept)");
  } else if (levels) {
    add(VLIIO_DROPS_PAGES, "the file holds reduced-size copies of the image (only the full size is kept)");
  }
  bool floating = false, half = true, wide = false;
  for (int c = 0; c < spec.nchannels; ++c) {
    const OIIO::TypeDesc t = spec.channelformats.empty() ? spec.format : spec.channelformats[size_t(c)];
    floating |= t.is_floating_point();
    half &= t.basetype == OIIO::TypeDesc::HALF;
    wide |= !t.is_floating_point() && t.size() > 2;
  }
  if (floating && half) {
    add(VLIIO_DROPS_DEPTH | VLIIO_DROPS_FLOAT | VLIIO_DROPS_HALF,
        "its samples are half-floats (16-bit floating-point; only 16-bit integers are kept)");
  } else if (floating) {
    add(VLIIO_DROPS_DEPTH | VLIIO_DROPS_FLOAT, "its samples are floating-point (only 16-bit integers are kept)");
  } else if (wide) {
    add(VLIIO_DROPS_DEPTH, "its samples have more than 16 bits (only 16 are kept)");
  }
  if (spec.nchannels > keptChannels) {
    add(VLIIO_DROPS_CHANNELS, "the file has " + std::to_string(spec.nchannels) +
                                  " channels (only RGB and alpha are kept)");
  }
}

// Samples the record cannot hold as they are, which a load would change
// without a word: signed integers have no place on the 0..max scale of an
// edited image.
std::string sampleTypeProblem(const OIIO::ImageSpec& spec) {
  for (int c = 0; c < spec.nchannels; ++c) {
    const OIIO::TypeDesc t = spec.channelformats.empty() ? spec.format : spec.channelformats[size_t(c)];
    if (!t.is_floating_point() && t.is_signed()) {
      return "its samples are signed integers, which cannot be edited; only unsigned integer and "
             "floating-point samples are read";
    }
  }
  return "";
}

std::string claimText(int width, int height) {
  return std::to_string(width) + " x " + std::to_string(height) + " pixels";
}

void checkMemory(uint64_t need, const std::string& claim) {
  const uint64_t avail = availableMemory();
  if (need > avail) {
    throw Error("not enough memory for the " + claim + " (" + std::to_string(need >> 20) + " MiB needed, " +
                std::to_string(avail >> 20) + " MiB available)");
  }
}

// A header can claim any size; a JPEG or PNG must hold enough coded data for
// it: every 8 x 8 block of a Huffman-coded JPEG takes at least one bit, and
// deflate packs at most 1032 bytes into one. A file far too short for its
// claim is refused before its decoder spends a minute and gigabytes on
// filling the missing rows. Checked before the decoder opens the file: the
// JPEG decoder sets up its buffers while it opens, for a progressive or
// multi-scan file every coefficient of the image (two bytes each, 64 a
// block), which is counted for every JPEG.
void checkClaim(const FileScan& scan, size_t fileBytes) {
  const bool shortJpeg =
      scan.format == FileFormat::Jpeg && !scan.jpegArithmetic && scan.jpegBlocks / 8 > fileBytes;
  const bool shortPng = scan.format == FileFormat::Png && scan.pngRawBytes / 1032 > scan.pngDataBytes + 64;
  const std::string claim = claimText(scan.width, scan.height);
  if (shortJpeg || shortPng) throw Error("the file is far too short for the " + claim + " its header declares");
  // A PNG cut short would reach the decoder's end-of-file error, which
  // libpng raises by a long jump through the reader's callback and so loses
  // the message the reader had just made: refused here, with its reason.
  if (scan.format == FileFormat::Png && scan.pngCut) throw Error("the file is cut short (it ends inside a chunk)");
  if (scan.format == FileFormat::Jpeg) {
    checkMemory(uint64_t(scan.width) * uint64_t(scan.height) * 3 + scan.jpegBlocks * 128, claim);
  }
}

// The pixels and, when the file has other channels than RGB, all of them
// must fit in memory and within the size the record can address.
void checkBuffers(const FileImage& img, int fileChannels) {
  uint64_t need = uint64_t(img.byteCount());
  const uint64_t rawBytes = uint64_t(img.width) * uint64_t(img.height) * uint64_t(fileChannels) * img.sampleBytes();
  if (rawBytes > uint64_t(std::numeric_limits<int32_t>::max())) throw Error("the image is too large");
  if (fileChannels != 3 || img.channels != 3) need += rawBytes;
  checkMemory(need, claimText(img.width, img.height));
}

// Fails the load with the decoder's reason. A damaged TIFF strip can leave
// a read true with the failure only in the error text, so any error text
// fails it.
void checkRead(OIIO::ImageInput& in, bool ok) {
  const std::string error = in.geterror();
  if (!ok || !error.empty()) throw Error(oiioMessage(error, "cannot decode the image"));
}

std::string sampleText(float v) {
  char text[32];
  std::snprintf(text, sizeof text, "%g", double(v));
  return text;
}

// All channels of the image in the file's order at `bits` (8 or 16) per
// sample. Floating-point samples are read as they are, a band of rows at a
// time, and put on the 16-bit scale here: a value outside 0 to 1 (or not a
// number) refuses the file instead of being clipped to the scale's ends.
void readSamples(OIIO::ImageInput& in, const OIIO::ImageSpec& spec, int bits, uint8_t* dst) {
  const int nch = spec.nchannels;
  if (!spec.format.is_floating_point()) {
    const OIIO::TypeDesc type = bits == 8 ? OIIO::TypeDesc::UINT8 : OIIO::TypeDesc::UINT16;
    checkRead(in, in.read_image(0, 0, 0, nch, type, dst));
    return;
  }
  const size_t rowSamples = size_t(spec.width) * size_t(nch);
  int band = int(std::max<size_t>(1, std::min<size_t>(size_t(spec.height), (size_t(1) << 22) / rowSamples)));
  // A tiled file is read a row of tiles at a time (its reader reads no
  // scanlines of it).
  const bool tiled = spec.tile_width > 0 && spec.tile_height > 0;
  if (tiled) band = std::max(spec.tile_height, band / spec.tile_height * spec.tile_height);
  std::vector<float> rows(rowSamples * size_t(band));
  uint16_t* out = reinterpret_cast<uint16_t*>(dst);
  float lowest = 0.0f, highest = 1.0f;
  bool notANumber = false;
  for (int y = 0; y < spec.height; y += band) {
    const int n = std::min(band, spec.height - y);
    const int y0 = spec.y + y;
    checkRead(in, tiled ? in.read_tiles(0, 0, spec.x, spec.x + spec.width, y0, y0 + n, spec.z, spec.z + 1, 0, nch,
                                        OIIO::TypeDesc::FLOAT, rows.data())
                        : in.read_scanlines(0, 0, y0, y0 + n, 0, 0, nch, OIIO::TypeDesc::FLOAT, rows.data()));
    for (size_t i = 0; i < rowSamples * size_t(n); ++i) {
      const float v = rows[i];
      if (std::isnan(v))
        notANumber = true;
      else if (v < lowest)
        lowest = v;
      else if (v > highest)
        highest = v;
      *out++ = uint16_t(std::lround(std::min(1.0f, std::max(0.0f, v)) * 65535.0f));
    }
  }
  if (notANumber) throw Error("its floating-point samples include values that are not numbers");
  if (lowest < 0.0f || highest > 1.0f) {
    throw Error("its floating-point samples reach from " + sampleText(lowest) + " to " + sampleText(highest) +
                "; only values from 0 to 1 can be kept (as 16-bit integers)");
  }
}

// OpenImageIO reads some TIFFs (YCbCr ones, and JPEG-compressed ones of
// other than three channels) through libtiff's RGBA interface, which
// mirrors the rows by the file's Orientation tag on the way (left to right
// for 2 and 6, top to bottom for 4 and 8, both for 3 and 7) but never swaps
// them. The orientation (2, 3 or 4) whose turn undoes that mirror, so that
// the image holds the rows as stored, as for every other file; 1 when
// nothing was mirrored.
int libtiffMirror(const OIIO::ImageSpec& spec) {
  const int photometric = spec.get_int_attribute("tiff:PhotometricInterpretation", 2);
  const int compression = spec.get_int_attribute("tiff:Compression", 1);
  const bool rgbaInterface =
      photometric == 6 || ((compression == 6 || compression == 7) && spec.nchannels != 3);
  const int orientation = spec.get_int_attribute("Orientation", 1);
  static const int mirror[9] = {1, 1, 2, 3, 4, 1, 2, 3, 4};
  return rgbaInterface && orientation >= 1 && orientation <= 8 ? mirror[orientation] : 1;
}

// Encoding into memory, for the writers that can.
std::vector<uint8_t> encodeInMemory(OIIO::ImageOutput& out, const OIIO::ImageSpec& spec, const FileImage& img,
                                    const std::string& targetPath) {
  const OIIO::TypeDesc type = img.bits == 8 ? OIIO::TypeDesc::UINT8 : OIIO::TypeDesc::UINT16;
  std::vector<unsigned char> bytes;
  OIIO::Filesystem::IOVecOutput proxy(bytes);
  if (!out.set_ioproxy(&proxy) || !out.open(targetPath, spec) ||
      !out.write_image(type, img.samples.get(), OIIO::stride_t(img.pixelBytes())) || !out.close()) {
    throw Error(oiioMessage(out.geterror(), "cannot encode the image"));
  }
  return std::vector<uint8_t>(bytes.begin(), bytes.end());
}

void (*gEncodedHook)(std::vector<uint8_t>&) = nullptr;

// The TIFF writer reads back what it wrote when it adds a directory (the
// EXIF one), which its memory proxy does not answer. It writes into an
// anonymous file in memory instead: a file in no folder, so nobody can
// swap it or plant a link in its place, which the writer opens through this
// process's own descriptor and which goes away with the descriptor.
std::vector<uint8_t> encodeTiff(OIIO::ImageOutput& out, const OIIO::ImageSpec& spec, const FileImage& img) {
  const int fd = memfd_create("vlimageio-encode", MFD_CLOEXEC);
  if (fd < 0)
    throw Error(std::string("cannot make a file in memory to encode into: ") + std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { close(fd); }
  } closer{fd};
  const std::string name = "/proc/self/fd/" + std::to_string(fd);
  const OIIO::TypeDesc type = img.bits == 8 ? OIIO::TypeDesc::UINT8 : OIIO::TypeDesc::UINT16;
  if (!out.open(name, spec) || !out.write_image(type, img.samples.get(), OIIO::stride_t(img.pixelBytes())) ||
      !out.close()) {
    throw Error(oiioMessage(out.geterror(), "cannot encode the image"));
  }
  struct stat st;
  if (fstat(fd, &st) != 0 || st.st_size < 0) throw Error("cannot read back the encoded image");
  std::vector<uint8_t> bytes(size_t(st.st_size));
  size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = pread(fd, bytes.data() + done, bytes.size() - done, off_t(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) throw Error("cannot read back the encoded image");
    done += size_t(n);
  }
  return bytes;
}

}  // namespace

void setEncodedHook(void (*hook)(std::vector<uint8_t>& bytes)) { gEncodedHook = hook; }

FileImage loadOiio(const std::string& path) {
  // The whole file in memory: the scan and the decoder read the same bytes,
  // and a damaged profile is removed from them before the decoder opens it.
  std::vector<uint8_t> bytes = readWholeFile(path);
  const FileScan scan = scanFile(bytes);
  // A BigTIFF's metadata as a classic TIFF's, which it is read from; one
  // whose first directory or orientation cannot be read is refused here.
  std::vector<std::string> bigTiffNotes;
  const std::vector<uint8_t> bigTiffMetadata = scan.format == FileFormat::Tiff && isBigTiff(bytes)
                                                   ? bigTiffMetadataAsClassic(bytes, bigTiffNotes)
                                                   : std::vector<uint8_t>();
  const char* formatName = scan.format == FileFormat::Tiff   ? "tiff"
                           : scan.format == FileFormat::Png  ? "png"
                           : scan.format == FileFormat::Jpeg ? "jpeg"
                                                             : "pnm";
  checkClaim(scan, bytes.size());
  // Declared before the reader, which uses it until it is destroyed.
  OIIO::Filesystem::IOMemReader proxy(bytes.data(), bytes.size());
  auto in = OIIO::ImageInput::create(formatName);
  if (!in) throw Error(oiioMessage(OIIO::geterror(), "cannot open the file as an image"));
  // Unassociated alpha stays as stored: premultiplying on read would change
  // the colour of every translucent pixel that the editor then writes back.
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  OIIO::ImageSpec opened;
  if (!in->set_ioproxy(&proxy) || !in->open(path, opened, config)) {
    throw Error(oiioMessage(in->geterror(), "cannot open the file as an image"));
  }
  const OIIO::ImageSpec spec = in->spec();
  if (spec.depth > 1) throw Error("volume images are not supported");
  const std::string model = colourModelProblem(spec, scan);
  if (!model.empty()) throw Error(model);
  const std::string samples = sampleTypeProblem(spec);
  if (!samples.empty()) throw Error(samples);
  const int nch = spec.nchannels;
  const int alpha = spec.alpha_channel >= 0 && spec.alpha_channel < nch ? spec.alpha_channel : -1;
  std::vector<int> colour;
  for (int c = 0; c < nch && colour.size() < 3; ++c) {
    if (c != alpha) colour.push_back(c);
  }
  if (colour.empty()) throw Error("the image has no colour channel");
  if (colour.size() == 2) colour.resize(1);  // two colour channels: take the first as gray

  FileImage img;
  img.width = spec.width;
  img.height = spec.height;
  img.format = formatName == std::string("tiff")   ? "TIFF"
               : formatName == std::string("png")  ? "PNG"
               : formatName == std::string("jpeg") ? "JPEG"
                                                   : "PNM";
  const int fileBits = spec.get_int_attribute("oiio:BitsPerSample", int(spec.format.size()) * 8);
  const bool small =
      !spec.format.is_floating_point() && (spec.format.basetype == OIIO::TypeDesc::UINT8 || fileBits <= 8);
  img.bits = small ? 8 : 16;
  img.channels = alpha >= 0 ? 4 : 3;
  noteDropped(*in, spec, int(colour.size()) + (alpha >= 0 ? 1 : 0), img);
  checkBuffers(img, nch);

  // All channels in the file's order, converted to the chosen depth.
  FileImage raw;
  raw.width = img.width;
  raw.height = img.height;
  raw.bits = img.bits;
  raw.channels = nch;
  const bool direct = nch == 3 && alpha < 0;
  if (!direct) {
    if (nch > 64) throw Error("too many channels");
    allocateSamples(raw);
  }
  allocateSamples(img);
  readSamples(*in, spec, img.bits, direct ? img.samples.get() : raw.samples.get());
  if (!direct) {
    const size_t pixels = size_t(img.width) * size_t(img.height);
    const int map[4] = {colour[0], colour[colour.size() == 3 ? 1 : 0], colour[colour.size() == 3 ? 2 : 0],
                        alpha};
    const size_t sb = img.sampleBytes();
    for (size_t p = 0; p < pixels; ++p) {
      const uint8_t* s = raw.samples.get() + p * size_t(nch) * sb;
      uint8_t* d = img.samples.get() + p * size_t(img.channels) * sb;
      for (int c = 0; c < img.channels; ++c) std::memcpy(d + size_t(c) * sb, s + size_t(map[c]) * sb, sb);
    }
  }
  // A mirror is its own inverse: the direction does not matter.
  if (scan.format == FileFormat::Tiff) turnImage(img, libtiffMirror(spec), true);

  if (scan.format == FileFormat::Png) {
    // The PNG decoder leaves out an iCCP chunk after an sRGB one and a gray
    // profile beside RGB pixels without a word; the profile the file holds
    // describes its pixels all the same.
    if (scan.droppedProfile.empty()) img.icc = scan.profile;
  } else if (const OIIO::ParamValue* icc = spec.find_attribute("ICCProfile")) {
    // Stored as one UINT8 array value: its byte count is the data size.
    if (icc->type().basetype == OIIO::TypeDesc::UINT8 && icc->datasize() > 0) {
      const uint8_t* b = static_cast<const uint8_t*>(icc->data());
      img.icc.assign(b, b + icc->datasize());
    }
  }
  // The record holds RGB: a gray image's gray profile becomes the RGB
  // profile of the same grays, and a gray profile beside RGB colours, which
  // describes nothing of them, is left out. A gray image is saved as gray
  // again, with its own profile.
  std::string profileDropped = scan.droppedProfile;
  img.gray = colour.size() == 1 && (img.icc.empty() || profileIsGray(img.icc));
  if (!img.icc.empty() && profileIsGray(img.icc)) {
    if (img.gray) img.grayIcc = img.icc;
    img.icc = colour.size() == 1 ? grayProfileAsRgb(img.icc) : std::vector<uint8_t>();
    if (img.icc.empty()) {
      img.grayIcc.clear();
      profileDropped = colour.size() == 1 ? "it cannot be turned into RGB" : "it describes gray colours of an RGB image";
    }
  }
  if (!profileDropped.empty()) {
    img.warning = "the embedded colour profile is left out (" + profileDropped + "); the image is treated as sRGB";
  }
  auto meta = std::make_shared<Metadata>();
  meta->spec = spec;
  meta->format = scan.format;
  meta->jpegQuality = scan.jpegQuality;
  meta->jpegCoding = scan.jpegCoding;
  meta->pngChunks = scan.pngChunks;
  std::string metadataWarning;
  for (const std::string& note : bigTiffNotes)
    metadataWarning += (metadataWarning.empty() ? "" : "\n") + note;
  meta->blocks = readMetadata(bigTiffMetadata.empty() ? bytes : bigTiffMetadata, scan, metadataWarning);
  img.held = metadataFormatBits(*meta->blocks);
  img.orientation = exifOrientation(*meta->blocks);
  if (!metadataWarning.empty()) img.warning += (img.warning.empty() ? "" : "\n") + metadataWarning;
  img.meta = meta;
  in->close();
  return img;
}

void checkFormatHolds(int width, int height, const std::string& targetPath) {
  const std::string ext = extensionOf(targetPath);
  const bool jpeg = ext == "jpg" || ext == "jpeg";
  // libjpeg's limit, which its default error handler would report by ending
  // the process; libpng's limit for the rows it writes.
  const int most = jpeg ? 65500 : ext == "png" ? 1000000 : 0;
  if (most > 0 && (width > most || height > most)) {
    throw Error("the image is too large for a " + std::string(jpeg ? "JPEG" : "PNG") + " file (" +
                claimText(width, height) + "; at most " + std::to_string(most) + " pixels a side)");
  }
}

std::vector<uint8_t> encodeOiio(const FileImage& img, const std::string& targetPath, std::string& warning) {
  auto out = OIIO::ImageOutput::create(targetPath);
  if (!out) throw Error("unsupported file type \"." + extensionOf(targetPath) + "\"");
  checkFormatHolds(img.width, img.height, targetPath);
  // RGB, or gray (foldToGray), each with or without alpha.
  const int colours = img.channels >= 3 ? 3 : 1;
  const bool keepAlpha = img.channels == colours + 1 && out->supports("alpha");
  const int nch = colours + (keepAlpha ? 1 : 0);
  const OIIO::TypeDesc type = img.bits == 8 ? OIIO::TypeDesc::UINT8 : OIIO::TypeDesc::UINT16;
  OIIO::ImageSpec spec(img.width, img.height, nch, type);
  if (img.meta) {
    for (const OIIO::ParamValue& p : img.meta->spec.extra_attribs) {
      const std::string name = p.name().string();
      if (!isLayoutAttribute(name) && isEncodingAttribute(name, out->format_name())) spec.attribute(p.name().string(), p.type(), p.data());
    }
  }
  // The print resolution the source file states, for the JPEG writer's
  // JFIF header. A PNG's pHYs chunk and a TIFF's tags are written with the
  // metadata: the PNG writer cuts pixels per metre instead of rounding them,
  // and the TIFF writer makes the densities agree with a pixel aspect ratio
  // of its own.
  const Resolution resolution = img.meta ? printResolution(*img.meta->blocks) : Resolution();
  if (resolution.known() && std::string(out->format_name()) == "jpeg") {
    spec.attribute("XResolution", float(resolution.x));
    spec.attribute("YResolution", float(resolution.y));
    spec.attribute("ResolutionUnit", oiioResolutionUnit(resolution.unit));
  }
  if (keepAlpha) {
    spec.alpha_channel = colours;
    spec.channelnames = colours == 3 ? std::vector<std::string>{"R", "G", "B", "A"} : std::vector<std::string>{"Y", "A"};
  } else {
    spec.erase_attribute("oiio:UnassociatedAlpha");
  }
  const std::string format = out->format_name();
  // JPEG and PNG get their profile from us after encoding: the JPEG writer
  // garbles a profile of more than 20 markers, and the PNG writer's library
  // refuses profiles it dislikes.
  const bool profileAfter = format == "jpeg" || format == "png";
  if (format == "png") {
    // The colour chunks are the source's (added after encoding); the
    // writer would derive its own from its colour-space guess and keep
    // that guess in a text chunk.
    spec.erase_attribute("oiio:ColorSpace");
    spec.erase_attribute("oiio:Gamma");
  }
  if (format == "jpeg") {
    // The source JPEG's quality, else a high one: the writer's own default
    // makes files two to four times the size of a typical source.
    const int quality = img.meta && img.meta->format == FileFormat::Jpeg && img.meta->jpegQuality > 0
                            ? img.meta->jpegQuality
                            : 95;
    spec.attribute("Compression", "jpeg:" + std::to_string(quality));
    spec.attribute("CompressionQuality", quality);
  }
  if (!img.icc.empty()) {
    if (!profileAfter) {
      spec.attribute("ICCProfile", OIIO::TypeDesc(OIIO::TypeDesc::UINT8, int(img.icc.size())), img.icc.data());
    }
    // The profile says what the colours are. The reader's colour-space
    // guess would make the writer mark the file as sRGB (a PNG sRGB chunk)
    // beside another profile, and viewers that trust the mark show wrong
    // colours.
    spec.erase_attribute("oiio:ColorSpace");
  }

  std::vector<uint8_t> bytes =
      format == "tiff" ? encodeTiff(*out, spec, img) : encodeInMemory(*out, spec, img, targetPath);
  // A colour JPEG's image data is coded again as the source's was: each
  // table and the sampling factors kept, which the writer's one quality
  // setting cannot give.
  if (format == "jpeg" && img.meta && img.meta->format == FileFormat::Jpeg &&
      img.meta->jpegCoding.components.size() == 3) {
    replaceJpegImageData(bytes, encodeJpegImageData(img, img.meta->jpegCoding));
  }
  // The metadata before the JPEG and PNG profiles, which Exiv2 then
  // neither reads nor writes.
  const FileFormat target = format == "tiff" ? FileFormat::Tiff
                            : format == "png"  ? FileFormat::Png
                            : format == "jpeg" ? FileFormat::Jpeg
                                               : FileFormat::Unknown;
  writeMetadata(bytes, target, img.meta ? img.meta->blocks.get() : nullptr, img.icc, warning);
  if (format == "png") {
    setPngColourChunks(bytes, img.meta ? img.meta->pngChunks : std::vector<PngChunk>(), img.icc);
  } else if (format == "jpeg" && !img.icc.empty()) {
    embedJpegProfile(bytes, img.icc);
  }
  if (gEncodedHook) gEncodedHook(bytes);
  // What is written must hold the profile as given: a file that would show
  // other colours is not saved.
  if (format == "tiff" || format == "png" || format == "jpeg") {
    const std::string problem = writtenProfileProblem(bytes, img.icc);
    if (!problem.empty()) throw Error("the image's colour profile did not come out whole (" + problem + ")");
  }
  return bytes;
}

}  // namespace vlio
