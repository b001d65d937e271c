// The oil-painting effect on a 24-bit top-down pixel buffer (blue, green, red;
// rows padded to `stride` bytes).
//
// Every output pixel is the per-channel mean, rounded down, of those input
// pixels of its (2B+1)-square window (cut at the edges) whose brightness level
// is the window's most common one, the lowest level winning a tie.
#pragma once

#include <array>
#include <cstdint>
#include <functional>

#include "image/oil_params.h"

namespace quorvel::oil {

struct Frame {
  int32_t width = 0;
  int32_t height = 0;
  int32_t stride = 0;
};

// Called after row `y` of the output is final, rows in order.
using RowDone = std::function<void(int32_t y)>;

// The level of every intensity sum for `smoothness` (0 .. 255).
std::array<int32_t, kIntensitySums> LevelTable(int32_t smoothness);

// The straightforward form: a window with per-level histograms carried through
// the picture in serpentine order (even rows left to right, odd rows right to
// left), each step removing one column or row and adding another. `input` and
// `output` are distinct buffers of the same frame; only pixel bytes of
// `output` are written, never the row padding. Parameters must be clamped.
void PaintSerpentine(const uint8_t* input, uint8_t* output, const Frame& frame, int32_t brush, int32_t smoothness,
                     const RowDone& rowDone);

}  // namespace quorvel::oil
