#include <QScrollBar>
#include <QStyle>
#include <QStyleOptionSlider>

#include "ui_test_support.h"

namespace quorvel::testing {
namespace {

using ScrollBarTest = UiTest;

QRect Part(QScrollBar* bar, QStyle::SubControl part) {
  QStyleOptionSlider option;
  option.initFrom(bar);
  option.orientation = bar->orientation();
  option.state |= QStyle::State_Horizontal;
  option.minimum = bar->minimum();
  option.maximum = bar->maximum();
  option.sliderPosition = bar->sliderPosition();
  option.sliderValue = bar->value();
  option.singleStep = bar->singleStep();
  option.pageStep = bar->pageStep();
  return bar->style()->subControlRect(QStyle::CC_ScrollBar, &option, part, bar);
}

struct Bars {
  forms::HScrollBar* bar;
  forms::Label* label;
};

TEST_F(ScrollBarTest, ArrowTroughAndKeyboardStepsUpdateTheValueLabels) {
  const struct {
    const char* name;
    std::function<void(QScrollBar*)> act;
    int radius, smooth;  // the values afterwards; Radius stops at 1, Smooth at 0
  } cases[] = {
      {"right arrow",
       [](QScrollBar* b) { QTest::mouseClick(b, Qt::LeftButton, {}, Part(b, QStyle::SC_ScrollBarAddLine).center()); },
       21, 21},
      {"left arrow",
       [](QScrollBar* b) { QTest::mouseClick(b, Qt::LeftButton, {}, Part(b, QStyle::SC_ScrollBarSubLine).center()); },
       19, 19},
      {"trough right of the thumb",
       [](QScrollBar* b) { QTest::mouseClick(b, Qt::LeftButton, {}, Part(b, QStyle::SC_ScrollBarAddPage).center()); },
       21, 21},
      {"trough left of the thumb",
       [](QScrollBar* b) { QTest::mouseClick(b, Qt::LeftButton, {}, Part(b, QStyle::SC_ScrollBarSubPage).center()); },
       19, 19},
      {"right key", [](QScrollBar* b) { QTest::keyClick(b, Qt::Key_Right); }, 21, 21},
      {"left key", [](QScrollBar* b) { QTest::keyClick(b, Qt::Key_Left); }, 19, 19},
      {"page down key", [](QScrollBar* b) { QTest::keyClick(b, Qt::Key_PageDown); }, 21, 21},
      {"home key", [](QScrollBar* b) { QTest::keyClick(b, Qt::Key_Home); }, 1, 0},
      {"end key", [](QScrollBar* b) { QTest::keyClick(b, Qt::Key_End); }, 100, 255},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    for (Bars b : {Bars{&frm->Radius, &frm->LblRadius}, Bars{&frm->Smooth, &frm->Label2}}) {
      const bool radius = b.bar == &frm->Radius;
      b.bar->SetValue(20);
      int changes = 0;
      auto counter = QObject::connect(b.bar->Bar(), &QScrollBar::valueChanged, [&] { ++changes; });
      c.act(b.bar->Bar());
      QObject::disconnect(counter);
      const int expected = radius ? c.radius : c.smooth;
      EXPECT_EQ(b.bar->Value(), expected);
      EXPECT_EQ(b.label->Caption(), U16(std::to_string(expected)));
      EXPECT_EQ(changes, 1);
    }
  }
}

TEST_F(ScrollBarTest, DraggingTheThumbChangesTheLabelOnlyWhenItIsLetGo) {
  QScrollBar* bar = frm->Radius.Bar();
  int changes = 0;
  QObject::connect(bar, &QScrollBar::valueChanged, [&] { ++changes; });
  const QPoint thumb = Part(bar, QStyle::SC_ScrollBarSlider).center();
  const QPoint farRight(bar->width() + 200, thumb.y());
  QTest::mousePress(bar, Qt::LeftButton, {}, thumb);
  QTest::mouseMove(bar, thumb + QPoint(40, 0));
  QTest::mouseMove(bar, farRight);
  EXPECT_EQ(frm->LblRadius.Caption(), u"20") << "no change while the thumb is held";
  EXPECT_EQ(frm->Radius.Value(), 20);
  EXPECT_EQ(changes, 0);
  QTest::mouseRelease(bar, Qt::LeftButton, {}, farRight);
  EXPECT_EQ(frm->LblRadius.Caption(), u"100");
  EXPECT_EQ(frm->Radius.Value(), 100);
  EXPECT_EQ(changes, 1);
}

}  // namespace
}  // namespace quorvel::testing
