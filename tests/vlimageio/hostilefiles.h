// Hostile and unusual image files, made in memory: damaged colour profiles,
// files a save cannot write back whole, colour models other than RGB and
// gray, and headers that claim far more than the file holds. The vlImageIO
// tests load each of them; the fuzz seed generator writes them into the
// imageio corpus, so every test run replays them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace vliotest {

struct HostileFile {
  std::string name;  // file name with the extension of its format
  std::vector<uint8_t> bytes;
};

// A profile whose 'desc' tag starts far outside the profile (offset
// 0x136e5553), and one whose 'desc' text record (mluc) points there.
std::vector<uint8_t> profileWithFarTag();
std::vector<uint8_t> profileWithFarText();
// A well-formed RGB profile with Adobe RGB (1998) primaries.
std::vector<uint8_t> adobeRgbProfile();
// A well-formed gray profile, gamma 2.2.
std::vector<uint8_t> grayProfile();

// A gray (1 channel) or RGB image of 16 x 8 pixels in the format of the
// name's extension, with the given profile, written by OpenImageIO.
std::vector<uint8_t> imageWithChannels(const std::string& format, int channels, const std::vector<uint8_t>& icc);

// A PNG, TIFF or JPEG ("png", "tif", "jpg") of 16 x 8 RGB pixels carrying
// the given profile bytes exactly as they are (nothing checks them).
std::vector<uint8_t> imageWithProfile(const std::string& format, const std::vector<uint8_t>& icc);
// The same with the given RGB pixels: width x height x 3 bytes, row by row
// (the 16 x 8 ramp when rgb is null).
std::vector<uint8_t> imageWithProfile(const std::string& format, const std::vector<uint8_t>& icc, int width,
                                      int height, const uint8_t* rgb);

// The profile bytes an image file carries as OpenImageIO reads them, with
// nothing checked (empty: none). Throws std::runtime_error when the file
// cannot be read.
std::vector<uint8_t> profileInFile(const std::string& path);
// The channels of an image file as OpenImageIO reads them (alpha counted).
int channelsInFile(const std::string& path);

// Every hostile file: the damaged profiles in all three formats, a
// three-page TIFF, a 32-bit float TIFF, a 64-channel TIFF, CMYK JPEG and
// TIFF, an Adobe RGB JPEG marked "uncalibrated" in its EXIF data, a PPM with
// maxval 0, gray PNG and JPEG with a gray profile, RGB TIFF and PNG with a gray
// profile, a JPEG of 883 bytes that claims 30000 x 23000 pixels, a PNG that
// claims 40000 x 40000, a header-only 64-channel TIFF whose channels
// alone would take 3 GB, and a JPEG and a PNG with damaged metadata (EXIF
// directories that point far outside and at themselves, an XMP packet that
// is no XML).
std::vector<HostileFile> hostileFiles();

}  // namespace vliotest
