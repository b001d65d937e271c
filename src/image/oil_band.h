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

// What every band reads: the snapshot and its level map (byte per pixel).
struct Source {
  const uint8_t* pixels;
  const uint8_t* levels;
  Frame frame;
  int32_t brush;
  int32_t smoothness;
};

class Band {
 public:
  // Columns x0 .. x0 + width - 1, with Bytes(...) of working memory taken
  // from `arena`.
  Band(const Frame& frame, int32_t brush, int32_t smoothness, int32_t x0, int32_t width, Arena& arena);

  // Writes the strip's part of output rows y .. yEnd - 1; successive calls
  // continue downwards from where the last one ended.
  void Paint(const Source& src, uint8_t* output, int32_t y, int32_t yEnd, const RowKernels& kernels) {
    for (; y < yEnd; ++y) {
      if (started_) {
        Slide(src, y);
      } else {
        Start(src, y);
        started_ = true;
      }
      Row(src, output, y, kernels);
    }
  }

  // The width of the strips a row is cut into: as wide as keeps a strip's
  // histograms within about half a core's cache, but no narrower than 256
  // columns or four windows, as each strip costs 2B extra columns of updates.
  static int32_t StripWidth(const Frame& frame, int32_t brush, int32_t smoothness);
  // Bytes a strip takes from its arena.
  static size_t Bytes(const Frame& frame, int32_t brush, int32_t smoothness, int32_t width);

 private:
  void Start(const Source& src, int32_t y0);
  void Slide(const Source& src, int32_t y);
  template <class T>
  void Start(const Source& src, int32_t y0);
  template <class T>
  void Slide(const Source& src, int32_t y);
  // Takes picture row `out` out of the column histograms and puts row `in` in;
  // T is the type of a count.
  template <class T, int kRemove, int kAdd>
  void Update(const Source& src, int32_t out, int32_t in);
  template <class Acc>
  void DominantSums();
  void Row(const Source& src, uint8_t* output, int32_t y, const RowKernels& kernels);

  int32_t x0_, width_, pictureWidth_, brush_;
  bool started_ = false;
  int32_t laneBytes_;  // of a count: 1 for brushes up to kByteCountBrushMax, else 2
  int32_t levels_, sumLevels_, paddedWidth_;
  // Per padded column p (picture column p - brush - 1) over the window's rows:
  Arena::Slice<uint8_t> counts_;  // [p][level], levels_ counts per column, for the SIMD row kernel
  Arena::Slice<uint64_t> sums_;   // [level][p], blue | green << 16 | red << 32 (each at most 201 * 255)
  Arena::Slice<uint8_t> window_;
  Arena::Slice<uint8_t> dominant_;
  Arena::Slice<uint16_t> count_;
  Arena::Slice<int32_t> at_;     // per level, the pixel whose window sums it holds
  Arena::Slice<uint32_t> held_;  // per level, those sums: blue, green, red, unused
  Arena::Slice<uint32_t> means_;  // per pixel, its dominant level's sums and count
};

}  // namespace quorvel::oil
