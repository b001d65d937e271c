/*
 * Checks the main form as built: each control's position and size in twips and in pixels, the
 * scroll bars' ranges and their value labels, the stacking and tab order of the window's children,
 * the keys the buttons ignore, and the window icon and built-in picture. Every test uses the `frm`
 * form that the UiTest fixture provides, in its freshly opened state. Positions convert at 15
 * twips per pixel throughout.
 */
#include <QFontMetrics>
#include <QIcon>
#include <QLabel>
#include <QPushButton>
#include <QScrollBar>

#include "platform/picture.h"
#include "ui_test_support.h"

namespace quorvel::testing {
namespace {

using LayoutTest = UiTest;

// Yields the visible text of a label or push button, and a null QString for any other widget.
QString Text(QWidget* w) {
  if (auto* label = qobject_cast<QLabel*>(w)) return label->text();
  if (auto* button = qobject_cast<QPushButton*>(w)) return button->text();
  return {};
}

// Each row pairs the twips the form stores with the widget's pixel geometry at 15 twips per pixel;
// for example Smooth's 10080, 9000, 4935, 255 become 672, 600, 329, 17. Pic's negative offset puts
// it 16 px left of and 8 px above its parent's origin.
TEST_F(LayoutTest, ControlsSitWhereTheLayoutPutsThem) {
  const struct {
    const char* name;
    forms::Control* control;
    forms::Rect twips;
    QRect pixels;
    QString text;
  } rows[] = {
      {"Smooth", &frm->Smooth, {10080, 9000, 4935, 255}, {672, 600, 329, 17}, {}},
      {"CmdOpen", &frm->CmdOpen, {240, 8880, 1335, 375}, {16, 592, 89, 25}, "选择图像"},
      {"Container", &frm->Container, {120, 120, 15105, 8535}, {8, 8, 1007, 569}, {}},
      {"Pic", &frm->Pic, {-240, -120, 15360, 11520}, {-16, -8, 1024, 768}, {}},
      {"Radius", &frm->Radius, {4080, 8970, 4935, 255}, {272, 598, 329, 17}, {}},
      {"CmdBlur", &frm->CmdBlur, {1920, 8880, 1335, 375}, {128, 592, 89, 25}, "Quorvel"},
      {"Label3", &frm->Label3, {9480, 9000, 855, 375}, {632, 600, 57, 25}, "光滑度"},
      {"Label1", &frm->Label1, {3600, 8970, 855, 375}, {240, 598, 57, 25}, "半径"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.control->Left(), row.twips.left);
    EXPECT_EQ(row.control->Top(), row.twips.top);
    EXPECT_EQ(row.control->Width(), row.twips.width);
    EXPECT_EQ(row.control->Height(), row.twips.height);
    EXPECT_EQ(row.control->Widget()->geometry(), row.pixels);
    // A default-constructed QString in a row means the text is not checked.
    if (!row.text.isNull()) {
      EXPECT_EQ(Text(row.control->Widget()), row.text);
    }
  }
  QWidget* window = frm->Me.Widget();
  EXPECT_EQ(window->size(), QSize(1032, 623));
  EXPECT_EQ(window->minimumSize(), window->maximumSize()) << "fixed size";
  EXPECT_FALSE(window->windowFlags() & Qt::WindowMaximizeButtonHint);
  EXPECT_EQ(window->windowTitle(), "Quorvel");
  EXPECT_EQ(frm->Me.Caption(), u"Quorvel");

  // The viewport: a 2-px sunken border around a 1003 x 565 inner area that clips Pic.
  EXPECT_EQ(frm->Container.ScaleWidth(), 15045);
  // The 60-twip shortfall from the outer 15105 by 8535 is 4 px, the 2-px border on each side,
  // matching the 1007 - 4 = 1003 inner width.
  EXPECT_EQ(frm->Container.ScaleHeight(), 8475);
  EXPECT_EQ(frm->Container.Client()->geometry(), QRect(2, 2, 1003, 565));
  // Pic is parented to the inner client area rather than the container itself, so the border stays
  // outside the clipped region.
  EXPECT_EQ(frm->Pic.Widget()->parentWidget(), frm->Container.Client());
  EXPECT_EQ(frm->Pic.ScaleWidth(), 15360);
  EXPECT_EQ(frm->Pic.ScaleHeight(), 11520);
}

// Both bars start at 20 and move by 1 whether an arrow or the track is clicked, and each paired
// label shows the bar's value as its caption.
TEST_F(LayoutTest, ScrollBarsHaveTheirRangesAndStepsAndLabelsTheirValues) {
  const struct {
    const char* name;
    forms::HScrollBar* bar;
    int min, max;
    forms::Label* label;
  } rows[] = {{"Radius", &frm->Radius, 1, 100, &frm->LblRadius}, {"Smooth", &frm->Smooth, 0, 255, &frm->Label2}};
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    EXPECT_EQ(row.bar->Bar()->orientation(), Qt::Horizontal);
    EXPECT_EQ(row.bar->Bar()->minimum(), row.min);
    EXPECT_EQ(row.bar->Bar()->maximum(), row.max);
    EXPECT_EQ(row.bar->Value(), 20);
    EXPECT_EQ(row.bar->Bar()->singleStep(), 1);
    EXPECT_EQ(row.bar->Bar()->pageStep(), 1);
    EXPECT_EQ(row.label->Caption(), u"20");
    EXPECT_EQ(Text(row.label->Widget()), "20");
  }
}

// The value labels size themselves from the font: width is the caption's horizontal advance and
// height the line height, with the left edges held at 608 and 1008.
TEST_F(LayoutTest, ValueLabelsSizeThemselvesToTheirCaptionKeepingTheirLeftEdge) {
  const QFontMetrics metrics(frm->LblRadius.Widget()->font());
  EXPECT_EQ(frm->LblRadius.Widget()->geometry(), QRect(608, 600, metrics.horizontalAdvance("20"), metrics.height()));
  EXPECT_EQ(frm->Label2.Widget()->geometry(), QRect(1008, 600, metrics.horizontalAdvance("20"), metrics.height()));

  // The extreme values give the widest captions, three digits each.
  frm->Radius.SetValue(100);
  frm->Smooth.SetValue(255);
  EXPECT_EQ(frm->LblRadius.Caption(), u"100");
  EXPECT_EQ(frm->Label2.Caption(), u"255");
  const QRect radius = frm->LblRadius.Widget()->geometry();
  const QRect smooth = frm->Label2.Widget()->geometry();
  EXPECT_EQ(radius, QRect(608, 600, metrics.horizontalAdvance("100"), metrics.height()));
  // The twips width is the pixel width times 15.
  EXPECT_EQ(frm->LblRadius.Width(), 15.0f * metrics.horizontalAdvance("100"));
  EXPECT_EQ(smooth.left(), 1008);
  // Even the widest radius caption must end before Label3 at x 632, and the smooth caption within
  // the 1032-px window.
  EXPECT_LE(radius.left() + radius.width(), frm->Label3.Widget()->x()) << "ends before Label3";
  EXPECT_LE(smooth.left() + smooth.width(), 1032) << "inside the client area";
}

// The window's widget children are collected in list order, bottom of the stack first; top-level
// children such as dialogs are left out. All four labels come first, below every windowed control.
TEST_F(LayoutTest, StackingFollowsCreationWithLabelsBelowEveryWindowedControl) {
  std::vector<QWidget*> bottomToTop;
  for (QObject* child : frm->Me.Widget()->children()) {
    if (auto* w = qobject_cast<QWidget*>(child); w != nullptr && !w->isWindow()) bottomToTop.push_back(w);
  }
  const std::vector<QWidget*> expected = {frm->Label3.Widget(),    frm->Label2.Widget(), frm->LblRadius.Widget(),
                                          frm->Label1.Widget(),    frm->Smooth.Widget(), frm->CmdOpen.Widget(),
                                          frm->Container.Widget(), frm->Radius.Widget(), frm->CmdBlur.Widget()};
  EXPECT_EQ(bottomToTop, expected);
  // Label1's box reaches under Radius's left arrow; the arrow still gets the click.
  EXPECT_EQ(frm->Me.Widget()->childAt(QPoint(276, 606)), frm->Radius.Widget());
}

// Activating the window puts focus on CmdBlur; each Tab press then moves one step, and the sixth
// press wraps back to CmdBlur.
TEST_F(LayoutTest, FocusStartsOnCmdBlurAndTabVisitsTheControlsInTabIndexOrder) {
  QWidget* window = frm->Me.Widget();
  window->activateWindow();
  ASSERT_TRUE(QTest::qWaitForWindowActive(window));
  EXPECT_EQ(QApplication::focusWidget(), frm->CmdBlur.Widget());
  const std::vector<QWidget*> order = {frm->Radius.Widget(),  frm->Container.Widget(), frm->Pic.Widget(),
                                       frm->CmdOpen.Widget(), frm->Smooth.Widget(),    frm->CmdBlur.Widget()};
  for (QWidget* next : order) {
    QTest::keyClick(QApplication::focusWidget(), Qt::Key_Tab);
    EXPECT_EQ(QApplication::focusWidget(), next) << next->metaObject()->className();
  }
  // Labels take no focus, so Tab passes over them.
  for (auto* label : {&frm->Label1, &frm->Label2, &frm->Label3, &frm->LblRadius}) {
    EXPECT_EQ(label->Widget()->focusPolicy(), Qt::NoFocus);
  }
}

// With neither button default nor auto-default, Return, Enter and Escape sent to the window or to
// the button itself must never click CmdBlur.
TEST_F(LayoutTest, ButtonsAreNotBoundToEnterOrEscape) {
  for (auto* button : {frm->CmdBlur.Button(), frm->CmdOpen.Button()}) {
    EXPECT_FALSE(button->isDefault());
    EXPECT_FALSE(button->autoDefault());
  }
  int clicks = 0;
  QObject::connect(frm->CmdBlur.Button(), &QPushButton::clicked, [&] { ++clicks; });
  // The cast gives the initializer list a single element type.
  for (QWidget* target : {frm->Me.Widget(), static_cast<QWidget*>(frm->CmdBlur.Button())}) {
    QTest::keyClick(target, Qt::Key_Return);
    QTest::keyClick(target, Qt::Key_Enter);
    QTest::keyClick(target, Qt::Key_Escape);
  }
  EXPECT_EQ(clicks, 0);
}

TEST_F(LayoutTest, IconAndDefaultPictureComeFromTheProgramItself) {
  const QIcon icon = frm->Me.Widget()->windowIcon();
  ASSERT_FALSE(icon.isNull());
  EXPECT_EQ(icon.availableSizes().value(0), QSize(32, 32));

  // Pic shows the built-in 1024 x 768 picture, drawn upright into its persistent image.
  const auto* picture = dynamic_cast<const BitmapPicture*>(frm->Pic.Picture().get());
  ASSERT_NE(picture, nullptr);
  EXPECT_EQ(picture->PixelWidth(), 1024);
  EXPECT_EQ(picture->PixelHeight(), 768);
  const Surface shown = GetDCSurface(frm->Pic.hDC());
  ASSERT_TRUE(shown);
  EXPECT_EQ(shown.width, 1024);
  EXPECT_EQ(shown.height, 768);
  // Samples a 3 by 3 grid including the corners; picture rows hold 4 bytes per pixel and the
  // surface 3, so only each source pixel's first 3 bytes are compared, and matching rows at the
  // same y show the picture was not flipped.
  for (int y : {0, 400, 767})
    for (int x : {0, 555, 1023}) {
      const uint8_t* from = picture->Row(y) + static_cast<size_t>(x) * 4;
      const uint8_t* to = shown.bits + y * shown.stride + 3 * x;
      EXPECT_EQ(std::memcmp(from, to, 3), 0) << x << "," << y;
    }
  // No image buffer exists before the first run.
  ASSERT_NE(frm->Img, nullptr);
  // A zero device context means no image buffer has been created yet.
  EXPECT_EQ(frm->Img->Hdc(), 0u);
}

}  // namespace
}  // namespace quorvel::testing
