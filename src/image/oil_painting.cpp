/*
 * Paints the oil effect the plain way. PaintSerpentine first stores every pixel's level, looked up
 * by its intensity sum blue + 2 green + red. It then carries one Window of per-level counts and
 * colour sums through the picture in serpentine order, and each step adds the row or column that
 * enters and removes the one that leaves. Output picks the most common level and writes that
 * level's channel means. Window keeps only a reference to the level array, so the array must
 * outlive it.
 */
#include "image/oil_painting.h"

#include <algorithm>
#include <vector>

namespace quorvel::oil {

std::array<int32_t, kIntensitySums> LevelTable(int32_t smoothness) {
  std::array<int32_t, kIntensitySums> table{};
  for (int32_t i = 0; i < kIntensitySums; ++i) table[static_cast<size_t>(i)] = Level(i, smoothness);
  return table;
}

namespace {

class Window {
 public:
  Window(const uint8_t* input, const std::vector<int32_t>& levels, const Frame& frame, int32_t smoothness)
      : input_(input), levels_(levels), frame_(frame), count_(smoothness + 1), red_(smoothness + 1),
        green_(smoothness + 1), blue_(smoothness + 1) {}

  // Rows y0 .. y1 of column x, clipped to the picture.
  void Column(int32_t x, int32_t y0, int32_t y1, int sign) {
    // Rows outside the picture are skipped, so windows at the edges are cut rather than padded.
    for (int32_t y = std::max(0, y0); y <= std::min(frame_.height - 1, y1); ++y) Update(x, y, sign);
  }
  // Columns x0 .. x1 of row y, clipped to the picture.
  void Row(int32_t y, int32_t x0, int32_t x1, int sign) {
    for (int32_t x = std::max(0, x0); x <= std::min(frame_.width - 1, x1); ++x) Update(x, y, sign);
  }

  void Output(uint8_t* out, int32_t x, int32_t y) const {
    size_t m = 0;
    int32_t n = count_[0];
    // The strict > keeps the first maximum, so the lowest level wins a tie: with counts {0, 3, 3},
    // m is 1 and n is 3, and a red sum of 600 gives 200.
    for (size_t i = 1; i < count_.size(); ++i) {
      if (count_[i] > n) {
        m = i;
        n = count_[i];
      }
    }
    uint8_t* p = out + static_cast<size_t>(y) * static_cast<size_t>(frame_.stride) + 3 * static_cast<size_t>(x);
    p[2] = static_cast<uint8_t>(red_[m] / n);
    p[1] = static_cast<uint8_t>(green_[m] / n);
    p[0] = static_cast<uint8_t>(blue_[m] / n);
  }

 private:
  // A sign of +1 adds the pixel and -1 removes it. levels_ is packed at `width` per row, while
  // input_ is addressed by stride.
  void Update(int32_t x, int32_t y, int sign) {
    const size_t k = static_cast<size_t>(levels_[static_cast<size_t>(y) * static_cast<size_t>(frame_.width) + static_cast<size_t>(x)]);
    const uint8_t* p = input_ + static_cast<size_t>(y) * static_cast<size_t>(frame_.stride) + 3 * static_cast<size_t>(x);
    count_[k] += sign;
    red_[k] += sign * p[2];
    green_[k] += sign * p[1];
    blue_[k] += sign * p[0];
  }

  const uint8_t* input_;
  const std::vector<int32_t>& levels_;
  Frame frame_;
  std::vector<int32_t> count_, red_, green_, blue_;
};

}  // namespace

void PaintSerpentine(const uint8_t* input, uint8_t* output, const Frame& frame, int32_t brush, int32_t smoothness,
                     const RowDone& rowDone) {
  const int32_t w = frame.width, h = frame.height, b = brush;
  const auto table = LevelTable(smoothness);
  std::vector<int32_t> levels(static_cast<size_t>(w) * static_cast<size_t>(h));
  for (int32_t y = 0; y < h; ++y) {
    const uint8_t* row = input + static_cast<size_t>(y) * static_cast<size_t>(frame.stride);
    for (int32_t x = 0; x < w; ++x) {
      const uint8_t* p = row + 3 * static_cast<size_t>(x);
      levels[static_cast<size_t>(y) * static_cast<size_t>(w) + static_cast<size_t>(x)] = table[p[0] + 2 * p[1] + p[2]];
    }
  }

  Window window(input, levels, frame, smoothness);
  // Rows 0 .. B-1 of the first window; row B comes with the first row turn.
  for (int32_t y = 0; y < std::min(b, h); ++y) window.Row(y, 0, b, +1);

  for (int32_t y = 0; y < h; ++y) {
    // At each row turn the window at x0 moves down one row. It drops row y-B-1 and adds row y+B
    // over columns x0-B .. x0+B; for example, with B = 2 and y = 3, row 0 leaves and row 5 enters.
    const bool forward = y % 2 == 0;
    const int32_t x0 = forward ? 0 : w - 1;
    if (y - b - 1 >= 0) window.Row(y - b - 1, x0 - b, x0 + b, -1);
    if (y + b < h) window.Row(y + b, x0 - b, x0 + b, +1);
    window.Output(output, x0, y);
    if (forward) {
      for (int32_t x = 1; x < w; ++x) {
        // Stepping right to x drops column x-B-1 and adds column x+B; with B = 2 and x = 5, column
        // 2 leaves and column 7 enters.
        if (x - b - 1 >= 0) window.Column(x - b - 1, y - b, y + b, -1);
        if (x + b < w) window.Column(x + b, y - b, y + b, +1);
        window.Output(output, x, y);
      }
    } else {
      for (int32_t x = w - 2; x >= 0; --x) {
        // The mirror of the forward step: column x+B+1 leaves and column x-B enters.
        if (x + b + 1 < w) window.Column(x + b + 1, y - b, y + b, -1);
        if (x - b >= 0) window.Column(x - b, y - b, y + b, +1);
        window.Output(output, x, y);
      }
    }
    // Called only after every pixel of row y has been written.
    if (rowDone) rowDone(y);
  }
}

}  // namespace quorvel::oil
