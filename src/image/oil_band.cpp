#include "image/oil_band.h"

#include <algorithm>
#include <cstring>
#include <type_traits>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace quorvel::oil {

namespace {

// Colour sums packed in one word, blue | green << kShift | red << 2 kShift,
// in 16-bit lanes (a column's sums; a window's too up to kPackedBrushMax) or,
// for brushes above that up to kWideLaneBrushMax, in 21-bit lanes, which hold
// a window's sums too, so that they are added up in one word.
constexpr int kWideShift = 21;
constexpr uint64_t kWideMask = (uint64_t{1} << kWideShift) - 1;
constexpr int32_t kWideLaneBrushMax = 44;
static_assert((2 * kWideLaneBrushMax + 1) * (2 * kWideLaneBrushMax + 1) * 255 <= kWideMask);
static_assert((2 * kWideLaneBrushMax + 3) * (2 * kWideLaneBrushMax + 3) * 255 > kWideMask);

using Sum4 = uint32_t __attribute__((vector_size(16)));
using Packed4 = uint16_t __attribute__((vector_size(8)));

// Sums in 16-bit lanes, unpacked.
Sum4 Wide(uint64_t v) {
#if defined(__SSE2__)
  // One unpack against zero; the generic form below takes GCC several shuffles.
  return reinterpret_cast<Sum4>(_mm_unpacklo_epi16(_mm_cvtsi64_si128(static_cast<long long>(v)), _mm_setzero_si128()));
#else
  Packed4 p;
  static_assert(sizeof p == sizeof v);
  __builtin_memcpy(&p, &v, sizeof v);
  return __builtin_convertvector(p, Sum4);
#endif
}

// Window sums with the pixel count put in the fourth lane, which the sums
// leave 0 (a packed sum's top 16 bits are 0).
Sum4 WithCount(Sum4 sums, uint16_t count) {
#if defined(__SSE2__)
  return reinterpret_cast<Sum4>(_mm_insert_epi16(reinterpret_cast<__m128i>(sums), count, 6));
#else
  sums[3] = count;
  return sums;
#endif
}

// A packed column sum as the accumulator type.
template <class Acc>
Acc Column(uint64_t v) {
  if constexpr (std::is_same_v<Acc, uint64_t>) {
    return v;
  } else {
    return Wide(v);
  }
}

// The columns' counts over `pw` padded columns, in bytes: bytes of counts,
// or where the window slides by differences, 16-bit differences for 2B + 1
// more columns.
size_t ColumnCountBytes(int32_t brush, int32_t smoothness, size_t pw) {
  if (SlidesByDifferences(brush, smoothness)) {
    return (pw + static_cast<size_t>(2 * brush + 1)) * static_cast<size_t>(PaddedLevels(smoothness, 2)) * 2;
  }
  return pw * static_cast<size_t>(PaddedLevels(smoothness, 1));
}

// Blocks of columns where the window moves by blocks: `period` blocks of
// about kBlockRun columns, but at least two, to every 2B + 1, from padded
// column 1 on. (With one, a run's bounds would span two whole windows and
// hold nothing in common.)
int32_t BlockPeriod(int32_t brush) { return std::max(2, (2 * brush + 1 + kBlockRun / 2) / kBlockRun); }
int32_t BlockStart(int32_t j, int32_t brush, int32_t period) {
  const int32_t span = 2 * brush + 1;
  return 1 + j / period * span + j % period * span / period;
}
// Blocks a strip of `width` columns needs: up to the one its last run gains.
int32_t BlockCount(int32_t width, int32_t brush) {
  const int32_t period = BlockPeriod(brush);
  int32_t runs = 0;
  while (BlockStart(runs, brush, period) - 1 < width) ++runs;
  return runs + period;
}
size_t BlockBytes(int32_t width, int32_t brush, int32_t smoothness) {
  if (!SlidesByBlocks(brush, smoothness)) return 0;
  const size_t count = static_cast<size_t>(BlockCount(width, brush));
  return Arena::Rounded(count * static_cast<size_t>(PaddedLevels(smoothness, 2)) * 2) +
         Arena::Rounded((count + 1) * 4);
}

}  // namespace

