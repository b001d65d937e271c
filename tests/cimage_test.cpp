/*
 * These tests check Cimage, which pairs a memory device context with a 24-bit bitmap whose pixel
 * bytes it also exposes directly. An empty instance reports zero for every size and handle.
 * CreateNewImage either replaces the old context and bitmap or, on a bad size, leaves them
 * untouched. The gdi_testing hooks count live objects and force the next creation to fail, which
 * shows what each failure path releases. OutPut is checked by copying into another Cimage's
 * context and reading that image's bytes.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "image/cimage.h"
#include "platform/gdi.h"

namespace quorvel {
namespace {

TEST(Cimage, FreshInstanceHasNothing) {
  Cimage img;
  EXPECT_EQ(img.Width(), 0);
  EXPECT_EQ(img.Height(), 0);
  EXPECT_EQ(img.Stride(), 0);
  EXPECT_EQ(img.Hdc(), 0u);
  EXPECT_EQ(img.Handle(), 0u);
  EXPECT_TRUE(img.PixelBytes().empty());
  img.DisposeResource();  // nothing to do
  EXPECT_EQ(img.Hdc(), 0u);
}

TEST(Cimage, StrideAndBufferSizeFollowTheWidth) {
  // A row holds 3 bytes per pixel, rounded up to a multiple of 4. For example, 5 pixels take 15
  // bytes and are padded to 16, and 2 pixels take 6 bytes and become 8.
  const struct {
    int32_t w, h, stride;
  } cases[] = {{1, 1, 4}, {4, 3, 12}, {5, 2, 16}, {1024, 768, 3072}, {2, 7, 8}};
  for (const auto& c : cases) {
    Cimage img;
    ASSERT_TRUE(img.CreateNewImage(c.w, c.h));
    EXPECT_EQ(img.Width(), c.w);
    EXPECT_EQ(img.Height(), c.h);
    EXPECT_EQ(img.Stride(), c.stride);
    EXPECT_EQ(img.PixelBytes().size(), size_t(c.stride) * c.h);
    // The context draws on the same buffer that PixelBytes returns, so bytes written through
    // either one show in the other.
    EXPECT_EQ(GetDCSurface(img.Hdc()).bits, img.PixelBytes().data());
  }
}

TEST(Cimage, InvalidOrUnfittableSizeLeavesTheImageUntouched) {
  Cimage img;
  ASSERT_TRUE(img.CreateNewImage(3, 2));
  img.PixelBytes()[0] = 77;
  const HDC dc = img.Hdc();
  const HBITMAP bitmap = img.Handle();
  // These are zero, negative and oversized cases. For example, 1431655765 pixels at 3 bytes each
  // come to 4294967295 bytes in one row.
  const int32_t sizes[][2] = {{0, 10}, {10, 0}, {-5, 10}, {100000, 100000}, {INT32_MAX, 1}, {1431655765, 2}};
  for (const auto& s : sizes) {
    EXPECT_FALSE(img.CreateNewImage(s[0], s[1])) << s[0] << "x" << s[1];
    EXPECT_EQ(img.Hdc(), dc);
    EXPECT_EQ(img.Handle(), bitmap);
    EXPECT_EQ(img.Width(), 3);
    EXPECT_EQ(img.Stride(), 12);
    EXPECT_EQ(img.PixelBytes()[0], 77);
  }
}

TEST(Cimage, RecreationReleasesTheOldHandlesAndDisposeIsIdempotent) {
  const size_t before = gdi_testing::LiveObjects();
  {
    Cimage img;
    ASSERT_TRUE(img.CreateNewImage(4, 4));
    const HDC dc = img.Hdc();
    const HBITMAP bitmap = img.Handle();
    ASSERT_TRUE(img.CreateNewImage(5, 2));
    EXPECT_NE(img.Hdc(), dc);
    EXPECT_NE(img.Handle(), bitmap);
    // A zero result means the first context was already deleted when the image was recreated.
    EXPECT_EQ(DeleteDC(dc), 0);  // already released
    // The 2 live objects are the new context and the new bitmap.
    EXPECT_EQ(gdi_testing::LiveObjects(), before + 2);

    img.DisposeResource();
    EXPECT_EQ(img.Width(), 0);
    EXPECT_EQ(img.Height(), 0);
    EXPECT_EQ(img.Hdc(), 0u);
    EXPECT_EQ(img.Handle(), 0u);
    EXPECT_EQ(img.Stride(), 16);  // kept from the last image
    EXPECT_TRUE(img.PixelBytes().empty());
    img.DisposeResource();
    EXPECT_EQ(gdi_testing::LiveObjects(), before);
    ASSERT_TRUE(img.CreateNewImage(2, 2));
  }
  // Destruction releases an image that is still there.
  EXPECT_EQ(gdi_testing::LiveObjects(), before);
}

TEST(Cimage, FailedBitmapLeavesContextOnlyAndFailedContextLeaksNothing) {
  const size_t before = gdi_testing::LiveObjects();
  Cimage img;
  ASSERT_TRUE(img.CreateNewImage(4, 4));
  // With bitmap creation failing, the fresh context survives while the old bitmap and sizes are
  // gone.
  gdi_testing::FailNextCreateDIBSection();
  EXPECT_FALSE(img.CreateNewImage(5, 2));
  EXPECT_NE(img.Hdc(), 0u);  // context only
  EXPECT_EQ(img.Handle(), 0u);
  EXPECT_EQ(img.Width(), 0);
  EXPECT_EQ(img.Stride(), 16);
  EXPECT_TRUE(img.PixelBytes().empty());
  EXPECT_EQ(gdi_testing::LiveObjects(), before + 1);
  int32_t b = 3, s = 50;
  // With no bitmap, the effect refuses to run.
  EXPECT_FALSE(img.OilPainting(b, s));
  img.DisposeResource();
  EXPECT_EQ(gdi_testing::LiveObjects(), before);

  gdi_testing::FailNextCreateCompatibleDC();
  EXPECT_FALSE(img.CreateNewImage(5, 2));
  EXPECT_EQ(img.Hdc(), 0u);
  EXPECT_EQ(img.Handle(), 0u);
  EXPECT_EQ(gdi_testing::LiveObjects(), before);
}

// A plain target context for OutPut.
struct Target {
  Cimage image;
  explicit Target(int32_t w, int32_t h) { image.CreateNewImage(w, h); }
  // Byte index is row y times the stride, plus 3 bytes per pixel, plus channel c.
  uint8_t At(int x, int y, int c) const { return image.PixelBytes()[y * image.Stride() + 3 * x + c]; }
};

TEST(Cimage, OutPutCopiesThroughTheContextWhatWasWrittenAsBytes) {
  Cimage img;
  ASSERT_TRUE(img.CreateNewImage(8, 8));
  // Channel 0 of each pixel gets 10*y+x+1, so (5,5) holds 56 and (7,7) holds 78.
  for (int y = 0; y < 8; ++y)
    for (int x = 0; x < 8; ++x) img.PixelBytes()[y * img.Stride() + 3 * x] = static_cast<uint8_t>(10 * y + x + 1);

  Target whole(20, 30);
  EXPECT_TRUE(img.OutPut(whole.image.Hdc()));
  EXPECT_EQ(whole.At(0, 0, 0), 1);
  EXPECT_EQ(whole.At(7, 7, 0), 78);
  EXPECT_EQ(whole.At(8, 0, 0), 0);

  // From source (5, 5) to (10, 20): the 8 x 8 block is clipped by the source's edge.
  Target offset(20, 30);
  // Only source pixels 5 to 7 remain in each direction. So destination (12,22) takes source (7,7),
  // which is 78, while (13,20) and (9,20) stay 0.
  EXPECT_TRUE(img.OutPut(offset.image.Hdc(), 10, 20, 0, 0, 5, 5));
  EXPECT_EQ(offset.At(10, 20, 0), 56);
  EXPECT_EQ(offset.At(12, 22, 0), 78);
  EXPECT_EQ(offset.At(13, 20, 0), 0);
  EXPECT_EQ(offset.At(9, 20, 0), 0);

  // A width of -1 goes to the platform unchanged: nothing is copied.
  Target none(4, 4);
  EXPECT_TRUE(img.OutPut(none.image.Hdc(), 0, 0, -1, 0));
  EXPECT_EQ(none.At(0, 0, 0), 0);

  EXPECT_FALSE(img.OutPut(whole.image.Hdc(), 0, 0, 0, 0, 0, 0, 0x00EE0086));
  // A zero target context makes the copy fail.
  EXPECT_FALSE(img.OutPut(0));
  Cimage empty;
  EXPECT_FALSE(empty.OutPut(whole.image.Hdc()));  // no source context
}

}  // namespace
}  // namespace quorvel
