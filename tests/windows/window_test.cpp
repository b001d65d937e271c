// The window on the system's own controls, run under Wine: its layout in
// pixels, the controls' texts, the effect painted into the viewport with the
// progress and the time in the caption, the scroll bars' messages, dragging,
// the tab order, and the open dialog's record.
#include <gtest/gtest.h>

#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "image/cimage.h"
#include "platform/dialog.h"
#include "platform/forms.h"
#include "platform/gdi.h"
#include "platform/picture_loader.h"
#include "ui/frm_test.h"

// Read before the system's headers, which define a macro of the same name.
constexpr uint32_t kRecordSize = quorvel::OPENFILENAME_SIZE_VERSION_400;

#include <windows.h>

#include "windows/windows_paths.h"

namespace quorvel {
namespace {

std::string AssetFile(const std::string& name) { return std::string(QUORVEL_ASSETS) + "/" + name; }
std::string DataFile(const std::string& name) { return std::string(QUORVEL_TEST_DATA) + "/" + name; }

// The length from GetWindowTextLengthW plus one leaves room for the terminator, and the string is
// then cut to the count of characters actually copied.
std::wstring TextOf(::HWND window) {
  std::wstring text(static_cast<size_t>(GetWindowTextLengthW(window)) + 1, L'\0');
  text.resize(static_cast<size_t>(GetWindowTextW(window, text.data(), static_cast<int>(text.size()))));
  return text;
}

// Where a control lies in its parent's client area, in pixels.
RECT PlaceOf(::HWND control) {
  // The window rectangle is in screen coordinates. Mapping its two corners as two POINTs gives the
  // control's place in its parent's client area.
  RECT place;
  GetWindowRect(control, &place);
  MapWindowPoints(HWND_DESKTOP, GetParent(control), reinterpret_cast<POINT*>(&place), 2);
  return place;
}

// Unlike a row-by-row copy, this takes the whole buffer, padding included, so two images compare
// equal only if their strides and padding also match. An image with no surface gives an empty
// vector.
std::vector<uint8_t> ImageBytes(HDC dc) {
  const Surface s = GetDCSurface(dc);
  if (!s) return {};
  return std::vector<uint8_t>(s.bits, s.bits + static_cast<size_t>(s.stride) * s.height);
}

// Every text the form's caption takes, caught on its way to the window.
std::vector<std::wstring>* recorded = nullptr;
WNDPROC formProcedure = nullptr;
// It records only while `recorded` is set, and always forwards to the saved procedure, so the
// caption still changes.
LRESULT CALLBACK Recording(::HWND window, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_SETTEXT && recorded != nullptr) recorded->emplace_back(reinterpret_cast<const wchar_t*>(lParam));
  return CallWindowProcW(formProcedure, window, message, wParam, lParam);
}

class WindowTest : public ::testing::Test {
 protected:
  // The reporter is installed before the form is built, so reports raised while the form is being
  // constructed are collected too.
  void SetUp() override {
    forms::SetErrorReporter([this](const forms::ErrorReport& report) { errors.push_back(report); });
    frm = std::make_unique<FrmTest>();
    frm->Show();
  }
  void TearDown() override {
    SetGetOpenFileNameA({});
    frm.reset();
    forms::SetErrorReporter({});
  }
  // A scroll bar's notification goes to its parent form, with the code and thumb position packed
  // into WPARAM and the bar's window in LPARAM.
  void SendScroll(forms::HScrollBar& bar, WORD code, WORD thumb = 0) {
    SendMessageW(frm->Me.Widget(), WM_HSCROLL, MAKEWPARAM(code, thumb), reinterpret_cast<LPARAM>(bar.Widget()));
  }

