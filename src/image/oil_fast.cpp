#include "image/oil_fast.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <vector>

#include "image/oil_band.h"
#include "image/oil_context.h"
#include "image/oil_kernels.h"
#include "image/oil_memory.h"
#include "image/oil_wait.h"

namespace quorvel::oil {

namespace {

// All strips go down the picture together, this many rows at a time.
constexpr int32_t kChunkRows = 32;

// How a call cuts the picture. With T = min(threads asked for, cores) threads
// the row is cut into S = min(W, T * ceil(max(T, C) / T)) strips of nearly
// equal width, C being the strips one thread needs to keep each in cache
// (Strip::CacheStrips: about one per max(256, 8 (2B + 1), 384 KiB / column
// bytes) columns). The working memory is one Strip::Bytes per strip, about
//   (W + S (2B + 1)) * (level counts + packed sums per column)
//     + S * (32 + 2B + 1) * (W / S + 2B) + S * (3 * 32 + B + 1) * 3 W / S,
// so it depends on the thread count only up to the number of cores.
struct Layout {
  int32_t threads = 1;
  std::vector<int32_t> x0;  // strip k: columns x0[k] .. x0[k + 1] - 1
  size_t bytes = 0;

  Layout(const Frame& frame, int32_t brush, int32_t smoothness, int32_t asked, int32_t cores) {
    threads = std::max(1, std::min(asked > 0 ? asked : cores, cores));
    const int64_t cache = Strip::CacheStrips(frame, brush, smoothness);
    const int64_t rounds = (std::max<int64_t>(threads, cache) + threads - 1) / threads;
    const int64_t strips = std::min<int64_t>(frame.width, rounds * threads);
    x0.resize(static_cast<size_t>(strips) + 1);
    for (int64_t k = 0; k <= strips; ++k) x0[static_cast<size_t>(k)] = static_cast<int32_t>(frame.width * k / strips);
    for (int64_t k = 0; k < strips; ++k)
      bytes += Strip::Bytes(frame, brush, smoothness, x0[static_cast<size_t>(k) + 1] - x0[static_cast<size_t>(k)],
                            kChunkRows);
  }
  int32_t Strips() const { return static_cast<int32_t>(x0.size()) - 1; }
};

}  // namespace

int32_t DefaultThreadCount() { return EngineContext::Get().Cores(); }

size_t FastWorkingBytes(const Frame& frame, int32_t brush, int32_t smoothness, int32_t threads) {
  if (frame.width < 1 || frame.height < 1) return 0;
  return Layout(frame, brush, smoothness, threads, EngineContext::Get().Cores()).bytes;
}

bool PaintFast(const uint8_t* input, uint8_t* output, const Frame& frame, int32_t brush, int32_t smoothness,
               const RowDone& rowDone, const FastSettings& settings) {
  if (frame.width < 1 || frame.height < 1) return true;
  EngineContext& context = EngineContext::Get();
  const Layout layout(frame, brush, smoothness, settings.threads, context.Cores());
  const RowKernels kernels = settings.kernel == Kernel::kScalar ? ScalarKernels() : SimdKernels();
  const int32_t C = kChunkRows, h = frame.height;

  // A new helper thread takes a while to come up: in the first call that
  // wants one, it starts before the working memory is set up.
  if (std::min(layout.threads, layout.Strips()) > 1) context.StartHelpersEarly();

  // Everything is had before the first pixel is written: one block for all
  // strips, kept for later calls when this one is done.
  uint8_t table[kIntensitySums];
  for (int32_t i = 0; i < kIntensitySums; ++i) table[i] = static_cast<uint8_t>(Level(i, smoothness));
  const Source source{input, frame, table};
  struct Lease {
    EngineContext& context;
    Block block;
    ~Lease() { context.GiveBack(std::move(block)); }
  } lease{context, context.TakeBlock(layout.bytes)};
  Arena arena(lease.block);
  const int32_t S = layout.Strips(), K = (h + C - 1) / C;
  std::vector<Strip> strips;
  strips.reserve(static_cast<size_t>(S));
  for (size_t k = 0; k < static_cast<size_t>(S); ++k)
    strips.emplace_back(source, brush, smoothness, layout.x0[k], layout.x0[k + 1] - layout.x0[k], C, arena,
                        lease.block.fresh());
  std::vector<std::atomic<int32_t>> chunkDone(static_cast<size_t>(K));  // strips done per chunk
  std::vector<std::atomic<int32_t>> stripDone(static_cast<size_t>(S));  // chunks done per strip

  // Each thread, the calling one and whichever helpers join, keeps to one
  // strip while it can, so that the strip's histograms stay in its core's
  // cache, and otherwise takes the ready strip that is furthest behind. A
  // strip's chunks follow one another; and as its output ring holds three
  // chunks, chunk k is painted only once chunk k - 3 has been copied out: the
  // calling thread, which also copies rows out, may fall that far behind the
  // helpers before they wait for it.
  std::vector<std::atomic<int32_t>> taken(static_cast<size_t>(S));  // chunks taken per strip
  std::atomic<int32_t> copied{0};  // chunks copied out
  std::atomic<int32_t> joined{0};
  std::atomic<bool> quit{false};
  std::atomic<uint32_t> progress{0};  // bumped whenever any of the above changes
  auto bump = [&] {
    progress.fetch_add(1, std::memory_order_release);
    WakeAll(progress);
  };
  auto ready = [&](size_t s, int32_t k) {
    return k < K && stripDone[s].load(std::memory_order_acquire) == k &&
           copied.load(std::memory_order_acquire) >= k - 2;
  };
  // Takes chunk k of strip s: 1 when taken, 0 when none is ready yet, -1
  // when every chunk has been taken.
  auto take = [&](size_t& s, int32_t& k) {
    for (;;) {
      size_t pick = s;
      int32_t pickK = taken[s].load(std::memory_order_acquire);
      bool left = pickK < K;
      if (!ready(pick, pickK)) {
        pickK = K;
        for (size_t i = 0; i < static_cast<size_t>(S); ++i) {
          const int32_t ki = taken[i].load(std::memory_order_acquire);
          left = left || ki < K;
          if (ki < pickK && ready(i, ki)) {
            pick = i;
            pickK = ki;
          }
        }
        if (pickK == K) return left ? 0 : -1;
      }
      if (taken[pick].compare_exchange_strong(pickK, pickK + 1, std::memory_order_acq_rel)) {
        s = pick;
        k = pickK;
        return 1;
      }
    }
  };

  // Only the calling thread copies rows out and reports them, in order, so a
  // row is reported while every row below it is still as it was.
  int32_t nextCopy = 0, rowsOut = 0;
  bool stopped = false;
  auto copyFinished = [&] {
    while (nextCopy < K && chunkDone[static_cast<size_t>(nextCopy)].load(std::memory_order_acquire) == S) {
      if (settings.stop != nullptr && settings.stop->load(std::memory_order_relaxed)) {
        stopped = true;
        quit.store(true);
        bump();
        return;
      }
      // Input rows above chunkEnd - B - 1 have left every window still to come.
      const int32_t chunkEnd = std::min(h, (nextCopy + 1) * C);
      const int32_t to = chunkEnd == h ? h : chunkEnd - brush - 1;
      for (; rowsOut < to; ++rowsOut) {
        for (const Strip& strip : strips) strip.Flush(rowsOut, output);
        if (rowDone) rowDone(rowsOut);
      }
      ++nextCopy;
      copied.store(nextCopy, std::memory_order_release);
      bump();
    }
  };
  // Paints chunks until every one is taken (helpers) or copied out (the
  // calling thread), or the call is abandoned.
  auto work = [&](bool caller) {
    size_t s = static_cast<size_t>(joined.fetch_add(1) % S);
    int32_t k = 0;
    for (;;) {
      const uint32_t seen = progress.load(std::memory_order_acquire);
      if (caller) copyFinished();
      if (quit.load(std::memory_order_acquire) || (caller && nextCopy == K)) return;
      const int got = take(s, k);
      if (got < 0 && !caller) return;
      if (got <= 0) {
        WaitWhile(progress, seen);
        continue;
      }
      strips[s].Paint(k * C, std::min(h, (k + 1) * C), kernels);
      stripDone[s].store(k + 1, std::memory_order_release);
      chunkDone[static_cast<size_t>(k)].fetch_add(1, std::memory_order_acq_rel);
      bump();
    }
  };

  EngineContext::Job job;
  job.wanted = std::min(layout.threads, S) - 1;
  job.help = [&] { work(false); };
  // However the call ends (a handler may throw), the helpers are gone before
  // anything they use is.
  struct Release {
    EngineContext& context;
    EngineContext::Job& job;
    std::atomic<bool>& quit;
    decltype(bump)& wake;
    ~Release() {
      quit.store(true);
      wake();
      context.Withdraw(job);
    }
  } release{context, job, quit, bump};
  context.Offer(job);
  work(true);
  return !stopped;
}

}  // namespace quorvel::oil
