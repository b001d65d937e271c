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

// What a header claims, read before the decoder sees the file, so that a
// file whose header asks for far more than it holds is refused by its numbers
// before anything of that size is allocated.
struct Claim {
  bool known = false;   // the header is one we read
  QSize size;
  std::string refusal;  // why the file cannot hold what it claims, or empty
};

// Little-endian fields of a BMP's file and info headers.
Claim ClaimOfBmp(QIODevice& device) {
  const QByteArray head = device.peek(34);
  if (head.size() < 26 || !head.startsWith("BM")) return {};
  auto u16 = [&](int at) { return int64_t(uint8_t(head[at])) | int64_t(uint8_t(head[at + 1])) << 8; };
  auto u32 = [&](int at) { return u16(at) | u16(at + 2) << 16; };
  const int64_t offBits = u32(10), headerSize = u32(14);
  int64_t w = 0, h = 0, bpp = 0, compression = 0;
  if (headerSize == 12 && head.size() >= 26) {  // OS/2 core header: 16-bit sizes
    w = u16(18);
    h = u16(20);
    bpp = u16(24);
  } else if (headerSize >= 40 && head.size() >= 34) {
    w = static_cast<int32_t>(static_cast<uint32_t>(u32(18)));
    h = static_cast<int32_t>(static_cast<uint32_t>(u32(22)));
    if (h < 0) h = -h;
    bpp = u16(28);
    compression = u32(30);
  } else {
    return {};
  }
  Claim claim;
  claim.known = true;
  claim.size = QSize(static_cast<int>(std::min<int64_t>(w, INT32_MAX)), static_cast<int>(std::min<int64_t>(h, INT32_MAX)));
  // Uncompressed rows have a fixed size, so the file must hold all of them.
  const bool uncompressed = compression == 0 || compression == 3 || compression == 6;
  if (uncompressed && w > 0 && h > 0 && bpp > 0 && bpp <= 32 && PictureSizeAccepted(w, h)) {
    const int64_t rowBytes = (w * bpp + 31) / 32 * 4;
    if (device.size() < offBits + rowBytes * h) {
      claim.refusal = "file too short for the " + SizeText(w, h) + " pixels its header claims";
    }
  }
  return claim;
}

// A baseline JPEG's frame header, and a floor on the data its blocks need:
// every 8 x 8 block costs at least two Huffman codes (its DC and an end of
// block), at least one bit each. A few hundred bytes cannot claim a picture of
// half a billion pixels.
Claim ClaimOfJpeg(QIODevice& device) {
  const QByteArray head = device.peek(1 << 20);
  auto u8 = [&](qsizetype at) { return int64_t(uint8_t(head[at])); };
  auto u16 = [&](qsizetype at) { return u8(at) << 8 | u8(at + 1); };
  if (head.size() < 4 || u8(0) != 0xFF || u8(1) != 0xD8) return {};
  qsizetype at = 2;
  while (at + 4 <= head.size()) {
    if (u8(at) != 0xFF) return {};
    const int64_t marker = u8(at + 1);
    if (marker == 0xFF) {  // fill byte
      ++at;
      continue;
    }
    const int64_t length = u16(at + 2);
    if (marker == 0xDA || marker == 0xD9) return {};  // scan or end before any frame
    const bool frame = marker >= 0xC0 && marker <= 0xCF && marker != 0xC4 && marker != 0xC8 && marker != 0xCC;
    if (!frame) {
      at += 2 + length;
      continue;
    }
    if (at + 10 > head.size()) return {};
    Claim claim;
    claim.known = true;
    const int64_t h = u16(at + 5), w = u16(at + 7), components = u8(at + 9);
    claim.size = QSize(static_cast<int>(w), static_cast<int>(h));
    const bool huffmanSequential = marker == 0xC0 || marker == 0xC1;
    if (!huffmanSequential || w == 0 || h == 0 || components < 1 || at + 10 + 3 * components > head.size()) {
      return claim;
    }
    int64_t hMax = 1, vMax = 1;
    for (int64_t c = 0; c < components; ++c) {
      hMax = std::max(hMax, u8(at + 11 + 3 * c) >> 4);
      vMax = std::max(vMax, u8(at + 11 + 3 * c) & 15);
    }
    int64_t blocks = 0;
    for (int64_t c = 0; c < components; ++c) {
      const int64_t hs = std::max<int64_t>(1, u8(at + 11 + 3 * c) >> 4), vs = std::max<int64_t>(1, u8(at + 11 + 3 * c) & 15);
      const int64_t cw = (w * hs + hMax - 1) / hMax, ch = (h * vs + vMax - 1) / vMax;
      blocks += ((cw + 7) / 8) * ((ch + 7) / 8);
    }
    if (device.size() - at < blocks / 4) {
      claim.refusal = "JPEG data too short for its " + SizeText(w, h) + " frame (truncated or damaged file)";
    }
    return claim;
  }
  return {};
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
  Claim claim = kind == "BMP" ? ClaimOfBmp(device) : kind == "JPEG" ? ClaimOfJpeg(device) : Claim{};
  const QSize claimed = claim.known ? claim.size : reader.size();
  if (claim.known || claimed.isValid()) {
    if (claimed.width() < 1 || claimed.height() < 1) {
      Refuse(name, "invalid " + kind + " picture size " + SizeText(claimed.width(), claimed.height()));
    }
    if (!PictureSizeAccepted(claimed.width(), claimed.height())) {
      Refuse(name, "picture too large (" + SizeText(claimed.width(), claimed.height()) + " pixels)");
    }
  }
  if (!claim.refusal.empty()) Refuse(name, claim.refusal);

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

  // 32-bit pixels lie in memory as blue, green, red, alpha on little-endian
  // machines: the picture keeps the decoder's image and reads it in place.
  static_assert(Q_BYTE_ORDER == Q_LITTLE_ENDIAN, "pixels are read as bytes blue, green, red, alpha");
  auto pixels = std::make_shared<QImage>(
      image.convertToFormat(image.hasAlphaChannel() ? QImage::Format_ARGB32 : QImage::Format_RGB32));
  image = QImage();
  if (pixels->isNull()) throw RuntimeError(kErrOutOfMemory, "Out of memory", name);
  const uint8_t* bits = pixels->constBits();
  const auto bytesPerLine = static_cast<size_t>(pixels->bytesPerLine());
  return std::make_shared<BitmapPicture>(pixels->width(), pixels->height(), bits, bytesPerLine, std::move(pixels));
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