  std::vector<forms::ErrorReport> errors;
  std::unique_ptr<FrmTest> frm;
};

TEST_F(WindowTest, ControlsSitWhereTheLayoutPutsThemWithTheirTexts) {
  RECT client;
  GetClientRect(frm->Me.Widget(), &client);
  // The client area is fixed at 1032 x 623 pixels, and the style allows no resizing or maximizing.
  EXPECT_EQ(client.right, 1032);
  EXPECT_EQ(client.bottom, 623);
  const LONG style = GetWindowLongW(frm->Me.Widget(), GWL_STYLE);
  EXPECT_FALSE(style & WS_MAXIMIZEBOX);
  EXPECT_FALSE(style & WS_THICKFRAME) << "fixed size";
  EXPECT_EQ(TextOf(frm->Me.Widget()), L"Quorvel");

  const struct {
    const char* name;
    forms::Control* control;
    RECT pixels;  // left, top, right, bottom
    const wchar_t* text;
  } rows[] = {
      {"Smooth", &frm->Smooth, {672, 600, 1001, 617}, nullptr},
      {"CmdOpen", &frm->CmdOpen, {16, 592, 105, 617}, L"选择图像"},
      {"Container", &frm->Container, {8, 8, 1015, 577}, nullptr},
      {"Pic", &frm->Pic, {-16, -8, 1008, 760}, nullptr},
      {"Radius", &frm->Radius, {272, 598, 601, 615}, nullptr},
      {"CmdBlur", &frm->CmdBlur, {128, 592, 217, 617}, L"Quorvel"},
      {"Label3", &frm->Label3, {632, 600, 689, 625}, L"光滑度"},
      {"Label1", &frm->Label1, {240, 598, 297, 623}, L"半径"},
      {"LblRadius", &frm->LblRadius, {608, 600, 0, 0}, L"20"},
      {"Label2", &frm->Label2, {1008, 600, 0, 0}, L"20"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    const RECT place = PlaceOf(row.control->Widget());
    EXPECT_EQ(place.left, row.pixels.left);
    EXPECT_EQ(place.top, row.pixels.top);
    if (row.pixels.right != 0) {  // auto-sized labels take their text's size
      EXPECT_EQ(place.right, row.pixels.right);
      EXPECT_EQ(place.bottom, row.pixels.bottom);
    } else {
      EXPECT_GT(place.right - place.left, 0);
    }
    if (row.text != nullptr) {
      EXPECT_EQ(TextOf(row.control->Widget()), row.text);
    }
  }
  // The viewport: a 2-px sunken edge round a 1003 x 565 area that clips Pic.
  EXPECT_EQ(frm->Container.ScaleWidth(), 15045);
  // Units here are 15 a pixel: the 1003 x 565-pixel viewport is 15045 x 8475, and the 1024 x 768
  // Pic is 15360 x 11520.
  EXPECT_EQ(frm->Container.ScaleHeight(), 8475);
  EXPECT_EQ(GetParent(frm->Pic.Widget()), frm->Container.Widget());
  EXPECT_EQ(frm->Pic.ScaleWidth(), 15360);
  EXPECT_EQ(frm->Pic.ScaleHeight(), 11520);
}

TEST_F(WindowTest, ButtonPaintsThePictureWithProgressAndTimeInTheCaption) {
  std::vector<std::wstring> captions;
  recorded = &captions;
  // The form's procedure is replaced only around the click, then put back, and `recorded` is
  // cleared so later WM_SETTEXT messages are not written into a vector that no longer exists.
  formProcedure = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(frm->Me.Widget(), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(Recording)));
  SendMessageW(frm->CmdBlur.Widget(), BM_CLICK, 0, 0);
  SetWindowLongPtrW(frm->Me.Widget(), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(formProcedure));
  recorded = nullptr;

  ASSERT_TRUE(errors.empty()) << errors[0].text;
  // 768 rows: every whole percentage from 0 to 99 once, then the time.
  ASSERT_EQ(captions.size(), 101u);
  for (int percent = 0; percent < 100; ++percent) {
    EXPECT_EQ(captions[static_cast<size_t>(percent)], L"已完成" + std::to_wstring(percent) + L"%");
  }
  const std::wstring last = captions.back();
  // rfind with a start of 0 matches only at position 0, so this checks the caption's prefix.
  EXPECT_EQ(last.rfind(L"Quorvel用时：", 0), 0u) << "caption: " << last.size();
  EXPECT_EQ(last.substr(last.size() - 2), L"ms");
  EXPECT_EQ(TextOf(frm->Me.Widget()), last);

  // The reference is painted at the form's starting values, Radius 20 and Smooth 20, and compared
  // byte for byte, padding included.
  Cimage reference;
  ASSERT_TRUE(reference.LoadPictureFromStdPicture(LoadPicture(AssetFile("default-picture.jpg"))));
  int32_t brush = 20, smooth = 20;
  ASSERT_TRUE(reference.OilPainting(brush, smooth));
  EXPECT_TRUE(ImageBytes(frm->Pic.hDC()) == ImageBytes(reference.Hdc()))
      << "the viewport's persistent image differs from the effect at (20, 20)";

  // What the screen shows is the persistent image.
  frm->Pic.Refresh();
  ::HDC screen = GetDC(frm->Pic.Widget());
  // The three points fall inside the 1003 x 565 area the viewport shows, with Pic at its starting
  // offset.
  const Surface image = GetDCSurface(frm->Pic.hDC());
  for (POINT p : {POINT{20, 20}, POINT{500, 300}, POINT{1000, 560}}) {
    const uint8_t* px = image.bits + p.y * image.stride + p.x * 3;
    EXPECT_EQ(GetPixel(screen, p.x, p.y), RGB(px[2], px[1], px[0])) << p.x << "," << p.y;
  }
  ReleaseDC(frm->Pic.Widget(), screen);
}

TEST_F(WindowTest, ScrollBarsStepOnClicksAndKeysAndTakeTheThumbWhenLetGo) {
  EXPECT_EQ(frm->Radius.Value(), 20);
  int low = 0, high = 0;
  GetScrollRange(frm->Smooth.Widget(), SB_CTL, &low, &high);
  EXPECT_EQ(low, 0);
  EXPECT_EQ(high, 255);

  // From 20, a line step gives 21 and a page step gives 22, so on this bar a page step also moves
  // by one.
  SendScroll(frm->Radius, SB_LINERIGHT);
  SendScroll(frm->Radius, SB_PAGERIGHT);
  EXPECT_EQ(frm->Radius.Value(), 22);
  EXPECT_EQ(frm->LblRadius.Caption(), u"22");
  SendScroll(frm->Radius, SB_THUMBTRACK, 70);  // dragging: nothing changes yet
  EXPECT_EQ(frm->Radius.Value(), 22);
  // Only once the thumb is let go does the bar take the dragged position, and the label then
  // follows.
  SendScroll(frm->Radius, SB_THUMBPOSITION, 70);
  EXPECT_EQ(frm->Radius.Value(), 70);
  EXPECT_EQ(TextOf(frm->LblRadius.Widget()), L"70");
  // SB_RIGHT jumps to the maximum of 100.
  SendScroll(frm->Radius, SB_RIGHT);
  EXPECT_EQ(frm->Radius.Value(), 100);
  SendScroll(frm->Radius, SB_LINERIGHT);  // at the end it stays
  EXPECT_EQ(frm->Radius.Value(), 100);
  // SB_LEFT jumps to 0, and Label2 follows Smooth's value.
  SendScroll(frm->Smooth, SB_LEFT);
  EXPECT_EQ(frm->Smooth.Value(), 0);
  EXPECT_EQ(frm->Label2.Caption(), u"0");

  // A key pressed on the focused bar reaches it through the message loop.
  SetFocus(frm->Smooth.Widget());
  // The posted key is dispatched before the quit message ends RunMessageLoop, so the loop returns
  // only after the bar has taken the key.
  PostMessageW(frm->Smooth.Widget(), WM_KEYDOWN, VK_RIGHT, 0);
  PostQuitMessage(0);
  forms::RunMessageLoop();
  EXPECT_EQ(frm->Smooth.Value(), 1);
}

TEST_F(WindowTest, TabFollowsTheTabIndexesFromTheButton) {
  EXPECT_EQ(GetFocus(), frm->CmdBlur.Widget());
  // Starting from the button, each Tab moves the focus one step: Radius, Container, Pic, CmdOpen,
  // Smooth, and back round to CmdBlur.
  const ::HWND expected[] = {frm->Radius.Widget(), frm->Container.Widget(), frm->Pic.Widget(),
                             frm->CmdOpen.Widget(), frm->Smooth.Widget(),   frm->CmdBlur.Widget()};
  for (::HWND next : expected) {
    PostMessageW(GetFocus(), WM_KEYDOWN, VK_TAB, 0);
    PostQuitMessage(0);
    forms::RunMessageLoop();
    EXPECT_EQ(GetFocus(), next);
  }
}

TEST_F(WindowTest, DraggingMovesThePictureInsideTheViewportOnly) {
  ::HWND pic = frm->Pic.Widget();
  // Pic starts at (-16, -8) pixels, that is -240 and -120 units. Dragging 5 pixels up and left
  // adds -75 units to each.
  SendMessageW(pic, WM_LBUTTONDOWN, MK_LBUTTON, MAKELPARAM(100, 100));
  SendMessageW(pic, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(95, 95));
  // As far as the 1024-pixel picture goes in the 1003-pixel viewport.
  EXPECT_EQ(frm->Pic.Left(), -240 - 75);
  EXPECT_EQ(frm->Pic.Top(), -120 - 75);
  // -315 units is -21 pixels, which is 1003 - 1024, the furthest left the picture can go. The top
  // at -13 pixels is still within its 565 - 768 range.
  EXPECT_EQ(PlaceOf(pic).left, -21);
  EXPECT_EQ(PlaceOf(pic).top, -13);
  // One pixel further left would show the viewport's background: refused.
  SendMessageW(pic, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(94, 95));
  EXPECT_EQ(frm->Pic.Left(), -240 - 75);
  // Pulling the near edge inside snaps it to the viewport's edge.
  SendMessageW(pic, WM_MOUSEMOVE, MK_LBUTTON, MAKELPARAM(200, 200));
  EXPECT_EQ(frm->Pic.Left(), 0);
  EXPECT_EQ(frm->Pic.Top(), 0);
  // A move without the button held does nothing.
  SendMessageW(pic, WM_MOUSEMOVE, 0, MAKELPARAM(10, 10));
  EXPECT_EQ(frm->Pic.Left(), 0);
  SendMessageW(pic, WM_LBUTTONUP, 0, MAKELPARAM(10, 10));
}

TEST_F(WindowTest, OpenButtonAsksWithTheRecordAndShowsThePictureCentred) {
  std::string filter, title;
  uint32_t size = 0, room = 0;
  SetGetOpenFileNameA([&](OPENFILENAMEA* ofn) {
    size = ofn->lStructSize;
    room = ofn->nMaxFile;
    title = ofn->lpstrTitle;
    // The filter is pairs of strings, each ended by a null, with an empty string ending the list.
    // Each piece is copied with a "|" after it to make one comparable string.
    for (const char* p = ofn->lpstrFilter; *p != '\0'; p += std::strlen(p) + 1) filter += std::string(p) + "|";
    const std::string chosen = DataFile("bmp24_5x2.bmp");
    std::memcpy(ofn->lpstrFile, chosen.c_str(), chosen.size() + 1);
    return 1;
  });
  SendMessageW(frm->CmdOpen.Widget(), BM_CLICK, 0, 0);
  ASSERT_TRUE(errors.empty()) << errors[0].text;
  // The record must carry the size constant read before the system's headers were included.
  EXPECT_EQ(size, kRecordSize);
  EXPECT_GE(room, 32768u);
  EXPECT_EQ(title, "选择图像");
  EXPECT_EQ(filter, "All Suppported Images |*.bmp;*.jpg;*.gif;|BMP Images|*.bmp|JPG Images|*.jpg|Gif Images|*.gif|");
  EXPECT_EQ(frm->Pic.ScaleWidth(), 75);
  EXPECT_EQ(frm->Pic.ScaleHeight(), 30);
  // Centred in the 15045 x 8475 viewport.
  EXPECT_EQ(frm->Pic.Left(), 7485);
  // (15045 - 75) / 2 = 7485 and (8475 - 30) / 2 = 4222.5, so the position keeps half units.
  EXPECT_EQ(frm->Pic.Top(), 4222.5f);
}

TEST_F(WindowTest, ABrokenFileIsReportedAndThePictureStays) {
  const StdPictureRef before = frm->Pic.Picture();
  SetGetOpenFileNameA([&](OPENFILENAMEA* ofn) {
    const std::string chosen = DataFile("text_as_jpg.jpg");
    std::memcpy(ofn->lpstrFile, chosen.c_str(), chosen.size() + 1);
    return 1;
  });
  SendMessageW(frm->CmdOpen.Widget(), BM_CLICK, 0, 0);
  ASSERT_EQ(errors.size(), 1u);
  // The unreadable file raises exactly one report, and Pic still holds the same picture object it
  // had before.
  EXPECT_EQ(frm->Pic.Picture(), before);
}

TEST_F(WindowTest, ClosingUnloadsTheImage) {
  ASSERT_NE(frm->Img, nullptr);
  frm->Me.Close();
  EXPECT_EQ(frm->Img, nullptr);
  EXPECT_FALSE(IsWindow(frm->Me.Widget()));
  // Closing by the user ends the message loop.
  EXPECT_EQ(forms::RunMessageLoop(), 0);
}

// What the programs carry: the icon, the version block, the manifest (common
// controls 6, DPI-unaware) and, in the window, the built-in picture.
TEST(ProgramResources, IconVersionManifestAndTheBuiltInPicture) {
  const struct {
    const char* exe;
    bool window;
  } programs[] = {{QUORVEL_WINDOW_EXE, true}, {QUORVEL_PAINT_EXE, false}};
  for (const auto& program : programs) {
    SCOPED_TRACE(program.exe);
    const std::wstring path = Backslashed(program.exe);
    DWORD ignored = 0;
    // GetFileVersionInfoSizeW returns 0 when a file has no version block, which leaves the vector
    // empty and stops this program's checks.
    std::vector<uint8_t> version(GetFileVersionInfoSizeW(path.c_str(), &ignored));
    ASSERT_FALSE(version.empty());
    ASSERT_TRUE(GetFileVersionInfoW(path.c_str(), 0, static_cast<DWORD>(version.size()), version.data()));
    const auto text = [&](const wchar_t* name) {
      wchar_t* value = nullptr;
      UINT length = 0;
      const std::wstring key = std::wstring(L"\\StringFileInfo\\080404b0\\") + name;
      if (!VerQueryValueW(version.data(), key.c_str(), reinterpret_cast<void**>(&value), &length)) return std::wstring();
      return std::wstring(value);
    };
    EXPECT_EQ(text(L"FileVersion"), L"1.00");
    EXPECT_EQ(text(L"InternalName"), L"Quorvel");

    // The module is loaded as data and as an image resource only, so its resources can be read
    // without running any of its code.
    HMODULE module = LoadLibraryExW(path.c_str(), nullptr, LOAD_LIBRARY_AS_DATAFILE | LOAD_LIBRARY_AS_IMAGE_RESOURCE);
    ASSERT_NE(module, nullptr);
    // A missing resource gives an empty string, which is what the program without the built-in
    // picture is expected to give.
    const auto resource = [&](const wchar_t* type, int id) {
      HRSRC found = FindResourceW(module, MAKEINTRESOURCEW(id), type);
      if (found == nullptr) return std::string();
      const auto* bytes = static_cast<const char*>(LockResource(LoadResource(module, found)));
      return std::string(bytes, SizeofResource(module, found));
    };
    EXPECT_FALSE(resource(MAKEINTRESOURCEW(14) /* RT_GROUP_ICON */, 1).empty());
    const std::string manifest = resource(MAKEINTRESOURCEW(24) /* RT_MANIFEST */, 1);
    EXPECT_NE(manifest.find("Microsoft.Windows.Common-Controls\" version=\"6.0.0.0\""), std::string::npos) << manifest;
    EXPECT_NE(manifest.find(">false</dpiAware>"), std::string::npos);
    const std::string picture = resource(MAKEINTRESOURCEW(10) /* RT_RCDATA */, 101);
    if (program.window) {
      // The window program's built-in picture must be the very bytes of the asset file.
      std::ifstream asset(AssetFile("default-picture.jpg"), std::ios::binary);
      EXPECT_TRUE(picture == std::string(std::istreambuf_iterator<char>(asset), {}));
    } else {
      EXPECT_TRUE(picture.empty());
    }
    FreeLibrary(module);
  }
}

}  // namespace
}  // namespace quorvel
