// One strip of columns of the fast oil-painting engine: its own column
// histograms, slid down the picture one row per output row, and the per-row
// work that turns them into output pixels. Strips never share writable
// memory, so any number of them can run at once; a wide picture is cut into
// strips so that each strip's histograms stay in the core's cache, and all
// strips go down the picture side by side, a chunk of rows at a time.
//
// The picture may be painted in place: a strip's output rows are held in a
// ring of its own until no strip reads those input rows any more, and then
// copied out (Flush) by whoever coordinates the strips.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/oil_kernels.h"
#include "image/oil_memory.h"
#include "image/oil_painting.h"

namespace quorvel::oil {

// What every strip reads: the input picture and the level of every intensity sum.
struct Source {
  const uint8_t* input;
  Frame frame;
  const uint8_t* levelTable;
  const uint8_t* Pixels(int32_t y) const { return input + static_cast<size_t>(y) * static_cast<size_t>(frame.stride); }
};

class Strip {
 public:
  // Columns x0 .. x0 + width - 1, painted in chunks of at most `chunk` rows,
  // with Bytes(...) of working memory taken from `arena`; `zeroed` tells
  // whether that memory is still all zero.
  Strip(const Source& source, int32_t brush, int32_t smoothness, int32_t x0, int32_t width, int32_t chunk,
        Arena& arena, bool zeroed);

  // Paints the strip's part of output rows y .. yEnd - 1 into its ring;
  // successive calls continue downwards from where the last one ended.
  void Paint(int32_t y, int32_t yEnd, const RowKernels& kernels) {
    for (; y < yEnd; ++y) PaintRow(y, false, kernels);
  }
  // The same from row yEnd - 1 up to row y, for a strip that goes up the
  // picture; successive calls continue upwards.
  void PaintUp(int32_t y, int32_t yEnd, const RowKernels& kernels) {
    for (int32_t row = yEnd - 1; row >= y; --row) PaintRow(row, true, kernels);
  }

  // Output rows the ring holds: a chunk being painted, the two chunks before
  // it (not yet copied out), and the B + 1 rows after them whose input is
  // still read.
  static int32_t OutputRows(int32_t brush, int32_t chunk) { return 3 * chunk + brush + 1; }
  // Copies the strip's part of output row y out of its ring into `row`, a
  // row of the picture's width.
  void Flush(int32_t y, uint8_t* row) const;

  // Whether a strip keeps every level's window sums (few levels, small
  // brush) rather than only the dominant level's, and for how many levels.
  static bool Dense(int32_t brush, int32_t smoothness) {
    return brush <= kPackedBrushMax && smoothness + 1 <= kDenseLevelsMax;
  }
  static int32_t DenseLevels(int32_t smoothness) {
    return (smoothness + kDenseLevelBlock) / kDenseLevelBlock * kDenseLevelBlock;
  }

  // How many strips a row is cut into for one thread: as many as keep a
  // strip's histograms within about half a core's cache, but none narrower
  // than 256 columns or eight windows, as each strip costs 2B extra columns
  // of updates.
  static int32_t CacheStrips(const Frame& frame, int32_t brush, int32_t smoothness);
  // Bytes a strip takes from its arena.
  static size_t Bytes(const Frame& frame, int32_t brush, int32_t smoothness, int32_t width, int32_t chunk);

