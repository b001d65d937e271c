// Press to result shown in the window: from a click on the effect's button
// to the viewport repainted with the result, the first press in a fresh
// process and the later ones, against the effect's own warm time on the same
// picture. Runs under Qt's offscreen platform unless a display is asked for.
//   quorvel_window_press [PICTURE] [PRESSES]
#include <QApplication>
#include <QPushButton>
#include <QTest>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "image/cimage.h"
#include "image/oil_fast.h"
#include "platform/picture_loader.h"
#include "ui/first_run.h"
#include "ui/frm_test.h"

namespace {

double Since(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
}

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
  setenv("QT_QPA_PLATFORM", "offscreen", 0);
  QApplication app(argc, argv);
  const int presses = argc > 2 ? std::max(3, std::atoi(argv[2])) : 15;
  // As the program starts: the effect's helper threads come up while the window opens.
  quorvel::oil::StartHelperThreads();
  quorvel::FrmTest frm;
  frm.Show();
  if (argc > 1) frm.Pic.SetPicture(quorvel::LoadPicture(argv[1]));
  QApplication::processEvents();
  // As the program does once its window is up (and the picture named opened).
  quorvel::PrepareFirstRun(frm);

  std::vector<double> times;
  for (int i = 0; i < presses; ++i) {
    const auto start = std::chrono::steady_clock::now();
    QTest::mouseClick(frm.CmdBlur.Button(), Qt::LeftButton);  // runs the effect and repaints before it returns
    times.push_back(Since(start));
  }
  const double first = times.front();
  times.erase(times.begin());

  // The effect alone, warm, on the same picture and values: with nobody
  // watching its rows, and with a subscriber to Progressing, as in the
  // window (rows then reported in order), taking turns.
  struct Watcher : quorvel::CimageEvents {
    void Progressing(int32_t&) override {}
  } watcher;
  quorvel::Cimage image;
  std::vector<double> effect, reported;
  for (int i = 0; i < 2 * presses; ++i) {
    image.LoadPictureFromStdPicture(frm.Pic.Picture());
    image.SetEventSink(i % 2 == 1 ? &watcher : nullptr);
    int32_t b = frm.Radius.Value(), s = frm.Smooth.Value();
    const auto start = std::chrono::steady_clock::now();
    image.OilPainting(b, s);
    (i % 2 == 1 ? reported : effect).push_back(Since(start));
  }
  const double warm = Median(effect);
  std::printf("picture %d x %d at (%d, %d)\n", image.Width(), image.Height(), frm.Radius.Value(), frm.Smooth.Value());
  std::printf("  effect alone, warm (median of %d):   %8.1f ms\n", presses, warm);
  std::printf("  the same with its rows reported:     %8.1f ms\n", Median(reported));
  std::printf("  press to result shown, first press: %8.1f ms  (%.2fx the effect)\n", first, first / warm);
  std::printf("  press to result shown, later presses (median of %d): %8.1f ms  (%.2fx)\n", presses - 1,
              Median(times), Median(times) / warm);
  return 0;
}
