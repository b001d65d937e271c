// The effect's two parameters: ranges, defaults and clamping, in one place for
// the class, the window, the command-line tool and the tests.
#pragma once

#include <cstdint>

namespace quorvel::oil {

constexpr int32_t kBrushMin = 1;
constexpr int32_t kBrushMax = 100;
constexpr int32_t kBrushDefault = 3;
constexpr int32_t kSmoothMin = 0;
constexpr int32_t kSmoothMax = 255;
constexpr int32_t kSmoothDefault = 50;
// The window's scroll bars and the command-line tool start here.
constexpr int32_t kStartBrush = 20;
constexpr int32_t kStartSmooth = 20;

// Intensity sums blue + 2 * green + red run from 0 to 1020.
constexpr int kIntensitySums = 1021;

constexpr int32_t ClampBrush(int32_t b) { return b < kBrushMin ? kBrushMin : b > kBrushMax ? kBrushMax : b; }
constexpr int32_t ClampSmooth(int32_t s) { return s < kSmoothMin ? kSmoothMin : s > kSmoothMax ? kSmoothMax : s; }

// Level of intensity sum i (0 .. 1020) with levels 0 .. s: the nearest integer
// to floor(i / 4) * s / 255. An exact half cannot occur (2qs is even, 255 odd),
// so the integer form rounds exactly as dividing by 255.0 would.
constexpr int32_t Level(int32_t i, int32_t s) { return (2 * (i / 4) * s + 255) / 510; }

}  // namespace quorvel::oil
