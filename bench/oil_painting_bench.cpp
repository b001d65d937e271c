// OilPainting (the fast engine, through Cimage) on the default photo
// (1024 x 768) and on a 4096 x 3072 picture made by tiling it, on one thread
// and on every core (threads 0), with nobody watching and with the rows
// reported to a subscriber as in the window, beside the serpentine scan.
//
//   build/quorvel_bench --benchmark_min_time=1
#include <benchmark/benchmark.h>

#include <cstring>
#include <vector>

#include "image/cimage.h"
#include "image/oil_painting.h"
#include "platform/picture_loader.h"

namespace {

using namespace quorvel;

// The default photo as Cimage holds it, tiled `tiles` x `tiles` times.
const std::vector<uint8_t>& Photo(int tiles, int32_t& width, int32_t& height, int32_t& stride) {
  static std::vector<uint8_t> cache[5];
  Cimage photo;
  photo.LoadPictureFromStdPicture(LoadPicture(QUORVEL_ASSETS "/default-picture.jpg"));
  width = photo.Width() * tiles;
  height = photo.Height() * tiles;
  stride = (3 * width + 3) & ~3;
  auto& bytes = cache[tiles];
  if (bytes.empty()) {
    bytes.resize(size_t(stride) * height);
    for (int32_t y = 0; y < height; ++y)
      for (int tx = 0; tx < tiles; ++tx)
        std::memcpy(bytes.data() + size_t(y) * stride + size_t(tx) * photo.Width() * 3,
                    photo.PixelBytes().data() + size_t(y % photo.Height()) * photo.Stride(), size_t(photo.Width()) * 3);
  }
  return bytes;
}

// A subscriber to Progressing, as the window has: the rows are then reported
// in order and the engine keeps to the way that allows it.
struct Watcher : CimageEvents {
  int32_t last = -1;
  void Progressing(int32_t& Value) override { last = Value; }
};

void Paint(benchmark::State& state, bool watched) {
  const int tiles = static_cast<int>(state.range(0));
  int32_t w = 0, h = 0, stride = 0;
  const auto& photo = Photo(tiles, w, h, stride);
  Cimage img;
  img.CreateNewImage(w, h);
  img.SetThreadCount(static_cast<int32_t>(state.range(3)));
  Watcher watcher;
  if (watched) img.SetEventSink(&watcher);
  for (auto _ : state) {
    state.PauseTiming();
    std::memcpy(img.PixelBytes().data(), photo.data(), photo.size());
    state.ResumeTiming();
    int32_t b = static_cast<int32_t>(state.range(1)), s = static_cast<int32_t>(state.range(2));
    img.OilPainting(b, s);
    benchmark::DoNotOptimize(img.PixelBytes().data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t{w} * h);
  state.SetLabel(std::to_string(w) + "x" + std::to_string(h));
}

void BM_OilPainting(benchmark::State& state) { Paint(state, false); }
void BM_OilPaintingRowsReported(benchmark::State& state) { Paint(state, true); }

void BM_Serpentine(benchmark::State& state) {
  int32_t w = 0, h = 0, stride = 0;
  const auto& photo = Photo(static_cast<int>(state.range(0)), w, h, stride);
  std::vector<uint8_t> out = photo;
  for (auto _ : state) {
    oil::PaintSerpentine(photo.data(), out.data(), oil::Frame{w, h, stride}, static_cast<int32_t>(state.range(1)),
                         static_cast<int32_t>(state.range(2)), nullptr);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * int64_t{w} * h);
}

void Cases(benchmark::internal::Benchmark* b, bool threads) {
  const int64_t params[][3] = {{1, 3, 50},  {1, 20, 20}, {1, 100, 20}, {1, 20, 255},
                               {1, 100, 255}, {1, 3, 20},  {1, 3, 255},  {4, 20, 20}};
  for (const auto& p : params) {
    if (!threads) {
      b->Args({p[0], p[1], p[2]});
      continue;
    }
    for (int64_t t : {1, 0}) b->Args({p[0], p[1], p[2], t});
  }
}

BENCHMARK(BM_OilPainting)
    ->ArgNames({"tiles", "brush", "smooth", "threads"})
    ->Apply([](benchmark::internal::Benchmark* b) { Cases(b, true); })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_OilPaintingRowsReported)
    ->ArgNames({"tiles", "brush", "smooth", "threads"})
    ->Apply([](benchmark::internal::Benchmark* b) { Cases(b, true); })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

// At 256 levels the time steps up once, where a window's counts stop fitting
// a byte (brush 7 to 8), and falls again from brush 16, where only the levels
// that can win are counted.
void BM_OilPaintingBrushSweep(benchmark::State& state) { Paint(state, false); }
BENCHMARK(BM_OilPaintingBrushSweep)
    ->ArgNames({"tiles", "brush", "smooth", "threads"})
    ->Apply([](benchmark::internal::Benchmark* b) {
      for (int64_t brush : {3, 7, 8, 12, 20, 50, 100}) b->Args({1, brush, 255, 0});
    })
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime();

BENCHMARK(BM_Serpentine)
    ->ArgNames({"tiles", "brush", "smooth"})
    ->Apply([](benchmark::internal::Benchmark* b) { Cases(b, false); })
    ->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
