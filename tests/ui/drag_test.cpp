#include "ui_test_support.h"

namespace quorvel::testing {
namespace {

using DragTest = UiTest;

constexpr int16_t L = forms::kLeftButton, R = forms::kRightButton, M = forms::kMiddleButton;

struct Step {
  bool press;  // a button press, else a move with `buttons` held
  int16_t buttons;
  float x, y;  // twips, relative to Pic
};

// The default picture starts at -240, -120 and may lie between -315 and 0
// across and between -3045 and 0 down.
TEST_F(DragTest, DragRules) {
  const struct {
    const char* name;
    float startLeft, startTop;
    std::vector<Step> steps;
    float left, top;
  } cases[] = {
      {"follows the pointer", -240, -120, {{true, L, 3000, 3000}, {false, L, 3050, 2000}}, -190, -1120},
      {"left and top edges snap to 0", -240, -120, {{true, L, 3000, 3000}, {false, L, 3300, 3200}}, 0, 0},
      {"exactly at the far limits", -240, -120, {{true, L, 3000, 3000}, {false, L, 2925, 75}}, -315, -3045},
      {"one twip past the far limits is refused",
       -240,
       -120,
       {{true, L, 3000, 3000}, {false, L, 2924, 74}},
       -240,
       -120},
      {"a refused move leaves the last accepted one",
       -240,
       -120,
       {{true, L, 3000, 3000}, {false, L, 2950, 3000}, {false, L, 2960, 3000}},
       -290,
       -120},
      {"each axis on its own", -240, -120, {{true, L, 3000, 3000}, {false, L, 2000, 2000}}, -240, -1120},
      {"right button drags nothing", -240, -120, {{true, R, 3000, 3000}, {false, R, 3100, 3100}}, -240, -120},
      {"left and right together drag nothing",
       -240,
       -120,
       {{true, L, 3000, 3000}, {false, L | R, 3100, 3100}},
       -240,
       -120},
      {"middle button drags nothing", -240, -120, {{true, M, 3000, 3000}, {false, M, 3100, 3100}}, -240, -120},
      {"a right press does not move the grab point",
       -240,
       -120,
       {{true, L, 3000, 3000}, {true, R, 0, 0}, {false, L, 3050, 3000}},
       -190,
       -120},
      {"a box at a positive offset does not move along that axis",
       7065,
       -120,
       {{true, L, 300, 300}, {false, L, 200, 250}},
       7065,
       -170},
      {"fractional offsets are kept",
       -157.5f,
       -1522.5f,
       {{true, L, 3000, 3000}, {false, L, 3015, 2985}},
       -142.5f,
       -1537.5f},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    frm->Pic.Move(c.startLeft, c.startTop);
    for (const Step& step : c.steps) {
      if (step.press) {
        frm->Pic_MouseDown(step.buttons, 0, step.x, step.y);
      } else {
        frm->Pic_MouseMove(step.buttons, 0, step.x, step.y);
      }
    }
    EXPECT_EQ(frm->Pic.Left(), c.left);
    EXPECT_EQ(frm->Pic.Top(), c.top);
  }
}

// The same through real mouse input, routed by the window system.
TEST_F(DragTest, MouseInputReachesTheHandlersInTwips) {
  QWindow* window = frm->Me.Widget()->windowHandle();
  ASSERT_NE(window, nullptr);
  // Pic's pixel (200, 100) lies at window (8 + 2 - 16 + 200, 8 + 2 - 8 + 100).
  const QPoint grab(194, 102);
  QTest::mousePress(window, Qt::LeftButton, {}, grab);
  QTest::mouseMove(window, grab + QPoint(10, -50));
  EXPECT_EQ(frm->Pic.Left(), -90);
  EXPECT_EQ(frm->Pic.Top(), -870);
  EXPECT_EQ(frm->Pic.Widget()->pos(), QPoint(-6, -58));
  // The grabbed point stays under the pointer while moves are accepted.
  QTest::mouseMove(window, grab + QPoint(5, -60));
  EXPECT_EQ(frm->Pic.Left(), -165);
  EXPECT_EQ(frm->Pic.Top(), -1020);
  QTest::mouseRelease(window, Qt::LeftButton, {}, grab + QPoint(5, -60));

  // Moving with no button held moves nothing.
  QTest::mouseMove(window, grab + QPoint(40, 40));
  EXPECT_EQ(frm->Pic.Left(), -165);

  // A drag that starts on the viewport outside Pic never reaches Pic.
  frm->Pic.Move(-240, 1500);  // 100 px down: the viewport's top strip is bare
  const QPoint bare(300, 40);
  QTest::mousePress(window, Qt::LeftButton, {}, bare);
  QTest::mouseMove(window, bare + QPoint(-20, 150));
  QTest::mouseRelease(window, Qt::LeftButton, {}, bare + QPoint(-20, 150));
  EXPECT_EQ(frm->Pic.Left(), -240);
  EXPECT_EQ(frm->Pic.Top(), 1500);
}

}  // namespace
}  // namespace quorvel::testing
