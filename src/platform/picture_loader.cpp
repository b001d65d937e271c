#include "platform/picture_loader.h"

#include <QBuffer>
#include <QFile>
#include <QImage>
#include <QImageReader>
#include <QtGlobal>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <system_error>
#include <vector>

#include "platform/errors.h"
#include "platform/gdi.h"

namespace quorvel {
namespace {

constexpr int64_t kMaxPictureBytes = INT32_MAX;
int64_t pictureByteLimit = kMaxPictureBytes;

// Qt refuses to allocate a decoded image above a limit in megabytes. Decoders
// produce 32-bit pixels, so the largest picture whose 24-bit buffer fits
// needs 4/3 of that: the limit is set just above it (2732 MB for 2^31 bytes),
// so that our own size check, not Qt's default, decides what is too large.
void ApplyQtAllocationLimit() {
  QImageReader::setAllocationLimit(static_cast<int>((pictureByteLimit * 4 / 3 + (1 << 20) - 1) >> 20) + 1);
}

[[noreturn]] void Refuse(const std::string& name, const std::string& reason) {
  throw RuntimeError(kErrInvalidPicture, "Invalid picture: " + reason, name);
}

std::string SizeText(int64_t w, int64_t h) { return std::to_string(w) + " x " + std::to_string(h); }

// The size a BMP header claims, read before the decoder sees it, so that a
// header asking for gigabytes is refused by its numbers. Invalid when the
// header is not one we know.
QSize ClaimedBmpSize(QIODevice& device) {
  const QByteArray head = device.peek(26);
  if (head.size() < 26 || !head.startsWith("BM")) return {};
  auto u16 = [&](int at) { return int64_t(uint8_t(head[at])) | int64_t(uint8_t(head[at + 1])) << 8; };
  auto u32 = [&](int at) { return u16(at) | u16(at + 2) << 16; };
  const int64_t headerSize = u32(14);
  int64_t w = 0, h = 0;
  if (headerSize == 12) {  // OS/2 core header: 16-bit sizes
    w = u16(18);
    h = u16(20);
  } else if (headerSize >= 40) {
    w = static_cast<int32_t>(static_cast<uint32_t>(u32(18)));
    h = static_cast<int32_t>(static_cast<uint32_t>(u32(22)));
    if (h < 0) h = -h;
  } else {
    return {};
  }
  const int64_t cap = INT32_MAX;
  return QSize(static_cast<int>(std::min(w, cap)), static_cast<int>(std::min(h, cap)));
}

// Collects what Qt's image decoders say while a picture is read, to give the
// reason of a failure; restores the previous handler afterwards.
class DecoderMessages {
 public:
  DecoderMessages() {
    last_.clear();
    previous_ = qInstallMessageHandler(&DecoderMessages::Collect);
  }
  ~DecoderMessages() { qInstallMessageHandler(previous_); }
  static std::string Last() { return last_; }