Strip::Strip(const Source& source, int32_t brush, int32_t smoothness, int32_t x0, int32_t width, int32_t chunk,
             Arena& arena, bool zeroed)
    : source_(source), x0_(x0), width_(width), pictureWidth_(source.frame.width), brush_(brush),
      smoothness_(smoothness),
      first_(std::max(0, x0 - brush)), end_(std::min(source.frame.width, x0 + width + brush)),
      // A chunk of rows y .. y + chunk - 1 reads levels of rows y - B - 1 .. y + chunk - 1 + B.
      levelRows_(chunk + 2 * brush + 1), outputRows_(OutputRows(brush, chunk)), zeroed_(zeroed),
      laneBytes_(brush <= kByteCountBrushMax ? 1 : 2), columnBytes_(PaddedLevels(smoothness, 1)),
      levels_(PaddedLevels(smoothness, laneBytes_)),
      dense_(Dense(brush, smoothness)), byDiffs_(SlidesByDifferences(brush, smoothness)),
      byBlocks_(SlidesByBlocks(brush, smoothness)),
      wideLanes_(brush > kPackedBrushMax && brush <= kWideLaneBrushMax),
      sumLevels_(dense_ ? DenseLevels(smoothness) : smoothness + 1), paddedWidth_(width + 2 * brush + 1) {
  const size_t pw = static_cast<size_t>(paddedWidth_), w = static_cast<size_t>(width_);
  if (byDiffs_) {
    diffs_ = arena.Take<uint16_t>(ColumnCountBytes(brush, smoothness, pw) / 2);
  } else {
    counts_ = arena.Take<uint8_t>(ColumnCountBytes(brush, smoothness, pw));
  }
  sums_ = arena.Take<uint64_t>(static_cast<size_t>(sumLevels_) * pw);
  window_ = arena.Take<uint8_t>(static_cast<size_t>(levels_) * static_cast<size_t>(laneBytes_));
  dominant_ = arena.Take<uint8_t>(w);
  count_ = arena.Take<uint16_t>(w);
  at_ = arena.Take<int32_t>(static_cast<size_t>(sumLevels_));
  held_ = arena.Take<uint32_t>(4 * static_cast<size_t>(sumLevels_));
  means_ = arena.Take<uint32_t>(4 * w);
  levelRing_ = arena.Take<uint8_t>(static_cast<size_t>(levelRows_) * static_cast<size_t>(end_ - first_));
  outputRing_ = arena.Take<uint8_t>(static_cast<size_t>(outputRows_) * 3 * w);
  packedOut_ = arena.Take<uint64_t>(static_cast<size_t>(end_ - first_));
  packedIn_ = arena.Take<uint64_t>(static_cast<size_t>(end_ - first_));
  if (byBlocks_) {
    period_ = BlockPeriod(brush);
    blockCount_ = BlockCount(width, brush);
    blocks_ = arena.Take<uint16_t>(static_cast<size_t>(blockCount_) * static_cast<size_t>(levels_));
    blockStart_ = arena.Take<int32_t>(static_cast<size_t>(blockCount_) + 1);
    for (int32_t j = 0; j <= blockCount_; ++j) blockStart_[static_cast<size_t>(j)] = BlockStart(j, brush, period_);
    // The block of the first column the histograms take in.
    while (blockStart_[static_cast<size_t>(firstBlock_) + 1] <= FirstPadded()) ++firstBlock_;
  }
}

namespace {
size_t BytesPerColumn(int32_t brush, int32_t smoothness) {
  const int32_t sumLevels = Strip::Dense(brush, smoothness) ? Strip::DenseLevels(smoothness) : smoothness + 1;
  const int32_t counts =
      SlidesByDifferences(brush, smoothness) ? 2 * PaddedLevels(smoothness, 2) : PaddedLevels(smoothness, 1);
  return static_cast<size_t>(counts + sumLevels * 8);
}
}  // namespace

int32_t Strip::CacheStrips(const Frame& frame, int32_t brush, int32_t smoothness) {
  constexpr size_t kCacheShare = 384 * 1024;
  const int32_t fits = static_cast<int32_t>(kCacheShare / BytesPerColumn(brush, smoothness)) - 2 * brush - 1;
  const int32_t width = std::max({fits, 256, 8 * (2 * brush + 1)});
  return static_cast<int32_t>((int64_t{frame.width} + width - 1) / width);
}

