// The GIF header check: the logical screen and every image descriptor,
// walked before any decoder sees the file. No decoder library is needed here.
#include "codec/codec_internal.h"

namespace quorvel::codec::detail {
namespace {

uint32_t U16(const uint8_t* p) { return p[0] | p[1] << 8; }

}  // namespace

// The logical screen and the first image descriptor, found by walking the
// blocks before giflib reads any pixel. A screen of 0 x 0 (or one side 0)
// takes the first image's own size, as other readers do.
GifLayout ParseGif(const uint8_t* data, size_t size, const ReadLimits& limits) {
  if (size < 13) Refuse("GIF header cut short");
  GifLayout g;
  g.canvasWidth = U16(data + 6);
  g.canvasHeight = U16(data + 8);
  size_t pos = 13;
  if (data[10] & 0x80) pos += 3u << ((data[10] & 7) + 1);
  for (;;) {
    if (pos >= size) Refuse("GIF cut short before its first image");
    const uint8_t kind = data[pos];
    if (kind == 0x2C) break;
    if (kind == 0x3B) Refuse("GIF holds no image");
    if (kind != 0x21 || pos + 2 > size) Refuse("damaged GIF data (unknown block)");
    pos += 2;  // introducer and label, then data sub-blocks up to an empty one
    while (pos < size && data[pos] != 0) pos += 1 + data[pos];
    ++pos;
  }
  if (pos + 10 > size) Refuse("GIF cut short before its first image");
  g.left = U16(data + pos + 1);
  g.top = U16(data + pos + 3);
  g.width = U16(data + pos + 5);
  g.height = U16(data + pos + 7);
  if (g.canvasWidth == 0 || g.canvasHeight == 0) {
    g.canvasWidth = g.width;
    g.canvasHeight = g.height;
    g.left = g.top = 0;
  }
  CheckSizeAndHardLimit(g.canvasWidth, g.canvasHeight, limits, PictureFormat::Gif);
  CheckSizeAndHardLimit(g.width, g.height, limits, PictureFormat::Gif);
  // LZW gives no sound bound worth having (a code can stand for thousands of
  // pixels), so the pixel limit is the bound: for the screen and for every
  // frame, though only the first is decoded.
  CheckPixelLimit(g.canvasWidth, g.canvasHeight, limits);
  for (;;) {
    if (pos + 10 > size || data[pos] != 0x2C) break;
    CheckPixelLimit(U16(data + pos + 5), U16(data + pos + 7), limits);
    const uint8_t flags = data[pos + 9];
    pos += 10;
    if (flags & 0x80) pos += 3u << ((flags & 7) + 1);  // local colour table
    ++pos;                                            // LZW minimum code size
    while (pos < size && data[pos] != 0) pos += 1 + data[pos];
    ++pos;
    // On to the next image descriptor, past extensions.
    while (pos + 2 <= size && data[pos] == 0x21) {
      pos += 2;
      while (pos < size && data[pos] != 0) pos += 1 + data[pos];
      ++pos;
    }
  }
  return g;
}

void CheckGifHeader(const uint8_t* data, size_t size, const ReadLimits& limits) { ParseGif(data, size, limits); }

}  // namespace quorvel::codec::detail
