// The PPM codec and the record layer over it: the whole format support of
// the 32-bit build, tested directly in this build.
#include "fileimage.h"
#include "record.h"
#include "testfiles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <future>

namespace {

using vliotest::TempDir;

std::vector<uint8_t> ppmBytes(const std::string& header, const std::vector<uint8_t>& payload) {
  std::vector<uint8_t> f(header.begin(), header.end());
  f.insert(f.end(), payload.begin(), payload.end());
  return f;
}

TEST(RangeMap, EveryHostValueSurvivesAndMatchesRounding) {
  for (int h = 0; h <= 32768; ++h) {
    ASSERT_EQ(vlio::hostToFile16(uint32_t(h)), vliotest::refHostToFile(h)) << h;
    ASSERT_EQ(vlio::fileToHost16(vlio::hostToFile16(uint32_t(h))), h) << h;
  }
  for (int f = 0; f <= 65535; ++f) ASSERT_EQ(vlio::fileToHost16(uint32_t(f)), vliotest::refFileToHost(f)) << f;
  EXPECT_EQ(vlio::hostToFile16(40000), 65535);  // out-of-range host values clamp to white
}

TEST(Ppm, LoadsEightBitWithCommentsAndSavesTheSameBytes) {
  TempDir dir;
  const std::vector<uint8_t> px = {1, 2, 3, 250, 251, 252, 0, 128, 255, 9, 8, 7};
  vliotest::writeBytes(dir.file("a.ppm"), ppmBytes("P6\n# made by hand\n2 # width\n2\n255\n", px));
  ImageIoRecord rec{};
  vlio::loadRecord(dir.file("a.ppm"), &rec, 0, vlio::Backend::Ppm);
  ASSERT_EQ(rec.width, 2);
  ASSERT_EQ(rec.height, 2);
  ASSERT_EQ(rec.bitsPerChannel, 8);
  ASSERT_EQ(rec.rowBytes, 6);
  EXPECT_EQ(rec.data16, nullptr);
  EXPECT_EQ(rec.icc, nullptr);
  EXPECT_EQ(rec.iccSize, 0);
  ASSERT_NE(rec.data8, nullptr);
  EXPECT_EQ(0, std::memcmp(rec.data8, px.data(), px.size()));

  vlio::saveRecord(dir.file("b.ppm"), &rec, vlio::Backend::Ppm);
  EXPECT_EQ(vliotest::readBytes(dir.file("b.ppm")), ppmBytes("P6\n2 2\n255\n", px));
}

TEST(Ppm, SixteenBitMapsToHostRangeAndEveryHostValueSurvives) {
  TempDir dir;
  // One row holding every host value, in a buffer with a padded row stride.
  const int w = 32769;
  const int stride = w * 6 + 10;
  std::vector<uint8_t> buf(size_t(stride) * 2, 0xEE);
  for (int y = 0; y < 2; ++y) {
    for (int x = 0; x < w; ++x) {
      const uint16_t s[3] = {uint16_t(x), uint16_t(32768 - x), uint16_t(y ? 0 : x)};
      std::memcpy(&buf[size_t(y) * stride + size_t(x) * 6], s, 6);
    }
  }
  ImageIoRecord rec{};
  rec.data16 = reinterpret_cast<uint16_t*>(buf.data());
  rec.rowBytes = stride;
  rec.width = w;
  rec.height = 2;
  rec.bitsPerChannel = 16;
  vlio::saveRecord(dir.file("all.ppm"), &rec, vlio::Backend::Ppm);

  // The file holds the full 16-bit range, big-endian.
  const auto file = vliotest::readBytes(dir.file("all.ppm"));
  const std::string header = "P6\n32769 2\n65535\n";
  ASSERT_EQ(file.size(), header.size() + size_t(w) * 12);
  const uint8_t* last = file.data() + header.size() + size_t(w - 1) * 6;
  EXPECT_EQ((last[0] << 8) | last[1], 65535);

  ImageIoRecord back{};
  vlio::loadRecord(dir.file("all.ppm"), &back, 0, vlio::Backend::Ppm);
  ASSERT_EQ(back.bitsPerChannel, 16);
  ASSERT_EQ(back.rowBytes, w * 6);
  for (int y = 0; y < 2; ++y) {
    ASSERT_EQ(0, std::memcmp(reinterpret_cast<uint8_t*>(back.data16) + size_t(y) * w * 6,
                             &buf[size_t(y) * stride], size_t(w) * 6))
        << "row " << y;
  }
}

TEST(Ppm, HostileOrDamagedFilesGiveErrors) {
  struct Case {
    const char* name;
    std::vector<uint8_t> bytes;
    const char* message;  // part of the error text
  } cases[] = {
      {"empty", {}, "not a binary PPM"},
      {"ascii ppm", ppmBytes("P3\n1 1\n255\n0 0 0\n", {}), "not a binary PPM"},
      {"maxval 1000", ppmBytes("P6\n1 1\n1000\n", std::vector<uint8_t>(6)), "maxval"},
      {"zero width", ppmBytes("P6\n0 1\n255\n", {}), "no pixels"},
      {"huge size, short data", ppmBytes("P6\n2000000000 2000000000\n255\n", std::vector<uint8_t>(6)),
       "truncated"},
      {"truncated 8-bit", ppmBytes("P6\n2 2\n255\n", std::vector<uint8_t>(11)), "truncated"},
      {"truncated 16-bit", ppmBytes("P6\n1 1\n65535\n", std::vector<uint8_t>(5)), "truncated"},
      {"number too large", ppmBytes("P6\n99999999999 1\n255\n", {}), "out of range"},
      {"header ends early", ppmBytes("P6\n1 1\n255", {}), "malformed"},
      {"garbage in header", ppmBytes("P6\nab 1\n255\n", {}), "malformed"},
  };
  TempDir dir;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vliotest::writeBytes(dir.file("bad.ppm"), c.bytes);
    ImageIoRecord rec{};
    try {
      vlio::loadRecord(dir.file("bad.ppm"), &rec, 0, vlio::Backend::Ppm);
      ADD_FAILURE() << "no error";
    } catch (const vlio::Error& e) {
      EXPECT_NE(std::string(e.what()).find(c.message), std::string::npos) << e.what();
    }
    EXPECT_EQ(rec.data8, nullptr);  // a failed load leaves the record alone
  }
}

