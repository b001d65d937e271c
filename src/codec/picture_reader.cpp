#include "codec/picture_reader.h"
#include "platform/zeroed_memory.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <new>

#include "codec/codec_internal.h"
#include "platform/file_system.h"
#include "platform/gdi.h"

namespace quorvel::codec {
namespace detail {

void Refuse(const std::string& reason) { throw RuntimeError(kErrInvalidPicture, "Invalid picture: " + reason); }

void OutOfMemory() { throw RuntimeError(kErrOutOfMemory, "Out of memory"); }

std::string SizeText(int64_t width, int64_t height) { return std::to_string(width) + " x " + std::to_string(height); }

namespace {

int64_t BufferBytesLimit(const ReadLimits& limits) {
  return std::min<int64_t>(std::max<int64_t>(limits.maxBufferBytes, 4), kMaxBufferBytes);
}

bool WithinHardLimit(int64_t width, int64_t height, const ReadLimits& limits) {
  return width <= kMaxPictureSide && height <= kMaxPictureSide && DibFits(width, height) &&
         DibStride(width) * height <= BufferBytesLimit(limits);
}

// Set while a header is checked from the first bytes of a file only: the
// checks that the file holds enough data cannot be made, so a size over the
// pixel limit is refused as soon as it is read.
thread_local bool tStartOnly = false;

}  // namespace

void CheckSizeAndHardLimit(int64_t width, int64_t height, const ReadLimits& limits, PictureFormat format) {
  if (width < 1 || height < 1) {
    Refuse("invalid " + std::string(FormatName(format)) + " picture size " + SizeText(width, height));
  }
  if (width > kMaxPictureSide || height > kMaxPictureSide) {
    throw PictureTooLarge(width, height, BufferBytesLimit(limits), true,
                          "Invalid picture: too large: " + SizeText(width, height) +
                              " pixels; a side of a picture this program holds is at most " +
                              std::to_string(kMaxPictureSide) + " pixels");
  }
  if (!WithinHardLimit(width, height, limits)) {
    const int64_t bytes = BufferBytesLimit(limits);
    std::string text = "Invalid picture: too large: " + SizeText(width, height) +
                       " pixels; the largest picture this program can hold takes " + std::to_string(bytes) +
                       " bytes at 3 bytes a pixel";
    if (bytes == kMaxBufferBytes) text += " (for example 26754 x 26754)";
    throw PictureTooLarge(width, height, bytes, true, text);
  }
  if (tStartOnly) CheckPixelLimit(width, height, limits);
}

void CheckPixelLimit(int64_t width, int64_t height, const ReadLimits& limits) {
  // Both are at most 2^31 here or the product is not formed.
  if (width > 0 && height > 0 && width <= INT32_MAX && height <= INT32_MAX && width * height > limits.maxPixels) {
    throw PictureTooLarge(width, height, limits.maxPixels, false,
                          "Invalid picture: too large: " + SizeText(width, height) + " pixels, limit " +
                              std::to_string(limits.maxPixels) + " pixels");
  }
}

DecodedPicture NewPicture(int64_t width, int64_t height, PictureFormat format, const ReadLimits& limits) {
  CheckSizeAndHardLimit(width, height, limits, format);
  CheckPixelLimit(width, height, limits);
  DecodedPicture picture;
  picture.width = static_cast<int32_t>(width);
  picture.height = static_cast<int32_t>(height);
  picture.stride = static_cast<size_t>(width) * 4;
  // Zeroed pages the system supplies as they are touched.
  picture.memory = SharedZeroed(picture.stride * static_cast<size_t>(height));
  if (!picture.memory) OutOfMemory();
  picture.format = format;
  return picture;
}

void MakeOpaque(DecodedPicture& picture) {
  if (picture.hasAlpha) return;
  for (int32_t y = 0; y < picture.height; ++y) {
    uint8_t* row = picture.Row(y);
    for (int32_t x = 0; x < picture.width; ++x) row[4 * x + 3] = 255;
  }
}

}  // namespace detail

using namespace detail;

bool WithinLimits(int64_t width, int64_t height, const ReadLimits& limits) {
  return width >= 1 && height >= 1 && WithinHardLimit(width, height, limits) && width * height <= limits.maxPixels;
}

PictureFormat CheckPictureHeader(const uint8_t* data, size_t size, const ReadLimits& limits) {
  if (size == 0) Refuse("empty file");
  const PictureFormat format = DetectFormat(data, size);
  switch (format) {
    case PictureFormat::Bmp: CheckBmpHeader(data, size, limits); break;
    case PictureFormat::Jpeg: CheckJpegHeader(data, size, limits); break;
    case PictureFormat::Gif: CheckGifHeader(data, size, limits); break;
    case PictureFormat::Png: CheckPngHeader(data, size, limits); break;
    case PictureFormat::Tiff: CheckTiffHeader(data, size, limits); break;
    case PictureFormat::Webp: CheckWebpHeader(data, size, limits); break;
    case PictureFormat::Unknown: Refuse("not a BMP, JPEG, GIF, PNG, TIFF or WebP file");
  }
  return format;
}

DecodedPicture ReadPictureBytes(const uint8_t* data, size_t size, const ReadLimits& limits, const std::string& name) {
  try {
    if (size == 0) Refuse("empty file");
    DecodedPicture picture;
    switch (DetectFormat(data, size)) {
      case PictureFormat::Bmp: picture = DecodeBmp(data, size, limits); break;
      case PictureFormat::Jpeg: picture = DecodeJpeg(data, size, limits); break;
      case PictureFormat::Gif: picture = DecodeGif(data, size, limits); break;
      case PictureFormat::Png: picture = DecodePng(data, size, limits); break;
      case PictureFormat::Tiff: picture = DecodeTiff(data, size, limits); break;
      case PictureFormat::Webp: picture = DecodeWebp(data, size, limits); break;
      case PictureFormat::Unknown: Refuse("not a BMP, JPEG, GIF, PNG, TIFF or WebP file");
    }
    return picture;
  } catch (const PictureTooLarge& e) {
    throw PictureTooLarge(e.Width(), e.Height(), e.Limit(), e.HardLimit(), e.Text(), name);
  } catch (const RuntimeError& e) {
    throw RuntimeError(e.Number(), e.Text(), name);
  } catch (const std::bad_alloc&) {
    throw RuntimeError(kErrOutOfMemory, "Out of memory", name);
  }
}

bool ReadPictureBytesAsBgr(const uint8_t* data, size_t size, const ReadLimits& limits, const std::string& name,
                           const BgrRowsFor& rowsFor, BgrPicture& picture) {
#if defined(_WIN32)
  // The system's decoders give 32-bit pixels only.
  (void)data, (void)size, (void)limits, (void)name, (void)rowsFor, (void)picture;
  return false;
#else
  if (size == 0 || DetectFormat(data, size) != PictureFormat::Jpeg) return false;
  try {
    picture = BgrPicture{};
    picture.format = PictureFormat::Jpeg;
    return DecodeJpegBgr(data, size, limits, rowsFor, picture);
  } catch (const PictureTooLarge& e) {
    throw PictureTooLarge(e.Width(), e.Height(), e.Limit(), e.HardLimit(), e.Text(), name);
  } catch (const RuntimeError& e) {
    throw RuntimeError(e.Number(), e.Text(), e.File().empty() ? name : e.File());
  } catch (const std::bad_alloc&) {
    throw RuntimeError(kErrOutOfMemory, "Out of memory", name);
  }
#endif
}

int64_t MaxPictureFileBytes(const ReadLimits& limits) {
  // No picture the program holds has more pixels than its buffer has bytes.
  const int64_t pixels = std::clamp<int64_t>(limits.maxPixels, 0, kMaxBufferBytes);
  return std::max<int64_t>(kMaxBufferBytes, pixels * 8 + (int64_t{64} << 20));
}

void CheckPictureStart(const uint8_t* start, size_t startBytes, int64_t fileBytes, const ReadLimits& limits,
                       const std::string& name) {
  if (const int64_t most = MaxPictureFileBytes(limits); fileBytes > most) {
    throw RuntimeError(kErrInvalidPicture,
                       "Invalid picture: file larger than " + std::to_string(most) +
                           " bytes, more than any picture within the pixel limit takes",
                       name);
  }
  // Every format is told by at most its first 12 bytes.
  if (startBytes < 12) return;
  const PictureFormat format = DetectFormat(start, startBytes);
  if (format == PictureFormat::Unknown) {
    throw RuntimeError(kErrInvalidPicture, "Invalid picture: not a BMP, JPEG, GIF, PNG, TIFF or WebP file", name);
  }
  // All of the file is here: the whole reading checks it, in its own order.
  if (fileBytes >= 0 && startBytes >= static_cast<uint64_t>(fileBytes)) return;
  // A BMP's checks need its header and the file's size alone: their answer,
  // damaged or too large, is the whole reading's.
  if (format == PictureFormat::Bmp && fileBytes >= 0) {
    try {
      CheckBmpHeader(start, startBytes, limits, fileBytes);
    } catch (const PictureTooLarge& e) {
      throw PictureTooLarge(e.Width(), e.Height(), e.Limit(), e.HardLimit(), e.Text(), name);
    } catch (const RuntimeError& e) {
      throw RuntimeError(e.Number(), e.Text(), name);
    }
    return;
  }
  // A size over a limit, where the header lies in these bytes. Anything else
  // they seem to show (cut short, damaged) may be only where they end.
  struct StartOnly {
    StartOnly() { tStartOnly = true; }
    ~StartOnly() { tStartOnly = false; }
  };
  try {
    const StartOnly startOnly;
    CheckPictureHeader(start, startBytes, limits);
  } catch (const PictureTooLarge& e) {
    throw PictureTooLarge(e.Width(), e.Height(), e.Limit(), e.HardLimit(), e.Text(), name);
  } catch (const RuntimeError&) {
  } catch (const std::bad_alloc&) {
  }
}

std::vector<uint8_t> ReadPictureFileBytes(const std::string& path, const ReadLimits& limits) {
  return ReadRegularFile(path, [&](int64_t fileBytes, const uint8_t* start, size_t size) {
    CheckPictureStart(start, size, fileBytes, limits, path);
  });
}

DecodedPicture ReadPictureFile(const std::string& path, const ReadLimits& limits) {
  const std::vector<uint8_t> bytes = ReadPictureFileBytes(path, limits);
  return ReadPictureBytes(bytes.data(), bytes.size(), limits, path);
}

}  // namespace quorvel::codec
