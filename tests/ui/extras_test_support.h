// A window under test with its extensions: settings in a folder of their own,
// the save dialog answered in advance, and waiting on the preview worker.
#pragma once

#include <sys/stat.h>

#include <QAction>
#include <QClipboard>
#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QImage>
#include <QScrollBar>
#include <QSettings>
#include <QTemporaryDir>
#include <QUrl>

#include "codec/picture_reader.h"
#include "image/cimage.h"
#include "platform/picture_loader.h"
#include "ui/window_extras.h"
#include "ui_test_support.h"

namespace quorvel::testing {

// Processes events until `done` holds; false if it never does within a cap
// far beyond any normal run.
inline bool WaitUntil(const std::function<bool()>& done) {
  QElapsedTimer timer;
  timer.start();
  while (!done()) {
    if (timer.elapsed() > 120000) return false;
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
  }
  return true;
}

// The pixel bytes of a 24-bit surface, row padding left out.
inline std::vector<uint8_t> PixelRows(const Surface& s) {
  std::vector<uint8_t> bytes;
  for (int32_t y = 0; y < s.height; ++y) {
    const uint8_t* row = s.bits + static_cast<size_t>(y) * s.stride;
    bytes.insert(bytes.end(), row, row + static_cast<size_t>(s.width) * 3);
  }
  return bytes;
}

// What a run of the button at (brush, smooth) makes of `picture`.
inline std::vector<uint8_t> Painted(const StdPictureRef& picture, int32_t brush, int32_t smooth) {
  Cimage image;
  EXPECT_TRUE(image.LoadPictureFromStdPicture(picture));
  image.OilPainting(brush, smooth);
  return PixelRows(GetDCSurface(image.Hdc()));
}

// A saved file read back with the program's reader: its pixels as 24-bit
// rows (blue, green, red), or empty when it cannot be read.
inline std::vector<uint8_t> ReadBack(const std::string& path, int& width, int& height) {
  width = height = 0;
  codec::DecodedPicture picture;
  try {
    picture = codec::ReadPictureFile(path);
  } catch (const RuntimeError& e) {
    ADD_FAILURE() << path << ": " << e.Text();
    return {};
  }
  width = picture.width;
  height = picture.height;
  std::vector<uint8_t> bytes;
  for (int32_t y = 0; y < picture.height; ++y) {
    const uint8_t* row = picture.Row(y);
    for (int32_t x = 0; x < picture.width; ++x) bytes.insert(bytes.end(), row + 4 * x, row + 4 * x + 3);
  }
  return bytes;
}

class ExtrasTest : public UiTest {
 protected:
  void SetUp() override {
    ASSERT_TRUE(settingsDir.isValid());
    UiTest::SetUp();
    settings = std::make_unique<QSettings>(settingsDir.filePath("quorvel.ini"), QSettings::IniFormat);
    extras = std::make_unique<WindowExtras>(*frm, *settings);
    // Shortcuts reach the active window only.
    QApplication::setActiveWindow(frm->Me.Widget());
    ASSERT_TRUE(QTest::qWaitForWindowActive(frm->Me.Widget()));
    SetGetSaveFileNameA([this](OPENFILENAMEA* ofn) {
      ++saveDialogCalls;
      proposed = ofn->lpstrFile;
      proposedType = ofn->nFilterIndex;
      if (!saveChoice) return 0;
      if (saveChoice->size() + 1 > ofn->nMaxFile) return 0;
      std::memcpy(ofn->lpstrFile, saveChoice->c_str(), saveChoice->size() + 1);
      return 1;
    });
  }
  void TearDown() override {
    extras.reset();
    SetGetSaveFileNameA({});
    UiTest::TearDown();
  }

  // Opens a file through the open button.
  void OpenData(const std::string& name) {
    Open(DataFile(name));
    ASSERT_TRUE(errors.empty()) << errors[0].text;
  }

  void SaveAs(const std::string& path) {
    saveChoice = path;
    extras->SaveAction()->trigger();
  }

  bool Settled() {
    return WaitUntil([this] { return !extras->PreviewPending(); });
  }

  // Moves a scroll bar's thumb with the mouse held, as a drag does.
  static void DragThumb(QScrollBar* bar, int value) {
    bar->setSliderDown(true);
    bar->setSliderPosition(value);
  }
  static void LetGo(QScrollBar* bar) { bar->setSliderDown(false); }

  QTemporaryDir settingsDir;
  std::unique_ptr<QSettings> settings;
  std::unique_ptr<WindowExtras> extras;
  std::optional<std::string> saveChoice;
  std::string proposed;
  uint32_t proposedType = 0;
  int saveDialogCalls = 0;
};

}  // namespace quorvel::testing
