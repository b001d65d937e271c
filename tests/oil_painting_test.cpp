/*
 * Each test loads a Picture into a Cimage through Load, runs OilPainting on it in place, and reads
 * the result back with Result. The output is compared byte for byte with BruteForceOil or with
 * hand-worked values. A Recorder installed through SetEventSink collects the Progressing row
 * indices. It can also check that a row already matches the expected output when its event
 * arrives, and it can write a chosen value back through the reference. The image needs pixels
 * (CreateNewImage) before OilPainting; without them the call returns false.
 */
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "image/cimage.h"
#include "image/oil_painting.h"
#include "oil_oracle.h"

namespace quorvel {
namespace {

using testing::BruteForceOil;
using testing::Picture;
using testing::RandomPicture;

// Records the Progressing events and, optionally, tampers with the value.
struct Recorder : CimageEvents {
  // Every Value the handler receives, in arrival order, captured before any overwrite.
  std::vector<int32_t> rows;
  const Cimage* image = nullptr;
  std::vector<bool> rowFinal;  // was the row's output already written when its event came?
  const Picture* expected = nullptr;
  // INT32_MIN is the sentinel for leaving Value alone; any other number is written back through
  // the reference.
  int32_t overwrite = INT32_MIN;
  void Progressing(int32_t& Value) override {
    rows.push_back(Value);
    if (image != nullptr && expected != nullptr) {
      const auto bytes = image->PixelBytes();
      // The comparison covers a full Stride of the row, padding included, so it also catches stray
      // writes past the last pixel.
      rowFinal.push_back(std::memcmp(bytes.data() + size_t(Value) * image->Stride(),
                                     expected->bytes.data() + size_t(Value) * expected->stride,
                                     size_t(image->Stride())) == 0);
    }
    if (overwrite != INT32_MIN) Value = overwrite;
  }
};

// The memcpy copies stride * height bytes and so relies on Cimage padding its rows the same way
// Picture does. A failing ASSERT here returns only from Load, not from the calling test.
void Load(Cimage& img, const Picture& p) {
  ASSERT_TRUE(img.CreateNewImage(p.width, p.height));
  std::memcpy(img.PixelBytes().data(), p.bytes.data(), p.bytes.size());
}

// The Picture is sized from the Cimage's width and height, so its (3w + 3) & ~3 stride must equal
// the image's stride for the copy to line up.
Picture Result(const Cimage& img) {
  Picture p(img.Width(), img.Height());
  std::memcpy(p.bytes.data(), img.PixelBytes().data(), p.bytes.size());
  return p;
}

// The 4 x 3 picture of the worked examples, (blue, green, red).
Picture WorkedPicture() {
  // Indexed [y][x][channel], so row y of the picture is px[y].
  const uint8_t px[3][4][3] = {
      {{0, 0, 0}, {10, 20, 30}, {200, 200, 200}, {255, 255, 255}},
      {{0, 0, 255}, {50, 60, 70}, {100, 100, 100}, {250, 240, 230}},
      {{30, 30, 30}, {255, 0, 0}, {120, 130, 140}, {0, 255, 0}},
  };
  Picture p(4, 3);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x) std::memcpy(p.At(x, y), px[y][x], 3);
  return p;
}

TEST(OilPainting, LevelTableMatchesTheReferenceValuesAndTheFloatingPointForm) {
  // A level is round((i / 4) * s / 255), with i = blue + 2 green + red. For s = 20 and i = 28: 7 *
  // 20 = 140, and 140 / 255 ≈ 0.55 rounds to 1. For i = 27: 6 * 20 = 120, and 120 / 255 ≈ 0.47
  // rounds to 0.
  auto t20 = oil::LevelTable(20);
  EXPECT_EQ(t20[27], 0);
  EXPECT_EQ(t20[28], 1);
  EXPECT_EQ(t20[79], 1);
  EXPECT_EQ(t20[80], 2);
  EXPECT_EQ(t20[127], 2);
  EXPECT_EQ(t20[510], 10);
  EXPECT_EQ(t20[995], 19);
  EXPECT_EQ(t20[996], 20);
  auto t4 = oil::LevelTable(4);
  EXPECT_EQ(t4[127], 0);
  EXPECT_EQ(t4[128], 1);
  EXPECT_EQ(t4[384], 2);
  EXPECT_EQ(t4[640], 3);
  EXPECT_EQ(t4[896], 4);
  for (int s = 0; s <= 255; ++s) {
    auto t = oil::LevelTable(s);
    // 1020 = 4 * 255 is the largest possible weighted sum, so this checks every index of every
    // table.
    for (int i = 0; i <= 1020; ++i) {
      const double q = static_cast<double>((i / 4) * s) / 255.0;
      ASSERT_EQ(t[i], static_cast<int32_t>(std::nearbyint(q))) << "s=" << s << " i=" << i;
    }
    EXPECT_EQ(t[1020], s);
  }
}

// With smooth 0 every pixel falls on level 0, so the output is the plain window mean. For (0,0)
// with brush 1, the blues are 0, 10, 0 and 50: 60 / 4 = 15.
TEST(OilPainting, WorkedExamples) {
  using Row = std::array<std::array<uint8_t, 3>, 4>;
  const struct {
    int32_t brush, smooth;
    std::array<Row, 3> out;
  } cases[] = {
      {1, 4,
       {{{{{5, 10, 15}, {5, 10, 15}, {252, 247, 242}, {252, 247, 242}}},
         {{{13, 16, 20}, {13, 16, 20}, {73, 161, 80}, {73, 161, 80}}},
         {{{101, 20, 108}, {101, 20, 108}, {73, 161, 80}, {73, 161, 80}}}}}},
      {1, 0,
       {{{{{15, 20, 88}, {60, 63, 109}, {144, 145, 147}, {201, 198, 196}}},
         {{{57, 18, 64}, {85, 60, 91}, {137, 140, 113}, {154, 196, 154}}},
         {{{83, 22, 88}, {92, 53, 99}, {129, 130, 90}, {117, 181, 117}}}}}},
      {3, 4, {}},
      {50, 4, {}},
  };
  // Each case is copied, so filling c.out below leaves the cases table untouched.
  for (auto c : cases) {
    // A brush of 3 or more reaches every pixel of the 4 x 3 picture. Every window is then the
    // whole picture, and every output pixel is the same.
    if (c.brush >= 3) {
      for (auto& row : c.out)
        for (auto& px : row) px = {13, 16, 20};
    }
    Cimage img;
    Load(img, WorkedPicture());
    Recorder events;
    img.SetEventSink(&events);
    ASSERT_TRUE(img.OilPainting(c.brush, c.smooth));
    for (int y = 0; y < 3; ++y)
      for (int x = 0; x < 4; ++x)
        for (int k = 0; k < 3; ++k)
          EXPECT_EQ(img.PixelBytes()[y * 12 + 3 * x + k], c.out[y][x][k])
              << "brush " << c.brush << " smooth " << c.smooth << " at (" << x << "," << y << ")";
    EXPECT_EQ(events.rows, (std::vector<int32_t>{0, 1, 2}));
  }
}

// The brush is clamped to 1..100 and smooth to 0..255, and the clamped values are written back
// through the references.
TEST(OilPainting, ParametersAreClampedAndWrittenBack) {
  const struct {
    int32_t brush, smooth, brushAfter, smoothAfter;
  } cases[] = {{0, -5, 1, 0}, {-7, 300, 1, 255}, {150, 20, 100, 20}, {INT32_MIN, INT32_MAX, 1, 255}, {100, 0, 100, 0}};
  for (auto c : cases) {
    Cimage img;
    Load(img, WorkedPicture());
    int32_t b = c.brush, s = c.smooth;
    ASSERT_TRUE(img.OilPainting(b, s));
    EXPECT_EQ(b, c.brushAfter);
    EXPECT_EQ(s, c.smoothAfter);
  }
  // Left out, the parameters are 3 and 50.
  const Picture in = RandomPicture(9, 7, 5);
  Cimage img;
  Load(img, in);
  ASSERT_TRUE(img.OilPainting());
  EXPECT_EQ(Result(img).bytes, BruteForceOil(in, 3, 50).bytes);
  // Reloading is needed because the previous call overwrote the pixels in place.
  Load(img, in);
  int32_t b = 2;
  ASSERT_TRUE(img.OilPainting(b));
  EXPECT_EQ(Result(img).bytes, BruteForceOil(in, 2, 50).bytes);
}

TEST(OilPainting, MatchesTheDirectDefinitionOnRandomPictures) {
  const struct {
    int32_t w, h, brush, smooth, palette;
  } cases[] = {
      {1, 1, 1, 50, 0},   {1, 1, 100, 255, 0}, {1, 17, 2, 20, 3},  {17, 1, 2, 20, 3},  {1, 9, 20, 0, 0},
      {9, 1, 20, 255, 0}, {5, 2, 1, 4, 2},     {7, 5, 3, 1, 4},    {13, 11, 4, 254, 0}, {13, 11, 4, 255, 6},
      {31, 9, 2, 7, 3},   {10, 31, 12, 30, 5}, {6, 6, 100, 20, 0}, {33, 3, 5, 2, 8},   {3, 33, 5, 50, 2},
      {23, 19, 7, 20, 0}, {40, 29, 9, 128, 0}, {2, 2, 1, 0, 0},
  };
  uint32_t seed = 1;
  for (const auto& c : cases) {
    const Picture in = RandomPicture(c.w, c.h, seed++, c.palette);
    Cimage img;
    Load(img, in);
    int32_t b = c.brush, s = c.smooth;
    ASSERT_TRUE(img.OilPainting(b, s));
    const Picture expected = BruteForceOil(in, c.brush, c.smooth);
    EXPECT_EQ(Result(img).bytes, expected.bytes)
        << c.w << "x" << c.h << " brush " << c.brush << " smooth " << c.smooth;
  }
}

// A uniform picture has one level in every window, whose mean is the pixel itself, so the output
// must equal the input.
TEST(OilPainting, UniformPictureIsUnchangedAndPaddingIsNeverWritten) {
  Picture in(5, 4);
  for (int y = 0; y < 4; ++y) {
    for (int x = 0; x < 5; ++x) {
      in.At(x, y)[0] = 12;
      in.At(x, y)[1] = 34;
      in.At(x, y)[2] = 56;
    }
    // Width 5 gives stride 16, so byte 15 of each row is its single padding byte.
    in.bytes[y * in.stride + 15] = static_cast<uint8_t>(0xA0 + y);  // padding
  }
  Cimage img;
  Load(img, in);
  int32_t b = 2, s = 255;
  ASSERT_TRUE(img.OilPainting(b, s));
  EXPECT_EQ(Result(img).bytes, in.bytes);

  const Picture noisy = RandomPicture(7, 5, 99);  // random padding bytes too
  Load(img, noisy);
  b = 1;
  s = 3;
  ASSERT_TRUE(img.OilPainting(b, s));
  // Width 7 gives stride 24; bytes 21 to 23 of each row are padding, filled with random values by
  // RandomPicture.
  for (int y = 0; y < 5; ++y)
    for (int k = 21; k < 24; ++k) EXPECT_EQ(img.PixelBytes()[y * 24 + k], noisy.bytes[y * 24 + k]);
}

TEST(OilPainting, ProgressingComesOncePerRowInOrderAfterTheRowIsFinal) {
  const Picture in = RandomPicture(11, 9, 42, 5);
  const Picture expected = BruteForceOil(in, 2, 6);
  Cimage img;
  Load(img, in);
  Recorder events;
  events.image = &img;
  events.expected = &expected;
  img.SetEventSink(&events);
  int32_t b = 2, s = 6;
  ASSERT_TRUE(img.OilPainting(b, s));
  EXPECT_EQ(events.rows, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7, 8}));
  EXPECT_EQ(events.rowFinal, std::vector<bool>(9, true));
}