size_t Strip::Bytes(const Frame& frame, int32_t brush, int32_t smoothness, int32_t width, int32_t chunk) {
  const size_t pw = static_cast<size_t>(width + 2 * brush + 1), w = static_cast<size_t>(width);
  const size_t laneBytes = brush <= kByteCountBrushMax ? 1 : 2;
  const size_t L = static_cast<size_t>(PaddedLevels(smoothness, static_cast<int32_t>(laneBytes)));
  const size_t sumLevels = static_cast<size_t>(Dense(brush, smoothness) ? DenseLevels(smoothness) : smoothness + 1);
  const size_t levelColumns = std::min(pw - 1, static_cast<size_t>(frame.width));
  return Arena::Rounded(ColumnCountBytes(brush, smoothness, pw)) + Arena::Rounded(sumLevels * pw * 8) +
         Arena::Rounded(L * laneBytes) + Arena::Rounded(w) + Arena::Rounded(2 * w) + Arena::Rounded(4 * sumLevels) +
         Arena::Rounded(16 * sumLevels) +
         Arena::Rounded(16 * w) + Arena::Rounded(static_cast<size_t>(chunk + 2 * brush + 1) * levelColumns) +
         Arena::Rounded(static_cast<size_t>(OutputRows(brush, chunk)) * 3 * w) + 2 * Arena::Rounded(8 * levelColumns) +
         BlockBytes(width, brush, smoothness);
}

template <int kShift, bool kDense, int kCounts, int kRemove, int kAdd>
void Strip::Update(int32_t out, int32_t in, const RowKernels& kernels) {
  // Locals, so that the stores through byte pointers below cannot make the
  // compiler reload them for every column.
  const size_t L = static_cast<size_t>(columnBytes_), pw = static_cast<size_t>(paddedWidth_);
  const size_t sumLevels = static_cast<size_t>(sumLevels_);
  // Picture columns x0 - B .. x0 + width - 1 + B, as far as they exist, are
  // padded columns 1 .. width + 2B.
  const size_t first = static_cast<size_t>(first_);
  const size_t end = static_cast<size_t>(end_);
  const int32_t columns = end_ - first_;
  // The leaving row's levels were kept as it entered; the entering row's are
  // found now, with both rows' packed colours, a whole row at once.
  const uint8_t* levOut = Levels(out);
  uint8_t* levIn = Levels(in);
  const uint64_t* packedOut = packedOut_.get();
  const uint64_t* packedIn = packedIn_.get();
  if (kRemove) {
    kernels.pixelRow(PixelRowArgs{source_.Pixels(out) + 3 * first, columns, smoothness_, source_.levelTable, kShift,
                                  nullptr, packedOut_.get()});
  }
  if (kAdd) {
    kernels.pixelRow(PixelRowArgs{source_.Pixels(in) + 3 * first, columns, smoothness_, source_.levelTable, kShift,
                                  levIn, packedIn_.get()});
  }
  const size_t p0 = static_cast<size_t>(FirstPadded());
  constexpr bool kByDiffs = kCounts == kDiffs;
  uint8_t* counts = kByDiffs ? nullptr : counts_.get() + p0 * L;
  uint64_t* sums = sums_.get() + (kDense ? p0 * sumLevels : p0);
  // Column p is the one pixel p - 2B - 1 gains and pixel p loses.
  const size_t D = static_cast<size_t>(levels_), span = static_cast<size_t>(2 * brush_ + 1);
  uint16_t* gains = kByDiffs ? diffs_.get() + p0 * D : nullptr;
  // Where the window moves by blocks: the block column p0 + c is in, and
  // the column the next one starts at.
  uint16_t* block = nullptr;
  size_t next = 0, j = 0;
  if constexpr (kCounts == kBlocks) {
    j = static_cast<size_t>(firstBlock_);
    block = blocks_.get() + j * D;
    next = static_cast<size_t>(blockStart_[j + 1]) - p0;
  }
  for (size_t c = 0; c < end - first; ++c, sums += kDense ? sumLevels : 1) {
    if (kCounts == kBlocks && c == next) {
      block += D;
      next = static_cast<size_t>(blockStart_[++j + 1]) - p0;
    }
    if (kRemove) {
      const size_t k = levOut[c];
      sums[kDense ? k : k * pw] -= packedOut[c];
      if (kByDiffs) {
        --gains[k];
        ++gains[span * D + k];
      } else {
        --counts[k];
        if (kCounts == kBlocks) --block[k];
      }
    }
    if (kAdd) {
      const size_t k = levIn[c];
      sums[kDense ? k : k * pw] += packedIn[c];
      if (kByDiffs) {
        ++gains[k];
        --gains[span * D + k];
      } else {
        ++counts[k];
        if (kCounts == kBlocks) ++block[k];
      }
    }
    if (kByDiffs) {
      gains += D;
    } else {
      counts += L;
    }
  }
}

