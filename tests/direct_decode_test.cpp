// Decoding straight into an image's 24-bit rows against the window's way of
// reading a file (the reader's 32-bit picture drawn into a new image): the
// same size, the same bytes in every row (padding included), the same
// profile and EXIF, and the same error when the file is refused.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "codec/picture_format.h"
#include "codec/picture_reader.h"
#include "hostile_files.h"
#include "image/cimage.h"
#include "platform/errors.h"
#include "platform/picture.h"

namespace quorvel {
namespace {

using namespace testing;

std::string FileBytes(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Result {
  int32_t width = 0, height = 0, stride = 0;
  std::vector<uint8_t> pixels;
  std::vector<uint8_t> icc, exif;
  std::string error;  // number, text and file of a refusal
  bool direct = false;
  bool rowsAsked = false;
};

std::string ErrorOf(const RuntimeError& e) { return std::to_string(e.Number()) + " " + e.Text() + " [" + e.File() + "]"; }

void Keep(const Cimage& image, Result& r) {
  r.width = image.Width();
  r.height = image.Height();
  r.stride = image.Stride();
  r.pixels.assign(image.PixelBytes().begin(), image.PixelBytes().end());
}

Result ThroughPictureObject(const std::string& bytes, const codec::ReadLimits& limits) {
  Result r;
  try {
    const codec::DecodedPicture d =
        codec::ReadPictureBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), limits, "in");
    const auto owner = std::shared_ptr<const void>(d.memory, d.memory.get());
    const StdPictureRef picture = std::make_shared<BitmapPicture>(d.width, d.height, d.memory.get(), d.stride, owner);
    Cimage image;
    EXPECT_TRUE(image.LoadPictureFromStdPicture(picture));
    Keep(image, r);
    r.icc = d.icc;
    r.exif = d.exif;
  } catch (const RuntimeError& e) {
    r.error = ErrorOf(e);
  }
  return r;
}

Result Direct(const std::string& bytes, const codec::ReadLimits& limits) {
  Result r;
  try {
    Cimage image;
    codec::BgrPicture p;
    r.direct = codec::ReadPictureBytesAsBgr(
        reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), limits, "in",
        [&](int32_t w, int32_t h) {
          EXPECT_FALSE(r.rowsAsked) << "rows asked for twice";
          r.rowsAsked = true;
          EXPECT_TRUE(image.CreateNewImage(w, h));
          return codec::BgrRows{image.PixelBytes().data(), static_cast<size_t>(image.Stride())};
        },
        p);
    if (!r.direct) return r;
    EXPECT_EQ(p.width, image.Width());
    EXPECT_EQ(p.height, image.Height());
    EXPECT_EQ(p.format, codec::PictureFormat::Jpeg);
    Keep(image, r);
    r.icc = p.icc;
    r.exif = p.exif;
  } catch (const RuntimeError& e) {
    r.error = ErrorOf(e);
  }
  return r;
}

bool IsJpeg(const std::string& bytes) {
  return codec::DetectFormat(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size()) ==
         codec::PictureFormat::Jpeg;
}

// `direct`: whether the direct path must take the file (false: it must
// leave it to the ordinary reader without having asked for rows).
void ExpectSame(const std::string& bytes, bool direct, const codec::ReadLimits& limits = {}) {
  const Result want = ThroughPictureObject(bytes, limits);
  const Result got = Direct(bytes, limits);
  if (!direct && !IsJpeg(bytes)) {
    // Not this path's format: left alone at once, refused or not.
    EXPECT_FALSE(got.direct);
    EXPECT_FALSE(got.rowsAsked);
    EXPECT_EQ(got.error, "");
    return;
  }
  EXPECT_EQ(got.error, want.error);
  if (!want.error.empty()) {
    EXPECT_FALSE(got.rowsAsked) << "rows asked for before the file was refused";
    return;
  }
  ASSERT_EQ(got.direct, direct);
  if (!direct) return;
  EXPECT_EQ(got.width, want.width);
  EXPECT_EQ(got.height, want.height);
  EXPECT_EQ(got.stride, want.stride);
  ASSERT_EQ(got.pixels.size(), want.pixels.size());
  size_t differ = 0;
  while (differ < got.pixels.size() && got.pixels[differ] == want.pixels[differ]) ++differ;
  EXPECT_EQ(differ, got.pixels.size()) << "first difference at row " << differ / std::max(1, want.stride)
                                       << ", byte " << differ % std::max(1, want.stride);
  EXPECT_EQ(got.icc, want.icc);
  EXPECT_EQ(got.exif, want.exif);
}

