#include "image/oil_fast.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <mutex>
#include <new>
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
// is tall enough, it may be cut into up to N = min(T, H / (2B + 1 + 32),
// 64 MiB / one band's working memory) bands of rows, each cut into C strips:
// each thread paints a band of its own, as one thread would, at the cost of
// one more start of the histograms per band (2B + 1 rows). The bands are cut
// as threads come (see PaintFast); two bands instead go towards each other
// from the picture's first and last rows. Where two bands meet, the rows that
// the other band still reads are held back: a band's last B rows stay in its
// strips' rings, and its first B rows (but the top band's) go to a buffer of
// their own, or stay in its rings where it goes up, until no band reads
// them. Otherwise there is one band, cut into
// S = min(W, T * ceil(max(T, C) / T)) strips that all threads share, each
// adding 2B columns of margin.
//
// The working memory is one Strip::Bytes per strip of every band, each about
//   (W / S + 2B + 1) * (level counts + packed sums per column)
//     + (32 + 2B + 1) * (W / S + 2B) + (3 * 32 + B + 1) * 3 W / S,
// plus (N - 1) * B * 3W for the held rows: it depends on the thread count only
// up to the number of cores.
// Brush and smoothness are clamped as the call clamps them.
struct Layout {
  int32_t threads = 1;
  std::vector<int32_t> x0;  // strip k: columns x0[k] .. x0[k + 1] - 1, in every band
  int32_t bands = 1;        // bands the call may cut the picture into at most
  size_t sideBytes = 0;     // per band but the first: its first B rows
  size_t bytes = 0;

  Layout(const Frame& frame, int32_t brush, int32_t smoothness, int32_t asked, int32_t cores, bool watched) {
    brush = ClampBrush(brush);
    smoothness = ClampSmooth(smoothness);
    threads = std::max(1, std::min(asked > 0 ? asked : cores, cores));
    const int64_t cache = std::min<int64_t>(frame.width, Strip::CacheStrips(frame, brush, smoothness));
    sideBytes = Arena::Rounded(static_cast<size_t>(brush) * 3 * static_cast<size_t>(frame.width));
    if (!watched) {
      const size_t band = Cut(frame, brush, smoothness, cache) + sideBytes;
      bands = static_cast<int32_t>(std::max<int64_t>(
          1, std::min<int64_t>({threads, frame.height / (2 * brush + 1 + kChunkRows),
                                static_cast<int64_t>(kBandsBudget / band)})));
    }
    const int64_t rounds = (std::max<int64_t>(threads, cache) + threads - 1) / threads;
    bytes = static_cast<size_t>(bands) * Cut(frame, brush, smoothness, bands > 1 ? cache : rounds * threads) +
            static_cast<size_t>(bands - 1) * sideBytes;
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
};

}  // namespace

int32_t DefaultThreadCount() { return EngineContext::Get().Cores(); }

void StartHelperThreads() { EngineContext::Get().StartHelpersEarly(); }

namespace {

// A picture turned a quarter, its rows packed.
Frame QuarterTurned(const Frame& frame) {
  return Frame{frame.height, frame.width, static_cast<int32_t>((int64_t{frame.height} * 3 + 3) / 4 * 4)};
}

// How a call paints its picture: as it is, or turned a quarter in a copy.
// The columns' histograms go with a picture's width: one far wider than
// tall (a strip of a panorama, a single row) whose working memory would pass
// 64 MiB takes much less painted turned, in a copy, and turned back; a
// single row of two million pixels would otherwise take about 1 GB. The
// effect is the same either way: its window is square, and equal counts are
// decided by level, not by place.
struct Plan {
  Frame frame;  // what the engine paints: the picture, or its turned copy
  Layout layout;
  size_t copyBytes = 0;  // of the turned copy; 0 when painted as it is