template <int kShift, bool kDense, int kCounts>
void Strip::Start(int32_t y0, const RowKernels& kernels) {
  const int32_t h = source_.frame.height;
  for (int32_t y = std::max(0, y0 - brush_); y <= std::min(h - 1, y0 + brush_); ++y) {
    Update<kShift, kDense, kCounts, 0, 1>(y, y, kernels);
  }
}

template <int kShift, bool kDense, int kCounts>
void Strip::Slide(int32_t y, bool up, const RowKernels& kernels) {
  const int32_t out = up ? y + brush_ + 1 : y - brush_ - 1, in = up ? y - brush_ : y + brush_;
  const int32_t h = source_.frame.height;
  const bool leaves = out >= 0 && out < h, enters = in >= 0 && in < h;
  if (leaves && enters) Update<kShift, kDense, kCounts, 1, 1>(out, in, kernels);
  else if (leaves) Update<kShift, kDense, kCounts, 1, 0>(out, out, kernels);
  else if (enters) Update<kShift, kDense, kCounts, 0, 1>(in, in, kernels);
}

template <class F>
void Strip::WithLayout(F&& f) const {
  auto withCounts = [&]<int kShift>() {
    if (byDiffs_) {
      f.template operator()<kShift, false, kDiffs>();
    } else if (byBlocks_) {
      f.template operator()<kShift, false, kBlocks>();
    } else {
      f.template operator()<kShift, false, kColumns>();
    }
  };
  if (dense_) {
    f.template operator()<16, true, kColumns>();
  } else if (wideLanes_) {
    withCounts.template operator()<kWideShift>();
  } else {
    withCounts.template operator()<16>();
  }
}

void Strip::Start(int32_t y0, const RowKernels& kernels) {
  // Memory kept from an earlier call holds its histograms.
  if (!zeroed_) {
    const size_t pw = static_cast<size_t>(paddedWidth_);
    std::memset(byDiffs_ ? static_cast<void*>(diffs_.get()) : counts_.get(), 0,
                ColumnCountBytes(brush_, smoothness_, pw));
    std::memset(sums_.get(), 0, pw * static_cast<size_t>(sumLevels_) * sizeof(uint64_t));
    if (byBlocks_)
      std::memset(blocks_.get(), 0, static_cast<size_t>(blockCount_) * static_cast<size_t>(levels_) * sizeof(uint16_t));
  }
  WithLayout([&]<int kShift, bool kDense, int kCounts>() { Start<kShift, kDense, kCounts>(y0, kernels); });
}

void Strip::Slide(int32_t y, bool up, const RowKernels& kernels) {
  WithLayout([&]<int kShift, bool kDense, int kCounts>() { Slide<kShift, kDense, kCounts>(y, up, kernels); });
}

