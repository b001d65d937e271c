#include "codec/picture_format.h"

#include <algorithm>
#include <cctype>
#include <cstring>

namespace quorvel::codec {

const char* FormatName(PictureFormat format) {
  switch (format) {
    case PictureFormat::Bmp: return "BMP";
    case PictureFormat::Jpeg: return "JPEG";
    case PictureFormat::Gif: return "GIF";
    case PictureFormat::Png: return "PNG";
    case PictureFormat::Tiff: return "TIFF";
    case PictureFormat::Webp: return "WebP";
    case PictureFormat::Unknown: break;
  }
  return "unknown";
}

PictureFormat DetectFormat(const uint8_t* data, size_t size) {
  auto starts = [&](const char* magic, size_t n, size_t at = 0) {
    return size >= at + n && std::memcmp(data + at, magic, n) == 0;
  };
  if (starts("BM", 2)) return PictureFormat::Bmp;
  if (starts("\xFF\xD8\xFF", 3)) return PictureFormat::Jpeg;
  if (starts("GIF87a", 6) || starts("GIF89a", 6)) return PictureFormat::Gif;
  if (starts("\x89PNG\r\n\x1A\n", 8)) return PictureFormat::Png;
  // Classic TIFF (42) and BigTIFF (43), either byte order.
  if (starts("II*\0", 4) || starts("MM\0*", 4) || starts("II+\0", 4) || starts("MM\0+", 4)) return PictureFormat::Tiff;
  if (starts("RIFF", 4) && starts("WEBP", 4, 8)) return PictureFormat::Webp;
  return PictureFormat::Unknown;
}

PictureFormat FormatFromExtension(const std::string& path) {
  const size_t dot = path.find_last_of('.');
  const size_t slash = path.find_last_of('/');
  if (dot == std::string::npos || (slash != std::string::npos && dot < slash)) return PictureFormat::Unknown;
  std::string ext = path.substr(dot + 1);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  if (ext == "bmp") return PictureFormat::Bmp;
  if (ext == "png") return PictureFormat::Png;
  if (ext == "jpg" || ext == "jpeg") return PictureFormat::Jpeg;
  if (ext == "tif" || ext == "tiff") return PictureFormat::Tiff;
  if (ext == "webp") return PictureFormat::Webp;
  return PictureFormat::Unknown;
}

}  // namespace quorvel::codec
