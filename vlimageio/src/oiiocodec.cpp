// TIFF, PNG and JPEG through OpenImageIO.
#include "fileimage.h"

#include <OpenImageIO/filesystem.h>
#include <OpenImageIO/imageio.h>

#include <cstring>

namespace vlio {

struct Metadata {
  OIIO::ImageSpec spec;  // the source file's spec with all its attributes
};

namespace {

std::string oiioMessage(std::string msg, const char* fallback) {
  while (!msg.empty() && (msg.back() == '\n' || msg.back() == '.')) msg.pop_back();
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
  return false;
}

}  // namespace

FileImage loadOiio(const std::string& path) {
  // Unassociated alpha stays as stored: premultiplying on read would change
  // the colour of every translucent pixel that the editor then writes back.
  OIIO::ImageSpec config;
  config.attribute("oiio:UnassociatedAlpha", 1);
  auto in = OIIO::ImageInput::open(path, &config);
  if (!in) throw Error(oiioMessage(OIIO::geterror(), "cannot open the file as an image"));
  const OIIO::ImageSpec& spec = in->spec();
  if (spec.depth > 1) throw Error("volume images are not supported");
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
  const int fileBits = spec.get_int_attribute("oiio:BitsPerSample", int(spec.format.size()) * 8);
  const bool small = spec.format.basetype == OIIO::TypeDesc::UINT8 || spec.format.basetype == OIIO::TypeDesc::INT8;
  img.bits = small || fileBits <= 8 ? 8 : 16;
  img.channels = alpha >= 0 ? 4 : 3;
  allocateSamples(img);

  // All channels in the file's order, converted to the chosen depth.
  FileImage raw;
  raw.width = img.width;
  raw.height = img.height;
  raw.bits = img.bits;
  raw.channels = nch;
  const bool direct = nch == 3 && alpha < 0;
  if (!direct) {
    if (nch > 64) throw Error("too many channels");
    const uint64_t bytes = uint64_t(img.width) * uint64_t(img.height) * raw.pixelBytes();
    try {
      raw.samples.reset(new uint8_t[size_t(bytes)]);
    } catch (const std::bad_alloc&) {
      throw Error("not enough memory for the image");
    }
  }
  const OIIO::TypeDesc type = img.bits == 8 ? OIIO::TypeDesc::UINT8 : OIIO::TypeDesc::UINT16;
  // A damaged TIFF strip can leave read_image true with the failure only in
  // the error text, so any error text fails the load.
  const bool readOk = in->read_image(0, 0, 0, nch, type, direct ? img.samples.get() : raw.samples.get());
  const std::string readError = in->geterror();
  if (!readOk || !readError.empty()) throw Error(oiioMessage(readError, "cannot decode the image"));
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

  if (const OIIO::ParamValue* icc = spec.find_attribute("ICCProfile")) {
    // Stored as one UINT8 array value: its byte count is the data size.
    if (icc->type().basetype == OIIO::TypeDesc::UINT8 && icc->datasize() > 0) {
      const uint8_t* b = static_cast<const uint8_t*>(icc->data());
      img.icc.assign(b, b + icc->datasize());
    }
  }
  auto meta = std::make_shared<Metadata>();
  meta->spec = spec;
  img.meta = meta;
  in->close();
  return img;
}

std::vector<uint8_t> encodeOiio(const FileImage& img, const std::string& targetPath) {
  auto out = OIIO::ImageOutput::create(targetPath);
  if (!out) throw Error("unsupported file type \"." + extensionOf(targetPath) + "\"");
  const bool keepAlpha = img.channels == 4 && out->supports("alpha");
  const int nch = keepAlpha ? 4 : 3;
  const OIIO::TypeDesc type = img.bits == 8 ? OIIO::TypeDesc::UINT8 : OIIO::TypeDesc::UINT16;
  OIIO::ImageSpec spec(img.width, img.height, nch, type);
  if (img.meta) {
    for (const OIIO::ParamValue& p : img.meta->spec.extra_attribs) {
      if (!isLayoutAttribute(p.name().string())) spec.attribute(p.name().string(), p.type(), p.data());
    }
  }
  if (keepAlpha) {
    spec.alpha_channel = 3;
    spec.channelnames = {"R", "G", "B", "A"};
  } else {
    spec.erase_attribute("oiio:UnassociatedAlpha");
  }
  if (!img.icc.empty()) {
    spec.attribute("ICCProfile", OIIO::TypeDesc(OIIO::TypeDesc::UINT8, int(img.icc.size())), img.icc.data());
  }

  std::vector<unsigned char> bytes;
  OIIO::Filesystem::IOVecOutput proxy(bytes);
  if (!out->set_ioproxy(&proxy) || !out->open(targetPath, spec)) {
    throw Error(oiioMessage(out->geterror(), "cannot encode the image"));
  }
  const OIIO::stride_t xstride = OIIO::stride_t(img.pixelBytes());
  if (!out->write_image(type, img.samples.get(), xstride) || !out->close()) {
    throw Error(oiioMessage(out->geterror(), "cannot encode the image"));
  }
  return bytes;
}

}  // namespace vlio
