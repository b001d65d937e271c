#include "image/oil_fast.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <latch>
#include <memory>
#include <exception>
#include <thread>
#include <vector>

#include "image/oil_band.h"
#include "image/oil_kernels.h"
#include "image/oil_memory.h"

namespace quorvel::oil {

namespace {

constexpr int32_t kChunkRows = 32;

// One band's working memory: all its strips.
size_t BandBytes(const Frame& frame, int32_t brush, int32_t smoothness) {
  const int32_t stripWidth = Band::StripWidth(frame, brush, smoothness);
  size_t bytes = 0;
  for (int32_t x0 = 0; x0 < frame.width; x0 += stripWidth)
    bytes += Band::Bytes(frame, brush, smoothness, std::min(stripWidth, frame.width - x0));
  return bytes;
}

int32_t BandCount(const Frame& frame, int32_t threads) {
  if (threads <= 0) threads = DefaultThreadCount();
  return std::max(1, std::min(threads, frame.height));
}

// Rows y0 .. y1 - 1 of the level map.
void MapLevels(const uint8_t* input, const Frame& frame, const uint8_t* table, uint8_t* levels, int32_t y0, int32_t y1) {
  for (int32_t y = y0; y < y1; ++y) {
    const uint8_t* px = input + static_cast<size_t>(y) * static_cast<size_t>(frame.stride);
    uint8_t* lev = levels + static_cast<size_t>(y) * static_cast<size_t>(frame.width);
    for (int32_t x = 0; x < frame.width; ++x, px += 3) lev[x] = table[px[0] + 2 * px[1] + px[2]];
  }
}

}  // namespace

int32_t DefaultThreadCount() { return static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency())); }

size_t FastWorkingBytes(const Frame& frame, int32_t brush, int32_t smoothness, int32_t threads) {
  return static_cast<size_t>(frame.width) * static_cast<size_t>(frame.height) +
         static_cast<size_t>(BandCount(frame, threads)) * BandBytes(frame, brush, smoothness);
}

namespace {

// Paints `output` from `input`. With a `copy` buffer, each band first copies
// its rows of `input` there and the painting reads the copy, so `output` may
// be `input` itself.
void Paint(const uint8_t* input, uint8_t* copy, uint8_t* output, const Frame& frame, int32_t brush,
           int32_t smoothness, const RowDone& rowDone, const FastSettings& settings) {
  if (frame.width < 1 || frame.height < 1) return;
  const int32_t bands = BandCount(frame, settings.threads);
  const RowKernels kernels = settings.kernel == Kernel::kScalar ? ScalarKernels() : SimdKernels();

  // Everything is allocated up front.
  uint8_t table[kIntensitySums];
  for (int32_t i = 0; i < kIntensitySums; ++i) table[i] = static_cast<uint8_t>(Level(i, smoothness));
  const int32_t stripWidth = Band::StripWidth(frame, brush, smoothness);
  std::vector<Arena> arena;
  arena.reserve(static_cast<size_t>(bands));
  for (int32_t i = 0; i < bands; ++i) arena.emplace_back(BandBytes(frame, brush, smoothness));
  std::vector<std::vector<Band>> band(static_cast<size_t>(bands));
  for (size_t k = 0; k < band.size(); ++k)
    for (int32_t x0 = 0; x0 < frame.width; x0 += stripWidth)
      band[k].emplace_back(frame, brush, smoothness, x0, std::min(stripWidth, frame.width - x0), arena[k]);
  const Buffer<uint8_t> levels(static_cast<size_t>(frame.width) * static_cast<size_t>(frame.height), false);
  std::vector<int32_t> first(static_cast<size_t>(bands) + 1);
  for (int32_t i = 0; i <= bands; ++i)
    first[static_cast<size_t>(i)] = static_cast<int32_t>(int64_t{frame.height} * i / bands);
  std::vector<std::atomic<int32_t>> done(static_cast<size_t>(bands));  // rows finished per band
  const Source src{copy != nullptr ? copy : input, levels.get(), frame, brush, smoothness};
  // With several strips, each goes down this many rows before the next takes over.
  const int32_t chunk = band[0].size() > 1 ? kChunkRows : 1;
  auto paintBand = [&](size_t k, auto&& rowDone) {
    for (int32_t y = first[k]; y < first[k + 1]; y += chunk) {
      const int32_t end = std::min(first[k + 1], y + chunk);
      for (Band& strip : band[k]) strip.Paint(src, output, y, end, kernels);
      for (int32_t r = y; r < end; ++r) rowDone(r);
    }
  };
  // Before the first pixel is written: the band's rows copied and mapped to levels.
  auto prepare = [&](size_t k) {
    if (copy != nullptr) {
      const size_t stride = static_cast<size_t>(frame.stride);
      std::memcpy(copy + static_cast<size_t>(first[k]) * stride, input + static_cast<size_t>(first[k]) * stride,
                  static_cast<size_t>(first[k + 1] - first[k]) * stride);
    }
    MapLevels(input, frame, table, levels.get(), first[k], first[k + 1]);
  };

  // Band 0 and any band whose thread could not be started are painted here.
  std::vector<bool> here(static_cast<size_t>(bands), true);
  std::latch mapped(bands);
  std::vector<std::jthread> workers;
  workers.reserve(static_cast<size_t>(bands));
  for (int32_t i = 1; i < bands; ++i) {
    const size_t k = static_cast<size_t>(i);
    try {
      workers.emplace_back([&, k] {
        prepare(k);
        mapped.arrive_and_wait();
        paintBand(k, [&](int32_t) {
          done[k].fetch_add(1, std::memory_order_release);
          done[k].notify_one();
        });
      });
      here[k] = false;
    } catch (const std::exception&) {
      // No thread: this band is painted on the calling thread instead.
    }
  }
  for (size_t k = 0; k < static_cast<size_t>(bands); ++k) {
    if (here[k]) {
      prepare(k);
      mapped.count_down();
    }
  }
  mapped.wait();

  auto report = [&](int32_t y) {
    if (rowDone) rowDone(y);
  };
  for (size_t k = 0; k < static_cast<size_t>(bands); ++k) {
    if (here[k]) {
      paintBand(k, report);
      continue;
    }
    for (int32_t y = first[k]; y < first[k + 1]; ++y) {
      for (int32_t n; (n = done[k].load(std::memory_order_acquire)) <= y - first[k];) done[k].wait(n);
      report(y);
    }
  }
}

}  // namespace

void PaintFast(const uint8_t* input, uint8_t* output, const Frame& frame, int32_t brush, int32_t smoothness,
               const RowDone& rowDone, const FastSettings& settings) {
  Paint(input, nullptr, output, frame, brush, smoothness, rowDone, settings);
}

void PaintFastInPlace(uint8_t* pixels, uint8_t* snapshot, const Frame& frame, int32_t brush, int32_t smoothness,
                      const RowDone& rowDone, const FastSettings& settings) {
  Paint(pixels, snapshot, pixels, frame, brush, smoothness, rowDone, settings);
}

}  // namespace quorvel::oil
