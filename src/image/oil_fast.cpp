#include "image/oil_fast.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <exception>
#include <latch>
#include <optional>
#include <thread>
#include <vector>

#include "image/oil_band.h"
#include "image/oil_kernels.h"
#include "image/oil_memory.h"

namespace quorvel::oil {

namespace {

// With several strips, each goes down this many rows before the next takes over.
constexpr int32_t kChunkRows = 32;

int32_t ThreadCount(int32_t threads) { return threads > 0 ? threads : DefaultThreadCount(); }

// More bands than threads keep every core busy to the end when one falls
// behind, but each band first fills its histograms with 2B + 1 rows; so
// bands stay at least eight windows tall, and there are at most four a thread.
int32_t BandCount(const Frame& frame, int32_t brush, int32_t threads) {
  if (threads == 1) return 1;
  const int32_t tall = frame.height / (8 * (2 * brush + 1));
  return std::max(1, std::min({frame.height, 4 * threads, std::max(threads, tall)}));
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
  const int32_t bands = BandCount(frame, brush, ThreadCount(threads));
  size_t bytes = 0;
  for (int32_t k = 0; k < bands; ++k)
    bytes += BandBytes(frame, brush, smoothness, BandStart(frame, bands, k), BandStart(frame, bands, k + 1));
  return bytes;
}

void PaintFast(const uint8_t* input, uint8_t* output, const Frame& frame, int32_t brush, int32_t smoothness,
               const RowDone& rowDone, const FastSettings& settings) {
  if (frame.width < 1 || frame.height < 1) return;
  const int32_t threads = ThreadCount(settings.threads);
  const int32_t bands = BandCount(frame, brush, threads);
  const RowKernels kernels = settings.kernel == Kernel::kScalar ? ScalarKernels() : SimdKernels();
  const int32_t stripWidth = Strip::StripWidth(frame, brush, smoothness);
  const int32_t chunk = stripWidth < frame.width ? kChunkRows : 1;

  // Everything is allocated up front, one block per band.
  uint8_t table[kIntensitySums];
  for (int32_t i = 0; i < kIntensitySums; ++i) table[i] = static_cast<uint8_t>(Level(i, smoothness));
  const size_t n = static_cast<size_t>(bands);
  std::vector<int32_t> first(n + 1);
  for (size_t k = 0; k <= n; ++k) first[k] = BandStart(frame, bands, static_cast<int32_t>(k));
  std::vector<Arena> arena;
  arena.reserve(n);
  for (size_t k = 0; k < n; ++k) arena.emplace_back(BandBytes(frame, brush, smoothness, first[k], first[k + 1]));
  std::vector<BandRows> rows;
  rows.reserve(n);
  std::vector<std::vector<Strip>> strips(n);
  for (size_t k = 0; k < n; ++k) {
    rows.emplace_back(input, frame, brush, table, first[k], first[k + 1], chunk, arena[k]);
    for (int32_t x0 = 0; x0 < frame.width; x0 += stripWidth)
      strips[k].emplace_back(frame, brush, smoothness, x0, std::min(stripWidth, frame.width - x0), arena[k]);
  }
  std::vector<std::atomic<int32_t>> done(n);  // rows final per band

  // Rows are reported on the calling thread, in order, as soon as they are final.
  int32_t reported = 0;
  size_t reportBand = 0;
  auto reportFinal = [&] {
    while (reportBand < n) {
      const int32_t ready = first[reportBand] + done[reportBand].load(std::memory_order_acquire);
      for (; reported < ready; ++reported)
        if (rowDone) rowDone(reported);
      if (reported < first[reportBand + 1]) return;
      ++reportBand;
    }
  };

  // Every thread, the calling one included, takes bands in turn: first to
  // clear their memory and copy the rows next to them, then, once all are
  // copied, to paint them.
  std::atomic<int32_t> nextCopy{0}, nextPaint{0};
  std::atomic<bool> go{false};
  std::optional<std::latch> copied;
  auto work = [&](bool caller) {
    for (int32_t k; (k = nextCopy.fetch_add(1)) < bands;) {
      arena[static_cast<size_t>(k)].Zero();
      rows[static_cast<size_t>(k)].CopyNeighbours();
    }
    copied->arrive_and_wait();
    for (int32_t k; (k = nextPaint.fetch_add(1)) < bands;) {
      const size_t b = static_cast<size_t>(k);
      BandRows& r = rows[b];
      const int32_t end = first[b + 1];
      for (int32_t y = first[b]; y < end; y += chunk) {
        const int32_t chunkEnd = std::min(end, y + chunk);
        for (Strip& strip : strips[b]) strip.Paint(r, y, chunkEnd, kernels);
        // Input rows above chunkEnd - B - 1 have left every window still to come.
        const int32_t from = r.Flush(0, output);
        const int32_t to = r.Flush(chunkEnd == end ? end : chunkEnd - brush - 1, output);
        if (to == from) continue;
        done[b].fetch_add(to - from, std::memory_order_release);
        if (caller) {
          reportFinal();
        } else {
          done[b].notify_one();
        }
      }
    }
  };

  std::vector<std::jthread> workers;
  workers.reserve(static_cast<size_t>(std::min(threads, bands)));
  for (int32_t i = 1; i < std::min(threads, bands); ++i) {
    try {
      workers.emplace_back([&] {
        go.wait(false);
        work(false);
      });
    } catch (const std::exception&) {
      break;  // fewer threads; the bands are shared among those there are
    }
  }
  copied.emplace(static_cast<std::ptrdiff_t>(workers.size()) + 1);
  go.store(true);
  go.notify_all();
  work(true);
  for (;;) {
    reportFinal();
    if (reportBand == n) break;
    const int32_t seen = done[reportBand].load(std::memory_order_acquire);
    if (first[reportBand] + seen == reported) done[reportBand].wait(seen, std::memory_order_acquire);
  }
}

}  // namespace quorvel::oil
