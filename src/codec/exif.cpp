// EXIF's orientation: read, reset, and applied to the pixels.
#include <cstring>

#include "codec/codec_internal.h"

namespace quorvel::codec::detail {
namespace {

constexpr uint16_t kOrientationTag = 0x0112;

// Where the orientation's value lies in a TIFF-structured EXIF block, and
// its byte order; 0 if it is not there. `next`, when the first directory is
// whole, is where the offset of the second lies (0 otherwise).
size_t OrientationAt(const std::vector<uint8_t>& exif, bool& bigEndian, size_t* next = nullptr) {
  if (next != nullptr) *next = 0;
  if (exif.size() < 8) return 0;
  if (std::memcmp(exif.data(), "II*\0", 4) == 0) {
    bigEndian = false;
  } else if (std::memcmp(exif.data(), "MM\0*", 4) == 0) {
    bigEndian = true;
  } else {
    return 0;
  }
  auto u16 = [&](size_t at) -> uint32_t {
    return bigEndian ? exif[at] << 8 | exif[at + 1] : exif[at] | exif[at + 1] << 8;
  };
  auto u32 = [&](size_t at) -> uint64_t { return bigEndian ? u16(at) << 16 | u16(at + 2) : u16(at) | u16(at + 2) << 16; };
  const uint64_t ifd = u32(4);
  if (ifd + 2 > exif.size()) return 0;
  const uint32_t entries = u16(ifd);
  const uint64_t end = ifd + 2 + 12 * uint64_t(entries);
  if (next != nullptr && end + 4 <= exif.size()) *next = static_cast<size_t>(end);
  for (uint32_t i = 0; i < entries; ++i) {
    const uint64_t entry = ifd + 2 + 12 * uint64_t(i);
    if (entry + 12 > exif.size()) return 0;
    if (u16(entry) == kOrientationTag && u16(entry + 2) == 3 /* SHORT */) return entry + 8;
  }
  return 0;
}

}  // namespace

int ExifOrientation(const std::vector<uint8_t>& exif) {
  bool bigEndian = false;
  const size_t at = OrientationAt(exif, bigEndian);
  if (at == 0) return 1;
  const int value = bigEndian ? exif[at] << 8 | exif[at + 1] : exif[at] | exif[at + 1] << 8;
  return value >= 1 && value <= 8 ? value : 1;
}

std::vector<uint8_t> ExifForPaintedPicture(const std::vector<uint8_t>& exif) {
  std::vector<uint8_t> copy = exif;
  bool bigEndian = false;
  size_t next = 0;
  if (const size_t at = OrientationAt(copy, bigEndian, &next)) {
    copy[at] = bigEndian ? 0 : 1;
    copy[at + 1] = bigEndian ? 1 : 0;
  }
  // The second directory holds the thumbnail of the picture as it was read:
  // unlinked, it goes with it.
  if (next != 0) std::memset(copy.data() + next, 0, 4);
  return copy;
}

void ApplyOrientation(DecodedPicture& picture, int orientation, const ReadLimits& limits) {
  if (orientation < 2 || orientation > 8) return;
  const int64_t w = picture.width, h = picture.height;
  const bool swap = orientation >= 5;
  DecodedPicture turned = NewPicture(swap ? h : w, swap ? w : h, picture.format, limits);
  for (int64_t y = 0; y < turned.height; ++y) {
    auto* dst = reinterpret_cast<uint32_t*>(turned.Row(static_cast<int32_t>(y)));
    for (int64_t x = 0; x < turned.width; ++x) {
      int64_t sx = x, sy = y;
      switch (orientation) {
        case 2: sx = w - 1 - x; break;                     // mirrored left to right
        case 3: sx = w - 1 - x, sy = h - 1 - y; break;     // turned half round
        case 4: sy = h - 1 - y; break;                     // mirrored top to bottom
        case 5: sx = y, sy = x; break;                     // transposed
        case 6: sx = y, sy = h - 1 - x; break;             // to be turned a quarter clockwise
        case 7: sx = w - 1 - y, sy = h - 1 - x; break;     // transversed
        case 8: sx = w - 1 - y, sy = x; break;             // to be turned a quarter anticlockwise
      }
      std::memcpy(&dst[x], picture.Row(static_cast<int32_t>(sy)) + 4 * sx, 4);
    }
  }
  turned.hasAlpha = picture.hasAlpha;
  turned.icc = std::move(picture.icc);
  turned.exif = std::move(picture.exif);
  picture = std::move(turned);
}

}  // namespace quorvel::codec::detail