TEST(Ppm, FailedSavesLeaveTheTargetIntact) {
  TempDir dir;
  const std::vector<uint8_t> original = ppmBytes("P6\n1 1\n255\n", {10, 20, 30});
  std::vector<uint8_t> px = {1, 2, 3};
  ImageIoRecord good{};
  good.data8 = px.data();
  good.rowBytes = 3;
  good.width = 1;
  good.height = 1;
  good.bitsPerChannel = 8;
  ImageIoRecord noBuffer = good;
  noBuffer.data8 = nullptr;
  ImageIoRecord shortRows = good;
  shortRows.rowBytes = 2;
  ImageIoRecord noProfile = good;
  noProfile.iccSize = 100;

  struct Case {
    const char* name;
    const char* target;
    const ImageIoRecord* rec;
  } cases[] = {
      {"extension this build cannot write", "keep.png", &good},
      {"no pixel buffer", "keep.ppm", &noBuffer},
      {"rowBytes below a row", "keep.ppm", &shortRows},
      {"profile size without profile", "keep.ppm", &noProfile},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    vliotest::writeBytes(dir.file(c.target), original);
    EXPECT_THROW(vlio::saveRecord(dir.file(c.target), c.rec, vlio::Backend::Ppm), vlio::Error);
    EXPECT_EQ(vliotest::readBytes(dir.file(c.target)), original);
    EXPECT_EQ(dir.entries().size(), 1u) << "a temporary file was left behind";
    std::filesystem::remove(dir.file(c.target));
  }
}

// A FIFO, a folder or a device given as the file to load is refused at once
// with its reason, by the PPM codec and by the default one (which tries the
// PPM codec first for a ".ppm" name). A FIFO must not block the load waiting
// for a writer.
TEST(LoadInput, SomethingOtherThanARegularFileIsRefusedAtOnce) {
  TempDir dir;
  ASSERT_EQ(mkfifo(dir.file("fifo.png").c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(dir.file("fifo.ppm").c_str(), 0600), 0);
  ASSERT_EQ(mkdir(dir.file("folder.png").c_str(), 0700), 0);
  ASSERT_EQ(mkdir(dir.file("folder.ppm").c_str(), 0700), 0);
  struct Case {
    std::string path;
    bool fifo;
  } cases[] = {
      {dir.file("fifo.png"), true},
      {dir.file("fifo.ppm"), true},
      {dir.file("folder.png"), false},
      {dir.file("folder.ppm"), false},
      {"/dev/null", false},
  };
  for (const Case& c : cases) {
    for (vlio::Backend backend : {vlio::Backend::Default, vlio::Backend::Ppm}) {
      SCOPED_TRACE(c.path + (backend == vlio::Backend::Ppm ? " (PPM codec)" : " (default codec)"));
      auto load = std::async(std::launch::async, [&c, backend] {
        ImageIoRecord rec{};
        try {
          vlio::loadRecord(c.path, &rec, 0, backend);
        } catch (const vlio::Error& e) {
          return std::string(e.what());
        }
        return std::string("loaded");
      });
      // A load still waiting on the FIFO after this long is stuck: a writer
      // that opens and closes the FIFO lets it end, so the test fails
      // instead of hanging.
      if (load.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        ADD_FAILURE() << "the load waits on the file";
        if (c.fifo) {
          const int fd = open(c.path.c_str(), O_WRONLY);
          if (fd >= 0) close(fd);
        }
      }
      EXPECT_EQ(load.get(), "not a regular file");
    }
  }
}

}  // namespace
