// Reading picture files: BMP, JPEG, GIF, PNG, TIFF and WebP, told from their
// content, into 32-bit pixels. Uses the codec libraries directly; no Qt.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "codec/picture_format.h"
#include "platform/errors.h"

namespace quorvel::codec {

// The default most pixels a picture may have, as image libraries use against
// decompression bombs (a quarter of 2^31 / 3, about 13377 x 13377).
inline constexpr int64_t kDefaultPixelLimit = 178956970;
// The program's own hard limit: its 24-bit buffer, rows padded to 4 bytes,
// must stay at most this many bytes.
inline constexpr int64_t kMaxBufferBytes = INT32_MAX;

struct ReadLimits {
  // Most pixels (width x height) decoded; for GIF also of each frame.
  int64_t maxPixels = kDefaultPixelLimit;
  // Most bytes of the picture's 24-bit buffer (rows padded to 4 bytes); at
  // most kMaxBufferBytes, which is what the program can hold at all.
  int64_t maxBufferBytes = kMaxBufferBytes;
};

// A picture over a limit: RuntimeError 481 with the numbers, so that a caller
// can offer to read it again with a higher limit. `HardLimit()` says the
// program cannot hold it at all, whatever the limit.
class PictureTooLarge : public RuntimeError {
 public:
  PictureTooLarge(int64_t width, int64_t height, int64_t limit, bool hardLimit, const std::string& text,
                  std::string file = {})
      : RuntimeError(kErrInvalidPicture, text, std::move(file)), width_(width), height_(height), limit_(limit), hard_(hardLimit) {}
  int64_t Width() const { return width_; }
  int64_t Height() const { return height_; }
  // Pixels for the pixel limit, bytes of the 24-bit buffer for the hard limit.
  int64_t Limit() const { return limit_; }
  bool HardLimit() const { return hard_; }

 private:
  int64_t width_, height_, limit_;
  bool hard_;
};

// Decoded pixels: 4 bytes each, blue, green, red, alpha (straight, not
// premultiplied; 255 where the picture has no alpha), rows top-down, `stride`
// bytes apart. `memory` owns them and can be shared without a copy.
struct DecodedPicture {
  int32_t width = 0;
  int32_t height = 0;
  size_t stride = 0;
  std::shared_ptr<uint8_t> memory;
  bool hasAlpha = false;
  PictureFormat format = PictureFormat::Unknown;
  std::vector<uint8_t> icc;   // the embedded colour profile, if any
  std::vector<uint8_t> exif;  // EXIF as a TIFF structure ("II*\0" or "MM\0*" first), if any

  uint8_t* Row(int32_t y) { return memory.get() + static_cast<size_t>(y) * stride; }
  const uint8_t* Row(int32_t y) const { return memory.get() + static_cast<size_t>(y) * stride; }
};

// Reads the file at `path` (bytes, as the system takes them). Refuses at once
// what is not a regular file. Errors: RuntimeError 53 "File not found",
// 75 "Path/File access error: <the system's reason>", 481 "Invalid picture:
// <reason>" (PictureTooLarge over a limit), 7 "Out of memory". The texts never
// hold the path; the error's file field does.
DecodedPicture ReadPictureFile(const std::string& path, const ReadLimits& limits = {});

// The most a picture file may hold under `limits`: 8 bytes a pixel (16-bit
// RGBA stored plainly) of the pixel limit, and 64 MiB of metadata, but never
// less than 2 GiB.
int64_t MaxPictureFileBytes(const ReadLimits& limits);

// What the first bytes of a picture file already show (`start`, `startBytes`
// of its `fileBytes`, -1 when not known yet): a file larger than
// MaxPictureFileBytes, one that begins as no format does ("not a BMP, JPEG,
// …", as ReadPictureBytes would say), and a header among these bytes whose
// size is over a limit (PictureTooLarge, as ReadPictureBytes would throw it,
// the pixel limit included even where the file would also prove too short for
// that size). What they cannot tell is left to the reading of the whole.
// `name` goes into errors' file field.
void CheckPictureStart(const uint8_t* start, size_t startBytes, int64_t fileBytes, const ReadLimits& limits,
                       const std::string& name = {});

// The bytes of the picture file at `path`, read whole, as ReadRegularFile
// reads them, after CheckPictureStart has seen its first bytes: a file it
// refuses is not read further.
std::vector<uint8_t> ReadPictureFileBytes(const std::string& path, const ReadLimits& limits = {});

// The same for a file's bytes in memory. `name` goes into errors' file field.
DecodedPicture ReadPictureBytes(const uint8_t* data, size_t size, const ReadLimits& limits = {},
                                const std::string& name = {});

// 24-bit rows (blue, green, red, no alpha) that a reader writes into
// directly: `pixels` holds the rows top-down, `stride` bytes apart, each of
// at least 3 x width bytes. Bytes beyond a row's pixels are left alone.
struct BgrRows {
  uint8_t* pixels = nullptr;
  size_t stride = 0;
};
// Asked once for the rows of a picture of that (upright) size, after the
// header checks and limits and before any pixel is decoded. It may throw.
using BgrRowsFor = std::function<BgrRows(int32_t width, int32_t height)>;

// What a read into 24-bit rows gives besides the pixels.
struct BgrPicture {
  int32_t width = 0;
  int32_t height = 0;
  PictureFormat format = PictureFormat::Unknown;
  std::vector<uint8_t> icc;
  std::vector<uint8_t> exif;
};

// Reads a picture from memory straight into 24-bit rows, for the formats that
// can be (JPEG, EXIF turns applied on the way): the colours written are
// ReadPictureBytes's, byte for byte, and no other copy of the picture is made.
// False for what this path does not cover: the caller then reads the bytes
// with ReadPictureBytes (the rows may already have been asked for and
// written). Errors as ReadPictureBytes's.
bool ReadPictureBytesAsBgr(const uint8_t* data, size_t size, const ReadLimits& limits, const std::string& name,
                           const BgrRowsFor& rowsFor, BgrPicture& picture);

// What the reader checks before it decodes anything: the format, the size a
// header claims against the limits, and whether the file can hold the data
// that size needs. Throws as ReadPictureBytes would; returns the format.
PictureFormat CheckPictureHeader(const uint8_t* data, size_t size, const ReadLimits& limits = {});

// True when a picture of this size fits the limits (hard and pixel limit).
bool WithinLimits(int64_t width, int64_t height, const ReadLimits& limits);

}  // namespace quorvel::codec
