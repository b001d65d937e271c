#include "ui/frm_test.h"

#include <cmath>
#include <optional>
#include <string>
#include <utility>

#include "image/oil_params.h"
#include "platform/errors.h"
#include "platform/path_text.h"
#include "platform/picture_loader.h"
#include "platform/resources.h"
#include "platform/ticks.h"
#include "ui/api.h"
#include "ui/picture_open.h"

namespace quorvel {
namespace {

// Layout in twips (15 to the pixel): left, top, width, height.
constexpr float kClientWidth = 15480, kClientHeight = 9345;
constexpr forms::Rect kSmoothRect{10080, 9000, 4935, 255};
constexpr forms::Rect kCmdOpenRect{240, 8880, 1335, 375};
constexpr forms::Rect kContainerRect{120, 120, 15105, 8535};
constexpr forms::Rect kPicRect{-240, -120, 15360, 11520};
constexpr forms::Rect kRadiusRect{4080, 8970, 4935, 255};
constexpr forms::Rect kCmdBlurRect{1920, 8880, 1335, 375};
constexpr forms::Rect kLabel3Rect{9480, 9000, 855, 375};
constexpr forms::Rect kLabel2Rect{15120, 9000, 180, 180};
constexpr forms::Rect kLblRadiusRect{9120, 9000, 180, 180};
constexpr forms::Rect kLabel1Rect{3600, 8970, 855, 375};

// Tab indexes; the labels hold theirs but never take the focus.
constexpr int kCmdBlurTab = 0, kLabel1Tab = 1, kRadiusTab = 2, kLblRadiusTab = 3, kContainerTab = 4, kPicTab = 5,
              kCmdOpenTab = 6, kSmoothTab = 7, kLabel2Tab = 8, kLabel3Tab = 9;

constexpr char16_t kProgramName[] = u"Quorvel";
constexpr char16_t kOpenCaption[] = u"选择图像";
constexpr char16_t kRadiusCaption[] = u"半径";
constexpr char16_t kSmoothCaption[] = u"光滑度";
constexpr char16_t kElapsedPrefix[] = u"Quorvel用时：";
constexpr char16_t kElapsedSuffix[] = u"ms";
constexpr char16_t kProgressPrefix[] = u"已完成";
constexpr char16_t kProgressSuffix[] = u"%";
constexpr char16_t kDialogTitle[] = u"选择图像";
constexpr char16_t kPictureFilter[] =
    u"All Suppported Images |*.bmp;*.jpg;*.gif;|BMP Images|*.bmp|JPG Images|*.jpg|Gif Images|*.gif";

constexpr char kWindowIcon[] = ":/assets/window-icon.ico";
constexpr char kWindowIconFallback[] = ":/assets/window-icon.png";
constexpr char kDefaultPicture[] = ":/assets/default-picture.jpg";

std::u16string Digits(int64_t value) {
  const std::string digits = std::to_string(value);
  return std::u16string(digits.begin(), digits.end());
}


}  // namespace

StdPictureRef DefaultPicture() {
  const std::optional<std::string> bytes = ProgramResource(kDefaultPicture);
  if (!bytes) throw RuntimeError(kErrFileNotFound, "File not found", kDefaultPicture);
  return LoadPictureFromBytes(*bytes, kDefaultPicture);
}

FrmTest::FrmTest()
    : Me(kClientWidth, kClientHeight),
      Smooth(Me, kSmoothRect, kSmoothTab, oil::kSmoothMin, oil::kSmoothMax, oil::kStartSmooth),
      CmdOpen(Me, kCmdOpenRect, kCmdOpenTab, kOpenCaption),
      Container(Me, nullptr, kContainerRect, kContainerTab, {.border = true}),
      Pic(Me, &Container, kPicRect, kPicTab, {.autoSize = true, .autoRedraw = true}),
      Radius(Me, kRadiusRect, kRadiusTab, oil::kBrushMin, oil::kBrushMax, oil::kStartBrush),
      CmdBlur(Me, kCmdBlurRect, kCmdBlurTab, kProgramName),
      Label3(Me, kLabel3Rect, kLabel3Tab, kSmoothCaption, /*autoSize=*/false),
      Label2(Me, kLabel2Rect, kLabel2Tab, Digits(oil::kStartSmooth), /*autoSize=*/true),
      LblRadius(Me, kLblRadiusRect, kLblRadiusTab, Digits(oil::kStartBrush), /*autoSize=*/true),
      Label1(Me, kLabel1Rect, kLabel1Tab, kRadiusCaption, /*autoSize=*/false) {
  Me.SetCaption(kProgramName);
  if (!Me.SetIcon(kWindowIcon)) Me.SetIcon(kWindowIconFallback);
  Pic.SetPicture(DefaultPicture());
  Me.ApplyTabOrder();

  Me.OnUnload([this](int16_t& Cancel) { Form_Unload(Cancel); });
  CmdBlur.OnClick([this] { CmdBlur_Click(); });
  CmdOpen.OnClick([this] { CmdOpen_Click(); });
  Radius.OnChange([this] { Radius_Change(); });
  Smooth.OnChange([this] { Smooth_Change(); });
  Pic.OnMouseDown([this](int16_t Button, int16_t Shift, float X, float Y) { Pic_MouseDown(Button, Shift, X, Y); });
  Pic.OnMouseMove([this](int16_t Button, int16_t Shift, float X, float Y) { Pic_MouseMove(Button, Shift, X, Y); });

  forms::Dispatch([this] { Form_Load(); });
}

FrmTest::~FrmTest() = default;

void FrmTest::Show() { Me.ShowCentred(); }

void FrmTest::Form_Load() {
  Img = std::make_unique<Cimage>();
  Img->SetEventSink(this);
}

void FrmTest::Form_Unload(int16_t& /*Cancel*/) {
  if (!Img) return;
  Img->DisposeResource();
  Img.reset();
}

void FrmTest::CmdBlur_Click() {
  lastRunPainted_ = false;
  // Every run starts from the picture as assigned, never from an earlier result.
  const StdPictureRef picture = Pic.Picture();
  if (!Img->LoadPictureFromStdPicture(picture)) {
    // The image's memory could not be had: said so, rather than timing a
    // run that painted nothing.
    if (picture) throw RuntimeError(kErrOutOfMemory, "Out of memory");
    return;
  }
  StartTick = static_cast<int32_t>(GetTickCount());
  int32_t brushSize = Radius.Value();
  int32_t smoothness = Smooth.Value();
  Img->OilPainting(brushSize, smoothness);
  const auto elapsed = static_cast<int32_t>(TicksBetween(static_cast<uint32_t>(StartTick), GetTickCount()));
  Me.SetCaption(kElapsedPrefix + Digits(elapsed) + kElapsedSuffix);
  Img->OutPut(Pic.hDC(), 0, 0, 0, 0, 0, 0, SRCCOPY);
  Pic.Refresh();
  lastRunPainted_ = true;
}

void FrmTest::CmdOpen_Click() {
  const std::u16string path = API::ShowOpenFileDialog(Me.hWnd(), kPictureFilter + MoreFileTypes, kDialogTitle,
                                                      OpenDialogFolder ? OpenDialogFolder() : u"");
  if (path.empty()) return;
  // File names reach the picture loader as UTF-8.
  const std::string file = Utf8FromUtf16(path);
  {
    const forms::BusyCursor busy;
    ShowPicture(LoadPictureAsking(file));
  }
  if (FileOpened) FileOpened(file);
}

void FrmTest::ShowPicture(StdPictureRef picture) {
  Pic.SetPicture(std::move(picture));
  const float containerWidth = Container.ScaleWidth();
  const float picWidth = Pic.ScaleWidth();
  const float containerHeight = Container.ScaleHeight();
  const float picHeight = Pic.ScaleHeight();
  Pic.Move(static_cast<float>((double{containerWidth} - picWidth) / 2),
           static_cast<float>((double{containerHeight} - picHeight) / 2));
}

void FrmTest::Img_Progressing(int32_t& Value) {
  const double percent = std::floor(static_cast<double>(Value) / static_cast<double>(Img->Height()) * 100.0);
  Me.SetCaption(kProgressPrefix + Digits(static_cast<int64_t>(percent)) + kProgressSuffix);
}

void FrmTest::Radius_Change() { LblRadius.SetCaption(Digits(Radius.Value())); }

void FrmTest::Smooth_Change() { Label2.SetCaption(Digits(Smooth.Value())); }

void FrmTest::Pic_MouseDown(int16_t Button, int16_t /*Shift*/, float X, float Y) {
  if (Button != forms::kLeftButton) return;
  DownX = X;
  DownY = Y;
}

void FrmTest::Pic_MouseMove(int16_t Button, int16_t /*Shift*/, float X, float Y) {
  if (Button != forms::kLeftButton) return;
  NewLeft = Pic.Left() + X - DownX;
  NewTop = Pic.Top() + Y - DownY;
  // A box narrower (lower) than the viewport sits at a positive offset and
  // never moves along that axis. Pulling the near edge inside snaps it to the
  // viewport's edge; pulling the far edge inside is refused for this move.
  if (Pic.Left() <= 0) {
    if (NewLeft > 0) {
      Pic.SetLeft(0);
    } else if (Container.ScaleWidth() - Pic.ScaleWidth() <= NewLeft) {
      Pic.SetLeft(NewLeft);
    }
  }
  if (Pic.Top() <= 0) {
    if (NewTop > 0) {
      Pic.SetTop(0);
    } else if (Container.ScaleHeight() - Pic.ScaleHeight() <= NewTop) {
      Pic.SetTop(NewTop);
    }
  }
}

}  // namespace quorvel
