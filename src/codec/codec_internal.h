// What the format readers and writers share inside the codec module.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/picture_reader.h"
#include "codec/picture_writer.h"

namespace quorvel::codec::detail {

// Raises RuntimeError 481 "Invalid picture: <reason>".
[[noreturn]] void Refuse(const std::string& reason);
// Raises RuntimeError 7 "Out of memory".
[[noreturn]] void OutOfMemory();

std::string SizeText(int64_t width, int64_t height);

// A header's size, checked in two steps: first that it is a size at all and
// that the program could hold it (before anything else, since no higher limit
// would help), then, after the format's own checks that the file can hold
// that much data, the pixel limit (so that a damaged file is called damaged
// and only a sound one is called too large).
void CheckSizeAndHardLimit(int64_t width, int64_t height, const ReadLimits& limits, PictureFormat format);
void CheckPixelLimit(int64_t width, int64_t height, const ReadLimits& limits);

// A new picture of that size, every byte 0. Checks both limits again.
DecodedPicture NewPicture(int64_t width, int64_t height, PictureFormat format, const ReadLimits& limits);

// After a decoder filled the pixels: alpha 255 everywhere unless hasAlpha.
void MakeOpaque(DecodedPicture& picture);

// Each format's header check (throws; the size it found in *width, *height)
// and decoder. A decoder runs its header check first.
// The most scans a JPEG may have: libjpeg-turbo's own fuzzers stop there;
// real files have at most a few dozen.
inline constexpr int kMaxJpegScans = 500;

// A GIF's logical screen and its first frame.
struct GifLayout {
  int64_t canvasWidth = 0, canvasHeight = 0;
  int64_t left = 0, top = 0, width = 0, height = 0;  // the first frame
};
// Walks the blocks up to every image descriptor and checks the screen and
// each frame against the limits; what the GIF header check runs.
GifLayout ParseGif(const uint8_t* data, size_t size, const ReadLimits& limits);

// `fileBytes`, when not -1, is the whole file's size and `data` only its
// start (holding the header): a BMP's checks need no more.
void CheckBmpHeader(const uint8_t* data, size_t size, const ReadLimits& limits, int64_t fileBytes = -1);
void CheckJpegHeader(const uint8_t* data, size_t size, const ReadLimits& limits);
void CheckGifHeader(const uint8_t* data, size_t size, const ReadLimits& limits);
void CheckPngHeader(const uint8_t* data, size_t size, const ReadLimits& limits);
void CheckTiffHeader(const uint8_t* data, size_t size, const ReadLimits& limits);
void CheckWebpHeader(const uint8_t* data, size_t size, const ReadLimits& limits);

DecodedPicture DecodeBmp(const uint8_t* data, size_t size, const ReadLimits& limits);
DecodedPicture DecodeJpeg(const uint8_t* data, size_t size, const ReadLimits& limits);
DecodedPicture DecodeGif(const uint8_t* data, size_t size, const ReadLimits& limits);
DecodedPicture DecodePng(const uint8_t* data, size_t size, const ReadLimits& limits);
DecodedPicture DecodeTiff(const uint8_t* data, size_t size, const ReadLimits& limits);
DecodedPicture DecodeWebp(const uint8_t* data, size_t size, const ReadLimits& limits);
// A JPEG into 24-bit rows (ReadPictureBytesAsBgr); false when an EXIF block
// after the first scan turns the picture otherwise than the one before it.
bool DecodeJpegBgr(const uint8_t* data, size_t size, const ReadLimits& limits, const BgrRowsFor& rowsFor,
                   BgrPicture& picture);

void EncodeBmp(const PictureView& view, ByteSink& sink);
void EncodePng(const PictureView& view, const EncodeOptions& options, ByteSink& sink);
void EncodeJpeg(const PictureView& view, const EncodeOptions& options, ByteSink& sink);
void EncodeTiff(const PictureView& view, const EncodeOptions& options, ByteSink& sink);
void EncodeWebp(const PictureView& view, const EncodeOptions& options, ByteSink& sink);

// EXIF, as a TIFF structure: the orientation (1 to 8; 1 when absent or
// unreadable), and a copy for a painted picture: the orientation set to 1,
// and no thumbnail (the second directory, which holds it, unlinked).
int ExifOrientation(const std::vector<uint8_t>& exif);
std::vector<uint8_t> ExifForPaintedPicture(const std::vector<uint8_t>& exif);
// Turns and mirrors the pixels so that a picture stored with that EXIF
// orientation stands upright; 5 to 8 swap width and height.
void ApplyOrientation(DecodedPicture& picture, int orientation, const ReadLimits& limits);

// Row y of the view as red, green, blue (and alpha when `alpha`), the byte
// order of PNG and TIFF; `row` holds width * (alpha ? 4 : 3) bytes.
inline void RgbRow(const PictureView& view, int32_t y, bool alpha, uint8_t* row) {
  const uint8_t* src = view.pixels + size_t(y) * view.stride;
  const size_t channels = alpha ? 4 : 3;
  for (int32_t x = 0; x < view.width; ++x) {
    const uint8_t* s = src + size_t(x) * size_t(view.channels);
    uint8_t* d = row + size_t(x) * channels;
    d[0] = s[2];
    d[1] = s[1];
    d[2] = s[0];
    if (alpha) d[3] = s[3];
  }
}

#if defined(_WIN32)
// The EXIF block of a JPEG's APP1 segment, as a TIFF structure; empty if none.
std::vector<uint8_t> JpegExif(const uint8_t* data, size_t size);
#endif

}  // namespace quorvel::codec::detail
