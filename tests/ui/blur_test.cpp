/*
 * Tests the form's blur button end to end: a run started through ClickBlur is checked by the
 * captions it leaves, the image it paints and what the screen shows. Each result is compared with
 * a separate Cimage that paints the default picture with the same brush and smooth values. The
 * fixture's `frm` and `errors` are shared by every test. Other tests cover a first run readied at
 * start, the progress formula, clicks that arrive mid-run, graphics object counts over many runs,
 * unloading, and the default error message box.
 */
#include <QMessageBox>
#include <QMouseEvent>
#include <QRegularExpression>
#include <QTimer>

#include "image/cimage.h"
#include "image/oil_context.h"
#include "image/oil_fast.h"
#include "ui/first_run.h"
#include "platform/errors.h"
#include "platform/picture.h"
#include "platform/picture_loader.h"
#include "ui_test_support.h"

namespace quorvel::testing {
namespace {

using BlurTest = UiTest;

// Anchored at both ends, so the final caption must be exactly the elapsed-time text with a whole
// number of milliseconds and nothing else.
const QRegularExpression kElapsedCaption("^Quorvel用时：\\d+ms$");

// Paints the default asset in a fresh Cimage rather than the form's, so the expected bytes do not
// depend on any state the form keeps between runs.
std::vector<uint8_t> PaintedDefaultPicture(int32_t brush, int32_t smooth) {
  Cimage reference;
  EXPECT_TRUE(reference.LoadPictureFromStdPicture(LoadPicture(AssetFile("default-picture.jpg"))));
  EXPECT_TRUE(reference.OilPainting(brush, smooth));
  return ImageBytes(reference.Hdc());
}

TEST_F(BlurTest, RunPaintsPicFromItsPictureWithProgressAndTimeInTheCaption) {
  const StdPictureRef assigned = frm->Pic.Picture();
  auto pixelsOf = [](const StdPicture& picture) {
    // Throws std::bad_cast if the assigned picture is not a BitmapPicture; each row is copied at 4
    // bytes per pixel of width.
    const auto& bitmap = dynamic_cast<const BitmapPicture&>(picture);
    std::vector<uint8_t> bytes;
    for (int32_t y = 0; y < bitmap.PixelHeight(); ++y)
      bytes.insert(bytes.end(), bitmap.Row(y), bitmap.Row(y) + size_t(bitmap.PixelWidth()) * 4);
    return bytes;
  };
  const std::vector<uint8_t> assignedPixels = pixelsOf(*assigned);
  CaptionRecorder recorder(frm->Me.Widget());

  ClickBlur();

  // errors[0] is read only when the assertion fails, that is when errors is not empty.
  ASSERT_TRUE(errors.empty()) << errors[0].text;
  // 768 rows: every whole percentage from 0 to 99 once, never 100, then the time.
  ASSERT_EQ(recorder.captions.size(), 101u);
  for (int percent = 0; percent < 100; ++percent) {
    EXPECT_EQ(recorder.captions[percent], QString("已完成%1%").arg(percent));
  }
  EXPECT_TRUE(kElapsedCaption.match(recorder.captions.back()).hasMatch()) << recorder.captions.back().toStdString();

  const std::vector<uint8_t> expected = PaintedDefaultPicture(20, 20);
  const std::vector<uint8_t> first = ImageBytes(frm->Pic.hDC());
  ASSERT_EQ(first.size(), expected.size());
  EXPECT_TRUE(first == expected) << "Pic's persistent image differs from OilPainting at (20, 20)";

  // The picture as assigned is untouched; the result lives only in the persistent image.
  EXPECT_EQ(frm->Pic.Picture(), assigned);
  EXPECT_TRUE(pixelsOf(*assigned) == assignedPixels);

  // What the screen shows is the persistent image, colours in their places.
  const QImage shown = frm->Pic.Client()->grab().toImage();
  const Surface image = GetDCSurface(frm->Pic.hDC());
  ASSERT_EQ(shown.width(), image.width);
  ASSERT_EQ(shown.height(), image.height);
  int differ = 0;
  for (int y = 0; y < image.height; ++y) {
    for (int x = 0; x < image.width; ++x) {
      // The persistent image is 3 bytes per pixel in B, G, R order, with rows `stride` bytes
      // apart, so the channels are swapped for qRgb.
      const uint8_t* bgr = image.bits + y * image.stride + 3 * x;
      // The post-increment compares the old count, so only the first differing pixel is reported
      // while every one is still counted.
      if (shown.pixel(x, y) != qRgb(bgr[2], bgr[1], bgr[0]) && differ++ == 0) {
        ADD_FAILURE() << "first pixel shown otherwise at " << x << "," << y;
      }
    }
  }
  EXPECT_EQ(differ, 0);

  // A second run starts again from the picture, so it gives the same image.
  ClickBlur();
  EXPECT_TRUE(ImageBytes(frm->Pic.hDC()) == first);
  EXPECT_TRUE(kElapsedCaption.match(frm->Me.Widget()->windowTitle()).hasMatch());
}

// Readied at start, the first press finds the effect's working memory for
// the picture at the scroll bars' values kept for it, and paints as before.
TEST_F(BlurTest, PreparedFirstRunKeepsTheWorkingMemoryAndChangesNoResult) {
  frm->Radius.SetValue(35);
  frm->Smooth.SetValue(90);
  oil::EngineContext::Get().ReleaseIdle();
  PrepareFirstRun(*frm);
  // 3072 is the row stride: 1024 pixels at 3 bytes each.
  const size_t wanted = oil::FastWorkingBytes(oil::Frame{1024, 768, 3072}, 35, 90, 0, /*watched=*/true);
  EXPECT_GT(wanted, 0u);
  EXPECT_GE(oil::EngineContext::Get().IdleBytes(), wanted);
  // min(1, threads - 1) asks for at least one helper thread, or none when the default thread count
  // is 1.
  EXPECT_GE(oil::EngineContext::Get().Helpers(), std::min(1, oil::DefaultThreadCount() - 1));
  ClickBlur();
  ASSERT_TRUE(errors.empty()) << errors[0].text;
  EXPECT_TRUE(ImageBytes(frm->Pic.hDC()) == PaintedDefaultPicture(35, 90));
}

TEST_F(BlurTest, ProgressIsTheFloorOfRowOverHeightTimesAHundred) {
  const struct {
    int32_t height, row;
    const char16_t* caption;
  } cases[] = {
      {768, 0, u"已完成0%"},    {768, 7, u"已完成0%"},   {768, 8, u"已完成1%"},
      {768, 767, u"已完成99%"}, {100, 29, u"已完成28%"}, {100, 57, u"已完成56%"},
      {100, 30, u"已完成30%"},  {100, 99, u"已完成99%"}, {1, 0, u"已完成0%"},
  };
  // Dividing before multiplying in double arithmetic explains the odd cases: 29 / 100 * 100 gives
  // 28.999999999999996, so 28%, and 57 gives 56%, while 30 gives exactly 30. For 768 rows, 7 gives
  // 0.91, so 0%, and 8 gives 1.04, so 1%.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::to_string(c.row) + " of " + std::to_string(c.height));
    // The width is arbitrary; only the height set here is used as the handler's divisor.
    ASSERT_TRUE(frm->Img->CreateNewImage(3, c.height));
    int32_t value = c.row;
    frm->Img_Progressing(value);
    EXPECT_EQ(frm->Me.Caption(), c.caption);
    EXPECT_EQ(frm->Me.Widget()->windowTitle(), QString::fromStdU16String(c.caption));
    // The handler takes the row by reference, and must leave it as it was.
    EXPECT_EQ(value, c.row);
  }
}

TEST_F(BlurTest, InputArrivingDuringARunIsHandledAfterIt) {
  QPushButton* open = frm->CmdOpen.Button();
  const QPointF centre = QRectF(open->rect()).center();
  int captionsWhenDialogOpened = -1;
  // The click is posted when the first progress caption appears, so it is queued while the effect
  // is still running.
  CaptionRecorder recorder(frm->Me.Widget(), [&](const QString& caption) {
    if (caption != "已完成0%") return;
    // A click on CmdOpen arrives while the effect runs.
    QCoreApplication::postEvent(open, new QMouseEvent(QEvent::MouseButtonPress, centre, open->mapToGlobal(centre),
                                                      Qt::LeftButton, Qt::LeftButton, Qt::NoModifier));
    QCoreApplication::postEvent(open, new QMouseEvent(QEvent::MouseButtonRelease, centre, open->mapToGlobal(centre),
                                                      Qt::LeftButton, Qt::NoButton, Qt::NoModifier));
  });
  // Records how many captions exist when the open dialog is reached, then returns 0 so that no
  // file is opened.
  SetGetOpenFileNameA([&](OPENFILENAMEA*) {
    captionsWhenDialogOpened = static_cast<int>(recorder.captions.size());
    return 0;
  });

  ClickBlur();
  EXPECT_EQ(captionsWhenDialogOpened, -1) << "the click was handled during the run";
  ASSERT_EQ(recorder.captions.size(), 101u);
  // Only here does the queued click get its turn, after all 101 captions.
  QCoreApplication::processEvents();
  EXPECT_EQ(captionsWhenDialogOpened, 101) << "the click was handled after the run";
}

TEST_F(BlurTest, AThousandRunsHoldNoGraphicsObjectsBeyondTheFirst) {
  Open(DataFile("gif_transparent_16x16.gif"));
  ASSERT_TRUE(errors.empty());
  // The first run creates the objects a run keeps; the count is taken after it.
  ClickBlur();
  const size_t live = gdi_testing::LiveObjects();
  const std::vector<uint8_t> first = ImageBytes(frm->Pic.hDC());
  // Calls the handler directly, without the event round trip ClickBlur adds.
  for (int i = 0; i < 1000; ++i) frm->CmdBlur_Click();
  ClickBlur();
  EXPECT_TRUE(errors.empty());
  EXPECT_EQ(gdi_testing::LiveObjects(), live);
  EXPECT_TRUE(ImageBytes(frm->Pic.hDC()) == first);
  EXPECT_TRUE(kElapsedCaption.match(frm->Me.Widget()->windowTitle()).hasMatch());
}

TEST_F(BlurTest, UnloadDisposesTheImageAndClosesTheWindow) {
  ClickBlur();
  ASSERT_NE(frm->Img->Hdc(), 0u);
  const size_t live = gdi_testing::LiveObjects();
  frm->Me.Close();
  EXPECT_EQ(frm->Img, nullptr);
  EXPECT_EQ(gdi_testing::LiveObjects(), live - 2) << "Img's device context and bitmap";
  EXPECT_FALSE(frm->Me.Widget()->isVisible());
}

// An error escaping a handler reaches the user in a message box, and the program goes on.
TEST(ErrorReport, DefaultReporterShowsTheErrorTextAndFileInAMessageBox) {
  forms::SetErrorReporter({});
  QString shown;
  // A zero-delay timer fires once the message box's own event loop runs; accepting the box lets
  // Dispatch return.
  QTimer::singleShot(0, [&] {
    for (QWidget* w : QApplication::topLevelWidgets()) {
      if (auto* box = qobject_cast<QMessageBox*>(w); box != nullptr && box->isVisible()) {
        shown = box->text();
        box->accept();
      }
    }
  });
  EXPECT_NO_THROW(
      forms::Dispatch([] { throw RuntimeError(kErrInvalidPicture, "Invalid picture: empty file", "/tmp/empty.bmp"); }));
  EXPECT_TRUE(shown.contains("481")) << shown.toStdString();
  EXPECT_TRUE(shown.contains("Invalid picture: empty file"));
  EXPECT_TRUE(shown.contains("/tmp/empty.bmp"));
}

}  // namespace
}  // namespace quorvel::testing
