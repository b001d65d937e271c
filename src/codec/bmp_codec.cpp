// BMP: Windows and OS/2 bitmaps, read and written without a library.
#include <algorithm>
#include <array>
#include <bit>
#include <cstring>

#include "codec/codec_internal.h"

namespace quorvel::codec::detail {
namespace {

constexpr uint32_t kBiRgb = 0, kBiRle8 = 1, kBiRle4 = 2, kBiBitfields = 3, kBiJpeg = 4, kBiPng = 5,
                   kBiAlphaBitfields = 6;

uint32_t U16(const uint8_t* p) { return p[0] | p[1] << 8; }
uint32_t U32(const uint8_t* p) { return U16(p) | U16(p + 2) << 16; }

struct BmpHeader {
  int64_t width = 0, height = 0;
  bool topDown = false;
  int bpp = 0;
  uint32_t compression = kBiRgb;
  size_t offBits = 0;
  std::array<uint32_t, 4> masks{};  // red, green, blue, alpha
  std::array<uint8_t, 1024> palette{};  // up to 256 entries: blue, green, red, unused
  uint32_t paletteCount = 0;
};

// Reads and checks the headers, in the order the reader promises: a size at
// all, the hard limit, whether the file can hold the pixels, the pixel limit.
BmpHeader ParseBmp(const uint8_t* data, size_t size, const ReadLimits& limits, int64_t fileBytes = -1) {
  if (size < 18) Refuse("BMP header cut short");
  BmpHeader h;
  const uint32_t headerSize = U32(data + 14);
  if (headerSize != 12 && headerSize != 40 && headerSize != 52 && headerSize != 56 && headerSize != 108 &&
      headerSize != 124) {
    Refuse("unsupported BMP header size " + std::to_string(headerSize));
  }
  if (size < 14 + headerSize) Refuse("BMP header cut short");
  h.offBits = U32(data + 10);
  const uint8_t* info = data + 14;
  size_t paletteAt = 14 + headerSize;
  size_t entrySize = 4;
  uint32_t colorsUsed = 0;
  if (headerSize == 12) {  // OS/2 and Windows 2 core header: 16-bit sizes, 3-byte palette entries
    h.width = U16(info + 4);
    h.height = U16(info + 6);
    h.bpp = static_cast<int>(U16(info + 10));
    entrySize = 3;
  } else {
    h.width = static_cast<int32_t>(U32(info + 4));
    h.height = static_cast<int32_t>(U32(info + 8));
    h.bpp = static_cast<int>(U16(info + 14));
    h.compression = U32(info + 16);
    colorsUsed = U32(info + 32);
  }
  if (h.height < 0) {
    h.topDown = true;
    h.height = -h.height;
  }
  CheckSizeAndHardLimit(h.width, h.height, limits, PictureFormat::Bmp);

  if (h.bpp != 1 && h.bpp != 4 && h.bpp != 8 && h.bpp != 16 && h.bpp != 24 && h.bpp != 32) {
    Refuse("unsupported BMP bit depth " + std::to_string(h.bpp));
  }
  switch (h.compression) {
    case kBiRgb: break;
    case kBiRle8:
    case kBiRle4:
      if (h.bpp != (h.compression == kBiRle8 ? 8 : 4)) Refuse("BMP run-length coding does not match its bit depth");
      if (h.topDown) Refuse("top-down BMP cannot be run-length coded");
      break;
    case kBiBitfields:
    case kBiAlphaBitfields:
      if (h.bpp != 16 && h.bpp != 32) Refuse("BMP bit fields need 16 or 32 bits a pixel");
      break;
    case kBiJpeg: Refuse("BMP holding JPEG data is not supported");
    case kBiPng: Refuse("BMP holding PNG data is not supported");
    default: Refuse("unsupported BMP compression " + std::to_string(h.compression));
  }

  if (h.bpp == 16) h.masks = {0x7C00, 0x03E0, 0x001F, 0};
  if (h.bpp == 32) h.masks = {0xFF0000, 0xFF00, 0xFF, 0};
  if (h.compression == kBiBitfields || h.compression == kBiAlphaBitfields) {
    // A 40-byte header is followed by the masks; longer ones hold them.
    const size_t count = h.compression == kBiAlphaBitfields || headerSize >= 56 ? 4 : 3;
    const size_t at = 14 + 40;
    if (size < at + 4 * count) Refuse("BMP header cut short");
    for (size_t i = 0; i < count; ++i) h.masks[i] = U32(data + at + 4 * i);
    if (headerSize == 40) paletteAt += 4 * count;
    for (size_t i = 0; i < 3; ++i) {
      if (h.masks[i] == 0) Refuse("BMP colour mask is empty");
    }
  }

  if (h.bpp <= 8) {
    const uint32_t most = 1u << h.bpp;
    h.paletteCount = colorsUsed == 0 || colorsUsed > most ? most : colorsUsed;
    // The table ends where the pixels begin, if that is earlier.
    size_t end = size;
    if (h.offBits > paletteAt && h.offBits < end) end = h.offBits;
    const size_t present = end > paletteAt ? (end - paletteAt) / entrySize : 0;
    const size_t count = std::min<size_t>(h.paletteCount, present);
    for (size_t i = 0; i < count; ++i) std::memcpy(&h.palette[4 * i], data + paletteAt + entrySize * i, 3);
  }

  // The pixels come after the headers, the masks stored after them, and a
  // colour table whose length the header gives (one it leaves to the bit
  // depth may end early, where the pixels begin).
  size_t headersEnd = paletteAt;
  if (h.bpp <= 8 && colorsUsed != 0) headersEnd += entrySize * h.paletteCount;
  if (h.offBits < headersEnd) Refuse("BMP pixel data begin inside its headers");
  // The data the whole file holds (`data` may be its start only).
  const int64_t whole = fileBytes >= 0 ? fileBytes : static_cast<int64_t>(size);
  if (static_cast<int64_t>(h.offBits) >= whole) Refuse("BMP pixel data begin beyond the end of the file");
  const int64_t available = whole - static_cast<int64_t>(h.offBits);  // offBits is 32-bit
  if (h.compression == kBiRle8 || h.compression == kBiRle4) {
    // A pair of bytes gives at most 255 pixels; a picture that skips most of
    // its canvas with deltas or an early end is refused too.
    if (h.width * h.height > 255 * (available / 2) + 255) {
      Refuse("RLE data too short for the " + SizeText(h.width, h.height) + " pixels its header claims");
    }
  } else {
    const int64_t rowBytes = (h.width * h.bpp + 31) / 32 * 4;
    // The last row may come without its padding.
    if (rowBytes * (h.height - 1) + (h.width * h.bpp + 7) / 8 > available) {
      Refuse("file too short for the " + SizeText(h.width, h.height) + " pixels its header claims");
    }
  }
  CheckPixelLimit(h.width, h.height, limits);
  return h;
}

uint8_t Channel(uint32_t pixel, uint32_t mask) {
  if (mask == 0) return 0;
  const int shift = std::countr_zero(mask);
  const int bits = std::popcount(mask >> shift);
  const uint32_t v = (pixel & mask) >> shift;
  if (bits >= 8) return static_cast<uint8_t>(v >> (bits - 8));
  const uint32_t most = (1u << bits) - 1;
  return static_cast<uint8_t>((v * 255 + most / 2) / most);
}

void DecodeRle(const BmpHeader& h, const uint8_t* data, size_t size, DecodedPicture& picture) {
  const bool rle8 = h.compression == kBiRle8;
  const int64_t w = h.width, height = h.height;
  int64_t x = 0, y = 0;  // y counts rows from the bottom
  int64_t written = 0;
  auto put = [&](uint8_t index) {
    if (x < w && y < height) {
      uint8_t* p = picture.Row(static_cast<int32_t>(height - 1 - y)) + 4 * x;
      std::memcpy(p, &h.palette[4 * index], 3);
      p[3] = 255;
      ++written;
    }
    ++x;
  };
  size_t pos = h.offBits;
  while (pos + 2 <= size && y < height) {
    const uint8_t n = data[pos], c = data[pos + 1];
    pos += 2;
    if (n > 0) {
      for (int i = 0; i < n && x < w; ++i) put(rle8 ? c : (i & 1 ? c & 15 : c >> 4));
      continue;
    }
    if (c == 0) {  // end of line
      x = 0;
      ++y;
    } else if (c == 1) {  // end of picture
      break;
    } else if (c == 2) {  // move right and up
      if (pos + 2 > size) break;
      x += data[pos];
      y += data[pos + 1];
      pos += 2;
    } else {  // c pixels stored as they are, padded to a 16-bit boundary
      const size_t bytes = rle8 ? c : (c + 1u) / 2;
      if (pos + bytes > size) break;
      for (int i = 0; i < c; ++i) {
        const uint8_t b = data[pos + (rle8 ? i : i / 2)];
        put(rle8 ? b : (i & 1 ? b & 15 : b >> 4));
      }
      pos += (bytes + 1) & ~size_t{1};
    }
  }
  // Pixels the data skipped stay transparent.
  picture.hasAlpha = written < w * height;
}

void DecodeRows(const BmpHeader& h, const uint8_t* data, DecodedPicture& picture) {
  const int64_t rowBytes = (h.width * h.bpp + 31) / 32 * 4;
  const bool alphaMask = h.masks[3] != 0;
  bool anyAlpha = false;
  for (int64_t r = 0; r < h.height; ++r) {
    const uint8_t* src = data + h.offBits + r * rowBytes;
    uint8_t* dst = picture.Row(static_cast<int32_t>(h.topDown ? r : h.height - 1 - r));
    for (int64_t x = 0; x < h.width; ++x, dst += 4) {
      switch (h.bpp) {
        case 1:
        case 4:
        case 8: {
          const int64_t bit = x * h.bpp;
          const int index = (src[bit / 8] >> (8 - h.bpp - bit % 8)) & ((1 << h.bpp) - 1);
          std::memcpy(dst, &h.palette[4 * index], 3);
          dst[3] = 255;
          break;
        }
        case 24:
          std::memcpy(dst, src + 3 * x, 3);
          dst[3] = 255;
          break;
        default: {
          const uint32_t v = h.bpp == 16 ? U16(src + 2 * x) : U32(src + 4 * x);
          dst[0] = Channel(v, h.masks[2]);
          dst[1] = Channel(v, h.masks[1]);
          dst[2] = Channel(v, h.masks[0]);
          dst[3] = alphaMask ? Channel(v, h.masks[3]) : 255;
          anyAlpha |= dst[3] != 0;
        }
      }
    }
  }
  // Some writers declare an alpha mask and leave every alpha 0: such a
  // picture is meant opaque.
  picture.hasAlpha = alphaMask && anyAlpha;
  if (alphaMask && !anyAlpha) MakeOpaque(picture);
}

void PutLE16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}
void PutLE32(uint8_t* p, uint32_t v) {
  PutLE16(p, v & 0xFFFF);
  PutLE16(p + 2, v >> 16);
}

}  // namespace