  Plan(const Frame& picture, int32_t brush, int32_t smoothness, int32_t threads, int32_t cores, bool watched)
      : frame(picture), layout(picture, brush, smoothness, threads, cores, watched) {
    if (picture.width <= picture.height || layout.bytes <= kBandsBudget) return;
    const Frame turned = QuarterTurned(picture);
    Layout layoutTurned(turned, brush, smoothness, threads, cores, watched);
    const size_t copy = static_cast<size_t>(turned.stride) * static_cast<size_t>(turned.height);
    if (layoutTurned.bytes + copy < layout.bytes / 2) {
      frame = turned;
      layout = std::move(layoutTurned);
      copyBytes = copy;
    }
  }
  bool Turned() const { return copyBytes != 0; }
  size_t Bytes() const { return layout.bytes + copyBytes; }
};

// Column x of `from`, its f.height pixels, as one row at `row`.
void ColumnToRow(const uint8_t* from, const Frame& f, int32_t x, uint8_t* row) {
  const uint8_t* pixel = from + 3 * static_cast<size_t>(x);
  for (int32_t y = 0; y < f.height; ++y, pixel += f.stride) std::memcpy(row + 3 * static_cast<size_t>(y), pixel, 3);
}

}  // namespace

size_t FastWorkingBytes(const Frame& frame, int32_t brush, int32_t smoothness, int32_t threads, bool watched) {
  if (frame.width < 1 || frame.height < 1) return 0;
  return Plan(frame, brush, smoothness, threads, EngineContext::Get().Cores(), watched).Bytes();
}

int32_t FastBands(const Frame& frame, int32_t brush, int32_t smoothness, int32_t threads, int32_t cores,
                  bool watched) {
  if (frame.width < 1 || frame.height < 1) return 0;
  return Layout(frame, brush, smoothness, threads, cores > 0 ? cores : EngineContext::Get().Cores(), watched).bands;
}

void ReserveWorkingMemory(const Frame& frame, int32_t brush, int32_t smoothness, int32_t threads, bool watched) {
  if (frame.width < 1 || frame.height < 1) return;
  EngineContext& context = EngineContext::Get();
  const EngineContext::Call call(context);
  const Plan plan(frame, brush, smoothness, threads, context.Cores(), watched);
  try {
    context.GiveBack(context.TakeBlock(plan.layout.bytes));
  } catch (const std::bad_alloc&) {
    // Nothing kept: the call will try again.
  }
}

