// The window's extensions on Windows, under Wine: saving the result, the
// clipboard both ways, a copied file pasted, dropped files, the original
// shown while the key is held, the live preview, and the settings kept in
// the registry.
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "codec/picture_reader.h"
#include "image/cimage.h"
#include "platform/dialog.h"
#include "platform/forms.h"
#include "platform/gdi.h"
#include "platform/picture_loader.h"
#include "platform/win32/wide_text.h"
#include "ui/frm_test.h"
#include "ui/win32/window_extras.h"

#include <windows.h>
#include <shlobj.h>

#include "windows/windows_paths.h"

namespace quorvel {
namespace {

// The tests' own settings key under HKEY_CURRENT_USER. SetUp and TearDown delete its whole tree,
// so each test starts with nothing remembered (no live preview, no last folder), and a later
// WindowExtras built on the same key sees what an earlier one stored.
constexpr wchar_t kTestSettings[] = L"Software\\QuorvelExtrasTest";

std::string DataFile(const std::string& name) { return std::string(QUORVEL_TEST_DATA) + "/" + name; }
std::string AssetFile(const std::string& name) { return std::string(QUORVEL_ASSETS) + "/" + name; }

// The rows of a 24-bit surface without their padding.
std::vector<uint8_t> Pixels(const Surface& s) {
  // Each row is cut to width * 3 bytes, leaving out the padding up to the stride, so two surfaces
  // with different strides still compare equal when their pixels do.
  std::vector<uint8_t> bytes;
  for (int32_t y = 0; y < s.height; ++y) {
    const uint8_t* row = s.bits + static_cast<ptrdiff_t>(y) * s.stride;
    bytes.insert(bytes.end(), row, row + static_cast<size_t>(s.width) * 3);
  }
  return bytes;
}

// The reference a viewport is checked against: the picture loaded as the window loads it, with the
// effect applied at the given brush and smoothness. The form starts at 20 and 20, so Painted(file,
// 21, 20) is the picture after one step right on Radius. EXPECT rather than ASSERT lets a failing
// load still return pixels, so the caller's comparison fails too.
std::vector<uint8_t> Painted(const std::string& file, int32_t brush, int32_t smooth) {
  Cimage image;
  EXPECT_TRUE(image.LoadPictureFromStdPicture(LoadPicture(file)));
  EXPECT_TRUE(image.OilPainting(brush, smooth));
  return Pixels(GetDCSurface(image.Hdc()));
}

// Runs the window's messages until `done` or 20 seconds.
bool Pump(const std::function<bool()>& done) {
  // `done` is checked before each batch of messages, so a condition that already holds returns
  // true without pumping. Callers wrap this in ASSERT_TRUE, so a 20-second timeout fails the test
  // instead of hanging it.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    MSG message;
    // A null window takes the messages of every window on this thread, including those the preview
    // worker's results arrive by. Sleep(1) keeps the wait from spinning a core.
    while (PeekMessageW(&message, nullptr, 0, 0, PM_REMOVE)) {
      TranslateMessage(&message);
      DispatchMessageW(&message);
    }
    Sleep(1);
  }
  return true;
}

// A file list as Explorer hands one over (CF_HDROP, WM_DROPFILES).
HGLOBAL FileList(const std::string& path) {
  const std::wstring name = win32::Wide(path);
  // The buffer is the DROPFILES header, then the path, then two wide nulls: one ends the name and
  // one ends the list. The memcpy copies only the name's characters, so GMEM_ZEROINIT is what
  // supplies both nulls.
  const size_t size = sizeof(DROPFILES) + (name.size() + 2) * sizeof(wchar_t);
  HGLOBAL memory = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, size);
  auto* drop = static_cast<DROPFILES*>(GlobalLock(memory));
  // pFiles is the offset of the list from the start of the block, here just past the header. fWide
  // marks the names as UTF-16.
  drop->pFiles = sizeof(DROPFILES);
  drop->fWide = TRUE;
  std::memcpy(reinterpret_cast<uint8_t*>(drop) + sizeof(DROPFILES), name.c_str(), name.size() * sizeof(wchar_t));
  GlobalUnlock(memory);
  return memory;
}

