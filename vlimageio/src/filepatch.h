// What the library writes into an encoded file's bytes itself: the colour
// profile and the PNG chunks that describe the colours, put in after the
// encoder has written the image, and the check that the file holds the
// profile it was given.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "filescan.h"

namespace vlio {

struct FileImage;

// Appends a PNG chunk of the type and data, with its length and CRC.
void appendPngChunk(std::vector<uint8_t>& out, const std::string& type, const std::vector<uint8_t>& data);

// Puts `icc` into a JPEG that holds no profile, in as many APP2 markers as
// it needs, after the leading APP0 and APP1 markers (JFIF, EXIF). Throws
// Error for a profile larger than 255 markers hold or a malformed JPEG.
void embedJpegProfile(std::vector<uint8_t>& jpeg, const std::vector<uint8_t>& icc);

// Replaces the gAMA, cHRM, sRGB, iCCP and oFFs chunks of a PNG by `kept`
// (chunks of those kinds as a source file held them) and, when `icc` is not
// empty, an iCCP chunk holding it; an sRGB chunk is then left out, since a
// PNG holds either. All go right after the header. Throws Error for a
// malformed PNG.
void setPngColourChunks(std::vector<uint8_t>& png, const std::vector<PngChunk>& kept,
                        const std::vector<uint8_t>& icc);

// The image's pixels (RGB; alpha left out, 16-bit samples rounded to 8) as
// the image data of a JPEG coded as `coding` says: a source JPEG's sampling
// factors and quantisation tables, which a quality setting cannot give
// (4:4:0 sampling, luminance and chrominance at different qualities). Only
// the tables, frame and scans: the file's other markers come from
// replaceJpegImageData. Throws Error.
std::vector<uint8_t> encodeJpegImageData(const FileImage& img, const JpegCoding& coding);

// Replaces everything of `jpeg` after its application and comment markers
// (metadata) by the image data that encodeJpegImageData made. Throws Error
// for a malformed JPEG.
void replaceJpegImageData(std::vector<uint8_t>& jpeg, const std::vector<uint8_t>& imageData);

// How the profile a TIFF, PNG or JPEG file holds differs from `icc` (empty:
// the file must hold none), or "" when it is the same bytes.
std::string writtenProfileProblem(const std::vector<uint8_t>& file, const std::vector<uint8_t>& icc);

}  // namespace vlio
