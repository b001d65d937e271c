#include <QRegularExpression>

#include "fixture_table.h"
#include "platform/errors.h"
#include "platform/picture.h"
#include "ui_test_support.h"

namespace quorvel::testing {
namespace {

using OpenTest = UiTest;

struct PicState {
  StdPictureRef picture;
  float left, top, width, height;
  QRect geometry;
  std::vector<uint8_t> image;
  std::u16string caption;
};

PicState StateOf(const FrmTest& f) {
  return {f.Pic.Picture(),         f.Pic.Left(),        f.Pic.Top(),
          f.Pic.ScaleWidth(),      f.Pic.ScaleHeight(), f.Pic.Widget()->geometry(),
          ImageBytes(f.Pic.hDC()), f.Me.Caption()};
}

void ExpectSame(const PicState& a, const PicState& b) {
  EXPECT_EQ(a.picture, b.picture);
  EXPECT_EQ(a.left, b.left);
  EXPECT_EQ(a.top, b.top);
  EXPECT_EQ(a.width, b.width);
  EXPECT_EQ(a.height, b.height);
  EXPECT_EQ(a.geometry, b.geometry);
  EXPECT_TRUE(a.image == b.image) << "persistent image changed";
  EXPECT_EQ(a.caption, b.caption);
}

TEST_F(OpenTest, OpenedPicturesAreCentredInTheViewport) {
  const struct {
    const char* file;
    float width, height;  // twips
    float left, top;
    QPoint pixels;  // where the box lands: the pixel holding its twip position
  } cases[] = {
      {"default-picture.jpg", 15360, 11520, -157.5f, -1522.5f, {-11, -102}},
      {"jpeg_progressive_61x45.jpg", 915, 675, 7065, 3900, {471, 260}},
      {"bmp24_1x600.bmp", 15, 9000, 7515, -262.5f, {501, -18}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    const std::string path = std::string(c.file) == "default-picture.jpg" ? AssetFile(c.file) : DataFile(c.file);
    Open(path);
    ASSERT_TRUE(errors.empty()) << errors[0].text;
    EXPECT_EQ(frm->Pic.ScaleWidth(), c.width);
    EXPECT_EQ(frm->Pic.ScaleHeight(), c.height);
    EXPECT_EQ(frm->Pic.Left(), c.left);
    EXPECT_EQ(frm->Pic.Top(), c.top);
    EXPECT_EQ(frm->Pic.Widget()->pos(), c.pixels);
    EXPECT_EQ(frm->Pic.Widget()->size(), QSize(int(c.width / 15), int(c.height / 15)));
    // The persistent image is replaced by the new picture at its size.
    const Surface image = GetDCSurface(frm->Pic.hDC());
    EXPECT_EQ(image.width * 15, c.width);
    EXPECT_EQ(image.height * 15, c.height);
  }
}

TEST_F(OpenTest, APictureSmallerThanTheViewportCannotBeDraggedAlongThatAxis) {
  Open(DataFile("jpeg_progressive_61x45.jpg"));  // narrower and lower: fixed
  frm->Pic_MouseDown(forms::kLeftButton, 0, 300, 300);
  frm->Pic_MouseMove(forms::kLeftButton, 0, 100, 100);
  frm->Pic_MouseMove(forms::kLeftButton, 0, 600, 600);
  EXPECT_EQ(frm->Pic.Left(), 7065);
  EXPECT_EQ(frm->Pic.Top(), 3900);

  Open(DataFile("bmp24_1x600.bmp"));  // narrower but taller: up and down only
  frm->Pic_MouseDown(forms::kLeftButton, 0, 7, 4000);
  frm->Pic_MouseMove(forms::kLeftButton, 0, 200, 4100);
  EXPECT_EQ(frm->Pic.Left(), 7515);
  EXPECT_EQ(frm->Pic.Top(), -162.5f);
}

TEST_F(OpenTest, CancelChangesNothing) {
  frm->Pic.Move(-100, -200);
  const PicState before = StateOf(*frm);
  Open(std::nullopt);
  EXPECT_EQ(dialogCalls, 1);
  EXPECT_TRUE(errors.empty());
  ExpectSame(StateOf(*frm), before);
}

TEST_F(OpenTest, AFileThatCannotBeReadIsReportedAndChangesNothing) {
  ClickBlur();  // the caption and the persistent image now hold a result
  frm->Pic.Move(-100, -200);
  const PicState before = StateOf(*frm);
  const struct {
    const char* file;
    int32_t number;
  } cases[] = {
      {"empty.bmp", kErrInvalidPicture},           {"text_as_jpg.jpg", kErrInvalidPicture},
      {"jpeg_bad_header.jpg", kErrInvalidPicture}, {"bmp_huge_100000x100000.bmp", kErrInvalidPicture},
      {"no_such_file.bmp", kErrFileNotFound},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    errors.clear();
    Open(DataFile(c.file));
    ASSERT_EQ(errors.size(), 1u);
    EXPECT_EQ(errors[0].number, c.number);
    EXPECT_EQ(errors[0].file, DataFile(c.file));
    EXPECT_FALSE(errors[0].text.empty());
    ExpectSame(StateOf(*frm), before);
  }
  // The window goes on working.
  errors.clear();
  Open(DataFile("bmp24_5x2.bmp"));
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(frm->Pic.ScaleWidth(), 75);
  ClickBlur();
  EXPECT_TRUE(errors.empty());
  EXPECT_TRUE(QRegularExpression("^Quorvel用时：\\d+ms$").match(frm->Me.Widget()->windowTitle()).hasMatch());
}

// Every readable fixture opens at its size and a run paints exactly what the
// image class paints for it.
TEST_F(OpenTest, EveryReadableFixtureOpensAtItsSizeAndPaints) {
  for (const auto& c : kReadableFixtures) {
    SCOPED_TRACE(c.file);
    errors.clear();
    Open(DataFile(c.file));
    ASSERT_TRUE(errors.empty()) << errors[0].text;
    EXPECT_EQ(frm->Pic.ScaleWidth(), 15.0f * c.width);
    EXPECT_EQ(frm->Pic.ScaleHeight(), 15.0f * c.height);

    Cimage expected;
    ASSERT_TRUE(expected.LoadPictureFromStdPicture(frm->Pic.Picture()));
    int32_t b = 20, s = 20;
    ASSERT_TRUE(expected.OilPainting(b, s));
    ClickBlur();
    ASSERT_TRUE(errors.empty());
    const Surface shown = GetDCSurface(frm->Pic.hDC());
    ASSERT_EQ(shown.width, c.width);
    ASSERT_EQ(shown.height, c.height);
    for (int y = 0; y < c.height; ++y) {
      ASSERT_TRUE(std::equal(shown.bits + y * shown.stride, shown.bits + y * shown.stride + 3 * c.width,
                             expected.PixelBytes().data() + y * expected.Stride()))
          << "row " << y;
    }
  }
}

TEST_F(OpenTest, OpeningLeavesImgAloneUntilTheNextRun) {
  ClickBlur();
  const HDC before = frm->Img->Hdc();
  Open(DataFile("bmp24_5x2.bmp"));
  EXPECT_EQ(frm->Img->Hdc(), before);
  EXPECT_EQ(frm->Img->Width(), 1024);
  ClickBlur();
  EXPECT_EQ(frm->Img->Width(), 5);
  EXPECT_EQ(frm->Img->Height(), 2);
  // The 5 x 2 picture's top-left pixel is red: the result is copied to Pic's top-left corner.
  const Surface shown = GetDCSurface(frm->Pic.hDC());
  ASSERT_EQ(shown.width, 5);
  EXPECT_TRUE(std::equal(shown.bits, shown.bits + 15, frm->Img->PixelBytes().data()));
}

// A picture of 40 x 30 pixels whose drawing fails.
class PictureFailingToDraw final : public StdPicture {
 public:
  int32_t Width() const override { return PixelsToHiMetric(40); }
  int32_t Height() const override { return PixelsToHiMetric(30); }
  void Render(HDC, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, int32_t, const void*) override {
    throw RuntimeError(kErrOutOfMemory, "Out of memory");
  }
};

TEST_F(OpenTest, APictureThatFailsToDrawLeavesTheBoxAsItWasAndItsNewImageReleased) {
  const PicState before = StateOf(*frm);
  const size_t objects = gdi_testing::LiveObjects();
  EXPECT_THROW(frm->Pic.SetPicture(std::make_shared<PictureFailingToDraw>()), RuntimeError);
  EXPECT_EQ(gdi_testing::LiveObjects(), objects);
  ExpectSame(StateOf(*frm), before);
}

}  // namespace
}  // namespace quorvel::testing