// Each test gets a shown form with a WindowExtras on the test settings key, a collector for
// reported errors, and an empty temporary folder for files.
class ExtrasTest : public ::testing::Test {
 protected:
  void SetUp() override {
    RegDeleteTreeW(HKEY_CURRENT_USER, kTestSettings);
    // The reporter is installed before the form is built, so errors raised while the form and its
    // extras are constructed are also collected.
    forms::SetErrorReporter([this](const forms::ErrorReport& report) { errors.push_back(report); });
    frm = std::make_unique<FrmTest>();
    extras = std::make_unique<WindowExtras>(*frm, kTestSettings);
    frm->Show();
    wchar_t temp[MAX_PATH];
    GetTempPathW(MAX_PATH, temp);
    // GetTempPathW returns a path ending in a backslash, so the name is appended directly. The
    // process id keeps test processes running side by side out of each other's folders.
    folder = win32::Utf8(temp) + "quorvel-extras-" + std::to_string(GetCurrentProcessId());
    CreateDirectoryW(win32::Wide(folder).c_str(), nullptr);
  }
  void TearDown() override {
    // The dialog hooks are cleared first, so nothing later in teardown can reach a lambda whose
    // captured locals are gone.
    SetGetSaveFileNameA({});
    SetGetOpenFileNameA({});
    // The extras are destroyed before the form, because they were built on a reference to *frm.
    extras.reset();
    frm.reset();
    forms::SetErrorReporter({});
    RegDeleteTreeW(HKEY_CURRENT_USER, kTestSettings);
    const std::wstring pattern = win32::Wide(folder + "\\*");
    WIN32_FIND_DATAW found;
    ::HANDLE search = FindFirstFileW(pattern.c_str(), &found);
    if (search != reinterpret_cast<::HANDLE>(-1)) {  // INVALID_HANDLE_VALUE
      // Only files lying directly in the folder are deleted. RemoveDirectoryW then removes the
      // folder, which it can do only if it is empty.
      do {
        DeleteFileW((win32::Wide(folder) + L"\\" + found.cFileName).c_str());
      } while (FindNextFileW(search, &found));
      FindClose(search);
    }
    RemoveDirectoryW(win32::Wide(folder).c_str());
  }
  // BM_CLICK goes through SendMessageW, so the whole paint runs before this returns, and the tests
  // read the result straight after.
  void Press() { SendMessageW(frm->CmdBlur.Widget(), BM_CLICK, 0, 0); }

  // Each report the form raised during the test. The assertions stream errors[0].text, and gtest
  // evaluates that stream only when the assertion fails, that is, only when the vector is not
  // empty.
  std::vector<forms::ErrorReport> errors;
  std::unique_ptr<FrmTest> frm;
  std::unique_ptr<WindowExtras> extras;
  std::string folder;
};

TEST_F(ExtrasTest, SaveWritesTheResultUnderTheNameProposedBesideTheOpenedFile) {
  int asked = 0;
  std::string proposed;
  const std::string chosen = folder + "\\painted.png";
  // The hook copies the chosen path with its terminator into the record's buffer and returns 1, as
  // if the user had accepted the dialog. `proposed` keeps the name the window offered.
  SetGetSaveFileNameA([&](OPENFILENAMEA* ofn) {
    ++asked;
    proposed = ofn->lpstrFile;
    std::memcpy(ofn->lpstrFile, chosen.c_str(), chosen.size() + 1);
    return 1;
  });
  extras->Save();
  // Before any result exists, Save must not open the dialog at all.
  EXPECT_EQ(asked, 0) << "nothing to save before a result";

  const std::string opened = folder + "\\photo.jpg";
  ASSERT_TRUE(CopyFileW(win32::Wide(DataFile("jpeg_gray_40x30.jpg")).c_str(), win32::Wide(opened).c_str(), FALSE));
  extras->OpenFile(opened);
  ASSERT_TRUE(errors.empty()) << errors[0].text;
  EXPECT_FALSE(extras->ResultShown());
  Press();
  ASSERT_TRUE(extras->ResultShown());
  EXPECT_TRUE(extras->Key('S', forms::kCtrlMask, true));
  ASSERT_TRUE(errors.empty()) << errors[0].text;
  EXPECT_EQ(asked, 1);
  // The proposal sits in the opened file's folder and adds -oil.png to its stem: photo.jpg becomes
  // photo-oil.png.
  EXPECT_EQ(proposed, folder + "\\photo-oil.png");

  const codec::DecodedPicture saved = codec::ReadPictureFile(chosen);
  ASSERT_EQ(saved.width, 40);
  ASSERT_EQ(saved.height, 30);
  const Surface shown = GetDCSurface(frm->Pic.hDC());
  for (int32_t y = 0; y < 30; ++y) {
    for (int32_t x = 0; x < 40; ++x) {
      const uint8_t* want = shown.bits + y * shown.stride + x * 3;
      // The PNG is read back at 4 bytes a pixel while the viewport surface has 3, so only the
      // first three bytes of each are compared.
      const uint8_t* got = saved.Row(y) + x * 4;
      ASSERT_TRUE(got[0] == want[0] && got[1] == want[1] && got[2] == want[2]) << x << "," << y;
    }
  }
  EXPECT_EQ(extras->LastFolder(), folder);
}

