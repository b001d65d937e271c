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
// Bands take no more working memory together than this (or one band's).
constexpr size_t kBandsBudget = size_t{64} << 20;

// How a call cuts the picture, with T = min(threads asked for, cores)
// threads and C the strips one thread needs to keep each in cache
// (Strip::CacheStrips: about one per max(256, 8 (2B + 1), 384 KiB / column
// bytes) columns).
//
// When nobody watches the rows (no reports, no stop flag) and the picture
// is tall enough, it is cut into N = min(T, H / (2B + 1 + 32), 64 MiB / one
// band's working memory) bands of rows,
// each cut into C strips: each thread paints a band of its own, as one thread
// would, at the cost of one more start of the histograms per band (2B + 1
// rows). Where two bands meet, the rows that the other band still reads are
// held back: a band's last B rows stay in its strips' rings, and its first B
// rows (but the top band's) go to a buffer of their own; both are copied out
// at the end. Otherwise there is one band, cut into S = min(W, T * ceil(max(T,
// C) / T)) strips that all threads share, each adding 2B columns of margin.
//
// The working memory is one Strip::Bytes per strip of every band, each about
//   (W / S + 2B + 1) * (level counts + packed sums per column)
//     + (32 + 2B + 1) * (W / S + 2B) + (3 * 32 + B + 1) * 3 W / S,
// plus (N - 1) * B * 3W for the held rows: it depends on the thread count only
// up to the number of cores.
struct Layout {
  int32_t threads = 1;
  std::vector<int32_t> x0;  // strip k: columns x0[k] .. x0[k + 1] - 1, in every band
  std::vector<int32_t> y0;  // band j: rows y0[j] .. y0[j + 1] - 1
  size_t sideBytes = 0;     // per band but the first: its first B rows
  size_t bytes = 0;

  Layout(const Frame& frame, int32_t brush, int32_t smoothness, int32_t asked, int32_t cores, bool watched) {
    threads = std::max(1, std::min(asked > 0 ? asked : cores, cores));
    const int64_t cache = std::min<int64_t>(frame.width, Strip::CacheStrips(frame, brush, smoothness));
    sideBytes = Arena::Rounded(static_cast<size_t>(brush) * 3 * static_cast<size_t>(frame.width));
    int64_t bands = 1;
    if (!watched) {
      const size_t band = Cut(frame, brush, smoothness, cache) + sideBytes;
      bands = std::min<int64_t>({threads, frame.height / (2 * brush + 1 + kChunkRows),
                                 static_cast<int64_t>(kBandsBudget / band)});
      bands = std::max<int64_t>(1, bands);
    }
    const int64_t rounds = (std::max<int64_t>(threads, cache) + threads - 1) / threads;
    bytes = static_cast<size_t>(bands) * Cut(frame, brush, smoothness, bands > 1 ? cache : rounds * threads) +
            static_cast<size_t>(bands - 1) * sideBytes;
    y0.resize(static_cast<size_t>(bands) + 1);
    for (int64_t j = 0; j <= bands; ++j) y0[static_cast<size_t>(j)] = static_cast<int32_t>(frame.height * j / bands);
  }
  // Cuts the row into `strips` strips and returns their bytes.
  size_t Cut(const Frame& frame, int32_t brush, int32_t smoothness, int64_t strips) {
    strips = std::min<int64_t>(frame.width, strips);
    x0.resize(static_cast<size_t>(strips) + 1);
    for (int64_t k = 0; k <= strips; ++k) x0[static_cast<size_t>(k)] = static_cast<int32_t>(frame.width * k / strips);
    size_t total = 0;
    for (int64_t k = 0; k < strips; ++k)
      total += Strip::Bytes(frame, brush, smoothness, x0[static_cast<size_t>(k) + 1] - x0[static_cast<size_t>(k)],
                            kChunkRows);
    return total;
  }
  int32_t Strips() const { return static_cast<int32_t>(x0.size()) - 1; }
  int32_t Bands() const { return static_cast<int32_t>(y0.size()) - 1; }
};

}  // namespace

int32_t DefaultThreadCount() { return EngineContext::Get().Cores(); }

size_t FastWorkingBytes(const Frame& frame, int32_t brush, int32_t smoothness, int32_t threads, bool watched) {
  if (frame.width < 1 || frame.height < 1) return 0;
  return Layout(frame, brush, smoothness, threads, EngineContext::Get().Cores(), watched).bytes;
}

