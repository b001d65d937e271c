#include "ui/picture_saver.h"

#include <QBuffer>
#include <QImage>
#include <QImageWriter>

#include <algorithm>
#include <cctype>

#include "platform/errors.h"
#include "platform/output_file.h"

namespace quorvel {
namespace {

std::string LowerExtension(const std::string& path) {
  const size_t slash = path.rfind('/');
  const size_t dot = path.rfind('.');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return {};
  std::string ext = path.substr(dot);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return ext;
}

// The encoded file in memory.
QByteArray Encode(const Surface& pixels, SaveFormat format, const std::string& path) {
  const QImage image(pixels.bits, pixels.width, pixels.height, pixels.stride, QImage::Format_BGR888);
  QBuffer encoded;
  encoded.open(QIODevice::WriteOnly);
  const char* name = "png";
  switch (format) {
    case SaveFormat::Png: name = "png"; break;
    case SaveFormat::Jpeg: name = "jpeg"; break;
    case SaveFormat::Bmp: name = "bmp"; break;
    case SaveFormat::Tiff: name = "tiff"; break;
    case SaveFormat::Webp: name = "webp"; break;
  }
  QImageWriter writer(&encoded, name);
  if (format == SaveFormat::Jpeg) writer.setQuality(kSaveJpegQuality);
  // Quality 100 is WebP's lossless mode; TIFF's LZW is lossless too.
  if (format == SaveFormat::Webp) writer.setQuality(100);
  if (format == SaveFormat::Tiff) writer.setCompression(1);
  if (!writer.write(image)) {
    throw RuntimeError(kErrPathAccess, "Path/File access error: cannot encode: " + writer.errorString().toStdString(),
                       path);
  }
  return encoded.data();
}

}  // namespace

std::optional<SaveFormat> SaveFormatFromName(const std::string& path) {
  const std::string ext = LowerExtension(path);
  if (ext == ".png") return SaveFormat::Png;
  if (ext == ".jpg" || ext == ".jpeg") return SaveFormat::Jpeg;
  if (ext == ".bmp") return SaveFormat::Bmp;
  if (ext == ".tif" || ext == ".tiff") return SaveFormat::Tiff;
  if (ext == ".webp") return SaveFormat::Webp;
  return std::nullopt;
}

void SavePicture(const std::string& path, const Surface& pixels, const SaveMetadata& /*metadata*/) {
  const auto format = SaveFormatFromName(path);
  if (!format) {
    throw RuntimeError(kErrPathAccess,
                       "Path/File access error: unknown file type (use .png, .jpg, .bmp, .tif or .webp)", path);
  }
  if (!pixels) throw RuntimeError(kErrInvalidCall, "Invalid procedure call or argument: no picture to save", path);
  if (*format == SaveFormat::Jpeg && (pixels.width > 65535 || pixels.height > 65535)) {
    throw RuntimeError(kErrPathAccess, "Path/File access error: JPEG holds at most 65535 x 65535 pixels", path);
  }
  // The destination is checked before the work of encoding.
  OutputFile file(path);
  const QByteArray bytes = Encode(pixels, *format, path);
  file.Write(bytes.constData(), static_cast<size_t>(bytes.size()));
  file.Commit();
}

}  // namespace quorvel
