// Encoding pictures into BMP, PNG, JPEG, TIFF or WebP bytes, written to a
// ByteSink. Uses the codec libraries directly; no Qt. Opening and replacing
// output files is the caller's business.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "codec/byte_sink.h"
#include "codec/picture_format.h"

namespace quorvel::codec {

// Pixels to encode: rows top-down, `stride` bytes apart; 3 channels (blue,
// green, red: the program's image layout) or 4 (blue, green, red, straight alpha).
struct PictureView {
  const uint8_t* pixels = nullptr;
  int32_t width = 0;
  int32_t height = 0;
  size_t stride = 0;
  int channels = 3;
};

struct EncodeOptions {
  PictureFormat format = PictureFormat::Png;
  int jpegQuality = 95;  // 1 to 100
  // Embedded where the format holds them (ICC: PNG, JPEG, TIFF, WebP; EXIF:
  // PNG, JPEG, WebP). A profile is embedded only if it describes RGB, as
  // the pixels written are (not one of a CMYK or grey picture read). EXIF is
  // a TIFF structure, as the reader gives it; its orientation is written as
  // 1, since the pixels are already upright, and its thumbnail left out.
  std::vector<uint8_t> icc = {};
  std::vector<uint8_t> exif = {};
};

// Whether this build writes `format`: BMP, PNG, JPEG, TIFF and WebP, except
// WebP on Windows (the system has no WebP encoder).
bool Writes(PictureFormat format);

// Empty when `format` can hold a width x height picture; otherwise one line
// saying why not ("JPEG cannot hold more than 65535 pixels a side ..."). Call
// it before any work is spent on a picture that could not be written.
std::string CheckEncodable(PictureFormat format, int64_t width, int64_t height);

// Encodes the picture into `sink`. Alpha is kept by PNG, TIFF, WebP and BMP
// (32-bit; one whose every alpha is 0 reads back opaque, as such BMP files
// mean) and dropped by JPEG. PNG is written for speed: zlib level 2 and the
// Sub filter on every row. TIFF is deflate-compressed with the horizontal
// predictor; WebP is lossless, transparent pixels keeping their colour.
// Throws RuntimeError 5 for a view or options it cannot encode, the sink's own
// errors when writing fails, and 7 when memory runs out.
void EncodePicture(const PictureView& view, const EncodeOptions& options, ByteSink& sink);

}  // namespace quorvel::codec
