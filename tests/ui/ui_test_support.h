// A window under test: errors collected instead of shown, the open-file
// dialog replaced by a choice made in advance, and helpers to watch captions
// and read images.
#pragma once

#include <gtest/gtest.h>

#include <QApplication>
#include <QEvent>
#include <QObject>
#include <QPushButton>
#include <QString>
#include <QTest>
#include <cstring>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "platform/dialog.h"
#include "platform/forms.h"
#include "platform/gdi.h"
#include "ui/frm_test.h"

namespace quorvel::testing {

inline std::string DataFile(const std::string& name) { return std::string(QUORVEL_TEST_DATA) + "/" + name; }
inline std::string AssetFile(const std::string& name) { return std::string(QUORVEL_ASSETS) + "/" + name; }

inline std::u16string U16(const std::string& utf8) { return QString::fromStdString(utf8).toStdU16String(); }

// The bytes of a device context's bitmap, padding included.
inline std::vector<uint8_t> ImageBytes(HDC dc) {
  const Surface s = GetDCSurface(dc);
  if (!s) return {};
  return std::vector<uint8_t>(s.bits, s.bits + static_cast<size_t>(s.stride) * s.height);
}

// Every caption the window takes, in order.
class CaptionRecorder final : public QObject {
 public:
  explicit CaptionRecorder(QWidget* window, std::function<void(const QString&)> onChange = {})
      : window_(window), onChange_(std::move(onChange)) {
    window_->installEventFilter(this);
  }
  ~CaptionRecorder() override { window_->removeEventFilter(this); }
  std::vector<QString> captions;

 protected:
  bool eventFilter(QObject* watched, QEvent* event) override {
    if (watched == window_ && event->type() == QEvent::WindowTitleChange) {
      captions.push_back(window_->windowTitle());
      if (onChange_) onChange_(captions.back());
    }
    return false;
  }

 private:
  QWidget* window_;
  std::function<void(const QString&)> onChange_;
};

class UiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    forms::SetErrorReporter([this](const forms::ErrorReport& report) { errors.push_back(report); });
    SetGetOpenFileNameA([this](OPENFILENAMEA* ofn) {
      ++dialogCalls;
      if (!choice) return 0;
      // As the platform's dialog: a path that does not fit the buffer fails.
      if (choice->size() + 1 > ofn->nMaxFile) return 0;
      std::memcpy(ofn->lpstrFile, choice->c_str(), choice->size() + 1);
      return 1;
    });
    frm = std::make_unique<FrmTest>();
    frm->Show();
  }
  void TearDown() override {
    frm.reset();
    SetGetOpenFileNameA({});
    forms::SetErrorReporter({});
  }

  // Presses CmdOpen with the dialog answering `path`, or cancelling when none.
  void Open(std::optional<std::string> path) {
    choice = std::move(path);
    ClickOpen();
  }
  void ClickOpen() { QTest::mouseClick(frm->CmdOpen.Button(), Qt::LeftButton); }
  void ClickBlur() { QTest::mouseClick(frm->CmdBlur.Button(), Qt::LeftButton); }

  std::unique_ptr<FrmTest> frm;
  std::vector<forms::ErrorReport> errors;
  std::optional<std::string> choice;
  int dialogCalls = 0;
};

}  // namespace quorvel::testing
