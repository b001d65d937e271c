// Live preview while the brush-size thumb is dragged from 1 to 100: how many
// finished previews reach the screen per second. The thumb moves one step
// every 10 ms (a one-second sweep), faster than the effect can follow, so the
// figure is the preview's own pace: newer values stop older runs, and every
// result shown is a whole run. Runs the real window on Qt's offscreen
// platform, on the built-in picture and on a 4096 x 3072 one.
//
//   build/quorvel_live_preview_sweep [sweeps]
#include <QApplication>
#include <QElapsedTimer>
#include <QScrollBar>
#include <QSettings>
#include <QTemporaryDir>
#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <vector>

#include "platform/picture.h"
#include "ui/frm_test.h"
#include "ui/window_extras.h"

namespace {

using namespace quorvel;

constexpr int kStepMs = 10;

void WaitUntil(const std::function<bool()>& done) {
  while (!done()) QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
}

// A picture with detail everywhere, so the effect has real work.
StdPictureRef LargePicture(int32_t width, int32_t height) {
  std::vector<uint8_t> bgra(static_cast<size_t>(width) * height * 4);
  uint32_t seed = 12345;
  for (size_t i = 0; i < bgra.size(); i += 4) {
    seed = seed * 1664525u + 1013904223u;
    const size_t p = i / 4;
    const auto x = static_cast<uint32_t>(p % static_cast<size_t>(width)),
               y = static_cast<uint32_t>(p / static_cast<size_t>(width));
    bgra[i + 0] = static_cast<uint8_t>((x / 7 + (seed >> 28)) & 255);
    bgra[i + 1] = static_cast<uint8_t>((y / 5 + (seed >> 26)) & 255);
    bgra[i + 2] = static_cast<uint8_t>(((x + y) / 11) & 255);
    bgra[i + 3] = 255;
  }
  return std::make_shared<BitmapPicture>(width, height, std::move(bgra));
}

void Sweep(const char* name, FrmTest& frm, WindowExtras& extras, int sweeps) {
  QScrollBar* bar = frm.Radius.Bar();
  // The first preview of a picture also prepares its copy for the worker.
  bar->setSliderDown(true);
  bar->setSliderPosition(50);
  WaitUntil([&] { return !extras.PreviewPending(); });

  const uint64_t shownBefore = extras.PreviewsShown();
  QElapsedTimer total;
  total.start();
  for (int s = 0; s < sweeps; ++s) {
    for (int value = 1; value <= 100; ++value) {
      QElapsedTimer step;
      step.start();
      bar->setSliderPosition(value);
      while (step.elapsed() < kStepMs) QCoreApplication::processEvents(QEventLoop::AllEvents, 1);
    }
  }
  WaitUntil([&] { return !extras.PreviewPending(); });
  const double seconds = static_cast<double>(total.nsecsElapsed()) / 1e9;
  bar->setSliderDown(false);
  const uint64_t shown = extras.PreviewsShown() - shownBefore;
  std::printf("%-22s %6llu previews shown in %6.2f s: %6.1f per second (last at brush %d, %s)\n", name,
              static_cast<unsigned long long>(shown), seconds, static_cast<double>(shown) / seconds,
              extras.ShownBrush(), QString::fromStdU16String(frm.Me.Caption()).toUtf8().constData());
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  const int sweeps = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
  QTemporaryDir dir;
  QSettings settings(dir.filePath("quorvel.ini"), QSettings::IniFormat);
  FrmTest frm;
  WindowExtras extras(frm, settings);
  frm.Show();
  extras.SetLivePreview(true);
  WaitUntil([&] { return !extras.PreviewPending(); });

  std::printf("thumb sweeps 1 -> 100, one step every %d ms, %d sweeps\n", kStepMs, sweeps);
  Sweep("built-in 1024 x 768", frm, extras, sweeps);
  frm.ShowPicture(LargePicture(4096, 3072));
  Sweep("4096 x 3072", frm, extras, sweeps);
  return 0;
}
