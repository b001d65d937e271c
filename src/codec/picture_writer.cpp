#include "codec/picture_writer.h"

#include <cstring>
#include <new>

#include "codec/codec_internal.h"
#include "platform/errors.h"

namespace quorvel::codec {

bool Writes(PictureFormat format) {
  switch (format) {
    case PictureFormat::Bmp:
    case PictureFormat::Png:
    case PictureFormat::Jpeg:
    case PictureFormat::Tiff:
      return true;
    case PictureFormat::Webp:
#ifdef _WIN32
      return false;
#else
      return true;
#endif
    default:
      return false;
  }
}

std::string CheckEncodable(PictureFormat format, int64_t width, int64_t height) {
  const std::string size = detail::SizeText(width, height);
  if (width < 1 || height < 1 || width > INT32_MAX || height > INT32_MAX) return "invalid picture size " + size;
  switch (format) {
    case PictureFormat::Jpeg:
      if (width > 65535 || height > 65535) return "JPEG cannot hold more than 65535 pixels a side (" + size + ")";
      return {};
    case PictureFormat::Webp:
#if defined(_WIN32)
      return "WebP is not written by the Windows build";
#endif
      if (width > 16383 || height > 16383) return "WebP cannot hold more than 16383 pixels a side (" + size + ")";
      return {};
    case PictureFormat::Bmp: {
      // Sizes and offsets are 32-bit; a picture with alpha is written at 32 bits a pixel.
      const int64_t rowBytes = width * 4;
      if (rowBytes * height + 14 + 108 > int64_t{UINT32_MAX}) {
        return "BMP cannot hold more than 4 GiB of pixels (" + size + ")";
      }
      return {};
    }
    case PictureFormat::Png:
      if (width > INT32_MAX || height > INT32_MAX) return "PNG cannot hold " + size + " pixels";
      return {};
    case PictureFormat::Tiff: return {};
    case PictureFormat::Gif:
    case PictureFormat::Unknown: break;
  }
  return std::string("cannot write ") + (format == PictureFormat::Gif ? "GIF" : "this format") +
         "; the formats written are BMP, PNG, JPEG, TIFF and WebP";
}

namespace {

// Whether an ICC profile describes RGB pixels (its colour space, bytes 16 to
// 19 of its header). One of a CMYK or grey picture, read into RGB, would
// misdescribe the pixels written.
bool DescribesRgb(const std::vector<uint8_t>& icc) {
  return icc.size() >= 128 && std::memcmp(icc.data() + 16, "RGB ", 4) == 0;
}

}  // namespace

void EncodePicture(const PictureView& view, const EncodeOptions& given, ByteSink& sink) {
  const bool dropIcc = !given.icc.empty() && !DescribesRgb(given.icc);
  EncodeOptions withoutIcc;
  if (dropIcc) {
    withoutIcc = given;
    withoutIcc.icc.clear();
  }
  const EncodeOptions& options = dropIcc ? withoutIcc : given;
  if (view.pixels == nullptr || (view.channels != 3 && view.channels != 4) ||
      view.stride < size_t(view.width) * size_t(view.channels)) {
    throw RuntimeError(kErrInvalidCall, "Invalid procedure call or argument: bad picture view");
  }
  if (const std::string why = CheckEncodable(options.format, view.width, view.height); !why.empty()) {
    throw RuntimeError(kErrInvalidCall, "Invalid procedure call or argument: " + why);
  }
  try {
    switch (options.format) {
      case PictureFormat::Bmp: detail::EncodeBmp(view, sink); break;
      case PictureFormat::Png: detail::EncodePng(view, options, sink); break;
      case PictureFormat::Jpeg: detail::EncodeJpeg(view, options, sink); break;
      case PictureFormat::Tiff: detail::EncodeTiff(view, options, sink); break;
      case PictureFormat::Webp: detail::EncodeWebp(view, options, sink); break;
      default: break;
    }
  } catch (const std::bad_alloc&) {
    throw RuntimeError(kErrOutOfMemory, "Out of memory");
  }
}

}  // namespace quorvel::codec