TEST_F(ExtrasTest, CopyThenPasteOpensTheSamePixelsAsAPastedPicture) {
  // The result of painting the built-in picture is copied. Opening the 5 x 2 BMP then replaces it,
  // at 15 units a pixel, giving 75.
  Press();
  const std::vector<uint8_t> result = Pixels(GetDCSurface(frm->Pic.hDC()));
  extras->Copy();
  extras->OpenFile(DataFile("bmp24_5x2.bmp"));
  EXPECT_EQ(frm->Pic.ScaleWidth(), 75);

  EXPECT_TRUE(extras->Key('V', forms::kCtrlMask, true));
  ASSERT_TRUE(errors.empty()) << errors[0].text;
  // The paste brings back the 1024 x 768 result, 15360 x 11520 units, with the very pixels that
  // were copied. With no file behind it, the save name is built from "pasted".
  EXPECT_EQ(frm->Pic.ScaleWidth(), 15360);
  EXPECT_EQ(frm->Pic.ScaleHeight(), 11520);
  EXPECT_TRUE(Pixels(GetDCSurface(frm->Pic.hDC())) == result);
  EXPECT_NE(extras->ProposedSaveName().find("pasted-oil.png"), std::string::npos) << extras->ProposedSaveName();
}

TEST_F(ExtrasTest, AFileCopiedInExplorerPastesAsItsPictureAndADroppedOneOpens) {
  // The clipboard is filled as Explorer fills it when a file is copied. On success
  // SetClipboardData takes the memory, so the test does not free it.
  ASSERT_TRUE(OpenClipboard(frm->Me.Widget()));
  EmptyClipboard();
  ASSERT_NE(SetClipboardData(CF_HDROP, FileList(DataFile("bmp24_5x2.bmp"))), nullptr);
  CloseClipboard();
  extras->Paste();
  ASSERT_TRUE(errors.empty()) << errors[0].text;
  EXPECT_EQ(frm->Pic.ScaleWidth(), 75);
  EXPECT_EQ(frm->Pic.ScaleHeight(), 30);

  // A drop hands over the same CF_HDROP block as WPARAM. The 40 x 30 JPEG shows as 600 x 450, and
  // its folder becomes the last folder used.
  SendMessageW(frm->Me.Widget(), WM_DROPFILES, reinterpret_cast<WPARAM>(FileList(DataFile("jpeg_gray_40x30.jpg"))), 0);
  ASSERT_TRUE(errors.empty()) << errors[0].text;
  EXPECT_EQ(frm->Pic.ScaleWidth(), 600);
  EXPECT_EQ(frm->Pic.ScaleHeight(), 450);
  EXPECT_EQ(extras->LastFolder(), std::string(QUORVEL_TEST_DATA));

  // A file that cannot be read is reported and changes nothing.
  SendMessageW(frm->Me.Widget(), WM_DROPFILES, reinterpret_cast<WPARAM>(FileList(DataFile("text_as_jpg.jpg"))), 0);
  EXPECT_EQ(errors.size(), 1u);
  EXPECT_EQ(frm->Pic.ScaleWidth(), 600);
}

