#include "image/oil_fast.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <latch>
#include <exception>
#include <thread>
#include <vector>

#include "image/oil_band.h"
#include "image/oil_kernels.h"
#include "image/oil_memory.h"

namespace quorvel::oil {

namespace {

// With several strips, each goes down this many rows before the next takes over.
constexpr int32_t kChunkRows = 32;

int32_t BandCount(const Frame& frame, int32_t threads) {
  if (threads <= 0) threads = DefaultThreadCount();
  return std::max(1, std::min(threads, frame.height));
}

int32_t BandStart(const Frame& frame, int32_t bands, int32_t k) {
  return static_cast<int32_t>(int64_t{frame.height} * k / bands);
}

// One band's working memory: its rows and all its strips.
size_t BandBytes(const Frame& frame, int32_t brush, int32_t smoothness, int32_t first, int32_t end) {
  const int32_t stripWidth = Strip::StripWidth(frame, brush, smoothness);
  const int32_t chunk = stripWidth < frame.width ? kChunkRows : 1;
  size_t bytes = BandRows::Bytes(frame, brush, first, end, chunk);
  for (int32_t x0 = 0; x0 < frame.width; x0 += stripWidth)
    bytes += Strip::Bytes(brush, smoothness, std::min(stripWidth, frame.width - x0));
  return bytes;
}

}  // namespace

int32_t DefaultThreadCount() { return static_cast<int32_t>(std::max(1u, std::thread::hardware_concurrency())); }

size_t FastWorkingBytes(const Frame& frame, int32_t brush, int32_t smoothness, int32_t threads) {
  const int32_t bands = BandCount(frame, threads);
  size_t bytes = 0;
  for (int32_t k = 0; k < bands; ++k)
    bytes += BandBytes(frame, brush, smoothness, BandStart(frame, bands, k), BandStart(frame, bands, k + 1));
  return bytes;
}

void PaintFast(const uint8_t* input, uint8_t* output, const Frame& frame, int32_t brush, int32_t smoothness,
               const RowDone& rowDone, const FastSettings& settings) {
  if (frame.width < 1 || frame.height < 1) return;
  const int32_t bands = BandCount(frame, settings.threads);
  const RowKernels kernels = settings.kernel == Kernel::kScalar ? ScalarKernels() : SimdKernels();
  const int32_t stripWidth = Strip::StripWidth(frame, brush, smoothness);
  const int32_t chunk = stripWidth < frame.width ? kChunkRows : 1;

  // Everything is allocated up front, one block per band.
  uint8_t table[kIntensitySums];
  for (int32_t i = 0; i < kIntensitySums; ++i) table[i] = static_cast<uint8_t>(Level(i, smoothness));
  std::vector<int32_t> first(static_cast<size_t>(bands) + 1);
  for (int32_t k = 0; k <= bands; ++k) first[static_cast<size_t>(k)] = BandStart(frame, bands, k);
  std::vector<Arena> arena;
  arena.reserve(static_cast<size_t>(bands));
  for (size_t k = 0; k < static_cast<size_t>(bands); ++k)
    arena.emplace_back(BandBytes(frame, brush, smoothness, first[k], first[k + 1]));
  std::vector<BandRows> rows;
  rows.reserve(static_cast<size_t>(bands));
  std::vector<std::vector<Strip>> strips(static_cast<size_t>(bands));
  for (size_t k = 0; k < static_cast<size_t>(bands); ++k) {
    rows.emplace_back(input, frame, brush, table, first[k], first[k + 1], chunk, arena[k]);
    for (int32_t x0 = 0; x0 < frame.width; x0 += stripWidth)
      strips[k].emplace_back(frame, brush, smoothness, x0, std::min(stripWidth, frame.width - x0), arena[k]);
  }
  std::vector<std::atomic<int32_t>> done(static_cast<size_t>(bands));  // rows finished per band

  auto paintBand = [&](size_t k, auto&& rowDone) {
    BandRows& r = rows[k];
    const int32_t end = first[k + 1];
    for (int32_t y = first[k]; y < end; y += chunk) {
      const int32_t chunkEnd = std::min(end, y + chunk);
      for (Strip& strip : strips[k]) strip.Paint(r, y, chunkEnd, kernels);
      // Input rows above chunkEnd - B - 1 have left every window still to come.
      const int32_t from = r.Flush(0, output);
      const int32_t to = r.Flush(chunkEnd == end ? end : chunkEnd - brush - 1, output);
      for (int32_t row = from; row < to; ++row) rowDone(row);
    }
  };

  // Band 0 and any band whose thread could not be started are painted here.
  // No band writes before every band has copied the rows next to it.
  std::vector<bool> here(static_cast<size_t>(bands), true);
  std::latch copied(bands);
  std::vector<std::jthread> workers;
  workers.reserve(static_cast<size_t>(bands));
  for (size_t k = 1; k < static_cast<size_t>(bands); ++k) {
    try {
      workers.emplace_back([&, k] {
        rows[k].CopyNeighbours();
        copied.arrive_and_wait();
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
      rows[k].CopyNeighbours();
      copied.count_down();
    }
  }
  copied.wait();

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

}  // namespace quorvel::oil
