#include <QRegularExpression>
#include <QScrollBar>

#include "extras_test_support.h"

namespace quorvel::testing {
namespace {

class LivePreviewTest : public ExtrasTest {
 protected:
  void SetUp() override {
    ExtrasTest::SetUp();
    OpenData("jpeg_progressive_61x45.jpg");
  }
  void TearDown() override {
    if (extras) extras->Runner().Hold(false);
    ExtrasTest::TearDown();
  }

  std::vector<uint8_t> Shown() { return PixelRows(GetDCSurface(frm->Pic.hDC())); }
  std::vector<uint8_t> Expected(int32_t brush, int32_t smooth) { return Painted(frm->Pic.Picture(), brush, smooth); }

  // Waits until the worker has taken a request and stands before painting it.
  bool AtGate() {
    return WaitUntil([this] { return extras->Runner().AtGate(); });
  }

  QScrollBar* radius() { return frm->Radius.Bar(); }
};

const QRegularExpression kElapsedCaption("^Quorvel用时：\\d+ms$");

TEST_F(LivePreviewTest, OffAtFirstStartThenAsItWasLeft) {
  EXPECT_FALSE(extras->LivePreview());
  EXPECT_FALSE(extras->LivePreviewAction()->isChecked());
  extras->LivePreviewAction()->trigger();
  EXPECT_TRUE(extras->LivePreview());
  ASSERT_TRUE(Settled());
  extras = std::make_unique<WindowExtras>(*frm, *settings);
  EXPECT_TRUE(extras->LivePreview());
  EXPECT_TRUE(extras->LivePreviewAction()->isChecked());
}

TEST_F(LivePreviewTest, WithThePreviewOffAScrollBarOnlyMovesItsLabel) {
  const std::vector<uint8_t> before = Shown();
  const std::u16string caption = frm->Me.Caption();
  DragThumb(radius(), 50);
  EXPECT_EQ(frm->LblRadius.Caption(), u"20") << "the label waits for the thumb to be let go";
  LetGo(radius());
  EXPECT_EQ(frm->LblRadius.Caption(), u"50");
  frm->Smooth.SetValue(70);
  EXPECT_EQ(frm->Label2.Caption(), u"70");
  ASSERT_TRUE(Settled());
  EXPECT_EQ(extras->Runner().RunsStarted(), 0);
  EXPECT_TRUE(Shown() == before);
  EXPECT_EQ(frm->Me.Caption(), caption);
}

TEST_F(LivePreviewTest, ADraggedThumbRepaintsWithItsValueAndTheLabelFollows) {
  extras->SetLivePreview(true);
  ASSERT_TRUE(Settled());
  EXPECT_TRUE(Shown() == Expected(20, 20)) << "turning it on shows the current values";

  CaptionRecorder recorder(frm->Me.Widget());
  DragThumb(radius(), 7);
  EXPECT_EQ(frm->LblRadius.Caption(), u"7");
  ASSERT_TRUE(Settled());
  EXPECT_EQ(extras->ShownBrush(), 7);
  EXPECT_TRUE(Shown() == Expected(7, 20));
  const QString caption = QString::fromStdU16String(frm->Me.Caption());
  EXPECT_TRUE(kElapsedCaption.match(caption).hasMatch()) << caption.toStdString();
  for (const QString& c : recorder.captions) EXPECT_FALSE(c.startsWith("已完成")) << "a preview shows no progress";
  ASSERT_TRUE(extras->SaveAction()->isEnabled()) << "a finished preview can be saved";
  QTemporaryDir dir;
  const std::string saved = dir.filePath("preview.png").toStdString();
  SaveAs(saved);
  int width = 0, height = 0;
  EXPECT_TRUE(ReadBack(saved, width, height) == Expected(7, 20));

  // Letting go at the same value paints nothing more; a keyboard step does.
  const int runs = extras->Runner().RunsStarted();
  LetGo(radius());
  ASSERT_TRUE(Settled());
  EXPECT_EQ(extras->Runner().RunsStarted(), runs);
  frm->Smooth.SetValue(3);
  ASSERT_TRUE(Settled());
  EXPECT_TRUE(Shown() == Expected(7, 3));
}

// Many values while a run is in progress: the last one is painted next and
// nothing in between.
TEST_F(LivePreviewTest, ValuesArrivingDuringARunCoalesceIntoTheLast) {
  extras->SetLivePreview(true);
  ASSERT_TRUE(Settled());
  const int before = extras->Runner().RunsStarted();
  const uint64_t shownBefore = extras->PreviewsShown();
  extras->Runner().Hold(true);
  DragThumb(radius(), 2);
  ASSERT_TRUE(AtGate());
  for (int value = 3; value <= 40; ++value) DragThumb(radius(), value);
  EXPECT_EQ(frm->LblRadius.Caption(), u"40");
  extras->Runner().Hold(false);
  ASSERT_TRUE(Settled());
  EXPECT_EQ(extras->Runner().RunsStarted() - before, 2) << "the run in progress and the last value";
  EXPECT_EQ(extras->PreviewsShown() - shownBefore, 1u) << "the abandoned run is never shown";
  EXPECT_EQ(extras->ShownBrush(), 40);
  EXPECT_TRUE(Shown() == Expected(40, 20));
}

// Whatever moment one looks, the picture is one whole run's result.
TEST_F(LivePreviewTest, TheShownPictureIsAlwaysOneWholeRun) {
  extras->SetLivePreview(true);
  ASSERT_TRUE(Settled());
  uint64_t seen = extras->PreviewsShown();
  for (int value = 1; value <= 100; value += 3) {
    DragThumb(radius(), value);
    QCoreApplication::processEvents();
    if (extras->PreviewsShown() != seen) {
      seen = extras->PreviewsShown();
      ASSERT_TRUE(Shown() == Expected(extras->ShownBrush(), extras->ShownSmooth())) << extras->ShownBrush();
    }
  }
  ASSERT_TRUE(Settled());
  EXPECT_EQ(extras->ShownBrush(), 100);
  EXPECT_TRUE(Shown() == Expected(100, 20));
}

TEST_F(LivePreviewTest, EscAbandonsTheRunAndKeepsTheLastResultAndCaption) {
  extras->SetLivePreview(true);
  DragThumb(radius(), 9);
  ASSERT_TRUE(Settled());
  const std::vector<uint8_t> last = Shown();
  const std::u16string caption = frm->Me.Caption();
  ASSERT_TRUE(last == Expected(9, 20));

  extras->Runner().Hold(true);
  DragThumb(radius(), 30);
  ASSERT_TRUE(AtGate());
  QTest::keyClick(frm->CmdBlur.Button(), Qt::Key_Escape);
  extras->Runner().Hold(false);
  ASSERT_TRUE(Settled());
  EXPECT_TRUE(Shown() == last);
  EXPECT_EQ(frm->Me.Caption(), caption);
  EXPECT_EQ(extras->ShownBrush(), 9);
}

TEST_F(LivePreviewTest, TheButtonAbandonsAPreviewThenRunsAsBefore) {
  extras->SetLivePreview(true);
  ASSERT_TRUE(Settled());
  extras->Runner().Hold(true);
  DragThumb(radius(), 33);
  ASSERT_TRUE(AtGate());
  std::vector<bool> stopAsked;  // at each caption of the run
  CaptionRecorder recorder(frm->Me.Widget(), [&](const QString&) { stopAsked.push_back(extras->Runner().StopAsked()); });
  ClickBlur();
  // The run reads the scroll bar's value, which the thumb has not given it yet.
  ASSERT_EQ(recorder.captions.size(), 46u) << "45 rows of progress, then the time";
  EXPECT_TRUE(stopAsked.front()) << "the preview is told to stop before the run's first row";
  EXPECT_EQ(recorder.captions.front(), "已完成0%");
  EXPECT_TRUE(kElapsedCaption.match(recorder.captions.back()).hasMatch());
  const std::vector<uint8_t> run = Shown();
  EXPECT_TRUE(run == Expected(20, 20));
  extras->Runner().Hold(false);
  ASSERT_TRUE(Settled());
  EXPECT_TRUE(Shown() == run) << "the abandoned preview does not overwrite the run";
  EXPECT_EQ(recorder.captions.size(), 46u);
}

TEST_F(LivePreviewTest, OpeningAnotherPictureDropsAPreviewOfTheOldOne) {
  extras->SetLivePreview(true);
  ASSERT_TRUE(Settled());
  extras->Runner().Hold(true);
  DragThumb(radius(), 12);
  ASSERT_TRUE(AtGate());
  OpenData("bmp24_5x2.bmp");
  const std::vector<uint8_t> opened = Shown();
  extras->Runner().Hold(false);
  ASSERT_TRUE(Settled());
  EXPECT_TRUE(Shown() == opened);
  EXPECT_FALSE(extras->SaveAction()->isEnabled());
}

// A newer request stops the run in progress, but after two runs in a row
// stopped so, the next is let finish: a picture too large to paint between
// two moves of a thumb still shows a result while the thumb moves.
TEST(PreviewRunner, AfterTwoRunsStoppedInARowTheNextIsLetFinish) {
  auto source = std::make_shared<PreviewSource>();
  source->width = 3000;
  source->height = 2000;
  source->stride = 9000;
  source->pixels.resize(size_t{9000} * 2000);
  for (size_t i = 0; i < source->pixels.size(); ++i) source->pixels[i] = static_cast<uint8_t>(i * 7 % 251);
  std::mutex mutex;
  std::vector<uint64_t> delivered;
  PreviewRunner runner([&](std::shared_ptr<PreviewResult> r) {
    std::lock_guard lock(mutex);
    delivered.push_back(r->generation);
  });
  auto started = [&](int n) { return WaitUntil([&] { return runner.RunsStarted() == n; }); };
  // Run 1 waits before painting while run 2 is asked for: stopped.
  runner.Hold(true);
  runner.Request(source, 100, 255, 1);
  ASSERT_TRUE(started(1) && WaitUntil([&] { return runner.AtGate(); }));
  runner.Request(source, 100, 255, 2);
  runner.Hold(false);
  // Run 2 (a long one) is stopped by request 3; run 3 is not stopped by
  // request 4, and both are delivered.
  ASSERT_TRUE(started(2));
  runner.Request(source, 100, 255, 3);
  ASSERT_TRUE(started(3));
  runner.Request(source, 100, 255, 4);
  ASSERT_TRUE(WaitUntil([&] { return !runner.Busy(); }));
  std::lock_guard lock(mutex);
  EXPECT_EQ(delivered, (std::vector<uint64_t>{3, 4}));
}

}  // namespace
}  // namespace quorvel::testing