TEST(OilPainting, HandlerWritingTheRowIndexCannotDerailTheScan) {
  const Picture in = RandomPicture(6, 8, 7, 4);
  // The tamper values lie below, inside and above the row range. An unchanged 0..7 sequence shows
  // the scan does not resume from the handler's Value.
  for (int32_t tamper : {-1000, 0, 3, 7, 100, INT32_MAX}) {
    Cimage img;
    Load(img, in);
    Recorder events;
    events.overwrite = tamper;
    img.SetEventSink(&events);
    int32_t b = 1, s = 10;
    ASSERT_TRUE(img.OilPainting(b, s));
    EXPECT_EQ(events.rows, (std::vector<int32_t>{0, 1, 2, 3, 4, 5, 6, 7})) << tamper;
    EXPECT_EQ(Result(img).bytes, BruteForceOil(in, 1, 10).bytes);
  }
}

TEST(OilPainting, ImageWithoutPixelsReturnsFalseAndRaisesNothing) {
  Cimage img;
  Recorder events;
  img.SetEventSink(&events);
  // With no pixels the call fails before clamping, so the out-of-range values stay as given.
  int32_t b = 500, s = 500;
  EXPECT_FALSE(img.OilPainting(b, s));
  EXPECT_EQ(b, 500);  // untouched
  ASSERT_TRUE(img.CreateNewImage(2, 2));
  // Disposing after creation covers an image whose pixel buffer has been released, not only one
  // never created.
  img.DisposeResource();
  EXPECT_FALSE(img.OilPainting(b, s));
  EXPECT_TRUE(events.rows.empty());
}

TEST(OilPainting, OnePixelPictureIsUnchangedWithOneEvent) {
  Picture in(1, 1);
  in.At(0, 0)[0] = 1;
  in.At(0, 0)[1] = 2;
  in.At(0, 0)[2] = 3;
  Cimage img;
  Load(img, in);
  Recorder events;
  img.SetEventSink(&events);
  // Brush 100 is clipped to the single pixel, so the window mean is that pixel.
  int32_t b = 100, s = 255;
  ASSERT_TRUE(img.OilPainting(b, s));
  EXPECT_EQ(Result(img).bytes, in.bytes);
  EXPECT_EQ(events.rows, std::vector<int32_t>{0});
}

}  // namespace
}  // namespace quorvel