 private:
  static void Collect(QtMsgType, const QMessageLogContext&, const QString& message) {
    last_ = message.toStdString();
  }
  static inline thread_local std::string last_;
  QtMessageHandler previous_;
};

StdPictureRef Decode(QIODevice& device, const std::string& name) {
  static const bool limitSet = [] {
    ApplyQtAllocationLimit();
    return true;
  }();
  (void)limitSet;

  if (device.size() == 0) Refuse(name, "empty file");

  DecoderMessages messages;
  QImageReader reader(&device);
  reader.setDecideFormatFromContent(true);
  reader.setAutoTransform(true);
  const QByteArray format = reader.format().toLower();
  if (format.isEmpty()) Refuse(name, "not a BMP, JPEG or GIF file");
  if (format != "bmp" && format != "jpeg" && format != "jpg" && format != "gif") {
    Refuse(name, "unsupported format (" + format.toUpper().toStdString() + "); only BMP, JPEG and GIF are read");
  }
  const std::string kind = format == "gif" ? "GIF" : format == "bmp" ? "BMP" : "JPEG";

  // Check what the header claims before anything of that size is allocated.
  const QSize claimed = kind == "BMP" ? ClaimedBmpSize(device) : reader.size();
  if (claimed.isValid()) {
    if (claimed.width() < 1 || claimed.height() < 1) {
      Refuse(name, "invalid " + kind + " picture size " + SizeText(claimed.width(), claimed.height()));
    }
    if (!PictureSizeAccepted(claimed.width(), claimed.height())) {
      Refuse(name, "picture too large (" + SizeText(claimed.width(), claimed.height()) + " pixels)");
    }
  }

  QImage image;
  if (!reader.read(&image) || image.isNull()) {
    const std::string said = DecoderMessages::Last();
    std::string reason = "damaged " + kind + " data";
    if (!said.empty()) {
      reason += " (" + said + ")";
    } else if (const QString why = reader.errorString(); !why.isEmpty() && why != QStringLiteral("Unknown error")) {
      reason += " (" + why.toLower().toStdString() + ")";
    }
    Refuse(name, reason);
  }
  if (!PictureSizeAccepted(image.width(), image.height())) {
    Refuse(name, "picture too large (" + SizeText(image.width(), image.height()) + " pixels)");
  }

  // 32-bit pixels lie in memory as blue, green, red, alpha on little-endian machines.
  image = image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32);
  if (image.isNull()) throw RuntimeError(kErrOutOfMemory, "Out of memory", name);
  const size_t rowBytes = static_cast<size_t>(image.width()) * 4;
  std::vector<uint8_t> bgra(rowBytes * static_cast<size_t>(image.height()));
  for (int y = 0; y < image.height(); ++y) {
    const uchar* line = image.constScanLine(y);
    uint8_t* out = bgra.data() + rowBytes * static_cast<size_t>(y);
    for (int x = 0; x < image.width(); ++x) {
      const QRgb p = reinterpret_cast<const QRgb*>(line)[x];
      out[4 * x + 0] = static_cast<uint8_t>(qBlue(p));
      out[4 * x + 1] = static_cast<uint8_t>(qGreen(p));
      out[4 * x + 2] = static_cast<uint8_t>(qRed(p));
      out[4 * x + 3] = static_cast<uint8_t>(qAlpha(p));
    }
  }
  const int width = image.width(), height = image.height();
  image = QImage();
  return std::make_shared<BitmapPicture>(width, height, std::move(bgra));
}

}  // namespace

bool PictureSizeAccepted(int64_t width, int64_t height) {
  return DibFits(width, height) && DibStride(width) * height <= pictureByteLimit;
}

void SetPictureByteLimit(int64_t bytes) {
  pictureByteLimit = std::clamp<int64_t>(bytes, 4, kMaxPictureBytes);
  ApplyQtAllocationLimit();
}

StdPictureRef LoadPicture(const std::string& path) {
  std::error_code ec;
  const auto status = std::filesystem::status(path, ec);
  if (ec || !std::filesystem::exists(status)) throw RuntimeError(kErrFileNotFound, "File not found", path);
  if (std::filesystem::is_directory(status)) throw RuntimeError(kErrPathAccess, "Path/File access error: is a folder", path);
  QFile file(QString::fromStdString(path));
  if (!file.open(QIODevice::ReadOnly)) {
    throw RuntimeError(kErrPathAccess, "Path/File access error: " + file.errorString().toStdString(), path);
  }
  return Decode(file, path);
}

StdPictureRef LoadPictureFromBytes(const std::string& bytes, const std::string& name) {
  QByteArray data = QByteArray::fromRawData(bytes.data(), static_cast<qsizetype>(bytes.size()));
  QBuffer buffer(&data);
  buffer.open(QIODevice::ReadOnly);
  return Decode(buffer, name);
}

}  // namespace quorvel
