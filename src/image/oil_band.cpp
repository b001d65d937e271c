#include "image/oil_band.h"

#include <algorithm>

namespace quorvel::oil {

namespace {

uint64_t Packed(const uint8_t* p) { return uint64_t{p[0]} | uint64_t{p[1]} << 16 | uint64_t{p[2]} << 32; }

using Sum4 = uint32_t __attribute__((vector_size(16)));
using Packed4 = uint16_t __attribute__((vector_size(8)));

Sum4 Unpacked(uint64_t v) {
  Packed4 p;
  static_assert(sizeof p == sizeof v);
  __builtin_memcpy(&p, &v, sizeof v);
  return __builtin_convertvector(p, Sum4);
}

// floor(s / n) for 0 <= s <= 255 n, n <= 40401: the product is off by far less
// than 1e-7 and the true quotient is either whole or at least 1/n below the
// next whole number, so the small bias makes truncation exact.
uint8_t Quotient(uint32_t s, double reciprocal) {
  return static_cast<uint8_t>(static_cast<int32_t>(static_cast<double>(s) * reciprocal + 1e-7));
}

}  // namespace

Band::Band(const Frame& frame, int32_t brush, int32_t smoothness)
    : width_(frame.width), brush_(brush),
      levels_((smoothness + 1 + kLevelBlock - 1) / kLevelBlock * kLevelBlock), sumLevels_(smoothness + 1),
      paddedWidth_(frame.width + 2 * brush + 1) {
  const size_t pw = static_cast<size_t>(paddedWidth_), w = static_cast<size_t>(width_);
  counts_ = AlignedArray<uint16_t>(pw * static_cast<size_t>(levels_));
  sums_ = AlignedArray<uint64_t>(static_cast<size_t>(sumLevels_) * pw);
  window_ = AlignedArray<uint16_t>(static_cast<size_t>(levels_));
  dominant_ = AlignedArray<uint8_t>(w);
  count_ = AlignedArray<uint16_t>(w);
  at_ = AlignedArray<int32_t>(static_cast<size_t>(sumLevels_));
  held_ = AlignedArray<uint32_t>(4 * static_cast<size_t>(sumLevels_));
}

size_t Band::Bytes(const Frame& frame, int32_t brush, int32_t smoothness) {
  const size_t pw = static_cast<size_t>(frame.width + 2 * brush + 1), w = static_cast<size_t>(frame.width);
  const size_t levels = static_cast<size_t>((smoothness + kLevelBlock) / kLevelBlock * kLevelBlock);
  const size_t sumLevels = static_cast<size_t>(smoothness + 1);
  return pw * levels * 2 + sumLevels * pw * 8 + levels * 2 + w * (1 + 2) + sumLevels * (4 + 16);
}

template <int kRemove, int kAdd>
void Band::Update(const Source& src, int32_t out, int32_t in) {
  const size_t w = static_cast<size_t>(width_), L = static_cast<size_t>(levels_), pw = static_cast<size_t>(paddedWidth_);
  const size_t stride = static_cast<size_t>(src.frame.stride);
  const uint8_t* levOut = src.levels + static_cast<size_t>(out) * w;
  const uint8_t* pxOut = src.pixels + static_cast<size_t>(out) * stride;
  const uint8_t* levIn = src.levels + static_cast<size_t>(in) * w;
  const uint8_t* pxIn = src.pixels + static_cast<size_t>(in) * stride;
  for (size_t c = 0, p = static_cast<size_t>(brush_) + 1; c < w; ++c, ++p) {
    if (kRemove) {
      const size_t k = levOut[c];
      --counts_[p * L + k];
      sums_[k * pw + p] -= Packed(pxOut + 3 * c);
    }
    if (kAdd) {
      const size_t k = levIn[c];
      ++counts_[p * L + k];
      sums_[k * pw + p] += Packed(pxIn + 3 * c);
    }
  }
}

void Band::Start(const Source& src, int32_t y0) {
  const int32_t h = src.frame.height;
  for (int32_t y = std::max(0, y0 - brush_); y <= std::min(h - 1, y0 + brush_); ++y) Update<0, 1>(src, y, y);
}

void Band::Slide(const Source& src, int32_t y) {
  const int32_t out = y - brush_ - 1, in = y + brush_;
  if (out >= 0 && in < src.frame.height) Update<1, 1>(src, out, in);
  else if (out >= 0) Update<1, 0>(src, out, out);
  else if (in < src.frame.height) Update<0, 1>(src, in, in);
}

void Band::Row(const Source& src, uint8_t* output, int32_t y, CountRowFn countRow) {
  const int32_t w = width_, b = brush_, levels = sumLevels_;
  countRow(CountRowArgs{counts_.get(), window_.get(), levels_, w, b, dominant_.get(), count_.get()});

  // The window of pixel x spans padded columns x + 1 .. x + 2B + 1. Only the
  // dominant level's colour sums are needed: each level keeps the sums of the
  // last window it was needed for, slid along to the next pixel that needs it
  // when that is nearer than summing the window's columns afresh. Dominant
  // levels come in runs, so most pixels cost one column in and one out.
  const size_t pw = static_cast<size_t>(paddedWidth_);
  const int32_t span = 2 * b + 1;
  int32_t* at = at_.get();
  Sum4* held = reinterpret_cast<Sum4*>(held_.get());
  std::fill(at, at + levels, -span);
  uint8_t* out = output + static_cast<size_t>(y) * static_cast<size_t>(src.frame.stride);
  int32_t k = dominant_[0], where = at[k];
  Sum4 sum = held[k];
  const uint64_t* col = sums_.get() + static_cast<size_t>(k) * pw;
  for (int32_t x = 0; x < w; ++x) {
    const int32_t level = dominant_[static_cast<size_t>(x)];
    if (level != k) {
      at[k] = where;
      held[k] = sum;
      k = level;
      where = at[k];
      sum = held[k];
      col = sums_.get() + static_cast<size_t>(k) * pw;
    }
    if (2 * (x - where) < span) {
      for (int32_t q = where + 1; q <= x; ++q)
        sum += Unpacked(col[static_cast<size_t>(q + span)]) - Unpacked(col[static_cast<size_t>(q)]);
    } else {
      sum = Sum4{0, 0, 0, 0};
      for (int32_t q = x + 1; q <= x + span; ++q) sum += Unpacked(col[static_cast<size_t>(q)]);
    }
    where = x;
    const double reciprocal = 1.0 / count_[static_cast<size_t>(x)];
    uint8_t* p = out + 3 * static_cast<size_t>(x);
    p[0] = Quotient(sum[0], reciprocal);
    p[1] = Quotient(sum[1], reciprocal);
    p[2] = Quotient(sum[2], reciprocal);
  }
}

}  // namespace quorvel::oil
