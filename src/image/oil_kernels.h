// The innermost loops of the fast oil-painting engine: one row of window level
// counts, slid along the row by whole column histograms, with the dominant
// level of every window; and the truncating means of a row. A plain C++ form
// and SIMD forms for every x86 target compiled in, picked at run time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

namespace quorvel::oil {

// Column histograms hold byte counts (a column has at most 2B + 1 <= 201
// pixels), stored in blocks of one 512-bit vector, so every SIMD width
// divides a histogram exactly.
constexpr int32_t kCountBlockBytes = 64;

// A window's counts fit a byte when the whole window does: (2B + 1)^2 <= 255;
// above that they are summed in 16-bit lanes.
constexpr int32_t kByteCountBrushMax = 7;

// Levels a histogram of `laneBytes`-wide counts holds for `smoothness`: a
// column histogram (bytes) or the window's.
constexpr int32_t PaddedLevels(int32_t smoothness, int32_t laneBytes) {
  const int32_t block = kCountBlockBytes / laneBytes;
  return (smoothness + block) / block * block;
}

// From this brush on the dominant level changes seldom along a row.
constexpr int32_t kSteadyBrush = 50;

// From this brush on, with as many levels, a window's counts come from the
// columns' byte counts and from sums of blocks of columns instead (see
// CountRowArgs::blocks), about kBlockRun columns a block and at least two
// blocks to a window.
constexpr int32_t kBlockBrush = 16;
constexpr int32_t kBlockRun = 24;
constexpr bool SlidesByBlocks(int32_t brush, int32_t smoothness) {
  return brush >= kBlockBrush && smoothness >= 112;
}

// Whether a window of 16-bit counts slides by column differences kept for
// it (see CountRowArgs::diffs): one addition a pixel instead of two columns
// widened, for two more updates a column in each row. That pays with many
// levels.
constexpr bool SlidesByDifferences(int32_t brush, int32_t smoothness) {
  return brush > kByteCountBrushMax && smoothness >= 96 && !SlidesByBlocks(brush, smoothness);
}

struct CountRowArgs {
  // Unless `diffs` is given: the column histograms of the current row,
  // `columnBytes` byte counts each: column p holds picture column
  // p - brush - 1 of the strip of `width` columns (empty beyond the
  // picture), column 0 always empty.
  const uint8_t* columns;
  int32_t columnBytes;  // PaddedLevels(smoothness, 1)
  void* window;         // `levels` counts of scratch, each `laneBytes` wide
  int32_t laneBytes;    // of the window's counts: 1 or 2
  int32_t levels;  // PaddedLevels(smoothness, laneBytes); counts past the last real level stay 0
  int32_t width;
  int32_t brush;
  uint8_t* dominant;  // out: per pixel, the most common level (lowest of equals)
  uint16_t* count;    // out: per pixel, how many window pixels have that level
  // Where SlidesByDifferences, instead of the columns (null otherwise): per
  // padded column p from 0 to width + 4B + 1, `levels` counts, those of
  // column p less those of column p - 2B - 1 (modulo 2^16; columns before 0
  // are empty).
  const uint16_t* diffs;
  // Where SlidesByBlocks (null otherwise), beside the columns: padded columns
  // from 1 on in blocks, block j from padded column blockStart[j] to
  // blockStart[j + 1] - 1, `period` blocks to every 2B + 1 columns (so that
  // the window of pixel blockStart[j] - 1 is blocks j .. j + period - 1), and
  // per block its columns' counts summed, `levels` 16-bit counts. Pixels
  // blockStart[j] - 1 .. blockStart[j + 1] - 2 make run j; the blocks go on
  // to the one the last run gains.
  const uint16_t* blocks;
  const int32_t* blockStart;
  int32_t period;
};

using CountRowFn = void (*)(const CountRowArgs&);

// Dense window colour sums for small brushes and few levels: every level's
// sums slid along the row together, so the dominant level's are at hand.
// Packed sums (blue | green << 16 | red << 32) of a window fit their 16-bit
// lanes while (2B + 1)^2 * 255 < 65536.
constexpr int32_t kPackedBrushMax = 7;
constexpr int32_t kDenseLevelsMax = 32;
constexpr int32_t kDenseLevelBlock = 8;  // packed sums in one 512-bit vector

struct DenseSumsArgs {
  // Packed column sums, `levels` (a multiple of kDenseLevelBlock) per padded
  // column, columns as in CountRowArgs.
  const uint64_t* columns;
  int32_t levels;
  int32_t width;
  int32_t brush;
  const uint8_t* dominant;
  uint64_t* sums;  // out: per pixel, the dominant level's packed window sums
};

using DenseSumsFn = void (*)(const DenseSumsArgs&);

// The dense sums one level at a time in plain C++: the portable kernel, and
// the fallback of the SIMD kernels when the levels do not fit their registers.
inline void DenseSumsPlain(const DenseSumsArgs& a) {
  const size_t L = static_cast<size_t>(a.levels);
  const size_t b = static_cast<size_t>(a.brush);
  uint64_t w[kDenseLevelsMax] = {};
  for (size_t p = 1; p <= 2 * b; ++p)
    for (size_t j = 0; j < L; ++j) w[j] += a.columns[p * L + j];
  for (size_t x = 0; x < static_cast<size_t>(a.width); ++x) {
    const uint64_t* in = a.columns + (x + 2 * b + 1) * L;
    const uint64_t* out = a.columns + x * L;
    for (size_t j = 0; j < L; ++j) w[j] += in[j] - out[j];
    a.sums[x] = w[a.dominant[x]];
  }
}

// Output pixels from window colour sums: `sums` holds 4 numbers per pixel,
// blue, green and red sums of the dominant level and that level's count n
// (sums at most 255 n, n at most 201 * 201); each channel becomes sum / n
// rounded down, 3 bytes per pixel in `out`.
using MeanRowFn = void (*)(const uint32_t* sums, uint8_t* out, int32_t width);

// The same from packed sums: per pixel blue | green << shift | red << 2 shift
// in `sums` (shift 16 or 21, each sum below 2^shift) and n in `count`.
using MeanPackedRowFn = void (*)(const uint64_t* sums, const uint16_t* count, int32_t shift, uint8_t* out,
                                 int32_t width);

// What each pixel of a picture row brings into the histograms (or takes out):
// its level, levelTable[blue + 2 green + red], and its colours packed as
// blue | green << shift | red << 2 shift.
struct PixelRowArgs {
  const uint8_t* pixels;  // 3 bytes each: blue, green, red
  int32_t count;
  int32_t smoothness;
  const uint8_t* levelTable;  // the levels of smoothness for every intensity sum
  int32_t shift;              // 16 or 21
  uint8_t* levels;            // out: one per pixel; null when not wanted
  uint64_t* packed;           // out: one per pixel
};

using PixelRowFn = void (*)(const PixelRowArgs&);

// The sum of `count` packed column sums: as they are (lanes wide enough for
// the total), or each of 16-bit lanes widened to blue, green, red and a 0 in
// `out`.
using SumColumnsFn = uint64_t (*)(const uint64_t* columns, int32_t count);
using SumColumnsWideFn = void (*)(const uint64_t* columns, int32_t count, uint32_t* out);

struct RowKernels {
  CountRowFn countRow;
  DenseSumsFn denseSums;
  MeanRowFn meanRow;
  MeanPackedRowFn meanPackedRow;
  PixelRowFn pixelRow;
  SumColumnsFn sumColumns;
  SumColumnsWideFn sumColumnsWide;
};

// Plain C++.
RowKernels ScalarKernels();
// The SIMD forms for the best target compiled in that the processor runs, or
// the one UseSimdTargetForTest asked for.
RowKernels SimdKernels();
// The name of the target SimdKernels picks, e.g. "AVX3".
const char* SimdTargetName();

struct SimdTarget {
  int64_t target;  // a Highway target bit
  const char* name;
};
// Every target compiled in that this processor runs, best first.
std::vector<SimdTarget> SimdTargets();
// Makes SimdKernels pick `target` (one of SimdTargets()), or again the best
// one for 0.
void UseSimdTargetForTest(int64_t target);


}  // namespace quorvel::oil
