// JPEG image data coded the way a source JPEG was: its sampling factors and
// quantisation tables, through libjpeg, since the general writer knows only
// one quality and a few sampling patterns.
#include "fileimage.h"
#include "filepatch.h"

#include <cstdio>  // before jpeglib.h, which uses FILE
#include <cstdlib>

#include <jpeglib.h>

#include <csetjmp>
#include <cstring>

namespace vlio {

namespace {

// Error state for one compress run; mgr must stay the first member, since writeFail casts the
// libjpeg error pointer back to the whole struct.
struct WriteErrors {
  jpeg_error_mgr mgr;
  jmp_buf jump;
  char message[JMSG_LENGTH_MAX];
};

// Takes the place of libjpeg's error_exit: it keeps the formatted text in the struct and jumps
// back to the setjmp in compress, so a libjpeg error ends only that call.
void writeFail(j_common_ptr c) {
  WriteErrors* e = reinterpret_cast<WriteErrors*>(c->err);
  c->err->format_message(c, e->message);
  longjmp(e->jump, 1);
}

// Runs in its own frame: nothing with a destructor lives across the jump.
bool compress(jpeg_compress_struct& c, WriteErrors& err, const JpegCoding& coding, const uint8_t* rgb,
              int width, int height, unsigned char** out, unsigned long* outSize) {
  // Non-zero only when writeFail jumps back; the caller then destroys the compressor and frees any
  // output.
  if (setjmp(err.jump)) return false;
  jpeg_mem_dest(&c, out, outSize);
  c.image_width = JDIMENSION(width);
  c.image_height = JDIMENSION(height);
  c.input_components = 3;
  c.in_color_space = JCS_RGB;
  // The defaults depend on in_color_space, so the steps after this override them and must stay
  // after it.
  jpeg_set_defaults(&c);
  // Only tables of exactly 64 entries replace the defaults, in slots 0 to NUM_QUANT_TBLS - 1.
  for (int t = 0; t < NUM_QUANT_TBLS && size_t(t) < coding.tables.size(); ++t) {
    const std::vector<uint16_t>& table = coding.tables[size_t(t)];
    if (table.size() != DCTSIZE2) continue;
    unsigned int basic[DCTSIZE2];
    for (int i = 0; i < DCTSIZE2; ++i) basic[i] = table[size_t(i)];
    jpeg_add_quant_table(&c, t, basic, 100, FALSE);  // scale 100: the values as they are
  }
  // The caller has already checked that coding holds three components, so indexing by the
  // compressor's component count stays in range.
  for (int i = 0; i < c.num_components; ++i) {
    c.comp_info[i].h_samp_factor = coding.components[size_t(i)].h;
    c.comp_info[i].v_samp_factor = coding.components[size_t(i)].v;
    c.comp_info[i].quant_tbl_no = coding.components[size_t(i)].table;
  }
  c.write_JFIF_header = FALSE;
  c.write_Adobe_marker = FALSE;
  c.optimize_coding = TRUE;
  if (coding.progressive) jpeg_simple_progression(&c);
  jpeg_start_compress(&c, TRUE);
  while (c.next_scanline < c.image_height) {
    // Each RGB row is width * 3 bytes, so row 2 of a 100-pixel-wide image starts at byte 600.
    JSAMPROW row = const_cast<JSAMPROW>(rgb + size_t(c.next_scanline) * size_t(width) * 3);
    jpeg_write_scanlines(&c, &row, 1);
  }
  jpeg_finish_compress(&c);
  return true;
}

uint32_t be16(const uint8_t* p) { return uint32_t(p[0]) << 8 | p[1]; }

// Where a JPEG's markers other than application and comment ones start.
size_t imageDataStart(const std::vector<uint8_t>& jpeg) {
  if (jpeg.size() < 4 || jpeg[0] != 0xFF || jpeg[1] != 0xD8) throw Error("the encoder wrote no JPEG file");
  size_t pos = 2;
  // A segment's length counts its own two bytes but not the marker, so an APP0 of length 16 at
  // offset 2 is followed by the next marker at 20.
  while (pos + 4 <= jpeg.size() && jpeg[pos] == 0xFF) {
    const uint8_t m = jpeg[pos + 1];
    if (!((m >= 0xE0 && m <= 0xEF) || m == 0xFE)) return pos;
    pos += 2 + be16(&jpeg[pos + 2]);
  }
  // Reached when the segments run to the end without any marker other than application or comment
  // ones.
  throw Error("the encoder wrote a malformed JPEG file");
}

}  // namespace

std::vector<uint8_t> encodeJpegImageData(const FileImage& img, const JpegCoding& coding) {
  if (coding.components.size() != 3) throw Error("the source JPEG's coding does not fit an RGB image");
  const size_t pixels = size_t(img.width) * size_t(img.height);
  std::vector<uint8_t> rgb(pixels * 3);
  // Only the first three channels of each pixel are taken, so alpha is dropped; 16-bit values are
  // rounded, 32768 giving 128 and 65535 giving 255.
  for (size_t p = 0; p < pixels; ++p) {
    for (size_t k = 0; k < 3; ++k) {
      const size_t i = p * size_t(img.channels) + k;
      rgb[p * 3 + k] =
          img.bits == 8
              ? img.samples[i]
              : uint8_t((uint32_t(reinterpret_cast<const uint16_t*>(img.samples.get())[i]) * 255u + 32767u) /
                        65535u);
    }
  }
  jpeg_compress_struct c;
  WriteErrors err;
  err.message[0] = '\0';
  c.err = jpeg_std_error(&err.mgr);
  err.mgr.error_exit = writeFail;
  jpeg_create_compress(&c);
  unsigned char* out = nullptr;
  unsigned long outSize = 0;
  const bool ok = compress(c, err, coding, rgb.data(), img.width, img.height, &out, &outSize);
  jpeg_destroy_compress(&c);
  std::vector<uint8_t> bytes;
  if (ok && out) bytes.assign(out, out + outSize);
  // jpeg_mem_dest allocated the buffer, so it is freed both on success and after an error.
  std::free(out);
  if (!ok) throw Error(std::string("cannot encode the JPEG image (") + err.message + ")");
  return bytes;
}

void replaceJpegImageData(std::vector<uint8_t>& jpeg, const std::vector<uint8_t>& imageData) {
  const size_t keep = imageDataStart(jpeg);
  const size_t from = imageDataStart(imageData);
  jpeg.resize(keep);
  // The kept file's own application and comment segments stay, followed by the new encoding from
  // its first table or frame marker on.
  jpeg.insert(jpeg.end(), imageData.begin() + std::ptrdiff_t(from), imageData.end());
}

}  // namespace vlio
