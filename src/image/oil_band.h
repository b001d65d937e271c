// One horizontal band of the fast oil-painting engine: its own column
// histograms, slid down one row per output row, and the per-row work that
// turns them into output pixels. Bands never share writable memory, so any
// number of them can run at once.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>

#include "image/oil_kernels.h"
#include "image/oil_painting.h"

namespace quorvel::oil {

// A zero-filled array aligned for the widest vectors.
template <class T>
class AlignedArray {
 public:
  AlignedArray() = default;
  explicit AlignedArray(size_t n)
      : data_(static_cast<T*>(::operator new[](n * sizeof(T), std::align_val_t{64}))) {
    for (size_t i = 0; i < n; ++i) data_.get()[i] = T{};
  }
  T* get() const { return data_.get(); }
  T& operator[](size_t i) const { return data_.get()[i]; }

 private:
  struct Free {
    void operator()(T* p) const { ::operator delete[](p, std::align_val_t{64}); }
  };
  std::unique_ptr<T, Free> data_;
};

// floor(sum / count) for sum <= 255 * count and count <= 40401, given
// reciprocal = 1.0 / count. The product is off by far less than 1e-7, and the
// true quotient is either whole or at least 1 / count below the next whole
// number, so the small bias makes truncation exact.
inline uint8_t DivideByCount(uint32_t sum, double reciprocal) {
  return static_cast<uint8_t>(static_cast<int32_t>(static_cast<double>(sum) * reciprocal + 1e-7));
}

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
  void Paint(const Source& src, uint8_t* output, int32_t y0, int32_t y1, CountRowFn countRow, RowDone&& rowDone) {
    Start(src, y0);
    for (int32_t y = y0; y < y1; ++y) {
      if (y > y0) Slide(src, y);
      Row(src, output, y, countRow);
      rowDone(y);
    }
  }

  // Bytes a band of this frame and these parameters holds.
  static size_t Bytes(const Frame& frame, int32_t brush, int32_t smoothness);

 private:
  void Start(const Source& src, int32_t y0);
  void Slide(const Source& src, int32_t y);
  // Takes picture row `out` out of the column histograms and puts row `in` in.
  template <int kRemove, int kAdd>
  void Update(const Source& src, int32_t out, int32_t in);
  void Row(const Source& src, uint8_t* output, int32_t y, CountRowFn countRow);

  int32_t width_, brush_, levels_, sumLevels_, paddedWidth_;
  // Per padded column p (picture column p - brush - 1) over the window's rows:
  AlignedArray<uint16_t> counts_;  // [p][level], levels_ per column, for the SIMD row kernel
  AlignedArray<uint64_t> sums_;    // [level][p], blue | green << 16 | red << 32 (each at most 201 * 255)
  AlignedArray<uint16_t> window_;
  AlignedArray<uint8_t> dominant_;
  AlignedArray<uint16_t> count_;
  AlignedArray<int32_t> at_;     // per level, the pixel whose window sums it holds
  AlignedArray<uint32_t> held_;  // per level, those sums: blue, green, red, unused
};

}  // namespace quorvel::oil
