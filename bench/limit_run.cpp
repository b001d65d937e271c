// A picture near the size limit through the whole path, with time and peak
// memory of each step:
//
//   build/quorvel_limit_run [SIDE] [BRUSH] [SMOOTH]     (default 16384 20 20)
//
// Makes a SIDE x SIDE JPEG by tiling the default photo (once, kept in the
// temporary folder), then loads it, draws it into a Cimage and paints it.
#include <sys/resource.h>

#include <QCoreApplication>
#include <QImage>
#include <QPainter>
#include <QtGlobal>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "image/cimage.h"
#include "platform/picture_loader.h"

namespace {

double PeakRssMb() {
  rusage usage{};
  getrusage(RUSAGE_SELF, &usage);
  return static_cast<double>(usage.ru_maxrss) / 1024.0;
}

double Seconds(std::chrono::steady_clock::time_point since) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

int main(int argc, char** argv) {
  QCoreApplication app(argc, argv);
  qInstallMessageHandler([](QtMsgType, const QMessageLogContext&, const QString&) {});
  const int side = argc > 1 ? std::atoi(argv[1]) : 16384;
  int32_t brush = argc > 2 ? std::atoi(argv[2]) : 20;
  int32_t smooth = argc > 3 ? std::atoi(argv[3]) : 20;
  const std::string path =
      (std::filesystem::temp_directory_path() / ("quorvel-limit-" + std::to_string(side) + ".jpg")).string();

  if (!std::filesystem::exists(path)) {
    std::printf("making %s ...\n", path.c_str());
    QImage tile(QUORVEL_ASSETS "/default-picture.jpg");
    QImage big(side, side, QImage::Format_RGB32);
    QPainter painter(&big);
    for (int y = 0; y < side; y += tile.height())
      for (int x = 0; x < side; x += tile.width()) painter.drawImage(x, y, tile);
    painter.end();
    if (!big.save(QString::fromStdString(path), "JPEG", 90)) {
      std::fprintf(stderr, "cannot write %s\n", path.c_str());
      return 1;
    }
    std::printf("made it; restart to measure a clean process\n");
    return 0;
  }

  std::printf("%d x %d, brush %d, smoothness %d\n", side, side, brush, smooth);
  std::printf("%-28s %9s %12s\n", "step", "seconds", "peak RSS MB");
  std::printf("%-28s %9s %12.0f\n", "start", "", PeakRssMb());
  auto t = std::chrono::steady_clock::now();
  // Near the hard limit on purpose: the pixel limit is lifted.
  const quorvel::StdPictureRef picture = quorvel::LoadPicture(path, {.maxPixels = INT64_MAX});
  std::printf("%-28s %9.2f %12.0f\n", "LoadPicture", Seconds(t), PeakRssMb());
  t = std::chrono::steady_clock::now();
  quorvel::Cimage image;
  if (!image.LoadPictureFromStdPicture(picture)) {
    std::fprintf(stderr, "LoadPictureFromStdPicture failed\n");
    return 1;
  }
  std::printf("%-28s %9.2f %12.0f\n", "LoadPictureFromStdPicture", Seconds(t), PeakRssMb());
  t = std::chrono::steady_clock::now();
  image.OilPainting(brush, smooth);
  std::printf("%-28s %9.2f %12.0f\n", "OilPainting", Seconds(t), PeakRssMb());
  return 0;
}
