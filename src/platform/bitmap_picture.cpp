#include <algorithm>
#include <cmath>
#include <cstring>
#include <utility>

#if defined(__x86_64__) || defined(__i386__)
#include <tmmintrin.h>
#endif

#include "platform/errors.h"
#include "platform/picture.h"

namespace quorvel {

int32_t PixelsToHiMetric(int32_t pixels) {
  // 2540 HiMetric to the inch, 96 pixels to the inch.
  return static_cast<int32_t>((int64_t{pixels} * 2540 + 48) / 96);
}

BitmapPicture::BitmapPicture(int32_t width, int32_t height, std::vector<uint8_t> bgra)
    : BitmapPicture(width, height, bgra.data(), static_cast<size_t>(width > 0 ? width : 0) * 4, nullptr) {
  if (bgra.size() != static_cast<size_t>(width) * static_cast<size_t>(height) * 4) {
    throw RuntimeError(kErrInvalidPicture, "Invalid picture: pixel data does not match its size");
  }
  owner_ = std::make_shared<const std::vector<uint8_t>>(std::move(bgra));
  bgra_ = static_cast<const std::vector<uint8_t>*>(owner_.get())->data();
}

BitmapPicture::BitmapPicture(int32_t width, int32_t height, const uint8_t* bgra, size_t bytesPerLine,
                             std::shared_ptr<const void> owner)
    : width_(width),
      height_(height),
      hiMetricWidth_(PixelsToHiMetric(width)),
      hiMetricHeight_(PixelsToHiMetric(height)),
      bgra_(bgra),
      bytesPerLine_(bytesPerLine),
      owner_(std::move(owner)) {
  if (width < 1 || height < 1 || bgra == nullptr || bytesPerLine < static_cast<size_t>(width) * 4) {
    throw RuntimeError(kErrInvalidPicture, "Invalid picture: pixel data does not match its size");
  }
  // A longer side would wrap its HiMetric size, and be drawn shrunk.
  if (width > kMaxPictureSide || height > kMaxPictureSide) {
    throw RuntimeError(kErrInvalidPicture, "Invalid picture: too large: a side of a picture is at most " +
                                               std::to_string(kMaxPictureSide) + " pixels");
  }
}

namespace {

// For each destination index 0 .. count-1, the source index it samples, or -1
// when it falls outside the picture. The destination spans [0, count) and the
// source span [s0, s1) (s1 < s0 mirrors); sampling is at pixel centres, so
// equal sizes map every pixel onto itself.
std::vector<int32_t> SampleMap(int64_t count, double s0, double s1, int32_t limit) {
  std::vector<int32_t> map(static_cast<size_t>(count));
  const double scale = (s1 - s0) / static_cast<double>(count);
  for (int64_t i = 0; i < count; ++i) {
    const double s = std::floor(s0 + (static_cast<double>(i) + 0.5) * scale);
    map[static_cast<size_t>(i)] = (s >= 0 && s < limit) ? static_cast<int32_t>(s) : -1;
  }
  return map;
}

// Opaque 4-byte pixels into 3-byte ones. Four bytes a pixel go down at once;
// the fourth is overwritten by the next pixel, and the last pixel writes its
// three alone.
void CopyOpaqueRowPlain(const uint8_t* from, uint8_t* to, int64_t count) {
  int64_t c = 0;
  for (; c + 1 < count; ++c) std::memcpy(to + 3 * c, from + 4 * c, 4);
  std::memcpy(to + 3 * c, from + 4 * c, 3);
}

#if defined(__x86_64__) || defined(__i386__)
// The same four pixels at a time with one byte shuffle, where the processor
// has it: each store writes 16 bytes for 12, the 4 after them belonging to
// the next two pixels, which are written again afterwards.
__attribute__((target("ssse3"))) void CopyOpaqueRowShuffled(const uint8_t* from, uint8_t* to, int64_t count) {
  const __m128i threeOfFour = _mm_setr_epi8(0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, -1, -1, -1, -1);
  int64_t c = 0;
  for (; c + 6 <= count; c += 4) {
    const __m128i pixels = _mm_loadu_si128(reinterpret_cast<const __m128i*>(from + 4 * c));
    _mm_storeu_si128(reinterpret_cast<__m128i*>(to + 3 * c), _mm_shuffle_epi8(pixels, threeOfFour));
  }
  CopyOpaqueRowPlain(from + 4 * c, to + 3 * c, count - c);
}
#endif

void CopyOpaqueRow(const uint8_t* from, uint8_t* to, int64_t count) {
#if defined(__x86_64__) || defined(__i386__)
  static const bool shuffle = __builtin_cpu_supports("ssse3");
  if (shuffle) return CopyOpaqueRowShuffled(from, to, count);
#endif
  CopyOpaqueRowPlain(from, to, count);
}

}  // namespace

void BitmapPicture::Render(HDC hdc, int32_t x, int32_t y, int32_t cx, int32_t cy, int32_t xSrc, int32_t ySrc,
                           int32_t cxSrc, int32_t cySrc, const void* bounds) {
  if (bounds != nullptr) throw RuntimeError(kErrInvalidCall, "Invalid procedure call or argument");
  if (!IsMemoryDC(hdc)) throw RuntimeError(kErrInvalidCall, "Invalid procedure call or argument");
  const Surface surface = GetDCSurface(hdc);
  if (!surface) return;  // a context without a bitmap of its own: nothing to draw into
  if (cx == 0 || cy == 0 || cxSrc == 0 || cySrc == 0) return;

  // Source rectangle in picture pixels (top-down rows).
  double sx0 = double(xSrc) * width_ / hiMetricWidth_;
  double sx1 = double(int64_t{xSrc} + cxSrc) * width_ / hiMetricWidth_;
  double sy0 = double(int64_t{hiMetricHeight_} - ySrc) * height_ / hiMetricHeight_;
  double sy1 = double(int64_t{hiMetricHeight_} - ySrc - cySrc) * height_ / hiMetricHeight_;
  // A negative destination extent mirrors: normalise it onto the source span.
  int64_t dx0 = x, dy0 = y, w = cx, h = cy;
  if (w < 0) { dx0 += w; w = -w; std::swap(sx0, sx1); }
  if (h < 0) { dy0 += h; h = -h; std::swap(sy0, sy1); }

  // Only the part of the destination inside the surface is sampled.
  const int64_t fromX = std::max<int64_t>(0, dx0), toX = std::min<int64_t>(surface.width, dx0 + w);
  const int64_t fromY = std::max<int64_t>(0, dy0), toY = std::min<int64_t>(surface.height, dy0 + h);
  if (fromX >= toX || fromY >= toY) return;
  const double xScale = (sx1 - sx0) / double(w), yScale = (sy1 - sy0) / double(h);
  const std::vector<int32_t> columns =
      SampleMap(toX - fromX, sx0 + double(fromX - dx0) * xScale, sx0 + double(toX - dx0) * xScale, width_);
  const std::vector<int32_t> rows =
      SampleMap(toY - fromY, sy0 + double(fromY - dy0) * yScale, sy0 + double(toY - dy0) * yScale, height_);

  // Drawn at its own size, a row of the picture is a run of pixels in order:
  // an opaque one is copied without looking anything up.
  const int64_t count = toX - fromX;
  bool inOrder = columns[0] >= 0;
  for (int64_t c = 1; inOrder && c < count; ++c) inOrder = columns[static_cast<size_t>(c)] == columns[0] + c;
  for (int64_t r = 0; r < toY - fromY; ++r) {
    const int32_t sy = rows[static_cast<size_t>(r)];
    if (sy < 0) continue;
    const uint8_t* source = Row(sy);
    uint8_t* dest = surface.bits + (fromY + r) * int64_t{surface.stride} + fromX * 3;
    if (inOrder) {
      const uint8_t* p = source + static_cast<size_t>(columns[0]) * 4;
      uint8_t opaque = 255;
      for (int64_t c = 0; c < count; ++c) opaque &= p[4 * c + 3];
      if (opaque == 255) {
        CopyOpaqueRow(p, dest, count);
        continue;
      }
    }
    for (int64_t c = 0; c < count; ++c, dest += 3) {
      const int32_t sx = columns[static_cast<size_t>(c)];
      if (sx < 0) continue;
      const uint8_t* p = source + static_cast<size_t>(sx) * 4;
      const unsigned alpha = p[3];
      if (alpha == 255) {
        dest[0] = p[0];
        dest[1] = p[1];
        dest[2] = p[2];
      } else if (alpha != 0) {
        // Transparent parts show what was drawn there before.
        for (int k = 0; k < 3; ++k) dest[k] = static_cast<uint8_t>((p[k] * alpha + dest[k] * (255 - alpha) + 127) / 255);
      }
    }
  }
}

}  // namespace quorvel
