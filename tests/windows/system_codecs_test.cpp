// The Windows build hands pictures to the system's decoders only after its
// own header checks: a picture over a limit, or one whose header is damaged,
// is refused from its bytes alone.
#include <gtest/gtest.h>

#include <string>

#include <cstring>

#include "codec/picture_reader.h"
#include "hostile_files.h"
#include "image/cimage.h"
#include "platform/picture_loader.h"

namespace {

using namespace quorvel;
using namespace quorvel::testing;

TEST(SystemCodecs, SizesOverTheLimitsAreRefusedFromTheHeader) {
  const struct {
    const char* what;
    std::string bytes;
    int64_t width, height;
    bool hard;
  } cases[] = {
      {"TIFF past the hard limit", TiffClaiming(100000, 100000, 1, 16), 100000, 100000, true},
      {"TIFF past the pixel limit", TiffClaiming(5000, 5000, 1, 16), 5000, 5000, false},
      {"PNG past the hard limit", PngClaiming(100000, 100000, 16), 100000, 100000, true},
      {"PNG past the pixel limit", PngClaiming(5000, 5000, 16), 5000, 5000, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto* data = reinterpret_cast<const uint8_t*>(c.bytes.data());
    try {
      codec::CheckPictureHeader(data, c.bytes.size(), {.maxPixels = 1000000});
      ADD_FAILURE() << "accepted";
    } catch (const codec::PictureTooLarge& e) {
      EXPECT_EQ(e.Width(), c.width);
      EXPECT_EQ(e.Height(), c.height);
      EXPECT_EQ(e.HardLimit(), c.hard);
    }
  }
}

TEST(SystemCodecs, DamagedHeadersAreRefusedWithAReason) {
  const struct {
    const char* what;
    std::string bytes;
    const char* reason;
  } cases[] = {
      {"TIFF whose directory lies past the end", std::string("II*\0\xff\xff\0\0", 8) + std::string(8, '\0'),
       "no image directory"},
      {"TIFF without a width", std::string("II*\0\x08\0\0\0\0\0", 10), "no image width"},
      {"WebP cut short", std::string("RIFF\x10\0\0\0WEBPVP8 ", 16) + std::string(8, '\0'), "damaged WebP header"},
      {"WebP without its frame start", std::string("RIFF\x16\0\0\0WEBPVP8 \x0a\0\0\0", 20) + std::string(10, '\0'),
       "frame start code"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      codec::ReadPictureBytes(reinterpret_cast<const uint8_t*>(c.bytes.data()), c.bytes.size(), {}, "x");
      ADD_FAILURE() << "read";
    } catch (const RuntimeError& e) {
      EXPECT_EQ(e.Number(), kErrInvalidPicture);
      EXPECT_NE(e.Text().find(c.reason), std::string::npos) << e.Text();
    }
  }
}


// A WebP's canvas is held to the limits by our own header check; the file is
// read where the system has a WebP decoder and refused with the reason where
// it has none (Wine has none).
TEST(SystemCodecs, WebpIsHeldToTheLimitsAndReadWhereTheSystemHasADecoder) {
  // VP8X, canvas 20000 x 20000: the sizes less one, 24 bits each.
  const std::string huge = std::string("RIFF\x16\0\0\0WEBPVP8X\x0a\0\0\0\0\0\0\0", 24) + std::string("\x1f\x4e\0\x1f\x4e\0", 6);
  try {
    codec::ReadPictureBytes(reinterpret_cast<const uint8_t*>(huge.data()), huge.size(), {}, "x");
    ADD_FAILURE() << "read";
  } catch (const codec::PictureTooLarge& e) {
    EXPECT_EQ(e.Width(), 20000);
    EXPECT_EQ(e.Height(), 20000);
  }
  try {
    const codec::DecodedPicture picture =
        codec::ReadPictureFile(std::string(QUORVEL_TEST_DATA) + "/webp_lossless_rgba_6x4.webp");
    EXPECT_EQ(picture.width, 6);
    EXPECT_EQ(picture.height, 4);
    EXPECT_TRUE(picture.hasAlpha);
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.Number(), kErrInvalidPicture);
    EXPECT_NE(e.Text().find("WebP is not read here: the system has no decoder for it"), std::string::npos) << e.Text();
  }
}

// BMP and JPEG pictures are the system's own picture objects here: their
// HiMetric size is the system's, and drawn 1:1 into an image they give the
// very pixels the reader decodes.
TEST(SystemPictures, DrawTheReadersPixelsAtTheirHiMetricSize) {
  const struct {
    std::string path;
    int32_t width, height, hiWidth, hiHeight;
  } cases[] = {
      {std::string(QUORVEL_ASSETS) + "/default-picture.jpg", 1024, 768, 27093, 20320},
      {std::string(QUORVEL_TEST_DATA) + "/bmp24_5x2.bmp", 5, 2, 132, 53},
      {std::string(QUORVEL_TEST_DATA) + "/bmp8_7x3_pal16.bmp", 7, 3, 185, 79},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    const StdPictureRef picture = LoadPicture(c.path);
    ASSERT_TRUE(picture);
    EXPECT_EQ(dynamic_cast<const BitmapPicture*>(picture.get()), nullptr) << "not the system's picture object";
    EXPECT_EQ(picture->Width(), c.hiWidth);
    EXPECT_EQ(picture->Height(), c.hiHeight);
    Cimage image;
    ASSERT_TRUE(image.LoadPictureFromStdPicture(picture));
    ASSERT_EQ(image.Width(), c.width);
    ASSERT_EQ(image.Height(), c.height);
    const codec::DecodedPicture decoded = codec::ReadPictureFile(c.path);
    int differing = 0;
    for (int32_t y = 0; y < c.height; ++y)
      for (int32_t x = 0; x < c.width; ++x)
        differing += std::memcmp(decoded.Row(y) + 4 * x, image.PixelBytes().data() + y * image.Stride() + 3 * x, 3) != 0;
    EXPECT_EQ(differing, 0);
  }
}

}  // namespace