// The window of pixel x spans padded columns x + 1 .. x + 2B + 1. Only the
// dominant level's colour sums are needed: each level keeps the sums of the
// last window it was needed for, slid along to the next pixel that needs it
// when that is nearer than summing the window's columns afresh. Dominant
// levels come in runs, so most pixels cost one column in and one out.
template <class Acc>
void Strip::DominantSums(const RowKernels& kernels) {
  const int32_t w = width_, span = 2 * brush_ + 1;
  const size_t pw = static_cast<size_t>(paddedWidth_);
  int32_t* at = at_.get();
  Acc* held = reinterpret_cast<Acc*>(held_.get());
  Sum4* means = reinterpret_cast<Sum4*>(means_.get());
  uint64_t* packed = reinterpret_cast<uint64_t*>(means_.get());
  std::fill(at, at + sumLevels_, -span);
  int32_t k = dominant_[0], where = at[k];
  Acc sum = held[k];
  const uint64_t* col = sums_.get() + static_cast<size_t>(k) * pw;
  const uint8_t* dominant = dominant_.get();
  const uint16_t* count = count_.get();
  for (int32_t x = 0; x < w;) {
    const int32_t level = dominant[x];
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
        sum += Column<Acc>(col[static_cast<size_t>(q + span)]) - Column<Acc>(col[static_cast<size_t>(q)]);
    } else {
      if constexpr (std::is_same_v<Acc, uint64_t>) {
        sum = kernels.sumColumns(col + x + 1, span);
      } else {
        uint32_t wide[4];
        kernels.sumColumnsWide(col + x + 1, span, wide);
        sum = Sum4{wide[0], wide[1], wide[2], wide[3]};
      }
    }
    // Then along the run of pixels with the same dominant level, one column
    // in and one out each.
    for (;;) {
      if constexpr (std::is_same_v<Acc, uint64_t>) {
        packed[x] = sum;
      } else {
        means[x] = WithCount(sum, count[x]);
      }
      if (++x == w || dominant[x] != k) break;
      sum += Column<Acc>(col[static_cast<size_t>(x + span)]) - Column<Acc>(col[static_cast<size_t>(x)]);
    }
    where = x - 1;
  }
}

namespace {

// Every pixel's dominant-level sums added up afresh from its window's kSpan
// packed column sums: for small brushes this costs less than keeping sums per
// level, and has no branches however often the dominant level changes.
template <int kSpan>
void SumsAfresh(const uint64_t* sums, size_t pw, const uint8_t* dominant, uint64_t* packed, int32_t width) {
  for (size_t x = 0; x < static_cast<size_t>(width); ++x) {
    const uint64_t* col = sums + dominant[x] * pw + x + 1;
    uint64_t sum = 0;
    for (int q = 0; q < kSpan; ++q) sum += col[q];
    packed[x] = sum;
  }
}

}  // namespace

void Strip::DominantSumsAfresh() {
  static_assert(kPackedBrushMax == 7);
  const size_t pw = static_cast<size_t>(paddedWidth_);
  uint64_t* packed = reinterpret_cast<uint64_t*>(means_.get());
  auto run = [&](auto afresh) { afresh(sums_.get(), pw, dominant_.get(), packed, width_); };
  switch (brush_) {
    case 1: return run(SumsAfresh<3>);
    case 2: return run(SumsAfresh<5>);
    case 3: return run(SumsAfresh<7>);
    case 4: return run(SumsAfresh<9>);
    case 5: return run(SumsAfresh<11>);
    case 6: return run(SumsAfresh<13>);
    default: return run(SumsAfresh<15>);
  }
}

void Strip::Row(int32_t y, const RowKernels& kernels) {
  const int32_t w = width_, b = brush_;
  kernels.countRow(CountRowArgs{counts_.get(), columnBytes_, window_.get(), laneBytes_, levels_, w, b, dominant_.get(),
                                count_.get(), diffs_.get(), blocks_.get(), blockStart_.get(), period_});

  // Packed sums (16-bit lanes up to kPackedBrushMax, then 21-bit ones) go
  // to the means as they are; wider ones as four 32-bit numbers.
  uint64_t* packed = reinterpret_cast<uint64_t*>(means_.get());
  if (dense_) {
    kernels.denseSums(DenseSumsArgs{sums_.get(), sumLevels_, w, b, dominant_.get(), packed});
  } else if (b <= kPackedBrushMax) {
    DominantSumsAfresh();
  } else if (wideLanes_) {
    DominantSums<uint64_t>(kernels);
  } else {
    DominantSums<Sum4>(kernels);
    kernels.meanRow(means_.get(), Output(y), w);
    return;
  }
  kernels.meanPackedRow(packed, count_.get(), b <= kPackedBrushMax ? 16 : kWideShift, Output(y), w);
}

void Strip::Flush(int32_t y, uint8_t* row) const {
  std::memcpy(row + 3 * static_cast<size_t>(x0_), Output(y), 3 * static_cast<size_t>(width_));
}

}  // namespace quorvel::oil