int32_t FastBands(const Frame& frame, int32_t brush, int32_t smoothness, int32_t threads, int32_t cores,
                  bool watched) {
  if (frame.width < 1 || frame.height < 1) return 0;
  return Layout(frame, brush, smoothness, threads, cores > 0 ? cores : EngineContext::Get().Cores(), watched).Bands();
}

bool PaintFast(const uint8_t* input, uint8_t* output, const Frame& frame, int32_t brush, int32_t smoothness,
               const RowDone& rowDone, const FastSettings& settings) {
  if (frame.width < 1 || frame.height < 1) return true;
  EngineContext& context = EngineContext::Get();
  // Somebody watches: rows are reported, or a stop flag is read.
  const bool watched = static_cast<bool>(rowDone) || settings.stop != nullptr;
  const Layout layout(frame, brush, smoothness, settings.threads,
                      settings.cores > 0 ? settings.cores : context.Cores(), watched);
  const RowKernels kernels = settings.kernel == Kernel::kScalar ? ScalarKernels() : SimdKernels();
  const int32_t C = kChunkRows;
  const int32_t S = layout.Strips(), N = layout.Bands(), U = N * S;

  // A new helper thread takes a while to come up: in the first call that
  // wants one, it starts before the working memory is set up.
  if (std::min(layout.threads, U) > 1) context.StartHelpersEarly();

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
  // Unit u is strip u % S of band u / S; band j has K[j] chunks of rows,
  // numbered from first[j] among all bands' chunks.
  std::vector<Strip> strips;
  strips.reserve(static_cast<size_t>(U));
  std::vector<int32_t> chunks(static_cast<size_t>(N)), first(static_cast<size_t>(N) + 1);
  for (size_t j = 0; j < static_cast<size_t>(N); ++j) {
    chunks[j] = (layout.y0[j + 1] - layout.y0[j] + C - 1) / C;
    first[j + 1] = first[j] + chunks[j];
    for (size_t k = 0; k < static_cast<size_t>(S); ++k)
      strips.emplace_back(source, brush, smoothness, layout.x0[k], layout.x0[k + 1] - layout.x0[k], C, arena,
                          lease.block.fresh());
  }
  std::vector<uint8_t*> side(static_cast<size_t>(N), nullptr);
  for (size_t j = 1; j < static_cast<size_t>(N); ++j) side[j] = arena.Take<uint8_t>(layout.sideBytes).get();
  const size_t stride = static_cast<size_t>(frame.stride), rowBytes = 3 * static_cast<size_t>(frame.width);
  auto outputRow = [&](int32_t y) { return output + static_cast<size_t>(y) * stride; };

  std::vector<std::atomic<int32_t>> chunkDone(static_cast<size_t>(first[static_cast<size_t>(N)]));  // strips painted
  std::vector<std::atomic<int32_t>> stripDone(static_cast<size_t>(U));  // chunks painted per unit
  std::vector<std::atomic<int32_t>> flushed(static_cast<size_t>(U));    // chunks copied out per unit

  // Output rows of band j above rowsTo(j, n) are final once its chunk n is
  // painted in every strip: their input rows have left every window of the
  // band still to come.
  auto rowsTo = [&](size_t j, int32_t n) {
    const int32_t top = layout.y0[j], end = layout.y0[j + 1];
    return n < 0 ? top : n == chunks[j] - 1 ? end : std::max(top, top + (n + 1) * C - brush - 1);
  };
  // Copies unit u's part of band rows y .. yEnd - 1 out of its ring: rows
  // the band above still reads to the band's buffer, rows the band below
  // still reads nowhere yet.
  auto flushRows = [&](size_t u, int32_t y, int32_t yEnd) {
    const size_t j = u / static_cast<size_t>(S);
    const int32_t top = layout.y0[j], end = layout.y0[j + 1];
    for (; y < yEnd; ++y) {
      if (j + 1 < static_cast<size_t>(N) && y >= end - brush) continue;
      strips[u].Flush(y, j > 0 && y < top + brush ? side[j] + static_cast<size_t>(y - top) * rowBytes : outputRow(y));
    }
  };

  // Each thread, the calling one and whichever helpers join, keeps to one
  // unit while it can, so that the strip's histograms and its output rows
  // stay in its core's cache. A unit's chunks follow one another; as its
  // output ring holds three chunks, chunk k is painted only once the unit's
  // chunk k - 3 has been copied out.
  //
  // When somebody watches, only the calling thread copies rows out: one row
  // from every strip and then its report, so that a reported row has every
  // row below it still as it was. Otherwise copying a unit's part of a
  // finished chunk (a flush) is a task like painting, for whichever thread
  // comes first.
  std::vector<std::atomic<int32_t>> taken(static_cast<size_t>(U));       // chunks taken for painting per unit
  std::vector<std::atomic<int32_t>> flushTaken(static_cast<size_t>(U));  // chunks taken for flushing per unit
  // Where bands j and j + 1 meet, two copies (edge tasks 2j and 2j + 1):
  // band j's last B rows, out of its rings once band j + 1 reads them no
  // more, and band j + 1's first B rows, out of its buffer once band j is done.
  const int32_t edges = 2 * (N - 1);
  std::vector<std::atomic<bool>> edgeTaken(static_cast<size_t>(edges));
  std::atomic<int32_t> flushesLeft{first[static_cast<size_t>(N)] * S + edges};
  std::atomic<int32_t> joined{0};
  std::atomic<bool> quit{false};
  std::atomic<uint32_t> progress{0};  // bumped whenever any of the above changes
  auto bump = [&] {
    progress.fetch_add(1, std::memory_order_release);
    WakeAll(progress);
  };
  auto band = [&](size_t u) { return u / static_cast<size_t>(S); };
  auto paintable = [&](size_t u, int32_t k) {
    return stripDone[u].load(std::memory_order_acquire) == k && flushed[u].load(std::memory_order_acquire) >= k - 2;
  };
  auto flushable = [&](size_t u, int32_t n) {
    return chunkDone[static_cast<size_t>(first[band(u)] + n)].load(std::memory_order_acquire) == S &&
           flushed[u].load(std::memory_order_acquire) == n;
  };
  auto painted = [&](size_t j, int32_t n) {  // chunk n of band j, or its last one
    return chunkDone[static_cast<size_t>(first[j] + std::min(n, chunks[j] - 1))].load(std::memory_order_acquire) == S;
  };
  auto edgeReady = [&](size_t e) {
    const size_t j = e / 2;
    if (!painted(j, chunks[j])) return false;
    // Band j + 1 reads band j's rows until its row (top + B) is painted, and
    // has its first B rows in the buffer once its chunk n is flushed, n the
    // first with rowsTo(j + 1, n) >= top + B.
    if (e % 2 == 0) return painted(j + 1, brush / C);
    const int32_t n = std::min(chunks[j + 1] - 1, (2 * brush + C) / C - 1);
    for (size_t u = (j + 1) * static_cast<size_t>(S); u < (j + 2) * static_cast<size_t>(S); ++u)
      if (flushed[u].load(std::memory_order_acquire) <= n) return false;
    return true;
  };
  enum class Task { kPaint, kFlush, kEdge, kNone, kDone };
  // Takes a task: from the thread's own band first, its own unit first and
  // the band's other strips after it, flushes before painting; then from the
  // other bands. kNone when none is ready yet, kDone when every one is taken.
  auto take = [&](size_t& u, int32_t& k) {
    bool left = false;
    for (size_t e = 0; e < static_cast<size_t>(edges); ++e) {
      if (edgeTaken[e].load(std::memory_order_acquire)) continue;
      left = true;
      bool no = false;
      if (edgeReady(e) && edgeTaken[e].compare_exchange_strong(no, true, std::memory_order_acq_rel)) {
        k = static_cast<int32_t>(e);
        return Task::kEdge;
      }
    }
    const size_t own = band(u), strips = static_cast<size_t>(S);
    for (size_t b = 0; b < static_cast<size_t>(N); ++b) {
      const size_t j = (own + b) % static_cast<size_t>(N);
      for (const bool flush : {true, false}) {
        if (flush && watched) continue;
        auto& counter = flush ? flushTaken : taken;
        const int32_t K = chunks[j];
        for (size_t i = 0; i < strips; ++i) {
          const size_t v = j * strips + ((b == 0 ? u % strips : 0) + i) % strips;
          int32_t kv = counter[v].load(std::memory_order_acquire);
          left = left || kv < K;
          if (kv < K && (flush ? flushable(v, kv) : paintable(v, kv)) &&
              counter[v].compare_exchange_strong(kv, kv + 1, std::memory_order_acq_rel)) {
            u = v;
            k = kv;
            return flush ? Task::kFlush : Task::kPaint;
          }
        }
      }
    }
    return left ? Task::kNone : Task::kDone;
  };
  auto flushDone = [&](size_t u, int32_t n) {
    flushed[u].store(n + 1, std::memory_order_release);
    flushesLeft.fetch_sub(1, std::memory_order_acq_rel);
  };

  // When watched (one band), the calling thread copies out and reports every
  // chunk that all strips have painted, reading the stop flag before each.
  int32_t reported = 0;
  bool stopped = false;
  auto report = [&] {
    while (reported < chunks[0] && chunkDone[static_cast<size_t>(reported)].load(std::memory_order_acquire) == S) {
      if (settings.stop != nullptr && settings.stop->load(std::memory_order_relaxed)) {
        stopped = true;
        quit.store(true);
        bump();
        return;
      }
      for (int32_t y = rowsTo(0, reported - 1); y < rowsTo(0, reported); ++y) {
        for (const Strip& strip : strips) strip.Flush(y, outputRow(y));
        if (rowDone) rowDone(y);
      }
      for (size_t u = 0; u < static_cast<size_t>(S); ++u) flushDone(u, reported);
      ++reported;
      bump();
    }
  };
  // How far the rows are, for settings.rowsFinished: in proportion to the
  // flushes done, all of them only once the rows held back are out too.
  const int32_t flushes = first[static_cast<size_t>(N)] * S + edges;
  int32_t told = 0;
  auto tell = [&] {
    const int64_t done = int64_t{frame.height} * (flushes - flushesLeft.load(std::memory_order_acquire)) / flushes;
    if (done > told && done < frame.height) settings.rowsFinished(told = static_cast<int32_t>(done));
  };
  // Runs tasks until every one is taken (helpers) or every row is out (the
  // calling thread), or the call is abandoned.
  auto work = [&](bool caller) {
    size_t u = static_cast<size_t>(joined.fetch_add(1) % layout.threads) * static_cast<size_t>(U) /
               static_cast<size_t>(layout.threads);
    int32_t k = 0;
    for (;;) {
      const uint32_t seen = progress.load(std::memory_order_acquire);
      if (caller && watched) report();
      if (caller && !watched && settings.rowsFinished) tell();
      if (quit.load(std::memory_order_acquire)) return;
      if (caller && flushesLeft.load(std::memory_order_acquire) == 0) return;
      const Task task = take(u, k);
      if (task == Task::kDone && !caller) return;
      if (task == Task::kDone || task == Task::kNone) {
        WaitWhile(progress, seen);
        continue;
      }
      if (task == Task::kPaint) {
        const int32_t top = layout.y0[band(u)];
        strips[u].Paint(top + k * C, std::min(layout.y0[band(u) + 1], top + (k + 1) * C), kernels);
        stripDone[u].store(k + 1, std::memory_order_release);
        chunkDone[static_cast<size_t>(first[band(u)] + k)].fetch_add(1, std::memory_order_acq_rel);
      } else if (task == Task::kFlush) {
        flushRows(u, rowsTo(band(u), k - 1), rowsTo(band(u), k));
        flushDone(u, k);
      } else {
        const size_t j = static_cast<size_t>(k) / 2;
        const int32_t end = layout.y0[j + 1];
        if (k % 2 == 0) {
          for (size_t v = j * static_cast<size_t>(S); v < (j + 1) * static_cast<size_t>(S); ++v)
            for (int32_t y = std::max(layout.y0[j], end - brush); y < end; ++y) strips[v].Flush(y, outputRow(y));
        } else {
          for (int32_t y = end; y < end + brush; ++y)
            std::memcpy(outputRow(y), side[j + 1] + static_cast<size_t>(y - end) * rowBytes, rowBytes);
        }
        flushesLeft.fetch_sub(1, std::memory_order_acq_rel);
      }
      bump();
    }
  };

  EngineContext::Job job;
  job.wanted = std::min(layout.threads, U) - 1;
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
  if (!watched && settings.rowsFinished) settings.rowsFinished(frame.height);
  return !stopped;
}

}  // namespace quorvel::oil