bool PaintFast(const uint8_t* input, uint8_t* output, const Frame& frame, int32_t brush, int32_t smoothness,
               const RowDone& rowDone, const FastSettings& settings) {
  if (frame.width < 1 || frame.height < 1) return true;
  brush = ClampBrush(brush);
  smoothness = ClampSmooth(smoothness);
  EngineContext& context = EngineContext::Get();
  // Somebody watches: rows are reported, or a stop flag is read.
  const bool watched = static_cast<bool>(rowDone) || settings.stop != nullptr;
  const Plan plan(frame, brush, smoothness, settings.threads, settings.cores > 0 ? settings.cores : context.Cores(),
                  watched);
  if (plan.Turned()) {
    // Painted turned in a copy (taken before anything is written), then
    // turned back row by row, each row reported as it is put out. A stop
    // while the copy is painted leaves the output untouched, no row reported.
    const Frame& t = plan.frame;
    std::vector<uint8_t> copy(plan.copyBytes);
    for (int32_t x = 0; x < frame.width; ++x)
      ColumnToRow(input, frame, x, copy.data() + static_cast<size_t>(x) * static_cast<size_t>(t.stride));
    FastSettings inner = settings;
    inner.rowsFinished = nullptr;
    if (!PaintFast(copy.data(), copy.data(), t, brush, smoothness, nullptr, inner)) return false;
    for (int32_t y = 0; y < frame.height; ++y) {
      ColumnToRow(copy.data(), t, y, output + static_cast<size_t>(y) * static_cast<size_t>(frame.stride));
      if (rowDone) rowDone(y);
      if (settings.stop != nullptr && settings.stop->load(std::memory_order_relaxed) && y + 1 < frame.height) return false;
    }
    if (!watched && settings.rowsFinished) settings.rowsFinished(frame.height);
    return true;
  }
  // Under way until the very end, after its block is given back.
  const EngineContext::Call call(context);
  const Layout& layout = plan.layout;
  const RowKernels kernels = settings.kernel == Kernel::kScalar ? ScalarKernels() : SimdKernels();
  const int32_t C = kChunkRows, h = frame.height;
  const int32_t S = layout.Strips(), N = layout.bands, U = N * S;
  const bool helpers = std::min(layout.threads, U) > 1 && !settings.callerOnlyForTest;

  // A new helper thread takes a while to come up: in the first call that
  // wants one, it starts before the working memory is set up.
  if (helpers) context.StartHelpersEarly();

  // Everything is had before the first pixel is written: one block for all
  // strips of every band and the bands' buffers, kept for later calls when
  // this one is done.
  uint8_t table[kIntensitySums];
  for (int32_t i = 0; i < kIntensitySums; ++i) table[i] = static_cast<uint8_t>(Level(i, smoothness));
  const Source source{input, frame, table};
  struct Lease {
    EngineContext& context;
    Block block;
    ~Lease() { context.GiveBack(std::move(block)); }
  } lease{context, context.TakeBlock(layout.bytes)};
  Arena arena(lease.block);
  // Unit u is strip u % S of band u / S.
  std::vector<Strip> strips;
  strips.reserve(static_cast<size_t>(U));
  for (size_t j = 0; j < static_cast<size_t>(N); ++j)
    for (size_t k = 0; k < static_cast<size_t>(S); ++k)
      strips.emplace_back(source, brush, smoothness, layout.x0[k], layout.x0[k + 1] - layout.x0[k], C, arena,
                          lease.block.fresh());
  std::vector<uint8_t*> side(static_cast<size_t>(N), nullptr);
  for (size_t j = 1; j < static_cast<size_t>(N); ++j) side[j] = arena.Take<uint8_t>(layout.sideBytes).get();
  const size_t stride = static_cast<size_t>(frame.stride), rowBytes = 3 * static_cast<size_t>(frame.width);
  auto outputRow = [&](int32_t y) { return output + static_cast<size_t>(y) * stride; };

  // The bands of rows. The first is the whole picture at the start; a thread
  // that finds nothing to do while a band is free (a helper that has just
  // joined) cuts the band with most rows still to paint in two, so however
  // late a helper comes, the threads end at about the same time, and a call
  // no helper joins is painted as by one thread. Everything below is guarded
  // by `mutex`, taken once per task: tasks are chunks of 32 rows.
  //
  // With two bands at most, the second instead goes up from the picture's
  // last row, and the two take chunks from the rows between them until they
  // meet, wherever that is: the threads end together however unevenly the
  // picture's rows cost, and the second band starts with B + 1 rows in its
  // histograms instead of 2B + 1. Until then both bands are open: the first
  // band's end and the second's top are where their chunks have reached.
  struct Band {
    int32_t top = 0, end = 0, chunks = 0;
    int32_t below = -1;       // the band below, or -1
    bool heldTaken = false;   // the band's last B rows, for the band below
    bool sideTaken = false;   // the band's first B rows, from its buffer (or, going up, its rings)
    bool up = false;          // painted from its last row up: chunk k ends k chunks above its end
    bool open = false;        // meeting the other band, not met yet
  };
  std::mutex mutex;
  std::vector<Band> bands(static_cast<size_t>(N));
  int32_t used = 1;
  const int32_t most = (h + C - 1) / C;  // chunks of a band at most
  bands[0].end = h;
  bands[0].chunks = most;
  std::vector<int32_t> chunkDone(static_cast<size_t>(N) * static_cast<size_t>(most));  // [band][chunk]: strips painted
  std::vector<int32_t> taken(static_cast<size_t>(U)), painted(static_cast<size_t>(U));    // chunks, per unit
  std::vector<int32_t> flushTaken(static_cast<size_t>(U)), flushed(static_cast<size_t>(U));
  int32_t tasksLeft = most * S;  // flushes and copies where bands meet, not yet done
  int64_t stripRowsOut = 0;      // strips' rows copied to the output: h * S at the end

  auto band = [&](size_t u) { return u / static_cast<size_t>(S); };
  auto allPainted = [&](size_t j, int32_t n) {  // chunk n of band j, or its last one
    const Band& b = bands[j];
    return chunkDone[j * static_cast<size_t>(most) + static_cast<size_t>(std::min(n, b.chunks - 1))] == S;
  };
  // Output rows of band j above rowsTo(j, n) are final once its chunk n is
  // painted in every strip: their input rows have left every window of the
  // band still to come. Going up, those from rowsFrom(j, n) down.
  auto rowsTo = [&](size_t j, int32_t n) {
    const Band& b = bands[j];
    return n < 0 ? b.top : n == b.chunks - 1 && !b.open ? b.end : std::max(b.top, b.top + (n + 1) * C - brush - 1);
  };
  auto rowsFrom = [&](size_t j, int32_t n) {
    const Band& b = bands[j];
    return n < 0 ? b.end : n == b.chunks - 1 && !b.open ? b.top : std::min(b.end, b.end - (n + 1) * C + brush + 1);
  };
  // The rows of chunk k of band b.
  auto chunkRows = [&](const Band& b, int32_t k, int32_t& y, int32_t& yEnd) {
    if (b.up) {
      yEnd = b.end - k * C;
      y = std::max(b.top, yEnd - C);
    } else {
      y = b.top + k * C;
      yEnd = std::min(b.end, y + C);
    }
  };
  // The next chunk for open band j, from the rows between the two bands:
  // C of them, or all that are left when that is no more, the bands then
  // having met.
  auto claim = [&](size_t j) {
    Band& upper = bands[0];
    Band& lower = bands[1];
    const bool last = lower.top - upper.end <= C;
    if (j == 0) {
      upper.end = last ? lower.top : upper.end + C;
    } else {
      lower.top = last ? upper.end : lower.top - C;
    }
    if (last) upper.open = lower.open = false;
    ++bands[j].chunks;
    tasksLeft += S;
  };

  struct Task {
    enum Kind { kPaint, kFlush, kHeld, kSide, kNone, kDone } kind = kNone;
    size_t u = 0;            // the unit (kPaint, kFlush) or band (kHeld, kSide)
    int32_t k = 0;           // the chunk
    int32_t y = 0, yEnd = 0; // its rows
    int32_t top = 0, end = 0;
    bool above = false, below = false;  // bands there
    bool up = false;                    // the band goes up
  };
  // Where band j can be cut in two: at a row below every chunk already
  // taken, leaving both parts at least 2B + 1 rows (so that the rows one
  // holds back for the other do not overlap) and the new one two chunks.
  // Returns that row, or 0. The rows not yet painted are shared out, the new
  // band paying for its start: its 2B + 1 rows entering the histograms, each
  // worth about a quarter of a painted row, less with many levels, where the
  // window's counts take most of a row's time.
  const int32_t startRows = (2 * brush + 1) * (510 - smoothness) / 2040;
  auto cut = [&](size_t j) {
    const Band& b = bands[j];
    int32_t started = 0, done = b.chunks;
    for (size_t v = j * static_cast<size_t>(S); v < (j + 1) * static_cast<size_t>(S); ++v) {
      started = std::max(started, taken[v]);
      done = std::min(done, painted[v]);
    }
    const int32_t from = b.top + done * C;
    // Never inside a chunk already taken: a paint in flight could read
    // input rows the new band, painting in place, has already overwritten.
    const int32_t m = std::max(b.top + started * C, from + (b.end - from + startRows) / 2);
    const int32_t least = 2 * brush + 1;
    return m - b.top >= least && b.end - m >= std::max(least, 2 * C) ? m : 0;
  };
  auto split = [&]() -> int32_t {
    if (used >= N) return -1;
    if (N == 2) {
      // The second band goes up from the last row. Each band keeps at least
      // 2B + 1 rows (so that the rows one holds back for the other do not
      // overlap): the first those its chunks already taken cover, or more.
      Band& upper = bands[0];
      Band& lower = bands[1];
      int32_t started = 0;
      for (size_t v = 0; v < static_cast<size_t>(S); ++v) started = std::max(started, taken[v]);
      const int32_t least = (2 * brush + 1 + C - 1) / C;
      const int32_t kept = std::max(started, least);
      if ((kept + least) * C > h) return -1;
      tasksLeft += (kept + least - upper.chunks) * S + 2;
      upper.end = kept * C;
      upper.chunks = kept;
      upper.below = 1;
      lower.up = true;
      lower.top = h - least * C;
      lower.end = h;
      lower.chunks = least;
      upper.open = lower.open = lower.top > upper.end;
      used = 2;
      return 1;
    }
    size_t best = 0;
    int32_t bestRows = 0, bestAt = 0;
    for (size_t j = 0; j < static_cast<size_t>(used); ++j) {
      const int32_t m = cut(j);
      if (m > 0 && bands[j].end - m > bestRows) {
        best = j;
        bestAt = m;
        bestRows = bands[j].end - m;
      }
    }
    if (bestAt == 0) return -1;
    const size_t n = static_cast<size_t>(used++);
    Band& b = bands[best];
    Band& fresh = bands[n];
    fresh.top = bestAt;
    fresh.end = b.end;
    fresh.chunks = (fresh.end - fresh.top + C - 1) / C;
    fresh.below = b.below;
    // The band keeps its chunks down to the cut, the last one maybe short.
    const int32_t keep = (bestAt - b.top + C - 1) / C;
    tasksLeft += (fresh.chunks + keep - b.chunks) * S + 2;
    b.end = bestAt;
    b.chunks = keep;
    b.below = static_cast<int32_t>(n);
    return static_cast<int32_t>(n);
  };
  // Takes a task, from the thread's own band first, its own unit first and
  // the band's other strips after it, flushes before painting; then from the
  // other bands; then a new band cut off the largest. kNone when none is
  // ready yet, kDone when every one is taken.
  auto scan = [&](size_t& u) {
    Task t;
    bool left = false;
    // Where two bands meet: the upper band's last B rows, out of its rings
    // once the lower band has painted its row top + B (it reads them no more),
    // and the lower band's first B rows, out of its buffer once the upper
    // band is done and the lower one has put them there.
    for (size_t j = 0; j < static_cast<size_t>(used); ++j) {
      Band& b = bands[j];
      if (b.below < 0) continue;
      const size_t n = static_cast<size_t>(b.below);
      Band& lower = bands[n];
      left = left || !b.heldTaken || !lower.sideTaken;
      if (b.open || !allPainted(j, b.chunks)) continue;
      if (lower.up) {
        // A band going up reads the rows above it until its last chunk.
        if (lower.open || !allPainted(n, lower.chunks)) continue;
        if (!lower.sideTaken) {
          // Its first B rows, kept in its rings for the band above, which is done.
          lower.sideTaken = true;
          t.kind = Task::kHeld;
          t.u = n;
          t.y = lower.top;
          t.yEnd = std::min(lower.end, lower.top + brush);
          return t;
        }
      }
      if (!b.heldTaken && (lower.up || allPainted(n, brush / C))) {
        b.heldTaken = true;
        t.kind = Task::kHeld;
        t.u = j;
        t.y = std::max(b.top, b.end - brush);
        t.yEnd = b.end;
        return t;
      }
      const int32_t sideChunk = std::min(lower.chunks - 1, (2 * brush + C) / C - 1);
      bool ready = !lower.sideTaken;
      for (size_t v = n * static_cast<size_t>(S); ready && v < (n + 1) * static_cast<size_t>(S); ++v)
        ready = flushed[v] > sideChunk;
      if (ready) {
        lower.sideTaken = true;
        t.kind = Task::kSide;
        t.u = n;
        t.y = lower.top;
        t.yEnd = lower.top + brush;
        return t;
      }
    }
    const size_t own = band(u), strideS = static_cast<size_t>(S);
    for (size_t i = 0; i < static_cast<size_t>(used); ++i) {
      const size_t j = (own + i) % static_cast<size_t>(used);
      const Band& b = bands[j];
      for (const bool flush : {true, false}) {
        if (flush && watched) continue;
        for (size_t s = 0; s < strideS; ++s) {
          const size_t v = j * strideS + ((i == 0 ? u % strideS : 0) + s) % strideS;
          const int32_t k = flush ? flushTaken[v] : taken[v];
          left = left || k < b.chunks || b.open;
          // An open band's last chunk so far is flushed once it is not the
          // last, or the bands have met.
          const bool ready = flush ? k < b.chunks &&
                                         chunkDone[j * static_cast<size_t>(most) + static_cast<size_t>(k)] == S &&
                                         flushed[v] == k && (k + 1 < b.chunks || !b.open)
                                   : painted[v] == k && flushed[v] >= k - 2 && (k < b.chunks || b.open);
          if (!ready) continue;
          if (k == b.chunks) claim(j);
          u = v;
          t.u = v;
          t.k = k;
          t.top = b.top;
          t.end = b.end;
          t.above = j != 0;
          t.below = b.below >= 0;
          t.up = b.up;
          if (flush) {
            ++flushTaken[v];
            t.kind = Task::kFlush;
            t.y = b.up ? rowsFrom(j, k) : rowsTo(j, k - 1);
            t.yEnd = b.up ? rowsFrom(j, k - 1) : rowsTo(j, k);
          } else {
            ++taken[v];
            t.kind = Task::kPaint;
            chunkRows(b, k, t.y, t.yEnd);
          }
          return t;
        }
      }
    }
    t.kind = left ? Task::kNone : Task::kDone;
    return t;
  };
  auto take = [&](size_t& u) {
    // A thread whose band is not cut yet cuts it first.
    Task t;
    if (band(u) < static_cast<size_t>(used)) t = scan(u);
    if ((t.kind == Task::kNone || t.kind == Task::kDone) && !watched) {
      const int32_t n = split();
      if (n >= 0) u = static_cast<size_t>(n) * static_cast<size_t>(S);
      t = scan(u);
    }
    return t;
  };
  // Marks a task done.
  auto complete = [&](const Task& t) {
    switch (t.kind) {
      case Task::kPaint:
        ++painted[t.u];
        ++chunkDone[band(t.u) * static_cast<size_t>(most) + static_cast<size_t>(t.k)];
        break;
      case Task::kFlush:
        ++flushed[t.u];
        --tasksLeft;
        break;
      case Task::kHeld:
      case Task::kSide:
        stripRowsOut += int64_t{t.yEnd - t.y} * S;
        --tasksLeft;
        break;
      default:
        break;
    }
  };
  // Copies unit u's part of band rows t.y .. t.yEnd - 1 out of its ring: the
  // rows the band above still reads to the band's buffer (or, going up,
  // nowhere yet), those the band below still reads nowhere yet. Returns the
  // rows copied to the output.
  auto flushRows = [&](const Task& t) {
    int32_t out = 0;
    for (int32_t y = t.y; y < t.yEnd; ++y) {
      if (t.below && y >= t.end - brush) continue;
      if (t.up && y < t.top + brush) continue;
      if (t.above && y < t.top + brush) {
        strips[t.u].Flush(y, side[band(t.u)] + static_cast<size_t>(y - t.top) * rowBytes);
      } else {
        strips[t.u].Flush(y, outputRow(y));
        ++out;
      }
    }
    return out;
  };
  auto run = [&](const Task& t) {
    switch (t.kind) {
      case Task::kPaint:
        if (t.up) {
          strips[t.u].PaintUp(t.y, t.yEnd, kernels);
        } else {
          strips[t.u].Paint(t.y, t.yEnd, kernels);
        }
        return 0;
      case Task::kFlush:
        return flushRows(t);
      case Task::kHeld:
        for (size_t v = t.u * static_cast<size_t>(S); v < (t.u + 1) * static_cast<size_t>(S); ++v)
          for (int32_t y = t.y; y < t.yEnd; ++y) strips[v].Flush(y, outputRow(y));
        return 0;
      case Task::kSide:
        for (int32_t y = t.y; y < t.yEnd; ++y)
          std::memcpy(outputRow(y), side[t.u] + static_cast<size_t>(y - t.y) * rowBytes, rowBytes);
        return 0;
      default:
        return 0;
    }
  };

  std::atomic<bool> quit{false};
  std::atomic<uint32_t> progress{0};  // bumped whenever a task is done
  auto bump = [&] {
    progress.fetch_add(1, std::memory_order_release);
    WakeAll(progress);
  };

  // When watched (one band), the calling thread copies out and reports every
  // chunk that all strips have painted, one row from every strip and then its
  // report, so that a reported row has every row below it still as it was;
  // the stop flag is read before each chunk.
  int32_t reported = 0;
  bool stopped = false;
  auto report = [&] {
    for (;;) {
      int32_t y = 0, yEnd = 0;
      {
        std::lock_guard lock(mutex);
        if (reported >= bands[0].chunks || chunkDone[static_cast<size_t>(reported)] != S) return;
        y = rowsTo(0, reported - 1);
        yEnd = rowsTo(0, reported);
      }
      if (settings.stop != nullptr && settings.stop->load(std::memory_order_relaxed)) {
        stopped = true;
        quit.store(true);
        bump();
        return;
      }
      for (; y < yEnd; ++y) {
        for (size_t u = 0; u < static_cast<size_t>(S); ++u) strips[u].Flush(y, outputRow(y));
        if (rowDone) rowDone(y);
      }
      {
        std::lock_guard lock(mutex);
        for (size_t u = 0; u < static_cast<size_t>(S); ++u) ++flushed[u];
        tasksLeft -= S;
      }
      ++reported;
      bump();
    }
  };
  // How far the rows are, for settings.rowsFinished.
  int32_t told = 0;
  auto tell = [&] {
    int64_t done = 0;
    {
      std::lock_guard lock(mutex);
      done = stripRowsOut / S;
    }
    if (done > told && done < h) settings.rowsFinished(told = static_cast<int32_t>(done));
  };
  // Runs tasks until every one is taken (helpers) or done (the calling
  // thread), or the call is abandoned.
  std::atomic<int32_t> joined{0};
  auto work = [&](bool caller) {
    // A helper starts on a band of its own, cut off the largest as it joins.
    size_t u = caller ? 0 : std::min(static_cast<size_t>(U) - 1, static_cast<size_t>(joined.fetch_add(1) + 1) *
                                                                    static_cast<size_t>(S));
    int32_t paintedHere = 0;
    for (;;) {
      const uint32_t seen = progress.load(std::memory_order_acquire);
      // Calls at once outnumber the cores with the helpers: a helper leaves
      // between tasks, and the caller paints what it would have.
      if (!caller && context.Crowded()) return;
      if (caller && watched) report();
      if (caller && !watched && settings.rowsFinished) tell();
      if (quit.load(std::memory_order_acquire)) return;
      Task t;
      {
        std::lock_guard lock(mutex);
        if (caller && tasksLeft == 0) return;
        if (caller && settings.splitEveryForTest > 0 && paintedHere >= settings.splitEveryForTest) {
          paintedHere = 0;
          // Two bands meeting: the caller then takes turns between them.
          if (split() < 0 && N == 2 && used == 2) u = band(u) == 0 ? static_cast<size_t>(S) : 0;
        }
        t = take(u);
      }
      if (t.kind == Task::kDone && !caller) return;
      if (t.kind == Task::kDone || t.kind == Task::kNone) {
        WaitWhile(progress, seen);
        continue;
      }
      const int32_t out = run(t);
      if (t.kind == Task::kPaint) ++paintedHere;
      {
        std::lock_guard lock(mutex);
        stripRowsOut += out;
        complete(t);
      }
      bump();
    }
  };

  EngineContext::Job job;
  job.wanted = helpers ? std::min(layout.threads, U) - 1 : 0;
  job.help = [&] { work(false); };
  job.wake = bump;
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
  if (!watched && settings.rowsFinished) settings.rowsFinished(h);
  return !stopped;
}

}  // namespace quorvel::oil
