// The effect by its direct definition, pixel by pixel with a fresh window
// each time: slow, obviously right, and the yardstick for every faster form.
#pragma once

#include <cstdint>
#include <random>
#include <vector>

#include "image/oil_params.h"

namespace quorvel::testing {

// A 24-bit top-down picture with padded rows, as Cimage lays it out.
struct Picture {
  int32_t width = 0, height = 0, stride = 0;
  std::vector<uint8_t> bytes;

  Picture() = default;
  Picture(int32_t w, int32_t h) : width(w), height(h), stride((3 * w + 3) & ~3), bytes(size_t(stride) * h) {}
  uint8_t* At(int32_t x, int32_t y) { return bytes.data() + size_t(y) * stride + 3 * size_t(x); }
  const uint8_t* At(int32_t x, int32_t y) const { return bytes.data() + size_t(y) * stride + 3 * size_t(x); }
};

// Random pixels; `palette` > 0 draws every pixel from that many colours, which
// makes ties between levels common. Padding bytes get random values too.
inline Picture RandomPicture(int32_t w, int32_t h, uint32_t seed, int palette = 0) {
  Picture p(w, h);
  std::mt19937 rng(seed);
  std::vector<uint8_t> colours;
  for (int i = 0; i < palette * 3; ++i) colours.push_back(static_cast<uint8_t>(rng()));
  for (auto& b : p.bytes) b = static_cast<uint8_t>(rng());
  if (palette > 0) {
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        const size_t c = 3 * (rng() % static_cast<uint32_t>(palette));
        for (int k = 0; k < 3; ++k) p.At(x, y)[k] = colours[c + k];
      }
  }
  return p;
}

inline Picture BruteForceOil(const Picture& in, int32_t b, int32_t s) {
  Picture out = in;
  auto level = [&](int32_t x, int32_t y) {
    const uint8_t* p = in.At(x, y);
    return oil::Level(p[0] + 2 * p[1] + p[2], s);
  };
  for (int32_t y = 0; y < in.height; ++y) {
    for (int32_t x = 0; x < in.width; ++x) {
      std::vector<int64_t> count(s + 1), sum(3 * (s + 1));
      for (int32_t yy = std::max(0, y - b); yy <= std::min(in.height - 1, y + b); ++yy)
        for (int32_t xx = std::max(0, x - b); xx <= std::min(in.width - 1, x + b); ++xx) {
          const int32_t k = level(xx, yy);
          ++count[k];
          for (int c = 0; c < 3; ++c) sum[3 * k + c] += in.At(xx, yy)[c];
        }
      int32_t m = 0;
      for (int32_t i = 1; i <= s; ++i)
        if (count[i] > count[m]) m = i;
      for (int c = 0; c < 3; ++c) out.At(x, y)[c] = static_cast<uint8_t>(sum[3 * m + c] / count[m]);
    }
  }
  return out;
}

}  // namespace quorvel::testing