TEST_F(ExtrasTest, TheOriginalShowsWhileTheKeyIsHeldOverAResultOnly) {
  // The key is taken (true) even when there is no result yet, but comparing only starts once there
  // is one.
  EXPECT_TRUE(extras->Key(VK_OEM_5, 0, true));
  EXPECT_FALSE(extras->Comparing()) << "no result to compare with yet";
  extras->Key(VK_OEM_5, 0, false);
  Press();

  EXPECT_TRUE(extras->Key(VK_OEM_5, 0, true));
  ASSERT_TRUE(extras->Comparing());
  // What the screen shows at a point is the picture as opened, not the result.
  Cimage original;
  ASSERT_TRUE(original.LoadPictureFromStdPicture(LoadPicture(AssetFile("default-picture.jpg"))));
  const Surface before = GetDCSurface(original.Hdc());
  const Surface after = GetDCSurface(frm->Pic.hDC());
  ::HDC screen = GetDC(frm->Pic.Widget());
  int differing = 0;
  for (POINT p : {POINT{40, 40}, POINT{300, 200}, POINT{700, 500}, POINT{900, 120}}) {
    const uint8_t* was = before.bits + p.y * before.stride + p.x * 3;
    const uint8_t* now = after.bits + p.y * after.stride + p.x * 3;
    // Surface bytes are stored blue, green, red, so they are reversed for RGB before comparing
    // with the screen.
    EXPECT_EQ(GetPixel(screen, p.x, p.y), RGB(was[2], was[1], was[0])) << p.x << "," << p.y;
    differing += std::memcmp(was, now, 3) != 0;
  }
  ReleaseDC(frm->Pic.Widget(), screen);
  EXPECT_GT(differing, 0) << "the points chosen must tell the two apart";
  // The viewport's image still holds the result, and a copy takes what is shown.
  EXPECT_TRUE(Pixels(after) == Painted(AssetFile("default-picture.jpg"), 20, 20));

  extras->Key(VK_OEM_5, 0, false);
  EXPECT_FALSE(extras->Comparing());
  // Turning comparing on by the call, as the menu does, must survive the window losing the focus.
  extras->SetComparing(true);
  EXPECT_TRUE(extras->Comparing());
  SendMessageW(frm->Me.Widget(), WM_ACTIVATE, WA_INACTIVE, 0);
  EXPECT_TRUE(extras->Comparing()) << "the menu's choice outlives the window losing the focus";
}

TEST_F(ExtrasTest, TheLivePreviewPaintsEachValueOnAWorkerAndIsRememberedOn) {
  // The live preview is off on fresh settings. Turning it on paints a first preview on the worker
  // at once.
  EXPECT_FALSE(extras->LivePreview());
  extras->SetLivePreview(true);
  ASSERT_TRUE(Pump([&] { return !extras->PreviewPending() && extras->PreviewsShown() >= 1; }));
  // One step right takes Radius from 20 to 21. The second preview must then match the effect at
  // (21, 20), show the time in the caption, and count as a result.
  SendMessageW(frm->Me.Widget(), WM_HSCROLL, MAKEWPARAM(SB_LINERIGHT, 0),
               reinterpret_cast<LPARAM>(frm->Radius.Widget()));
  ASSERT_TRUE(Pump([&] { return !extras->PreviewPending() && extras->PreviewsShown() >= 2; }));
  ASSERT_TRUE(errors.empty()) << errors[0].text;
  EXPECT_TRUE(Pixels(GetDCSurface(frm->Pic.hDC())) == Painted(AssetFile("default-picture.jpg"), 21, 20));
  EXPECT_EQ(frm->Me.Caption().rfind(u"Quorvel用时：", 0), 0u);
  EXPECT_TRUE(extras->ResultShown());

  // A dragged thumb previews where it is, and its label follows it.
  SendMessageW(frm->Me.Widget(), WM_HSCROLL, MAKEWPARAM(SB_THUMBTRACK, 3),
               reinterpret_cast<LPARAM>(frm->Radius.Widget()));
  // While the thumb is dragged to 3, the label and the preview follow it, but the bar's value
  // stays at 21 until the thumb is let go.
  EXPECT_EQ(frm->LblRadius.Caption(), u"3");
  EXPECT_EQ(frm->Radius.Value(), 21);
  ASSERT_TRUE(Pump([&] { return !extras->PreviewPending() && extras->PreviewsShown() >= 3; }));
  EXPECT_TRUE(Pixels(GetDCSurface(frm->Pic.hDC())) == Painted(AssetFile("default-picture.jpg"), 3, 20));

  // With the extras gone the form's own controls still work, and reach
  // nothing of theirs.
  extras.reset();
  // With the extras gone, a step right takes Radius from 21 to 22, and the button paints at (22,
  // 20) by itself.
  SendMessageW(frm->Me.Widget(), WM_HSCROLL, MAKEWPARAM(SB_LINERIGHT, 0),
               reinterpret_cast<LPARAM>(frm->Radius.Widget()));
  Press();
  EXPECT_TRUE(Pixels(GetDCSurface(frm->Pic.hDC())) == Painted(AssetFile("default-picture.jpg"), 22, 20));
  // A new WindowExtras on the same key finds the live preview still turned on, read back from the
  // registry.
  extras = std::make_unique<WindowExtras>(*frm, kTestSettings);
  EXPECT_TRUE(extras->LivePreview());
}