 private:
  void PaintRow(int32_t y, bool up, const RowKernels& kernels) {
    if (started_) {
      Slide(y, up, kernels);
    } else {
      Start(y, kernels);
      started_ = true;
    }
    Row(y, kernels);
  }
  void Start(int32_t y0, const RowKernels& kernels);
  // Moves the histograms from row y - 1 to row y, or from y + 1 when `up`.
  void Slide(int32_t y, bool up, const RowKernels& kernels);
  // How the columns' level counts are kept: byte counts; 16-bit differences
  // instead (SlidesByDifferences); or byte counts and the sums of blocks of
  // columns (SlidesByBlocks).
  enum Counts { kColumns, kDiffs, kBlocks };
  // Calls f.template operator()<kShift, kDense, kCounts>() for this strip's
  // layout of sums and counts (see Update).
  template <class F>
  void WithLayout(F&& f) const;
  template <int kShift, bool kDense, int kCounts>
  void Start(int32_t y0, const RowKernels& kernels);
  template <int kShift, bool kDense, int kCounts>
  void Slide(int32_t y, bool up, const RowKernels& kernels);
  // Takes picture row `out` out of the column histograms and puts row `in` in;
  // kShift is the lane width of the packed sums, kDense their layout, kCounts
  // how the counts are kept.
  template <int kShift, bool kDense, int kCounts, int kRemove, int kAdd>
  void Update(int32_t out, int32_t in, const RowKernels& kernels);
  template <class Acc>
  void DominantSums(const RowKernels& kernels);
  void DominantSumsAfresh();
  void Row(int32_t y, const RowKernels& kernels);

  // The levels of the strip's columns and its margins in row y, found as the
  // row enters the histograms and kept until it leaves; [0] is picture
  // column first_.
  uint8_t* Levels(int32_t y) const {
    return levelRing_.get() + static_cast<size_t>(y % levelRows_) * static_cast<size_t>(end_ - first_);
  }
  // The padded column of picture column first_.
  int32_t FirstPadded() const { return first_ - x0_ + brush_ + 1; }
  uint8_t* Output(int32_t y) const {
    return outputRing_.get() + static_cast<size_t>(y % outputRows_) * 3 * static_cast<size_t>(width_);
  }

  Source source_;
  int32_t x0_, width_, pictureWidth_, brush_, smoothness_;
  int32_t first_, end_;  // picture columns the histograms take in: the strip and its margins
  int32_t levelRows_, outputRows_;
  bool started_ = false, zeroed_;
  int32_t laneBytes_;  // of a window count: 1 for brushes up to kByteCountBrushMax, else 2
  int32_t columnBytes_;  // byte counts per column histogram
  int32_t levels_;       // counts of the window's histogram
  bool dense_;
  bool byDiffs_;  // the window slides by column differences (SlidesByDifferences)
  bool byBlocks_;  // the window moves by blocks of columns (SlidesByBlocks)
  bool wideLanes_;  // sums packed in 21-bit lanes
  int32_t sumLevels_, paddedWidth_;
  // Per padded column p (picture column p - brush - 1) over the window's rows:
  // [p][level], columnBytes_ byte counts per column.
  Arena::Slice<uint8_t> counts_;
  // Where the window slides by differences, instead: [p][level], levels_
  // per column, column p's counts less those of column p - 2B - 1 (modulo
  // 2^16), for p from 0 to paddedWidth_ + 2B; [x + 2B + 1] is what the
  // window of pixel x gains over that of pixel x - 1.
  Arena::Slice<uint16_t> diffs_;
  // Where the window moves by blocks, beside the counts: the blocks' counts
  // ([block][level], levels_ each) and where each block starts (see
  // CountRowArgs::blocks); firstBlock_ holds the first column taken in.
  int32_t period_ = 0, blockCount_ = 0, firstBlock_ = 0;
  Arena::Slice<uint16_t> blocks_;
  Arena::Slice<int32_t> blockStart_;
  // Packed colour sums (each at most 201 * 255), blue | green << 16 |
  // red << 32, or in 21-bit lanes when wideLanes_: [p][level] when dense,
  // else [level][p].
  Arena::Slice<uint64_t> sums_;
  Arena::Slice<uint8_t> window_;
  Arena::Slice<uint8_t> dominant_;
  Arena::Slice<uint16_t> count_;
  Arena::Slice<int32_t> at_;     // per level, the pixel whose window sums it holds
  Arena::Slice<uint32_t> held_;  // per level, those sums: blue, green, red, unused
  Arena::Slice<uint32_t> means_;  // per pixel, its dominant level's sums and count
  Arena::Slice<uint8_t> levelRing_, outputRing_;
  // The packed colours of the row leaving the histograms and of the one
  // entering them, one word per column the histograms take in.
  Arena::Slice<uint64_t> packedOut_, packedIn_;
};

}  // namespace quorvel::oil