void CheckBmpHeader(const uint8_t* data, size_t size, const ReadLimits& limits, int64_t fileBytes) {
  ParseBmp(data, size, limits, fileBytes);
}

DecodedPicture DecodeBmp(const uint8_t* data, size_t size, const ReadLimits& limits) {
  const BmpHeader h = ParseBmp(data, size, limits);
  DecodedPicture picture = NewPicture(h.width, h.height, PictureFormat::Bmp, limits);
  if (h.compression == kBiRle8 || h.compression == kBiRle4) {
    DecodeRle(h, data, size, picture);
  } else {
    DecodeRows(h, data, picture);
  }
  return picture;
}

void EncodeBmp(const PictureView& view, ByteSink& sink) {
  // 24-bit rows padded to 4 bytes, or 32-bit with an alpha mask in a
  // version 4 header; bottom-up, as every reader expects.
  const bool alpha = view.channels == 4;
  const uint32_t headerSize = alpha ? 108 : 40;
  const uint64_t rowBytes = alpha ? uint64_t(view.width) * 4 : (uint64_t(view.width) * 3 + 3) & ~uint64_t{3};
  const uint64_t offBits = 14 + headerSize;
  const uint64_t fileSize = offBits + rowBytes * uint64_t(view.height);
  std::vector<uint8_t> head(offBits, 0);
  head[0] = 'B';
  head[1] = 'M';
  PutLE32(&head[2], static_cast<uint32_t>(fileSize));
  PutLE32(&head[10], static_cast<uint32_t>(offBits));
  uint8_t* info = &head[14];
  PutLE32(info, headerSize);
  PutLE32(info + 4, static_cast<uint32_t>(view.width));
  PutLE32(info + 8, static_cast<uint32_t>(view.height));
  PutLE16(info + 12, 1);
  PutLE16(info + 14, alpha ? 32 : 24);
  PutLE32(info + 16, alpha ? kBiBitfields : kBiRgb);
  PutLE32(info + 20, static_cast<uint32_t>(rowBytes * uint64_t(view.height)));
  PutLE32(info + 24, 3780);  // 96 dots an inch, in dots a metre
  PutLE32(info + 28, 3780);
  if (alpha) {
    PutLE32(info + 40, 0x00FF0000);
    PutLE32(info + 44, 0x0000FF00);
    PutLE32(info + 48, 0x000000FF);
    PutLE32(info + 52, 0xFF000000);
    PutLE32(info + 56, 0x73524742);  // 'sRGB'
  }
  sink.Write(head.data(), head.size());
  // Rows go out in blocks of about 256 KiB, not one write each (a tall, thin
  // picture would be a system call a row); padding bytes stay 0.
  const size_t blockRows = static_cast<size_t>(std::max<uint64_t>(1, (uint64_t{256} << 10) / rowBytes));
  std::vector<uint8_t> block(blockRows * rowBytes, 0);
  size_t filled = 0;
  for (int32_t y = view.height - 1; y >= 0; --y) {
    const uint8_t* src = view.pixels + static_cast<size_t>(y) * view.stride;
    uint8_t* row = block.data() + filled * rowBytes;
    if (alpha) {
      std::memcpy(row, src, size_t(view.width) * 4);
    } else if (view.channels == 3) {
      std::memcpy(row, src, size_t(view.width) * 3);
    }
    if (++filled == blockRows || y == 0) {
      sink.Write(block.data(), filled * rowBytes);
      filled = 0;
    }
  }
}

}  // namespace quorvel::codec::detail
