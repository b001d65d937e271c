// One strip of columns of a horizontal band of the fast oil-painting engine:
// its own column histograms, slid down one row per output row, and the
// per-row work that turns them into output pixels. Strips never share
// writable memory, so any number of them can run at once; a wide picture is
// cut into strips so that each strip's histograms stay in the core's cache.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/oil_kernels.h"
#include "image/oil_memory.h"
#include "image/oil_painting.h"

namespace quorvel::oil {

// The rows one horizontal band (rows first .. end - 1) reads and writes, so
// that no band needs a copy of the whole picture:
// - the B rows above and below the band, copied before any band writes;
// - its own input rows, read in place, because each output row is held back
//   until the band has taken that input row out of its histograms;
// - the levels of the rows its windows span, found as each row enters the
//   histograms and kept until it leaves.
class BandRows {
 public:
  // Rows are painted in chunks of at most `chunk` rows.
  BandRows(const uint8_t* input, const Frame& frame, int32_t brush, const uint8_t* levelTable, int32_t first,
           int32_t end, int32_t chunk, Arena& arena);
  static size_t Bytes(const Frame& frame, int32_t brush, int32_t first, int32_t end, int32_t chunk);

  // Copies the rows next to the band; done by every band before any writes.
  void CopyNeighbours();
  // Writes the held output rows above `y` to `output` and returns the first
  // row not yet written.
  int32_t Flush(int32_t y, uint8_t* output);

  const uint8_t* Pixels(int32_t y) const {
    const size_t stride = static_cast<size_t>(frame_.stride);
    if (y < first_) return above_.get() + static_cast<size_t>(y - aboveFirst_) * stride;
    if (y >= end_) return below_.get() + static_cast<size_t>(y - end_) * stride;
    return input_ + static_cast<size_t>(y) * stride;
  }
  uint8_t* Levels(int32_t y) const {
    return levels_.get() + static_cast<size_t>(y % levelRows_) * static_cast<size_t>(frame_.width);
  }
  uint8_t* Output(int32_t y) const {
    return output_.get() + static_cast<size_t>(y % outputRows_) * static_cast<size_t>(frame_.stride);
  }
  const Frame& frame() const { return frame_; }
  const uint8_t* LevelTable() const { return table_; }

 private:
  const uint8_t* input_;
  Frame frame_;
  const uint8_t* table_;
  int32_t first_, end_, aboveFirst_, belowEnd_;
  int32_t levelRows_, outputRows_;
  int32_t flushed_;  // output rows first_ .. flushed_ - 1 written
  Arena::Slice<uint8_t> above_, below_, levels_, output_;
};

class Strip {
 public:
  // Columns x0 .. x0 + width - 1, with Bytes(...) of working memory taken
  // from `arena`.
  Strip(const Frame& frame, int32_t brush, int32_t smoothness, int32_t x0, int32_t width, Arena& arena);

  // Writes the strip's part of output rows y .. yEnd - 1; successive calls
  // continue downwards from where the last one ended.
  void Paint(const BandRows& rows, int32_t y, int32_t yEnd, const RowKernels& kernels) {
    for (; y < yEnd; ++y) {
      if (started_) {
        Slide(rows, y);
      } else {
        Start(rows, y);
        started_ = true;
      }
      Row(rows, y, kernels);
    }
  }

  // Whether a strip keeps every level's window sums (few levels, small
  // brush) rather than only the dominant level's, and for how many levels.
  static bool Dense(int32_t brush, int32_t smoothness) {
    return brush <= kPackedBrushMax && smoothness + 1 <= kDenseLevelsMax;
  }
  static int32_t DenseLevels(int32_t smoothness) {
    return (smoothness + kDenseLevelBlock) / kDenseLevelBlock * kDenseLevelBlock;
  }

  // The width of the strips a row is cut into: as wide as keeps a strip's
  // histograms within about half a core's cache, but no narrower than 256
  // columns or eight windows, as each strip costs 2B extra columns of updates.
  static int32_t StripWidth(const Frame& frame, int32_t brush, int32_t smoothness);
  // Bytes a strip takes from its arena.
  static size_t Bytes(int32_t brush, int32_t smoothness, int32_t width);

 private:
  void Start(const BandRows& rows, int32_t y0);
  void Slide(const BandRows& rows, int32_t y);
  template <class T, bool kDense>
  void Start(const BandRows& rows, int32_t y0);
  template <class T, bool kDense>
  void Slide(const BandRows& rows, int32_t y);
  // Takes picture row `out` out of the column histograms and puts row `in` in;
  // T is the type of a count, kDense the layout of the sums.
  template <class T, bool kDense, int kRemove, int kAdd>
  void Update(const BandRows& rows, int32_t out, int32_t in);
  template <class Acc>
  void DominantSums();
  void Row(const BandRows& rows, int32_t y, const RowKernels& kernels);

  int32_t x0_, width_, pictureWidth_, brush_;
  bool started_ = false;
  int32_t laneBytes_;  // of a count: 1 for brushes up to kByteCountBrushMax, else 2
  int32_t levels_;
  bool dense_;
  int32_t sumLevels_, paddedWidth_;
  // Per padded column p (picture column p - brush - 1) over the window's rows:
  Arena::Slice<uint8_t> counts_;  // [p][level], levels_ counts per column, for the SIMD row kernel
  // Packed colour sums, blue | green << 16 | red << 32 (each at most 201 *
  // 255): [level][p], or [p][level] when dense.
  Arena::Slice<uint64_t> sums_;
  Arena::Slice<uint8_t> window_;
  Arena::Slice<uint8_t> dominant_;
  Arena::Slice<uint16_t> count_;
  Arena::Slice<int32_t> at_;     // per level, the pixel whose window sums it holds
  Arena::Slice<uint32_t> held_;  // per level, those sums: blue, green, red, unused
  Arena::Slice<uint32_t> means_;  // per pixel, its dominant level's sums and count
};

}  // namespace quorvel::oil
