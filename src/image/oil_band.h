// One horizontal band of the fast oil-painting engine: its own column
// histograms, slid down one row per output row, and the per-row work that
// turns them into output pixels. Bands never share writable memory, so any
// number of them can run at once.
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
  // Takes all the memory the band will need; throws std::bad_alloc.
  Band(const Frame& frame, int32_t brush, int32_t smoothness);

  // Writes output rows y0 .. y1 - 1, calling rowDone(y) after each.
  template <class RowDone>
  void Paint(const Source& src, uint8_t* output, int32_t y0, int32_t y1, const RowKernels& kernels, RowDone&& rowDone) {
    Start(src, y0);
    for (int32_t y = y0; y < y1; ++y) {
      if (y > y0) Slide(src, y);
      Row(src, output, y, kernels);
      rowDone(y);
    }
  }

  // Bytes a band of this frame and these parameters holds.
  static size_t Bytes(const Frame& frame, int32_t brush, int32_t smoothness);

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

  int32_t width_, brush_;
  int32_t laneBytes_;  // of a count: 1 for brushes up to kByteCountBrushMax, else 2
  int32_t levels_, sumLevels_, paddedWidth_;
  // Per padded column p (picture column p - brush - 1) over the window's rows:
  Buffer<uint8_t> counts_;  // [p][level], levels_ counts per column, for the SIMD row kernel
  Buffer<uint64_t> sums_;   // [level][p], blue | green << 16 | red << 32 (each at most 201 * 255)
  Buffer<uint8_t> window_;
  Buffer<uint8_t> dominant_;
  Buffer<uint16_t> count_;
  Buffer<int32_t> at_;     // per level, the pixel whose window sums it holds
  Buffer<uint32_t> held_;  // per level, those sums: blue, green, red, unused
  Buffer<uint32_t> means_;  // per pixel, its dominant level's sums and count
};

}  // namespace quorvel::oil
