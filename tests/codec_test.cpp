// The picture reader's formats and the writer's round trips.
#include <gtest/gtest.h>

#include <array>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "codec/picture_reader.h"
#include "codec/picture_writer.h"
#include "hostile_files.h"
#include "platform/errors.h"

namespace quorvel {
namespace {

using namespace testing;
using codec::PictureFormat;

std::string Fixture(const std::string& name) {
  std::ifstream in(std::string(QUORVEL_TEST_DATA) + "/" + name, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

codec::DecodedPicture Read(const std::string& bytes, const codec::ReadLimits& limits = {}) {
  return codec::ReadPictureBytes(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size(), limits, "test");
}

// Pixels as 0xAARRGGBB, row by row from the top.
std::vector<uint32_t> Argb(const codec::DecodedPicture& p) {
  std::vector<uint32_t> out;
  for (int32_t y = 0; y < p.height; ++y) {
    for (int32_t x = 0; x < p.width; ++x) {
      const uint8_t* px = p.Row(y) + 4 * x;
      out.push_back(uint32_t(px[3]) << 24 | px[2] << 16 | px[1] << 8 | px[0]);
    }
  }
  return out;
}

std::string Bytes(std::initializer_list<int> values) {
  std::string s;
  for (int v : values) s += static_cast<char>(v);
  return s;
}

TEST(BmpReader, HeaderKindsDepthsAndCodings) {
  const uint32_t R = 0xFFFF0000, G = 0xFF00FF00, B = 0xFF0000FF, W = 0xFFFFFFFF, K = 0xFF000000, T = 0x00000000;
  const struct {
    const char* what;
    BmpParts parts;
    int w, h;
    bool alpha;
    std::vector<uint32_t> pixels;
  } cases[] = {
      {"OS/2 core header, 24-bit, bottom-up",
       {.width = 2, .height = 2, .headerSize = 12, .pixels = Bytes({0, 0, 255, 0, 255, 0, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0})},
       2, 2, false, {B, K, R, G}},
      {"OS/2 core header, 8-bit with 3-byte palette entries",
       {.width = 2, .height = 1, .bpp = 8, .headerSize = 12, .palette = {0xFF0000, 0x00FF00}, .pixels = Bytes({1, 0, 0, 0})},
       2, 1, false, {G, R}},
      {"1-bit, 9 wide: bits run across a byte",
       {.width = 9, .height = 1, .bpp = 1, .palette = {0x000000, 0xFFFFFF}, .pixels = Bytes({0xA5, 0x80, 0, 0})},
       9, 1, false, {W, K, W, K, K, W, K, W, W}},
      {"4-bit with a 3-colour palette; an index past it is black",
       {.width = 3, .height = 1, .bpp = 4, .palette = {0xFF0000, 0x00FF00, 0x0000FF}, .colorsUsed = 3,
        .pixels = Bytes({0x21, 0x90, 0, 0})},
       3, 1, false, {B, G, K}},
      {"8-bit top-down",
       {.width = 1, .height = -2, .bpp = 8, .palette = {0xFF0000, 0x0000FF}, .pixels = Bytes({0, 0, 0, 0, 1, 0, 0, 0})},
       1, 2, false, {R, B}},
      {"16-bit default 5-5-5",
       {.width = 2, .height = 1, .bpp = 16, .pixels = Bytes({0x00, 0x7C, 0x1F, 0x00})}, 2, 1, false, {R, B}},
      {"16-bit 5-6-5 bit fields after a 40-byte header",
       {.width = 2, .height = 1, .bpp = 16, .compression = 3, .masks = {0xF800, 0x07E0, 0x001F},
        .pixels = Bytes({0xE0, 0x07, 0x00, 0xF8})},
       2, 1, false, {G, R}},
      {"32-bit BI_RGB: the fourth byte is not alpha",
       {.width = 1, .height = 1, .bpp = 32, .pixels = Bytes({0x10, 0x20, 0x30, 0x00})}, 1, 1, false, {0xFF302010}},
      {"32-bit version 5 header with an alpha mask",
       {.width = 2, .height = 1, .bpp = 32, .compression = 3, .headerSize = 124,
        .masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, .pixels = Bytes({0x10, 0x20, 0x30, 0x80, 1, 2, 3, 0})},
       2, 1, true, {0x80302010, 0x00030201}},
      {"32-bit alpha bit fields after a 40-byte header",
       {.width = 1, .height = 1, .bpp = 32, .compression = 6, .masks = {0xFF, 0xFF00, 0xFF0000, 0xFF000000},
        .pixels = Bytes({0x10, 0x20, 0x30, 0x40})},
       1, 1, true, {0x40102030}},
      {"32-bit alpha mask with every alpha 0 means opaque",
       {.width = 1, .height = 1, .bpp = 32, .compression = 3, .headerSize = 108,
        .masks = {0xFF0000, 0xFF00, 0xFF, 0xFF000000}, .pixels = Bytes({0x10, 0x20, 0x30, 0})},
       1, 1, false, {0xFF302010}},
      // Bottom row: run of 2 (index 1), absolute 3 (0, 1, 0, padded), end of
      // line; then a move right 1 and up 1 to the top row, one pixel, end of
      // picture. What was skipped stays transparent.
      {"RLE8 with runs, absolute pixels, delta and an early end",
       {.width = 5, .height = 3, .bpp = 8, .compression = 1, .palette = {0xFF0000, 0x0000FF},
        .pixels = Bytes({2, 1, 0, 3, 0, 1, 0, 0, 0, 0, 0, 2, 1, 1, 1, 0, 0, 1})},
       5, 3, true, {T, R, T, T, T, T, T, T, T, T, B, B, R, B, R}},
      {"RLE4 with a run of alternating indices and an odd absolute run",
       {.width = 4, .height = 2, .bpp = 4, .compression = 2, .palette = {0xFF0000, 0x00FF00, 0x0000FF},
        .pixels = Bytes({4, 0x12, 0, 0, 0, 3, 0x01, 0x20, 1, 0x00, 0, 1})},
       4, 2, false, {R, G, B, R, G, B, G, B}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const codec::DecodedPicture p = Read(Bmp(c.parts));
    EXPECT_EQ(p.format, PictureFormat::Bmp);
    EXPECT_EQ(p.width, c.w);
    EXPECT_EQ(p.height, c.h);
    EXPECT_EQ(p.hasAlpha, c.alpha);
    EXPECT_EQ(Argb(p), c.pixels);
  }
}

TEST(BmpReader, RefusesWhatItCannotHoldOrRead) {
  const struct {
    const char* what;
    BmpParts parts;
    const char* reason;
  } cases[] = {
      {"rows missing", {.width = 4, .height = 4, .pixels = std::string(20, '\0')}, "file too short for the 4 x 4"},
      {"bit depth 7", {.width = 1, .height = 1, .bpp = 7, .pixels = std::string(4, '\0')}, "unsupported BMP bit depth 7"},
      {"RLE8 at 4 bits", {.width = 1, .height = 1, .bpp = 4, .compression = 1, .pixels = std::string(4, '\0')},
       "run-length coding does not match"},
      {"top-down RLE", {.width = 1, .height = -1, .bpp = 8, .compression = 1, .pixels = std::string(4, '\0')},
       "top-down BMP cannot be run-length coded"},
      {"embedded PNG", {.width = 1, .height = 1, .compression = 5, .pixels = std::string(4, '\0')},
       "BMP holding PNG data is not supported"},
      {"header of 20 bytes", {.width = 1, .height = 1, .headerSize = 20, .pixels = std::string(4, '\0')},
       "unsupported BMP header size 20"},
      {"empty colour mask", {.width = 1, .height = 1, .bpp = 16, .compression = 3, .masks = {0, 0xFF, 0xFF00},
       .pixels = std::string(4, '\0')}, "colour mask is empty"},
      // Pixels that would be read from the headers themselves.
      {"pixel data at offset 0", {.width = 1, .height = 1, .pixels = Bytes({1, 2, 3, 0}), .offBits = 0},
       "BMP pixel data begin inside its headers"},
      {"pixel data among the bit masks after a 40-byte header",
       {.width = 1, .height = 1, .bpp = 16, .compression = 3, .masks = {0xF800, 0x07E0, 0x001F},
        .pixels = std::string(4, '\0'), .offBits = 14 + 40 + 4},
       "BMP pixel data begin inside its headers"},
      {"pixel data inside a colour table of 2 colours used",
       {.width = 1, .height = 1, .bpp = 8, .palette = {0xFF0000, 0x00FF00}, .colorsUsed = 2,
        .pixels = std::string(4, '\0'), .offBits = 14 + 40 + 4},
       "BMP pixel data begin inside its headers"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    try {
      Read(Bmp(c.parts));
      ADD_FAILURE() << "read";
    } catch (const RuntimeError& e) {
      EXPECT_EQ(e.Number(), kErrInvalidPicture);
      EXPECT_NE(e.Text().find(c.reason), std::string::npos) << e.Text();
    }
  }
}

TEST(JpegReader, CountsDataOnlyUpToEndOfImageWhereverTheFrameIs) {
  // The real picture with padding after EOI, or with its frame after 1 MiB
  // of APP segments, still reads: the rule refuses only missing data.
  const std::string jpeg = Fixture("jpeg_data_named.bmp");
  std::string apps("\xFF\xD8", 2);
  for (int i = 0; i < 17; ++i) apps += JpegSegment(0xE9, std::string(65533, 'a'));
  for (const std::string& bytes : {jpeg + std::string(100000, '\0'), apps + jpeg.substr(2)}) {
    const codec::DecodedPicture p = Read(bytes);
    EXPECT_EQ(p.width, 32);
    EXPECT_EQ(p.height, 24);
  }
}

TEST(Reader, KeepsProfileAndExifAndAppliesJpegOrientation) {
  const codec::DecodedPicture rotated = Read(Fixture("jpeg_exif_rotated_32x24.jpg"));
  EXPECT_EQ(rotated.width, 24);
  EXPECT_EQ(rotated.height, 32);
  ASSERT_GE(rotated.exif.size(), 8u);
  EXPECT_TRUE(std::memcmp(rotated.exif.data(), "II*\0", 4) == 0 || std::memcmp(rotated.exif.data(), "MM\0*", 4) == 0);
}

// Grey TIFF goes through libtiff's RGBA reader rather than the plain RGB path.
TEST(Reader, GreyTiffThroughTheRgbaReader) {
  const codec::DecodedPicture p = Read(TiffClaiming(3, 2, 1, 6, Bytes({0, 128, 255, 10, 20, 30})));
  EXPECT_EQ(p.format, PictureFormat::Tiff);
  EXPECT_FALSE(p.hasAlpha);
  EXPECT_EQ(Argb(p), (std::vector<uint32_t>{0xFF000000, 0xFF808080, 0xFFFFFFFF, 0xFF0A0A0A, 0xFF141414, 0xFF1E1E1E}));
}

// Grey with alpha, 8 and 16 bits, alpha associated or not, samples together
// or in planes, in a strip or a tile: the TIFF reads as the same straight
// pixels stored in a PNG do. Associated pixels are stored premultiplied
// (alpha 51 and 85 divide 255, so the grey comes back exactly).
TEST(Reader, GreyAndAlphaTiffReadsAsTheSamePixelsInPng) {
  const uint32_t kUnassociated = 2, kAssociated = 1, kContig = 1, kPlanes = 2;
  const struct {
    const char* what;
    int bits;
    uint32_t extra, planar;
    bool tiled;
  } cases[] = {
      {"8-bit unassociated", 8, kUnassociated, kContig, false},
      {"8-bit associated", 8, kAssociated, kContig, false},
      {"16-bit unassociated", 16, kUnassociated, kContig, false},
      {"16-bit associated", 16, kAssociated, kContig, false},
      {"8-bit unassociated in planes", 8, kUnassociated, kPlanes, false},
      {"16-bit associated in planes", 16, kAssociated, kPlanes, false},
      {"16-bit unassociated in a tile", 16, kUnassociated, kContig, true},
  };
  // Grey and alpha of 2 x 2 pixels, straight; 16-bit samples carry low bits
  // that 8 bits drop.
  const std::array<std::pair<int, int>, 4> straight[] = {
      {{{100, 128}, {37, 200}, {0, 255}, {255, 0}}},    // unassociated
      {{{100, 51}, {150, 85}, {0, 255}, {255, 255}}},  // associated (exact after dividing)
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    const auto& px = straight[c.extra == kAssociated];
    const int bytes = c.bits / 8;
    const uint32_t most = bytes == 1 ? 255 : 65535;
    // A sample at the file's depth; 16-bit grey carries low bits that 8 bits drop.
    auto sample = [&](int v8, bool isAlpha) {
      return bytes == 1 ? uint32_t(v8) : uint32_t(v8) * 257 - (isAlpha || v8 == 0 ? 0 : 70);
    };
    auto put = [&](std::string& s, uint32_t v, bool bigEndian) {
      if (bytes == 1) {
        s += static_cast<char>(v);
      } else if (bigEndian) {
        Be16(s, v);
      } else {
        Le16(s, v);
      }
    };
    // The PNG: grey and alpha (colour type 4), straight.
    std::string scanlines;
    for (int y = 0; y < 2; ++y) {
      scanlines += '\0';
      for (int x = 0; x < 2; ++x) {
        put(scanlines, sample(px[2 * y + x].first, false), true);
        put(scanlines, sample(px[2 * y + x].second, true), true);
      }
    }
    const codec::DecodedPicture png = Read(PngOf(2, 2, c.bits, 4, scanlines));
    // The TIFF: as stored, premultiplied when associated.
    std::string grey, alpha;
    const int rowPixels = c.tiled ? 16 : 2, rows = c.tiled ? 16 : 2;
    for (int y = 0; y < rows; ++y) {
      for (int x = 0; x < rowPixels; ++x) {
        const auto [g8, a8] = x < 2 && y < 2 ? px[2 * y + x] : std::pair{0, 0};
        const uint32_t g = sample(g8, false), a = sample(a8, true);
        put(grey, c.extra == kAssociated ? (g * a + most / 2) / most : g, false);
        put(c.planar == kPlanes ? alpha : grey, a, false);
      }
    }
    const uint32_t dataSize = static_cast<uint32_t>(grey.size() + alpha.size());
    std::vector<TiffEntry> entries = {
        {256, 4, {2}}, {257, 4, {2}}, {258, 3, {uint32_t(c.bits), uint32_t(c.bits)}}, {259, 3, {1}}, {262, 3, {1}}};
    const uint32_t planeBytes = static_cast<uint32_t>(grey.size());
    const std::vector<uint32_t> offsets =
        c.planar == kPlanes ? std::vector<uint32_t>{8, 8 + planeBytes} : std::vector<uint32_t>{8};
    const std::vector<uint32_t> counts =
        c.planar == kPlanes ? std::vector<uint32_t>{planeBytes, planeBytes} : std::vector<uint32_t>{dataSize};
    if (!c.tiled) entries.push_back({273, 4, offsets});
    entries.push_back({277, 3, {2}});
    if (!c.tiled) entries.insert(entries.end(), {{278, 4, {2}}, {279, 4, counts}});
    entries.push_back({284, 3, {c.planar}});
    if (c.tiled) entries.insert(entries.end(), {{322, 4, {16}}, {323, 4, {16}}, {324, 4, offsets}, {325, 4, counts}});
    entries.push_back({338, 3, {c.extra}});
    const codec::DecodedPicture tiff = Read(Tiff(entries, grey + alpha));
    EXPECT_TRUE(tiff.hasAlpha);
    EXPECT_TRUE(png.hasAlpha);
    EXPECT_EQ(Argb(tiff), Argb(png));
    EXPECT_EQ(Argb(tiff)[0], c.extra == kAssociated ? 0x33646464u : 0x80646464u);
  }
}

// A grey 4 x 4 TIFF in two uncompressed strips of two rows, the second
// strip's bytes at `second` (both strips' bytes are in the file either way).
std::string TwoStripGreyTiff(uint32_t second) {
  constexpr uint32_t kEntries = 9, kArrays = 8 + 2 + 12 * kEntries + 4, kData = kArrays + 16;
  std::string s("II*\0", 4);
  Le32(s, 8);
  Le16(s, kEntries);
  auto entry = [&](uint16_t tag, uint16_t type, uint32_t count, uint32_t value) {
    Le16(s, tag);
    Le16(s, type);
    Le32(s, count);
    if (type == 3) {
      Le16(s, value);
      Le16(s, 0);
    } else {
      Le32(s, value);
    }
  };
  entry(256, 4, 1, 4);
  entry(257, 4, 1, 4);
  entry(258, 3, 1, 8);
  entry(259, 3, 1, 1);
  entry(262, 3, 1, 1);
  entry(273, 4, 2, kArrays);
  entry(277, 3, 1, 1);
  entry(278, 4, 1, 2);
  entry(279, 4, 2, kArrays + 8);
  Le32(s, 0);
  Le32(s, kData);
  Le32(s, second == 0 ? kData + 8 : second);
  Le32(s, 8);
  Le32(s, 8);
  return s + std::string(8, '\x40') + std::string(8, '\x80');
}

// A strip that cannot be read fails the whole picture on the RGBA reader's
// path too, rather than leaving the rows above's pixels in its place.
TEST(Reader, TiffWithAStripPastTheEndIsRefused) {
  const codec::DecodedPicture sound = Read(TwoStripGreyTiff(0));
  ASSERT_EQ(sound.height, 4);
  EXPECT_EQ(Argb(sound)[0], 0xFF404040u);
  EXPECT_EQ(Argb(sound)[15], 0xFF808080u);
  try {
    Read(TwoStripGreyTiff(0x7FFF0000));
    ADD_FAILURE() << "read";
  } catch (const RuntimeError& e) {
    EXPECT_EQ(e.Number(), kErrInvalidPicture);
    EXPECT_NE(e.Text().find("damaged TIFF data"), std::string::npos) << e.Text();
  }
}

// A strip or tile at offset 0 or of 0 bytes, as libtiff makes up for tables
// shorter than the picture needs, is damaged: read, it would be the file's
// header. Refused in the header check as in the reading.
// Uncompressed tiles of any size read, those at the right and bottom edges
// reaching past the picture: 40 x 30 RGB in 16 x 16 tiles of 768 bytes.
TEST(Reader, UncompressedTiledRgbTiffReads) {
  const int w = 40, h = 30, t = 16;
  std::string tiles;
  std::vector<uint32_t> offsets, counts;
  auto colour = [](int x, int y) { return std::array<uint8_t, 3>{uint8_t(x * 5), uint8_t(y * 7), uint8_t(x ^ y)}; };
  for (int ty = 0; ty < h; ty += t) {
    for (int tx = 0; tx < w; tx += t) {
      offsets.push_back(static_cast<uint32_t>(8 + tiles.size()));
      counts.push_back(t * t * 3);
      for (int y = ty; y < ty + t; ++y)
        for (int x = tx; x < tx + t; ++x) {
          const auto c = colour(x, y);
          tiles.append(reinterpret_cast<const char*>(c.data()), 3);
        }
    }
  }
  const std::string file = Tiff({{256, 4, {w}}, {257, 4, {h}}, {258, 3, {8, 8, 8}}, {259, 3, {1}}, {262, 3, {2}},
                                 {277, 3, {3}}, {284, 3, {1}}, {322, 4, {t}}, {323, 4, {t}}, {324, 4, offsets},
                                 {325, 4, counts}},
                                tiles);
  const std::vector<uint32_t> argb = Argb(Read(file));
  ASSERT_EQ(argb.size(), size_t(w * h));
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) {
      const auto c = colour(x, y);
      ASSERT_EQ(argb[size_t(y * w + x)], 0xFF000000u | uint32_t(c[0]) << 16 | uint32_t(c[1]) << 8 | c[2]) << x << "," << y;
    }
}

TEST(Reader, TiffWithAPieceAtOffsetZeroIsRefused) {
  // 2 x 1 RGB in three planes of one strip each, or grey in one 32 x 32 tile.
  auto planar = [](std::vector<uint32_t> offsets, std::vector<uint32_t> counts) {
    return Tiff({{256, 4, {2}}, {257, 4, {1}}, {258, 3, {8, 8, 8}}, {259, 3, {1}}, {262, 3, {2}},
                 {273, 4, offsets}, {277, 3, {3}}, {278, 4, {1}}, {279, 4, counts}, {284, 3, {2}}},
                Bytes({100, 200, 16, 32, 48, 64}));
  };
  auto tiled = [](uint32_t offset) {
    return Tiff({{256, 4, {32}}, {257, 4, {32}}, {258, 3, {8}}, {259, 3, {1}}, {262, 3, {1}}, {277, 3, {1}},
                 {322, 4, {32}}, {323, 4, {32}}, {324, 4, {offset}}, {325, 4, {1024}}},
                std::string(1024, '\x40'));
  };
  EXPECT_EQ(Argb(Read(planar({8, 10, 12}, {2, 2, 2}))), (std::vector<uint32_t>{0xFF641030, 0xFFC82040}));
  EXPECT_EQ(Argb(Read(tiled(8)))[1023], 0xFF404040u);
  const struct {
    const char* what;
    std::string file;
  } cases[] = {
      {"planes whose strip tables hold one strip of three", planar({8}, {2})},
      {"a plane's strip at offset 0", planar({8, 0, 12}, {2, 2, 2})},
      {"a plane's strip of 0 bytes", planar({8, 10, 12}, {2, 0, 2})},
      {"a tile at offset 0", tiled(0)},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    for (const bool headerOnly : {false, true}) {
      try {
        if (headerOnly) {
          codec::CheckPictureHeader(reinterpret_cast<const uint8_t*>(c.file.data()), c.file.size());
        } else {
          Read(c.file);
        }
        ADD_FAILURE() << (headerOnly ? "header check passed" : "read");
      } catch (const RuntimeError& e) {
        EXPECT_EQ(e.Number(), kErrInvalidPicture);
        EXPECT_NE(e.Text().find("damaged TIFF data"), std::string::npos) << e.Text();
      }
    }
  }
}

// Only the first frame is decoded, but every frame is held to the pixel limit.
TEST(Reader, GifFramesAreEachHeldToThePixelLimit) {
  std::string gif = TinyGif(100, 100);
  std::string frame = gif.substr(19, 15);  // descriptor and data of the 1 x 1 frame
  frame[5] = static_cast<char>(300 & 0xFF);
  frame[6] = static_cast<char>(300 >> 8);
  frame[7] = frame[5];
  frame[8] = frame[6];
  const std::string twoFrames = gif.substr(0, 34) + frame + "\x3B";
  EXPECT_EQ(Read(twoFrames).width, 100);
  try {
    Read(twoFrames, {.maxPixels = 20000});
    ADD_FAILURE() << "read";
  } catch (const codec::PictureTooLarge& e) {
    EXPECT_EQ(e.Width(), 300);
    EXPECT_EQ(e.Height(), 300);
  }
}

TEST(Reader, FormatsAreToldByContent) {
  EXPECT_EQ(Read(Fixture("jpeg_data_named.bmp")).format, PictureFormat::Jpeg);
  EXPECT_EQ(Read(Fixture("png_rgba_6x4.png")).format, PictureFormat::Png);
  EXPECT_EQ(Read(Fixture("gif_bogus_screen.gif")).format, PictureFormat::Gif);
  EXPECT_TRUE(Read(Fixture("png_rgba_6x4.png")).hasAlpha);
  EXPECT_FALSE(Read(Fixture("jpeg_gray_40x30.jpg")).hasAlpha);
}

// ---- writing ---------------------------------------------------------------

struct Picture {
  int32_t width, height;
  int channels;
  size_t stride;
  std::vector<uint8_t> bytes;
  codec::PictureView View() const { return {bytes.data(), width, height, stride, channels}; }
};

// A pattern that differs in every channel from pixel to pixel; with alpha,
// some pixels fully transparent with a colour all the same (never all of
// them: a BMP whose every alpha is 0 is read as opaque, as such files mean).
Picture Pattern(int32_t width, int32_t height, int channels) {
  Picture p{width, height, channels, (size_t(width) * channels + 3) & ~size_t{3}, {}};
  p.bytes.assign(p.stride * size_t(height), 0xEE);  // padding that must not leak into the file
  for (int32_t y = 0; y < height; ++y) {
    for (int32_t x = 0; x < width; ++x) {
      uint8_t* px = &p.bytes[size_t(y) * p.stride + size_t(x) * channels];
      px[0] = static_cast<uint8_t>(x * 37 + y * 11);
      px[1] = static_cast<uint8_t>(x * 5 + y * 71 + 3);
      px[2] = static_cast<uint8_t>(255 - x * 13 - y * 7);
      if (channels == 4) px[3] = static_cast<uint8_t>((x + y) % 3 == 1 ? 0 : 40 * x + 90 * y + 1);
    }
  }
  return p;
}

codec::DecodedPicture Decode(const codec::MemorySink& sink) {
  return codec::ReadPictureBytes(sink.Bytes().data(), sink.Bytes().size());
}

TEST(Writer, LosslessFormatsGiveBackEveryByte) {
  const Picture pictures[] = {Pattern(1, 1, 3), Pattern(5, 3, 3), Pattern(33, 17, 3), Pattern(1, 1, 4),
                              Pattern(7, 2, 4), Pattern(9, 5, 4)};
  for (PictureFormat format : {PictureFormat::Bmp, PictureFormat::Png, PictureFormat::Tiff, PictureFormat::Webp}) {
    for (const Picture& pic : pictures) {
      SCOPED_TRACE(std::string(codec::FormatName(format)) + " " + std::to_string(pic.width) + "x" +
                   std::to_string(pic.height) + "x" + std::to_string(pic.channels));
      codec::MemorySink sink;
      codec::EncodePicture(pic.View(), {.format = format}, sink);
      const codec::DecodedPicture back = Decode(sink);
      EXPECT_EQ(back.format, format);
      ASSERT_EQ(back.width, pic.width);
      ASSERT_EQ(back.height, pic.height);
      EXPECT_EQ(back.hasAlpha, pic.channels == 4);
      for (int32_t y = 0; y < pic.height; ++y) {
        for (int32_t x = 0; x < pic.width; ++x) {
          const uint8_t* want = &pic.bytes[size_t(y) * pic.stride + size_t(x) * pic.channels];
          const uint8_t* got = back.Row(y) + 4 * x;
          const std::array<int, 4> w{want[0], want[1], want[2], pic.channels == 4 ? want[3] : 255};
          ASSERT_EQ((std::array<int, 4>{got[0], got[1], got[2], got[3]}), w) << x << "," << y;
        }
      }
    }
  }
}

TEST(Writer, JpegKeepsSizeAndColours) {
  for (auto [w, h] : {std::pair{1, 1}, {17, 9}, {64, 32}}) {
    SCOPED_TRACE(std::to_string(w) + "x" + std::to_string(h));
    Picture pic{w, h, 3, (size_t(w) * 3 + 3) & ~size_t{3}, {}};
    pic.bytes.assign(pic.stride * h, 0);
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        uint8_t* px = &pic.bytes[size_t(y) * pic.stride + 3 * x];
        px[0] = x < w / 2 ? 200 : 20;  // blue left, red right
        px[1] = 30;
        px[2] = x < w / 2 ? 20 : 200;
      }
    codec::MemorySink sink;
    codec::EncodePicture(pic.View(), {.format = PictureFormat::Jpeg, .jpegQuality = 90}, sink);
    const codec::DecodedPicture back = Decode(sink);
    ASSERT_EQ(back.width, w);
    ASSERT_EQ(back.height, h);
    EXPECT_FALSE(back.hasAlpha);
    for (int32_t y : {0, h - 1})
      for (int32_t x : {0, w - 1}) {
        const uint8_t* want = &pic.bytes[size_t(y) * pic.stride + 3 * x];
        const uint8_t* got = back.Row(y) + 4 * x;
        for (int c = 0; c < 3; ++c) EXPECT_NEAR(got[c], want[c], 40) << x << "," << y << " channel " << c;
      }
  }
}

// EXIF in a TIFF structure holding the orientation only.
// EXIF with an orientation and, when asked, a second directory holding a
// thumbnail, as cameras write.
std::vector<uint8_t> ExifWithOrientation(int orientation, bool thumbnail = false) {
  std::string s("II*\0", 4);
  Le32(s, 8);
  Le16(s, 1);
  Le16(s, 0x0112);
  Le16(s, 3);
  Le32(s, 1);
  Le16(s, static_cast<uint32_t>(orientation));
  Le16(s, 0);
  Le32(s, thumbnail ? 26 : 0);  // the next directory
  if (thumbnail) {
    Le16(s, 2);
    for (const uint32_t tag : {0x0201u, 0x0202u}) {  // where the thumbnail's JPEG lies, and its length
      Le16(s, tag);
      Le16(s, 4);  // LONG
      Le32(s, 1);
      Le32(s, tag == 0x0201u ? 56 : 8);
    }
    Le32(s, 0);
    s += std::string("\xFF\xD8thumb\xFF", 8);
  }
  return {s.begin(), s.end()};
}

TEST(Writer, EmbedsProfileAndExifWithTheOrientationReset) {
  const Picture pic = Pattern(8, 4, 3);
  // A profile is embedded only if it describes RGB, as the pixels written
  // are: not that of a CMYK or grey picture read, nor a header cut short.
  auto profile = [](const char* space, size_t size) {
    std::vector<uint8_t> icc(size);
    for (size_t i = 0; i < icc.size(); ++i) icc[i] = static_cast<uint8_t>(i * 7);
    if (size >= 20) std::memcpy(icc.data() + 16, space, 4);
    return icc;
  };
  const std::vector<uint8_t> rgb = profile("RGB ", 300);
  // Written, the orientation is 1 and the thumbnail of the picture as it was
  // is gone: the first directory links to no second one.
  std::vector<uint8_t> exifWritten = ExifWithOrientation(1, true);
  std::fill(exifWritten.begin() + 22, exifWritten.begin() + 26, 0);
  const struct {
    PictureFormat format;
    bool exif;
  } cases[] = {{PictureFormat::Png, true}, {PictureFormat::Jpeg, true}, {PictureFormat::Webp, true},
               {PictureFormat::Tiff, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(codec::FormatName(c.format));
    codec::MemorySink sink;
    codec::EncodePicture(pic.View(), {.format = c.format, .icc = rgb, .exif = ExifWithOrientation(6)}, sink);
    const codec::DecodedPicture back = Decode(sink);
    EXPECT_EQ(back.icc, rgb);
    // The pixels were upright: read back, they are not turned again.
    EXPECT_EQ(back.width, 8);
    EXPECT_EQ(back.height, 4);
    if (c.exif) {
      EXPECT_EQ(back.exif, ExifWithOrientation(1));
      codec::MemorySink withThumbnail;
      codec::EncodePicture(pic.View(), {.format = c.format, .exif = ExifWithOrientation(6, true)}, withThumbnail);
      EXPECT_EQ(Decode(withThumbnail).exif, exifWritten);
    }
    for (const auto& other : {profile("CMYK", 300), profile("GRAY", 300), profile("RGB ", 100)}) {
      codec::MemorySink without;
      codec::EncodePicture(pic.View(), {.format = c.format, .icc = other}, without);
      EXPECT_TRUE(Decode(without).icc.empty()) << std::string(other.begin() + 16, other.begin() + 20);
    }
  }
}

// Every orientation, from EXIF on a JPEG, PNG and WebP and from a TIFF's own
// tag, on pictures whose quadrants are red, green, blue and yellow as stored:
// where each quadrant must stand once read. A TIFF, lossless, reads exactly
// as the PNG does.
TEST(Reader, JpegPngWebpAndTiffStandUprightForEveryOrientation) {
  enum Colour { R, G, B, Y, Other };
  Picture stored{32, 16, 3, 96, std::vector<uint8_t>(96 * 16)};
  for (int y = 0; y < 16; ++y)
    for (int x = 0; x < 32; ++x) {
      static const uint8_t bgr[4][3] = {{30, 30, 220}, {30, 200, 30}, {220, 30, 30}, {30, 220, 230}};
      std::memcpy(&stored.bytes[size_t(y) * 96 + 3 * x], bgr[(y >= 8) * 2 + (x >= 16)], 3);
    }
  const struct {
    int orientation;
    int w, h;
    std::array<Colour, 4> corners;  // top-left, top-right, bottom-left, bottom-right
  } cases[] = {
      {1, 32, 16, {R, G, B, Y}}, {2, 32, 16, {G, R, Y, B}}, {3, 32, 16, {Y, B, G, R}}, {4, 32, 16, {B, Y, R, G}},
      {5, 16, 32, {R, B, G, Y}}, {6, 16, 32, {B, R, Y, G}}, {7, 16, 32, {Y, G, B, R}}, {8, 16, 32, {G, Y, R, B}},
  };
#if defined(_WIN32)
  // The system's PNG encoder writes no EXIF, and WebP is not written there.
  const PictureFormat formats[] = {PictureFormat::Jpeg};
#else
  // The system's TIFF decoder is not this reader's.
  const PictureFormat formats[] = {PictureFormat::Jpeg, PictureFormat::Png, PictureFormat::Webp, PictureFormat::Tiff};
#endif
  std::vector<uint32_t> pngPixels[9];
  for (const PictureFormat format : formats) {
    codec::MemorySink sink;
    codec::EncodePicture(stored.View(), {.format = format, .exif = ExifWithOrientation(1)}, sink);
    std::string file(sink.Bytes().begin(), sink.Bytes().end());
    // Orientation = 1, little-endian: in the EXIF block, or in the TIFF's own directory.
    const std::string entry("\x12\x01\x03\x00\x01\x00\x00\x00\x01\x00", 10);
    const size_t at = file.find(entry);
    ASSERT_NE(at, std::string::npos) << codec::FormatName(format);
    for (const auto& c : cases) {
      SCOPED_TRACE(std::string(codec::FormatName(format)) + " orientation " + std::to_string(c.orientation));
      file[at + 8] = static_cast<char>(c.orientation);
      if (format == PictureFormat::Png) {  // the eXIf chunk's CRC, over its type and data
        const size_t type = file.find("eXIf");
        const size_t length = size_t(uint8_t(file[type - 2])) << 8 | uint8_t(file[type - 1]);
        std::string crc;
        Be32(crc, Crc32(file.substr(type, 4 + length)));
        file.replace(type + 4 + length, 4, crc);
      }
      const codec::DecodedPicture p = Read(file);
      ASSERT_EQ(p.width, c.w);
      ASSERT_EQ(p.height, c.h);
      if (format == PictureFormat::Png) {
        pngPixels[c.orientation] = Argb(p);
      } else if (format == PictureFormat::Tiff) {
        EXPECT_EQ(Argb(p), pngPixels[c.orientation]);
      }
      const std::pair<int, int> centres[] = {{c.w / 4, c.h / 4}, {3 * c.w / 4, c.h / 4}, {c.w / 4, 3 * c.h / 4},
                                             {3 * c.w / 4, 3 * c.h / 4}};
      for (int i = 0; i < 4; ++i) {
        const uint8_t* px = p.Row(centres[i].second) + 4 * centres[i].first;
        const int b = px[0], g = px[1], r = px[2];
        const Colour seen = r > 150 && g > 150 && b < 80 ? Y
                            : r > 150 && g < 80 && b < 80 ? R
                            : g > 150 && r < 80 && b < 80 ? G
                            : b > 150 && r < 80 && g < 80 ? B
                                                          : Other;
        EXPECT_EQ(seen, c.corners[i]) << "corner " << i << ": " << r << "," << g << "," << b;
      }
    }
  }
}

// Text and suggested palettes are never read: any number of them, ahead of
// the EXIF block and the pixels, leaves both read as without them.
TEST(Reader, PngWithThousandsOfTextAndPaletteChunksReads) {
  std::string chunks;
  for (int i = 0; i < 1500; ++i) {
    const std::string n = std::to_string(i);
    chunks += PngChunk("tEXt", "Comment" + std::string(1, '\0') + n);
    chunks += PngChunk("zTXt", "Comment" + std::string("\0\0", 2) + "\x78\x01\x01\x01\x00\xFE\xFFx\x00\x79\x00\x79");
    chunks += PngChunk("iTXt", "Title" + std::string(5, '\0') + n);
    chunks += PngChunk("sPLT", "p" + n + std::string(1, '\0') + "\x08" + std::string(6, '\x01'));
  }
  const std::vector<uint8_t> exif = ExifWithOrientation(6);
  chunks += PngChunk("eXIf", std::string(exif.begin(), exif.end()));
  // 2 x 1 RGB: red, blue; turned a quarter clockwise, red stands on top.
  const codec::DecodedPicture p = Read(PngOf(2, 1, 8, 2, Bytes({0, 255, 0, 0, 0, 0, 255}), chunks));
  EXPECT_EQ(p.width, 1);
  EXPECT_EQ(p.height, 2);
  EXPECT_EQ(Argb(p), (std::vector<uint32_t>{0xFFFF0000, 0xFF0000FF}));
  EXPECT_EQ(p.exif, exif);
}

// A TIFF written by the writer, its Orientation tag then set to `orientation`.
std::string TiffWithOrientation(const Picture& pic, int orientation) {
  codec::MemorySink sink;
  codec::EncodePicture(pic.View(), {.format = PictureFormat::Tiff}, sink);
  std::string file(sink.Bytes().begin(), sink.Bytes().end());
  const size_t at = file.find(std::string("\x12\x01\x03\x00\x01\x00\x00\x00\x01\x00", 10));
  if (at != std::string::npos) file[at + 8] = static_cast<char>(orientation);
  return file;
}

// Turned a quarter, a 5 x 1 TIFF stands 1 x 5: with rows padded to 4 bytes
// that takes 20 bytes where the stored rows take 16, and a limit between the
// two refuses it, in the header check as in the reading.
TEST(Reader, ATurnedTiffIsHeldToTheLimitsAtItsUprightSize) {
  const Picture pic = Pattern(5, 1, 3);
  const codec::ReadLimits limits{.maxBufferBytes = 16};
  EXPECT_EQ(Read(TiffWithOrientation(pic, 1), limits).width, 5);
  const std::string turned = TiffWithOrientation(pic, 6);
  const codec::DecodedPicture upright = Read(turned);
  EXPECT_EQ(upright.width, 1);
  EXPECT_EQ(upright.height, 5);
  for (const bool headerOnly : {false, true}) {
    SCOPED_TRACE(headerOnly ? "header check" : "reading");
    try {
      if (headerOnly) {
        codec::CheckPictureHeader(reinterpret_cast<const uint8_t*>(turned.data()), turned.size(), limits);
      } else {
        Read(turned, limits);
      }
      ADD_FAILURE() << "accepted";
    } catch (const codec::PictureTooLarge& e) {
      EXPECT_TRUE(e.HardLimit());
      EXPECT_EQ(e.Width(), 1);
      EXPECT_EQ(e.Height(), 5);
    }
  }
}

// A sink that cannot seek, and one whose writes fail, as a pipe and a full disk do.
struct StreamSink final : codec::ByteSink {
  std::vector<uint8_t> bytes;
  int64_t failAfter = -1;  // the write that fails, counting from 0
  void Write(const void* data, size_t size) override {
    if (failAfter == 0) throw RuntimeError(kErrPathAccess, "Path/File access error: No space left on device");
    if (failAfter > 0) --failAfter;
    const auto* p = static_cast<const uint8_t*>(data);
    bytes.insert(bytes.end(), p, p + size);
  }
  uint64_t Tell() const override { return bytes.size(); }
};

TEST(Writer, StreamsToSinksThatCannotSeekAndPassesOnTheirFailures) {
  const Picture pic = Pattern(40, 30, 4);
  for (PictureFormat format :
       {PictureFormat::Bmp, PictureFormat::Png, PictureFormat::Jpeg, PictureFormat::Tiff, PictureFormat::Webp}) {
    SCOPED_TRACE(codec::FormatName(format));
    StreamSink stream;
    codec::EncodePicture(pic.View(), {.format = format}, stream);
    const codec::DecodedPicture back = codec::ReadPictureBytes(stream.bytes.data(), stream.bytes.size());
    EXPECT_EQ(back.width, 40);
    EXPECT_EQ(back.height, 30);

    StreamSink failing;
    failing.failAfter = 0;
    try {
      codec::EncodePicture(pic.View(), {.format = format, .icc = {1, 2, 3}}, failing);
      ADD_FAILURE() << "encoded";
    } catch (const RuntimeError& e) {
      EXPECT_EQ(e.Number(), kErrPathAccess);
      EXPECT_EQ(e.Text(), "Path/File access error: No space left on device");
    }
  }
}

TEST(Writer, ChecksWhatAFormatCanHoldBeforeAnyWork) {
  const struct {
    PictureFormat format;
    int64_t w, h;
    const char* refusal;  // empty: accepted
  } cases[] = {
      {PictureFormat::Jpeg, 65535, 1, ""},
      {PictureFormat::Jpeg, 65536, 1, "JPEG cannot hold more than 65535 pixels a side"},
      {PictureFormat::Jpeg, 1, 70000, "JPEG cannot hold more than 65535 pixels a side"},
      {PictureFormat::Webp, 16383, 16383, ""},
      {PictureFormat::Webp, 16384, 2, "WebP cannot hold more than 16383 pixels a side"},
      {PictureFormat::Bmp, 30000, 30000, ""},
      {PictureFormat::Bmp, 40000, 40000, "BMP cannot hold more than 4 GiB of pixels"},
      {PictureFormat::Png, 100000, 100000, ""},
      {PictureFormat::Tiff, 100000, 100000, ""},
      {PictureFormat::Png, 0, 5, "invalid picture size 0 x 5"},
      {PictureFormat::Gif, 5, 5, "cannot write GIF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(codec::FormatName(c.format)) + " " + std::to_string(c.w) + "x" + std::to_string(c.h));
    const std::string why = codec::CheckEncodable(c.format, c.w, c.h);
    if (*c.refusal == 0) {
      EXPECT_EQ(why, "");
    } else {
      EXPECT_NE(why.find(c.refusal), std::string::npos) << why;
      EXPECT_EQ(why.find('\n'), std::string::npos);
    }
  }
}

TEST(Writer, FormatFromExtensionIgnoresCaseAndFolders) {
  const std::pair<const char*, PictureFormat> cases[] = {
      {"a.bmp", PictureFormat::Bmp},   {"a.PNG", PictureFormat::Png},    {"x/a.Jpg", PictureFormat::Jpeg},
      {"a.jpeg", PictureFormat::Jpeg}, {"a.tif", PictureFormat::Tiff},   {"a.TIFF", PictureFormat::Tiff},
      {"a.webp", PictureFormat::Webp}, {"a.gif", PictureFormat::Unknown}, {"png", PictureFormat::Unknown},
      {"dir.png/file", PictureFormat::Unknown}, {"a.png.txt", PictureFormat::Unknown},
  };
  for (const auto& [path, format] : cases) EXPECT_EQ(codec::FormatFromExtension(path), format) << path;
}

}  // namespace
}  // namespace quorvel