// Whether the preview runner was told to stop, at each caption the form is given.
PreviewRunner* watchedRunner = nullptr;
// These three globals must all be set before WatchingCaptions is installed on the form, because it
// uses them without checking.
std::vector<bool>* stopsAsked = nullptr;
WNDPROC formProcedure = nullptr;
// At each caption change it notes whether the watched runner had been asked to stop, then forwards
// the message, so the caption is still set.
LRESULT CALLBACK WatchingCaptions(::HWND hwnd, UINT message, WPARAM wParam, LPARAM lParam) {
  if (message == WM_SETTEXT) stopsAsked->push_back(watchedRunner->StopAsked());
  return CallWindowProcW(formProcedure, hwnd, message, wParam, lParam);
}

TEST_F(ExtrasTest, TheButtonAbandonsAPreviewBeforeItsRunAndTheRunsResultStays) {
  extras->SetLivePreview(true);
  ASSERT_TRUE(Pump([&] { return !extras->PreviewPending() && extras->PreviewsShown() >= 1; }));
  // Holding the runner makes the next preview wait at its gate. The step right queues a preview at
  // 21, and pumping goes on until that preview is waiting there.
  extras->Runner().Hold(true);
  SendMessageW(frm->Me.Widget(), WM_HSCROLL, MAKEWPARAM(SB_LINERIGHT, 0),
               reinterpret_cast<LPARAM>(frm->Radius.Widget()));
  ASSERT_TRUE(Pump([&] { return extras->Runner().AtGate(); }));

  std::vector<bool> asked;
  watchedRunner = &extras->Runner();
  stopsAsked = &asked;
  formProcedure = reinterpret_cast<WNDPROC>(
      SetWindowLongPtrW(frm->Me.Widget(), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(WatchingCaptions)));
  // The click runs the whole paint inside SendMessageW, so every progress caption is recorded
  // before the old procedure is put back.
  Press();
  SetWindowLongPtrW(frm->Me.Widget(), GWLP_WNDPROC, reinterpret_cast<LONG_PTR>(formProcedure));
  ASSERT_FALSE(asked.empty());
  EXPECT_TRUE(asked.front()) << "the preview is told to stop before the run's first row";

  const std::vector<uint8_t> run = Pixels(GetDCSurface(frm->Pic.hDC()));
  EXPECT_TRUE(run == Painted(AssetFile("default-picture.jpg"), 21, 20));
  extras->Runner().Hold(false);
  ASSERT_TRUE(Pump([&] { return !extras->PreviewPending(); }));
  // Once released, the held preview ends without being shown: one preview was shown in all, and
  // the viewport keeps the run's pixels.
  EXPECT_EQ(extras->PreviewsShown(), 1u);
  EXPECT_TRUE(Pixels(GetDCSurface(frm->Pic.hDC())) == run) << "the abandoned preview does not replace the run";
}

TEST_F(ExtrasTest, CtrlOOpensTheDialogInTheLastFolderUsed) {
  extras->OpenFile(DataFile("bmp24_5x2.bmp"));
  std::string start;
  // The hook records the starting folder and returns 0, as if the dialog had been cancelled.
  SetGetOpenFileNameA([&](OPENFILENAMEA* ofn) {
    start = ofn->lpstrInitialDir;
    return 0;
  });
  // Another window on the same settings remembers the folder.
  extras.reset();
  // Opening the BMP stored its folder under the settings key. A fresh WindowExtras must start the
  // dialog there.
  extras = std::make_unique<WindowExtras>(*frm, kTestSettings);
  EXPECT_TRUE(extras->Key('O', forms::kCtrlMask, true));
  // Both sides are turned into wide text before comparing.
  EXPECT_EQ(win32::Wide(start), win32::Wide(QUORVEL_TEST_DATA));
  EXPECT_FALSE(extras->Key('O', 0, true)) << "a plain O is the control's";

  // A file named relative to the working folder leaves that folder's whole path.
  wchar_t here[MAX_PATH];
  ASSERT_NE(GetCurrentDirectoryW(MAX_PATH, here), 0u);
  ASSERT_TRUE(SetCurrentDirectoryW(Backslashed(QUORVEL_TEST_DATA).c_str()));
  extras->OpenFile("bmp24_5x2.bmp");
  // The working folder is restored before any assertion can end the test, so a failure here does
  // not leave it changed for the tests after.
  SetCurrentDirectoryW(here);
  ASSERT_TRUE(errors.empty()) << errors[0].text;
  EXPECT_EQ(win32::Wide(extras->LastFolder()), Backslashed(QUORVEL_TEST_DATA));
}

}  // namespace
}  // namespace quorvel