// An APP1 segment whose EXIF block holds only the orientation.
std::string ExifSegment(int orientation) {
  std::string tiff("II*\0\x08\0\0\0\x01\0\x12\x01\x03\0\x01\0\0\0", 18);
  tiff += static_cast<char>(orientation);
  tiff += std::string(7, '\0');  // the value's padding and no next directory
  return JpegSegment(0xE1, std::string("Exif\0\0", 6) + tiff);
}

std::string WithExifFirst(const std::string& jpeg, int orientation) {
  return jpeg.substr(0, 2) + ExifSegment(orientation) + jpeg.substr(2);
}

// Every file of the fixture folders, readable or not: a JPEG goes the direct
// way unless it is refused, anything else is left to the ordinary reader.
// QUORVEL_MORE_PICTURES may name one more folder of pictures to hold to this.
TEST(DirectJpeg, EveryFixtureGivesTheWindowsBytesOrItsError) {
  std::vector<std::string> folders{QUORVEL_TEST_DATA};
  if (const char* more = std::getenv("QUORVEL_MORE_PICTURES")) folders.emplace_back(more);
  int jpegs = 0;
  for (const std::string& folder : folders) {
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
      if (!entry.is_regular_file()) continue;
      SCOPED_TRACE(entry.path().string());
      const std::string bytes = FileBytes(entry.path().string());
      jpegs += IsJpeg(bytes);
      ExpectSame(bytes, IsJpeg(bytes));
    }
  }
  EXPECT_GE(jpegs, 8);  // the fixtures' JPEGs were all found
  ExpectSame(FileBytes(std::string(QUORVEL_ASSETS) + "/default-picture.jpg"), true);
}

// Progressive, greyscale, CMYK and a one-row picture (odd sizes, partial
// blocks), each turned every EXIF way; the default picture turned a quarter
// each way, so that a turned picture spans several blocks of rows.
TEST(DirectJpeg, EveryExifTurnOfEveryKindOfJpeg) {
  const std::string data = QUORVEL_TEST_DATA;
  for (const std::string& name : {data + "/jpeg_progressive_61x45.jpg", data + "/jpeg_gray_40x30.jpg",
                                  data + "/jpeg_cmyk_32x24.jpg", data + "/jpeg_600x1.jpg"}) {
    const std::string jpeg = FileBytes(name);
    for (int orientation = 1; orientation <= 8; ++orientation) {
      SCOPED_TRACE(name + " orientation " + std::to_string(orientation));
      ExpectSame(WithExifFirst(jpeg, orientation), true);
    }
  }
  const std::string photo = FileBytes(std::string(QUORVEL_ASSETS) + "/default-picture.jpg");
  for (int orientation : {6, 8}) {
    SCOPED_TRACE("default picture, orientation " + std::to_string(orientation));
    ExpectSame(WithExifFirst(photo, orientation), true);
  }
}

TEST(DirectJpeg, LimitsAndLateExifLeaveItToTheOrdinaryReader) {
  const std::string progressive = FileBytes(std::string(QUORVEL_TEST_DATA) + "/jpeg_progressive_61x45.jpg");
  // Over the pixel limit, turned or not: refused before any row is asked for.
  ExpectSame(progressive, true, codec::ReadLimits{.maxPixels = 61 * 45 - 1});
  ExpectSame(WithExifFirst(progressive, 6), true, codec::ReadLimits{.maxPixels = 61 * 45 - 1});
  // A buffer limit that the picture meets upright (rows of 184 bytes) but
  // not turned (rows of 136 bytes, 61 of them): the turned size is held to it.
  ExpectSame(WithExifFirst(progressive, 6), true, codec::ReadLimits{.maxBufferBytes = 184 * 45});

  // An EXIF turn that shows up only after the first scan: the direct path
  // cannot know it before it writes, and must leave the file to the reader.
  const size_t second = progressive.find("\xFF\xDA", progressive.find("\xFF\xDA") + 2);
  ASSERT_NE(second, std::string::npos);
  const std::string late = progressive.substr(0, second) + ExifSegment(6) + progressive.substr(second);
  ExpectSame(late, false);
  EXPECT_EQ(ThroughPictureObject(late, {}).width, 45);  // the reader did see the turn
  // A late EXIF block that agrees with the early one changes nothing.
  ExpectSame(WithExifFirst(late, 6), true);
}

}  // namespace
}  // namespace quorvel
