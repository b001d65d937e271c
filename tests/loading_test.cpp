/*
 * Checks that picture files and in-memory bytes become upright 24-bit Cimage buffers of the right
 * size and colours, and that bad input raises a RuntimeError with a clear reason. FakePicture
 * stands in for a StdPicture, so the HiMetric-to-pixel conversion and the single Render call can
 * be checked without a decoder. ScreenScope changes the global twips-per-pixel measures for one
 * test and restores them afterwards. Real fixtures go through LoadPicture and then
 * LoadPictureFromStdPicture, and are read back with Rgb. Broken files must report an error number,
 * a reason, and the path of the file that failed.
 */
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "image/cimage.h"
#include "platform/errors.h"
#include "platform/picture_loader.h"
#include "platform/screen.h"

namespace quorvel {
namespace {

// Fixture paths are resolved against the build's QUORVEL_TEST_DATA directory.
std::string DataFile(const std::string& name) { return std::string(QUORVEL_TEST_DATA) + "/" + name; }

// A picture that only reports its HiMetric size and records how it is used.
struct FakePicture : StdPicture {
  int32_t hmWidth, hmHeight;
  mutable std::vector<std::string> reads;
  std::vector<std::array<int32_t, 9>> renders;
  FakePicture(int32_t w, int32_t h) : hmWidth(w), hmHeight(h) {}
  int32_t Width() const override {
    reads.push_back("Width");
    return hmWidth;
  }
  int32_t Height() const override {
    reads.push_back("Height");
    return hmHeight;
  }
  void Render(HDC hdc, int32_t x, int32_t y, int32_t cx, int32_t cy, int32_t xSrc, int32_t ySrc, int32_t cxSrc,
              int32_t cySrc, const void* bounds) override {
    EXPECT_EQ(bounds, nullptr);
    // The device context is cast to int32_t so that each call fits one nine-number record.
    renders.push_back({int32_t(hdc), x, y, cx, cy, xSrc, ySrc, cxSrc, cySrc});
  }
};

// Screen measures changed for one test and put back after it.
struct ScreenScope {
  // The default initializer runs before the constructor body, so saved holds the measures from
  // before this scope changed them.
  ScreenInfo saved = Screen();
  ScreenScope(float x, float y) {
    Screen().TwipsPerPixelX = x;
    Screen().TwipsPerPixelY = y;
  }
  ~ScreenScope() { Screen() = saved; }
};

// With the measures the tests run under, 27093 x 20320 HiMetric becomes 1024 x 768, and the
// 3072-byte stride needs no padding.
TEST(LoadPictureFromStdPicture, ConvertsHiMetricAndRendersTheWholePictureUpright) {
  Cimage img;
  auto pic = std::make_shared<FakePicture>(27093, 20320);
  ASSERT_TRUE(img.LoadPictureFromStdPicture(pic));
  EXPECT_EQ(img.Width(), 1024);
  EXPECT_EQ(img.Height(), 768);
  EXPECT_EQ(img.Stride(), 3072);
  ASSERT_EQ(pic->renders.size(), 1u);
  // The source starts at y = 20320 with height -20320, so the picture is read bottom to top and
  // lands upright in the top-down buffer.
  const std::array<int32_t, 9> expected{int32_t(img.Hdc()), 0, 0, 1024, 768, 0, 20320, 27093, -20320};
  EXPECT_EQ(pic->renders[0], expected);
  EXPECT_EQ(pic->reads, (std::vector<std::string>{"Width", "Height", "Height", "Width", "Height"}));
}

// Results match rounding hm x 1440 / (2540 x twips) to the nearest pixel. At 15 twips, 13 gives
// 0.49, so 0, and 14 gives 0.53, so 1. 1491308 x 1440 = 2,147,483,520 still fits in 32 bits, and
// the next length does not.
TEST(LoadPictureFromStdPicture, PixelSizeTable) {
  const struct {
    int32_t hm;
    float twips;
    int32_t px;
  } cases[] = {
      {27093, 15, 1024}, {20320, 15, 768}, {27093, 12, 1280}, {13, 15, 0}, {14, 15, 1},
      {1491308, 15, 56364},   // last length whose product fits 32 bits
      {1491309, 15, 56364},   // beyond it the product is still formed without wrapping
      {10000000, 15, 377953}, {-27093, 15, -1024},
  };
  for (const auto& c : cases) {
    ScreenScope screen(c.twips, c.twips);
    Cimage img;
    ASSERT_TRUE(img.CreateNewImage(2, 2));
    // One row high (14 HiMetric), so that even the widest case makes a buffer that fits.
    auto pic = std::make_shared<FakePicture>(c.hm, 14);
    const bool made = img.LoadPictureFromStdPicture(pic);
    // Zero and negative widths take the else branch: the load fails and the earlier 2 x 2 image is
    // kept.
    if (c.px >= 1) {
      EXPECT_TRUE(made);
      EXPECT_EQ(img.Width(), c.px) << c.hm << " at " << c.twips;
      EXPECT_EQ(img.Height(), 1);
    } else {
      // Below one pixel: the old image stays and nothing is rendered.
      EXPECT_FALSE(made) << c.hm;
      EXPECT_EQ(img.Width(), 2);
      EXPECT_TRUE(pic->renders.empty());
    }
  }
}

// A null picture returns false before anything is replaced: the device context and size stay the
// same.
TEST(LoadPictureFromStdPicture, NullPictureChangesNothing) {
  Cimage img;
  ASSERT_TRUE(img.CreateNewImage(3, 3));
  const HDC dc = img.Hdc();
  EXPECT_FALSE(img.LoadPictureFromStdPicture(nullptr));
  EXPECT_EQ(img.Hdc(), dc);
  EXPECT_EQ(img.Width(), 3);
}

// The width is divided by the X measure (15, giving 1024) and the height by the Y measure (12,
// giving 1280).
TEST(LoadPictureFromStdPicture, HorizontalAndVerticalUseTheirOwnScreenMeasure) {
  ScreenScope screen(15, 12);
  Cimage img;
  ASSERT_TRUE(img.LoadPictureFromStdPicture(std::make_shared<FakePicture>(27093, 27093)));
  EXPECT_EQ(img.Width(), 1024);
  EXPECT_EQ(img.Height(), 1280);
}

struct Pixel {
  int x, y;
  uint8_t r, g, b;
};

// Loads a fixture through the window's path and returns the image.
void LoadFixture(Cimage& img, const std::string& name) {
  // A loaded fixture goes through the same two steps as the window: decode, then convert.
  ASSERT_TRUE(img.LoadPictureFromStdPicture(LoadPicture(DataFile(name))));
}

// Pixels are stored blue, green, red, with row y starting at y * Stride. The bytes are reordered
// here into red, green, blue.
std::array<uint8_t, 3> Rgb(const Cimage& img, int x, int y) {
  const uint8_t* p = img.PixelBytes().data() + y * img.Stride() + 3 * x;
  return {p[2], p[1], p[0]};
}

TEST(LoadPicture, ValidFixturesLoadAtTheirSizeWithExactPixels) {
  const struct {
    const char* file;
    int w, h;
    std::vector<Pixel> pixels;
  } cases[] = {
      {"bmp24_5x2.bmp", 5, 2,
       {{0, 0, 255, 0, 0}, {1, 0, 0, 255, 0}, {2, 0, 0, 0, 255}, {3, 0, 255, 255, 255}, {4, 0, 0, 0, 0},
        {0, 1, 255, 255, 0}, {1, 1, 0, 255, 255}, {2, 1, 255, 0, 255}, {3, 1, 128, 128, 128}, {4, 1, 16, 32, 64}}},
      {"bmp24_5x2_topdown.bmp", 5, 2, {{0, 0, 255, 0, 0}, {4, 1, 16, 32, 64}, {3, 1, 128, 128, 128}}},
      {"bmp8_7x3_pal16.bmp", 7, 3, {{0, 0, 0, 0, 0}, {6, 0, 0, 128, 128}, {0, 2, 0, 255, 255}, {6, 2, 0, 0, 128}}},
      {"bmp24_1x1.bmp", 1, 1, {{0, 0, 18, 52, 86}}},
      {"bmp24_1x600.bmp", 1, 600, {{0, 0, 255, 0, 0}, {0, 599, 0, 0, 255}}},
      {"gif_anim3_16x16.gif", 16, 16, {{0, 0, 255, 0, 0}, {5, 5, 255, 0, 0}, {10, 10, 255, 0, 0}}},
      // The transparent quadrant shows what was under it: the new image's black.
      {"gif_transparent_16x16.gif", 16, 16,
       {{0, 0, 255, 0, 0}, {15, 0, 0, 255, 0}, {0, 15, 0, 0, 255}, {15, 15, 0, 0, 0}}},
      // The last row is fully transparent: it shows the black under it.
      {"png_rgba_6x4.png", 6, 4, {{0, 0, 220, 30, 30}, {2, 1, 220, 30, 30}, {3, 1, 30, 50, 210}, {5, 0, 30, 50, 210}, {5, 3, 0, 0, 0}}},
      // 16-bit samples are read by their high byte.
      {"png16_rgb_5x3.png", 5, 3, {{0, 0, 200, 0, 20}, {2, 1, 200, 40, 20}, {3, 1, 20, 40, 220}, {4, 2, 20, 80, 220}}},
      {"tiff_rgb_7x5.tif", 7, 5, {{0, 0, 220, 30, 30}, {6, 0, 30, 170, 40}, {0, 4, 30, 50, 210}, {6, 4, 235, 215, 40}}},
#if !defined(_WIN32)  // Windows has no system WebP codec
      // Lossless WebP with the PNG's alpha: half-transparent row 2 is drawn over black.
      {"webp_lossless_rgba_6x4.webp", 6, 4, {{0, 0, 220, 30, 30}, {5, 1, 30, 50, 210}, {0, 2, 110, 15, 15}, {5, 3, 0, 0, 0}}},
#endif
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Cimage img;
    LoadFixture(img, c.file);
    EXPECT_EQ(img.Width(), c.w);
    EXPECT_EQ(img.Height(), c.h);
    for (const auto& p : c.pixels) {
      EXPECT_EQ(Rgb(img, p.x, p.y), (std::array<uint8_t, 3>{p.r, p.g, p.b})) << "at " << p.x << "," << p.y;
    }
  }
}

// JPEG colours are checked by their dominant channel, which catches swaps and flips.
TEST(LoadPicture, JpegFixturesLoadUprightWithTheirColours) {
  enum Colour { Red, Green, Blue, Yellow, GreyDark, GreyLight };
  // JPEG is lossy, so colours are judged by thresholds; the greys must still have all three
  // channels exactly equal.
  auto check = [](std::array<uint8_t, 3> c, Colour want) {
    const int r = c[0], g = c[1], b = c[2];
    switch (want) {
      case Red: return r > 150 && g < 80 && b < 80;
      case Green: return g > 120 && r < 80 && b < 80;
      case Blue: return b > 150 && r < 80 && g < 80;
      case Yellow: return r > 180 && g > 160 && b < 80;
      case GreyDark: return r == g && g == b && r < 60;
      case GreyLight: return r == g && g == b && r > 190;
    }
    return false;
  };
  // jpeg_data_named.bmp is a JPEG with a .bmp name, so the loader must pick the format by content,
  // not by extension.
  const struct {
    const char* file;
    int w, h;
    std::vector<std::tuple<int, int, Colour>> probes;
  } cases[] = {
      {"jpeg_600x1.jpg", 600, 1, {{0, 0, Red}, {599, 0, Blue}}},
      {"jpeg_progressive_61x45.jpg", 61, 45, {{15, 11, Red}, {45, 11, Green}, {15, 33, Blue}, {45, 33, Yellow}}},
      {"jpeg_gray_40x30.jpg", 40, 30, {{10, 7, GreyDark}, {30, 22, GreyLight}}},
      {"jpeg_cmyk_32x24.jpg", 32, 24, {{8, 6, Red}, {24, 6, Green}, {8, 18, Blue}, {24, 18, Yellow}}},
      {"jpeg_data_named.bmp", 32, 24, {{8, 6, Red}, {24, 6, Green}, {8, 18, Blue}, {24, 18, Yellow}}},
      // EXIF orientation 6: the picture is turned a quarter clockwise to stand upright.
      {"jpeg_exif_rotated_32x24.jpg", 24, 32, {{6, 8, Blue}, {18, 8, Red}, {6, 24, Yellow}, {18, 24, Green}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    Cimage img;
    LoadFixture(img, c.file);
    EXPECT_EQ(img.Width(), c.w);
    EXPECT_EQ(img.Height(), c.h);
    for (const auto& [x, y, colour] : c.probes) {
      const auto rgb = Rgb(img, x, y);
      EXPECT_TRUE(check(rgb, colour)) << "at " << x << "," << y << ": " << int(rgb[0]) << "," << int(rgb[1]) << ","
                                      << int(rgb[2]);
    }
  }
}

TEST(LoadPicture, DefaultPictureMeasures27093By20320HiMetric) {
  auto pic = LoadPicture(std::string(QUORVEL_ASSETS) + "/default-picture.jpg");
  EXPECT_EQ(pic->Width(), 27093);
  EXPECT_EQ(pic->Height(), 20320);
  Cimage img;
  ASSERT_TRUE(img.LoadPictureFromStdPicture(pic));
  EXPECT_EQ(img.Width(), 1024);
  EXPECT_EQ(img.Height(), 768);
  // The identity case copies pixels exactly.
  const auto& bmp = dynamic_cast<const BitmapPicture&>(*pic);
  // Corners and centre are sampled along each axis.
  for (int y : {0, 383, 767})
    for (int x : {0, 511, 1023}) {
      const uint8_t* src = bmp.Row(y) + size_t(x) * 4;
      const uint8_t* dst = img.PixelBytes().data() + y * 3072 + 3 * x;
      EXPECT_EQ(std::memcmp(src, dst, 3), 0) << x << "," << y;
    }
}

// Each case checks the error number, the reason text, and that File() names the path that was
// asked for.
TEST(LoadPicture, BrokenFilesFailWithAClearReason) {
  const struct {
    const char* file;
    int32_t number;
    const char* reason;
  } cases[] = {
      {"empty.bmp", kErrInvalidPicture, "empty file"},
      {"text_as_jpg.jpg", kErrInvalidPicture, "not a BMP, JPEG, GIF, PNG, TIFF or WebP file"},
      {"jpeg_bad_header.jpg", kErrInvalidPicture, "JPEG"},
      {"bmp_huge_100000x100000.bmp", kErrInvalidPicture, "too large: 100000 x 100000"},
      {"no_such_file.bmp", kErrFileNotFound, "File not found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    try {
      LoadPicture(DataFile(c.file));
      ADD_FAILURE() << "loaded";
    } catch (const RuntimeError& e) {
      EXPECT_EQ(e.Number(), c.number);
      EXPECT_NE(e.Text().find(c.reason), std::string::npos) << e.Text();
      EXPECT_EQ(e.File(), DataFile(c.file));
      if (c.number == kErrInvalidPicture) {
        // rfind with a start of 0 tests whether the text begins with "Invalid picture: ".
        EXPECT_EQ(e.Text().rfind("Invalid picture: ", 0), 0u) << e.Text();
      }
    }
  }
}

// Files that a careful loader may either read or refuse: never a crash, and
// when they load, the size is right.
TEST(LoadPicture, TolerableFilesLoadAtTheirTrueSizeOrFailCleanly) {
  const struct {
    const char* file;
    int w, h;
  } cases[] = {{"jpeg_truncated.jpg", 128, 96}, {"gif_bogus_screen.gif", 8, 8}};
  // A case passes either way: it loads at its true size, or it throws kErrInvalidPicture. Any
  // other exception, or a crash, fails the test.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    try {
      Cimage img;
      LoadFixture(img, c.file);
      EXPECT_EQ(img.Width(), c.w);
      EXPECT_EQ(img.Height(), c.h);
    } catch (const RuntimeError& e) {
      EXPECT_EQ(e.Number(), kErrInvalidPicture) << e.what();
    }
  }
}

TEST(LoadPicture, ReadsFromMemoryTheSameWay) {
  std::ifstream in(DataFile("bmp24_5x2.bmp"), std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  auto pic = LoadPictureFromBytes(ss.str(), "memory");
  // The width is reported in HiMetric, so 5 pixels must convert back to the same value the screen
  // measures give.
  EXPECT_EQ(pic->Width(), PixelsToHiMetric(5));
  // Empty bytes are refused, just as an empty file is.
  EXPECT_THROW(LoadPictureFromBytes(std::string(), "memory"), RuntimeError);
}

}  // namespace
}  // namespace quorvel
