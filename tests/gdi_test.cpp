#include <gtest/gtest.h>

#include <cstring>
#include <utility>

#include "platform/gdi.h"
#include "platform/ticks.h"

namespace quorvel {
namespace {

// A memory context holding a fresh w x h bitmap.
struct Canvas {
  HDC dc = 0;
  HBITMAP bitmap = 0;
  HGDIOBJ old = 0;
  uint8_t* bits = nullptr;
  int32_t stride = 0;

  Canvas(int32_t w, int32_t h) {
    dc = CreateCompatibleDC(0);
    BITMAPINFOHEADER header{40, w, -h, 1, 24, BI_RGB, 0, 0, 0, 0, 0};
    void* p = nullptr;
    bitmap = CreateDIBSection(dc, &header, DIB_RGB_COLORS, &p, 0, 0);
    bits = static_cast<uint8_t*>(p);
    old = SelectObject(dc, bitmap);
    stride = static_cast<int32_t>(DibStride(w));
  }
  ~Canvas() {
    SelectObject(dc, old);
    DeleteDC(dc);
    DeleteObject(bitmap);
  }
  uint8_t* At(int x, int y) { return bits + y * stride + 3 * x; }
};

TEST(Gdi, DibSectionIsZeroFilledTopDownAndDrawnFromByItsContext) {
  const size_t before = gdi_testing::LiveObjects();
  {
    Canvas canvas(5, 2);
    ASSERT_NE(canvas.bitmap, 0u);
    EXPECT_EQ(canvas.stride, 16);
    for (int i = 0; i < 32; ++i) EXPECT_EQ(canvas.bits[i], 0);
    const Surface surface = GetDCSurface(canvas.dc);
    EXPECT_EQ(surface.bits, canvas.bits);  // one and the same memory
    EXPECT_EQ(surface.width, 5);
    EXPECT_EQ(surface.height, 2);
  }
  EXPECT_EQ(gdi_testing::LiveObjects(), before);
}

// Large bitmaps made one after another, as the window makes one for every
// run: each is blank whatever its predecessor held, of the same size or not.
TEST(Gdi, EachNewLargeDibSectionIsBlank) {
  const std::pair<int32_t, int32_t> sizes[] = {{1024, 768}, {1024, 768}, {1500, 800}, {1024, 768}, {1024, 768}};
  for (const auto& [w, h] : sizes) {
    Canvas canvas(w, h);
    ASSERT_NE(canvas.bitmap, 0u);
    const size_t bytes = static_cast<size_t>(canvas.stride) * static_cast<size_t>(h);
    size_t nonzero = 0;
    for (size_t i = 0; i < bytes; ++i) nonzero += canvas.bits[i] != 0;
    EXPECT_EQ(nonzero, 0u) << w << "x" << h;
    std::memset(canvas.bits, 0xA5, bytes);
  }
}

TEST(Gdi, StaleAndUnknownHandlesAreRefused) {
  HDC dc = CreateCompatibleDC(0);
  ASSERT_NE(dc, 0u);
  EXPECT_EQ(DeleteDC(dc), 1);
  EXPECT_EQ(DeleteDC(dc), 0);
  EXPECT_EQ(SelectObject(dc, 0), 0u);
  EXPECT_FALSE(GetDCSurface(dc));
  EXPECT_EQ(DeleteObject(0xDEADBEEF), 0);
  Canvas other(2, 2);
  EXPECT_EQ(BitBlt(dc, 0, 0, 2, 2, other.dc, 0, 0, SRCCOPY), 0);
  EXPECT_EQ(BitBlt(other.dc, 0, 0, 2, 2, dc, 0, 0, SRCCOPY), 0);
  EXPECT_EQ(BitBlt(other.dc, 0, 0, 2, 2, 0, 0, 0, SRCCOPY), 0);
}

TEST(Gdi, SelectedBitmapCannotBeDeletedUnderItsContext) {
  Canvas canvas(2, 2);
  EXPECT_EQ(DeleteObject(canvas.bitmap), 0);
  EXPECT_TRUE(GetDCSurface(canvas.dc));
  // A bitmap lives in one context at a time.
  HDC second = CreateCompatibleDC(0);
  EXPECT_EQ(SelectObject(second, canvas.bitmap), 0u);
  DeleteDC(second);
}

TEST(Gdi, DibSectionRefusesBadHeadersAndSizesThatWouldNotFit) {
  void* bits = reinterpret_cast<void*>(1);
  const struct {
    int32_t w, h;
    uint16_t bpp;
  } cases[] = {{0, 5, 24}, {5, 0, 24}, {-3, 5, 24}, {4, 4, 32}, {100000, 100000, 24}, {715827882, 1, 24},
               {INT32_MAX, 1, 24}, {46341, 46341, 24}};
  for (const auto& c : cases) {
    BITMAPINFOHEADER header{40, c.w, -c.h, 1, c.bpp, BI_RGB, 0, 0, 0, 0, 0};
    EXPECT_EQ(CreateDIBSection(0, &header, DIB_RGB_COLORS, &bits, 0, 0), 0u) << c.w << "x" << c.h;
    EXPECT_EQ(bits, nullptr);
  }
  EXPECT_FALSE(DibFits(16384 * 4, 16384 * 2));
  EXPECT_TRUE(DibFits(16384, 16384));
}

TEST(Gdi, BitBltCopiesClippedRectanglesWithSrccopyOnly) {
  Canvas src(4, 3), dst(3, 3);
  for (int y = 0; y < 3; ++y)
    for (int x = 0; x < 4; ++x)
      for (int c = 0; c < 3; ++c) src.At(x, y)[c] = static_cast<uint8_t>(10 * y + x + 100 * c);

  EXPECT_EQ(BitBlt(dst.dc, 0, 0, 3, 3, src.dc, 0, 0, 0x00EE0086 /* SRCPAINT */), 0);
  EXPECT_EQ(dst.At(0, 0)[0], 0);

  // Source (2,1) to destination (1,1), 5 x 5 asked: clipped to 2 x 2 by both surfaces.
  EXPECT_EQ(BitBlt(dst.dc, 1, 1, 5, 5, src.dc, 2, 1, SRCCOPY), 1);
  EXPECT_EQ(dst.At(1, 1)[0], 12);
  EXPECT_EQ(dst.At(2, 2)[2], 223);
  EXPECT_EQ(dst.At(0, 0)[0], 0);
  EXPECT_EQ(dst.At(0, 1)[0], 0);

  // Negative destination: the part left of 0 is cut and the source shifts with it.
  EXPECT_EQ(BitBlt(dst.dc, -1, 0, 2, 1, src.dc, 0, 0, SRCCOPY), 1);
  EXPECT_EQ(dst.At(0, 0)[0], 1);

  // Width or height <= 0 copies nothing; huge coordinates do not wrap.
  uint8_t before[9 * 3];
  for (int y = 0; y < 3; ++y) std::memcpy(before + 9 * y, dst.At(0, y), 9);
  EXPECT_NE(BitBlt(dst.dc, 0, 0, -1, 3, src.dc, 0, 0, SRCCOPY), 0);
  EXPECT_NE(BitBlt(dst.dc, 0, 0, 3, 0, src.dc, 0, 0, SRCCOPY), 0);
  EXPECT_NE(BitBlt(dst.dc, INT32_MAX, 0, INT32_MAX, 3, src.dc, INT32_MIN, 0, SRCCOPY), 0);
  for (int y = 0; y < 3; ++y) EXPECT_EQ(std::memcmp(before + 9 * y, dst.At(0, y), 9), 0);
}

// Within one bitmap, the copy is of the rectangle as it was before, however
// the two overlap; nothing outside the destination changes.
TEST(Gdi, BitBltWithinOneBitmapHandlesOverlap) {
  const struct {
    int32_t x, y, width, height, srcX, srcY;
  } cases[] = {
      {1, 0, 3, 4, 0, 0},  // right
      {0, 0, 3, 4, 1, 0},  // left
      {0, 1, 4, 3, 0, 0},  // down
      {0, 0, 4, 3, 0, 1},  // up
      {1, 1, 3, 3, 0, 0},  // down and right
      {0, 0, 3, 3, 1, 1},  // up and left
      {0, 0, 4, 4, 0, 0},  // onto itself
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.x) + "," + std::to_string(c.y) + " from " + std::to_string(c.srcX) + "," +
                 std::to_string(c.srcY));
    Canvas canvas(4, 4);
    auto value = [](int x, int y) { return static_cast<uint8_t>(10 * y + x + 1); };
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) canvas.At(x, y)[1] = value(x, y);
    EXPECT_EQ(BitBlt(canvas.dc, c.x, c.y, c.width, c.height, canvas.dc, c.srcX, c.srcY, SRCCOPY), 1);
    for (int y = 0; y < 4; ++y)
      for (int x = 0; x < 4; ++x) {
        const bool inside = x >= c.x && x < c.x + c.width && y >= c.y && y < c.y + c.height;
        const uint8_t want = inside ? value(x - c.x + c.srcX, y - c.y + c.srcY) : value(x, y);
        EXPECT_EQ(canvas.At(x, y)[1], want) << x << "," << y;
      }
  }
}

TEST(Ticks, ElapsedTimeIsTheWrappingDifference) {
  EXPECT_EQ(TicksBetween(0xFFFFFFF0u, 0x00000010u), 0x20u);
  EXPECT_EQ(TicksBetween(100u, 350u), 250u);
  EXPECT_EQ(static_cast<int32_t>(TicksBetween(0x7FFFFFFFu, 0x80000009u)), 10);
  const uint32_t a = GetTickCount(), b = GetTickCount();
  EXPECT_LT(TicksBetween(a, b), 1000u);
}

}  // namespace
}  // namespace quorvel
