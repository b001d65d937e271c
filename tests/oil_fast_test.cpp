// The fast engine against the direct definition and the serpentine scan, on
// every kernel this processor can run and with several thread counts.
#include <gtest/gtest.h>

#if !defined(_WIN32)
#include <sys/wait.h>
#include <unistd.h>
#endif
#include <algorithm>
#include <array>
#include <chrono>
#include <atomic>
#include <cstring>
#include <functional>
#include <new>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "image/cimage.h"
#include "image/oil_band.h"
#include "image/oil_context.h"
#include "image/oil_fast.h"
#include "image/oil_kernels.h"
#include "image/oil_painting.h"
#include "oil_oracle.h"

namespace quorvel {
namespace {

using testing::BruteForceOil;
using testing::Picture;
using testing::RandomPicture;

struct KernelChoice {
  std::string name;
  oil::Kernel kernel;
  int64_t target;  // Highway target to allow; 0 for the plain kernel
};

// The plain C++ kernel and every SIMD target compiled in that this processor runs.
std::vector<KernelChoice> Kernels() {
  std::vector<KernelChoice> all = {{"plain", oil::Kernel::kScalar, 0}};
  for (const oil::SimdTarget& t : oil::SimdTargets()) all.push_back({t.name, oil::Kernel::kSimd, t.target});
  return all;
}

// Selects a kernel for the engine, and restores the processor's own choice.
class UseKernel {
 public:
  explicit UseKernel(const KernelChoice& k) {
    if (k.target != 0) oil::UseSimdTargetForTest(k.target);
  }
  ~UseKernel() { oil::UseSimdTargetForTest(0); }
};

enum class Buffers { kInPlace, kSeparate };

// The engine on a copy of `in`, painted in place as Cimage does, or into a
// separate output. Padding bytes are carried over: the engine must leave them.
Picture Fast(const Picture& in, int32_t b, int32_t s, int32_t threads, oil::Kernel kernel,
             Buffers buffers = Buffers::kInPlace, int32_t cores = 0) {
  Picture out = in;
  const uint8_t* from = buffers == Buffers::kInPlace ? out.bytes.data() : in.bytes.data();
  oil::FastSettings settings = oil::ThreadsAndKernel(threads, kernel);
  settings.cores = cores;
  oil::PaintFast(from, out.bytes.data(), oil::Frame{in.width, in.height, in.stride}, b, s, nullptr, settings);
  return out;
}

Picture Serpentine(const Picture& in, int32_t b, int32_t s) {
  Picture out = in;
  oil::PaintSerpentine(in.bytes.data(), out.bytes.data(), oil::Frame{in.width, in.height, in.stride}, b, s, nullptr);
  return out;
}

TEST(OilFast, EachSimdTargetIsReallySelected) {
  for (const auto& k : Kernels()) {
    if (k.target == 0) continue;
    UseKernel use(k);
    EXPECT_EQ(std::string(oil::SimdTargetName()), k.name);
  }
}

TEST(OilFast, MeansAreTruncatedExactlyAtEveryBoundary) {
  // Only whole quotients and those just below the next whole number are at
  // risk; try both, and a middle value, for every count a window can hold.
  std::vector<uint32_t> sums;
  std::vector<uint8_t> expected;
  for (uint32_t n = 1; n <= 201 * 201; ++n) {
    for (uint32_t q : {0u, 1u, 2u, 127u, 128u, 200u, 254u, 255u}) {
      const uint32_t top = q < 255 ? q * n + n - 1 : q * n;
      sums.insert(sums.end(), {q * n, top, q * n + (top - q * n) / 2, n});
      expected.insert(expected.end(), {uint8_t(q), uint8_t(q), uint8_t(q)});
    }
  }
  const int32_t width = static_cast<int32_t>(expected.size() / 3);
  for (const auto& k : Kernels()) {
    UseKernel use(k);
    const oil::MeanRowFn meanRow = k.target == 0 ? oil::ScalarKernels().meanRow : oil::SimdKernels().meanRow;
    std::vector<uint8_t> out(expected.size() + 1, 0xEE);
    meanRow(sums.data(), out.data(), width);
    EXPECT_EQ(out.back(), 0xEE) << k.name;  // nothing past the row
    out.pop_back();
    EXPECT_EQ(out, expected) << k.name;
    // Short rows: nothing written past the last pixel, whichever path ends the row.
    for (int32_t short_width = 1; short_width <= 40; ++short_width) {
      std::vector<uint8_t> part(3 * size_t(short_width) + 16, 0xEE);
      meanRow(sums.data() + 4 * 1000, part.data(), short_width);
      const auto from = expected.begin() + 3 * 1000;
      EXPECT_TRUE(std::equal(from, from + 3 * short_width, part.begin())) << k.name << ", width " << short_width;
      EXPECT_EQ(std::count(part.begin() + 3 * short_width, part.end(), 0xEE), 16) << k.name << ", width " << short_width;
    }
  }
}

TEST(OilFast, PackedMeansAreTruncatedExactlyAtEveryBoundary) {
  // The same boundaries from packed sums, for every count each lane width
  // serves (16-bit lanes up to brush 7, 21-bit ones up to brush 44), each
  // channel at a different point so that a channel taken from the wrong
  // bits shows.
  const struct {
    int32_t shift;
    uint32_t most;
  } widths[] = {{16, 15 * 15}, {21, 89 * 89}};
  for (const auto& lanes : widths) {
    std::vector<uint64_t> sums;
    std::vector<uint16_t> counts;
    std::vector<uint8_t> expected;
    for (uint32_t n = 1; n <= lanes.most; ++n) {
      for (uint32_t q : {0u, 1u, 2u, 127u, 128u, 200u, 254u, 255u}) {
        const uint32_t top = q < 255 ? q * n + n - 1 : q * n;
        const uint32_t p = q == 0 ? 255 : q - 1;  // red's quotient, below green's
        sums.push_back(uint64_t{q * n} | uint64_t{top} << lanes.shift | uint64_t{p * n + n / 2} << 2 * lanes.shift);
        counts.push_back(static_cast<uint16_t>(n));
        expected.insert(expected.end(), {uint8_t(q), uint8_t(q), uint8_t(p)});
      }
    }
    const int32_t width = static_cast<int32_t>(counts.size());
    for (const auto& k : Kernels()) {
      UseKernel use(k);
      SCOPED_TRACE(std::string(k.name) + ", shift " + std::to_string(lanes.shift));
      const oil::MeanPackedRowFn meanRow =
          k.target == 0 ? oil::ScalarKernels().meanPackedRow : oil::SimdKernels().meanPackedRow;
      std::vector<uint8_t> out(expected.size() + 1, 0xEE);
      meanRow(sums.data(), counts.data(), lanes.shift, out.data(), width);
      EXPECT_EQ(out.back(), 0xEE);  // nothing past the row
      out.pop_back();
      EXPECT_EQ(out, expected);
      for (int32_t short_width = 1; short_width <= 40; ++short_width) {
        std::vector<uint8_t> part(3 * size_t(short_width) + 16, 0xEE);
        meanRow(sums.data() + 1000, counts.data() + 1000, lanes.shift, part.data(), short_width);
        const auto from = expected.begin() + 3 * 1000;
        EXPECT_TRUE(std::equal(from, from + 3 * short_width, part.begin())) << "width " << short_width;
        EXPECT_EQ(std::count(part.begin() + 3 * short_width, part.end(), 0xEE), 16) << "width " << short_width;
      }
    }
  }
}

// Every intensity sum at every smoothness: the level each kernel gives a
// pixel entering the histograms is the level table's, and its packed colours
// are its own, in both lane widths, for rows of every length around the
// vectors' 16 pixels.
TEST(OilFast, PixelRowsGiveTheTablesLevelsAndPackedColours) {
  std::vector<uint8_t> row;
  for (int i = 0; i < oil::kIntensitySums; ++i) {
    // A pixel of sum i, its channels spread unevenly.
    const int green = std::min(255, i / 3), rest = i - 2 * green;
    const int blue = std::min(255, rest), red = rest - blue;
    row.insert(row.end(), {uint8_t(blue), uint8_t(green), uint8_t(red)});
  }
  for (int i = 0; i < 300; ++i) row.insert(row.end(), {uint8_t(i * 37), uint8_t(i * 101 + 7), uint8_t(255 - i * 13)});
  const int32_t count = static_cast<int32_t>(row.size() / 3);
  for (const auto& k : Kernels()) {
    UseKernel use(k);
    const oil::PixelRowFn pixelRow = k.target == 0 ? oil::ScalarKernels().pixelRow : oil::SimdKernels().pixelRow;
    for (int32_t smooth = 0; smooth <= 255; ++smooth) {
      const std::array<int32_t, oil::kIntensitySums> levels32 = oil::LevelTable(smooth);
      std::vector<uint8_t> table(levels32.begin(), levels32.end());
      for (int32_t shift : {16, 21}) {
        SCOPED_TRACE(std::string(k.name) + ", smoothness " + std::to_string(smooth) + ", shift " + std::to_string(shift));
        for (int32_t n : {count, 1, 15, 16, 17, 33}) {
          std::vector<uint8_t> levels(size_t(n) + 1, 0xEE);
          std::vector<uint64_t> packed(size_t(n) + 1, 0xEE);
          const uint8_t* pixels = row.data() + 3 * size_t(count - n);  // the row's end: the random pixels
          if (n == count) pixels = row.data();
          pixelRow(oil::PixelRowArgs{pixels, n, smooth, table.data(), shift, levels.data(), packed.data()});
          int wrong = 0;
          for (int32_t x = 0; x < n; ++x) {
            const uint8_t* p = pixels + 3 * x;
            const uint64_t want = uint64_t{p[0]} | uint64_t{p[1]} << shift | uint64_t{p[2]} << 2 * shift;
            wrong += levels[size_t(x)] != table[size_t(p[0] + 2 * p[1] + p[2])] || packed[size_t(x)] != want;
          }
          EXPECT_EQ(wrong, 0) << "row of " << n;
          EXPECT_EQ(levels.back(), 0xEE);
          EXPECT_EQ(packed.back(), 0xEEu);
        }
      }
    }
  }
}

// A window's column sums added up afresh, packed as they are or widened from
// 16-bit lanes, for every count up to the widest window and past the
// vectors' lengths.
TEST(OilFast, ColumnSumsAddUpEveryColumnOnce) {
  std::vector<uint64_t> columns;
  for (int i = 0; i < 201; ++i) {
    const uint64_t blue = uint64_t(i * 211 % 51256), green = uint64_t(51255 - i * 97 % 51256), red = uint64_t(i * i % 51256);
    columns.push_back(blue | green << 16 | red << 32);
  }
  for (const auto& k : Kernels()) {
    UseKernel use(k);
    SCOPED_TRACE(k.name);
    const oil::RowKernels kernels = k.target == 0 ? oil::ScalarKernels() : oil::SimdKernels();
    for (int32_t count = 0; count <= 201; ++count) {
      uint64_t packed = 0;
      uint32_t wide[4] = {0, 0, 0, 0};
      for (int32_t i = 0; i < count; ++i) {
        packed += columns[size_t(i)] & 0xFFFF;  // one lane alone, so that it cannot carry over
        for (int c = 0; c < 3; ++c) wide[c] += uint32_t(columns[size_t(i)] >> (16 * c) & 0xFFFF);
      }
      std::vector<uint64_t> blueOnly(columns.begin(), columns.begin() + count);
      for (uint64_t& v : blueOnly) v &= 0xFFFF;
      EXPECT_EQ(kernels.sumColumns(blueOnly.data(), count), packed) << count;
      uint32_t got[4] = {1, 1, 1, 1};
      kernels.sumColumnsWide(columns.data(), count, got);
      EXPECT_TRUE(got[0] == wide[0] && got[1] == wide[1] && got[2] == wide[2] && got[3] == 0) << count;
    }
  }
}

// Small pictures against the direct definition, with every kernel and thread
// count: edges, bands of one row, brushes past the picture, the level counts
// around the SIMD block size, and palettes that make ties common.
TEST(OilFast, MatchesTheDirectDefinition) {
  const struct {
    int32_t w, h, brush, smooth, palette;
  } cases[] = {
      {1, 1, 1, 50, 0},    {1, 1, 100, 255, 0},  {1, 23, 2, 20, 3},   {23, 1, 2, 254, 3},  {1, 9, 20, 0, 0},
      {9, 1, 20, 255, 0},  {5, 3, 1, 1, 2},      {7, 5, 3, 1, 4},     {13, 11, 4, 254, 0}, {13, 11, 4, 255, 6},
      {31, 9, 2, 31, 3},   {10, 31, 12, 32, 5},  {6, 6, 100, 20, 0},  {33, 4, 5, 63, 8},   {4, 33, 5, 64, 2},
      {23, 19, 7, 255, 2}, {40, 29, 9, 128, 0},  {2, 2, 1, 0, 0},     {37, 17, 1, 255, 0}, {29, 13, 2, 100, 40},
      // Counts and levels sharing 16-bit lanes, at the largest brush each
      // level count allows, and just past it.
      {47, 31, 22, 31, 3}, {47, 31, 23, 31, 3}, {33, 34, 15, 63, 0}, {33, 34, 16, 63, 5}, {23, 25, 10, 127, 2},
      {23, 25, 11, 96, 6},
  };
  uint32_t seed = 100;
  for (const auto& c : cases) {
    const Picture in = RandomPicture(c.w, c.h, seed++, c.palette);
    const Picture expected = BruteForceOil(in, c.brush, c.smooth);
    for (const auto& k : Kernels()) {
      UseKernel use(k);
      for (int32_t threads : {1, 2, 3, 7}) {
        ASSERT_EQ(Fast(in, c.brush, c.smooth, threads, k.kernel).bytes, expected.bytes)
            << c.w << "x" << c.h << " brush " << c.brush << " smooth " << c.smooth << " palette " << c.palette
            << ", kernel " << k.name << ", " << threads << " threads";
      }
    }
  }
}

// Values out of range are clamped, as everywhere else.
TEST(OilFast, OutOfRangeValuesAreClamped) {
  const Picture in = RandomPicture(30, 20, 61);
  for (int32_t threads : {1, 2}) {
    EXPECT_EQ(Fast(in, 0, -5, threads, oil::Kernel::kSimd).bytes, Fast(in, 1, 0, threads, oil::Kernel::kSimd).bytes);
    EXPECT_EQ(Fast(in, 500, 999, threads, oil::Kernel::kSimd).bytes,
              Fast(in, 100, 255, threads, oil::Kernel::kSimd).bytes);
  }
  EXPECT_EQ(oil::FastWorkingBytes(oil::Frame{30, 20, 90}, 500, 999, 1),
            oil::FastWorkingBytes(oil::Frame{30, 20, 90}, 100, 255, 1));
}

// The top level (white at S = 255) winning, and whole windows of one level, on
// both sides of the brush size where counts stop fitting a byte.
TEST(OilFast, TopLevelAndFullWindowsAroundTheByteCountLimit) {
  Picture in = RandomPicture(31, 23, 4242);
  for (int32_t y = 0; y < in.height; ++y)
    for (int32_t x = 0; x < in.width; ++x)
      if ((x * 7 + y * 3) % 5 != 0 || x > 20) std::memset(in.At(x, y), 255, 3);
  for (int32_t brush : {1, 7, 8}) {
    for (int32_t smooth : {254, 255}) {
      const Picture expected = BruteForceOil(in, brush, smooth);
      for (const auto& k : Kernels()) {
        UseKernel use(k);
        ASSERT_EQ(Fast(in, brush, smooth, 2, k.kernel).bytes, expected.bytes)
            << "brush " << brush << " smooth " << smooth << ", kernel " << k.name;
      }
    }
  }
}

// Larger pictures against the serpentine scan: long rows in which dominant
// levels come and go, so their sums are sometimes slid and sometimes summed
// afresh, and bands of uneven height; painted in place and into a separate
// buffer.
TEST(OilFast, MatchesTheSerpentineScanOnLargerPictures) {
  const struct {
    int32_t w, h, brush, smooth, palette;
  } cases[] = {
      {120, 31, 1, 255, 0}, {110, 27, 6, 255, 0}, {100, 35, 3, 40, 12}, {77, 51, 25, 20, 0}, {150, 17, 40, 255, 5},
      {40, 200, 1, 100, 0}, {90, 120, 60, 200, 0}, {70, 130, 55, 100, 9}, {80, 90, 50, 110, 0},
  };
  uint32_t seed = 500;
  for (const auto& c : cases) {
    const Picture in = RandomPicture(c.w, c.h, seed++, c.palette);
    const Picture expected = Serpentine(in, c.brush, c.smooth);
    for (const auto& k : Kernels()) {
      UseKernel use(k);
      for (int32_t threads : {1, 4}) {
        for (Buffers buffers : {Buffers::kInPlace, Buffers::kSeparate}) {
          ASSERT_EQ(Fast(in, c.brush, c.smooth, threads, k.kernel, buffers).bytes, expected.bytes)
              << c.w << "x" << c.h << " brush " << c.brush << " smooth " << c.smooth << ", kernel " << k.name << ", "
              << threads << " threads" << (buffers == Buffers::kInPlace ? ", in place" : ", separate output");
        }
      }
    }
  }
}

// Large brushes with many levels count, run by run, only the levels that
// can be dominant in the run. Pictures where those are few (a gradient with
// a little noise), many (a gradient with strong noise) or all (grey noise),
// where equal counts meet (two flat halves, and stripes of two levels whose
// counts trade places from pixel to pixel), and the narrowest picture that
// still has a second run.
TEST(OilFast, LargeBrushesCountOnlyTheLevelsThatCanWin) {
  auto picture = [](int32_t w, int32_t h, uint32_t seed, int kind) {
    Picture p(w, h);
    std::mt19937 rng(seed);
    for (int32_t y = 0; y < h; ++y)
      for (int32_t x = 0; x < w; ++x) {
        int v = 0;
        switch (kind) {
          case 0: v = x * 255 / w + static_cast<int>(rng() % 7) - 3; break;
          case 1: v = (x + y) * 255 / (w + h) + static_cast<int>(rng() % 61) - 30; break;
          case 2: v = static_cast<int>(rng() % 256); break;
          case 3: v = x < w / 2 ? 100 : 101; break;
          default: v = (x + y) % 2 == 0 ? 180 : 179; break;
        }
        std::memset(p.At(x, y), std::clamp(v, 0, 255), 3);
      }
    return p;
  };
  const struct {
    int32_t w, h, brush, smooth, kind;
  } cases[] = {
      {300, 70, 100, 255, 0}, {260, 60, 40, 200, 0}, {240, 50, 24, 112, 0}, {300, 60, 60, 255, 1},
      {200, 50, 30, 255, 2},  {220, 40, 50, 255, 3}, {150, 40, 35, 160, 4}, {50, 30, 24, 255, 0},
      {120, 40, 16, 200, 0},
  };
  uint32_t seed = 1300;
  for (const auto& c : cases) {
    const Picture in = picture(c.w, c.h, seed++, c.kind);
    const Picture expected = Serpentine(in, c.brush, c.smooth);
    for (const auto& k : Kernels()) {
      UseKernel use(k);
      for (int32_t threads : {1, 2}) {
        ASSERT_EQ(Fast(in, c.brush, c.smooth, threads, k.kernel).bytes, expected.bytes)
            << c.w << "x" << c.h << " brush " << c.brush << " smooth " << c.smooth << " picture " << c.kind
            << ", kernel " << k.name << ", " << threads << " threads";
      }
    }
  }
}

// The same on pictures of random sizes, from one pixel to rows wider than a
// strip and pictures painted turned, so that rows end anywhere in a block
// and strips start anywhere in one; with rows watched (strips shared by the
// threads) and not (bands).
TEST(OilFast, LargeBrushesOnPicturesOfAnySize) {
  std::mt19937 rng(78);
  for (int i = 0; i < 200; ++i) {
    const bool wide = i % 2 == 1;
    const int32_t w = wide ? 200 + static_cast<int32_t>(rng() % 3000) : 1 + static_cast<int32_t>(rng() % 260);
    const int32_t h = 1 + static_cast<int32_t>(rng() % (wide ? 12 : 40));
    const int32_t b = 16 + static_cast<int32_t>(rng() % 85), s = 112 + static_cast<int32_t>(rng() % 144);
    const Picture in = RandomPicture(w, h, rng(), rng() % 2 == 0 ? 0 : 6);
    const Picture expected = Serpentine(in, b, s);
    for (int32_t threads : {1, 3}) {
      for (bool watched : {false, true}) {
        Picture out = in;
        const oil::RowDone rowDone = [](int32_t) {};
        oil::PaintFast(out.bytes.data(), out.bytes.data(), oil::Frame{in.width, in.height, in.stride}, b, s,
                       watched ? rowDone : nullptr, oil::ThreadsAndKernel(threads, oil::Kernel::kSimd));
        ASSERT_EQ(out.bytes, expected.bytes) << w << "x" << h << " brush " << b << " smooth " << s << ", "
                                             << threads << " threads" << (watched ? ", rows watched" : "");
      }
    }
  }
}

// Rows wider than a strip: strips meet inside windows, and with bands taller
// than a chunk of rows each strip goes down in several turns.
TEST(OilFast, WidePicturesCutIntoStrips) {
  const struct {
    int32_t w, h, brush, smooth, palette;
  } cases[] = {{560, 10, 1, 255, 0}, {600, 7, 20, 255, 7}, {520, 40, 2, 200, 0}, {1100, 5, 9, 63, 0}, {1500, 6, 3, 30, 0},
               {1300, 8, 30, 255, 0}};
  uint32_t seed = 900;
  for (const auto& c : cases) {
    const Picture in = RandomPicture(c.w, c.h, seed++, c.palette);
    const oil::Frame frame{in.width, in.height, in.stride};
    ASSERT_GT(oil::Strip::CacheStrips(frame, c.brush, c.smooth), 1);
    const Picture expected = Serpentine(in, c.brush, c.smooth);
    for (const auto& k : Kernels()) {
      UseKernel use(k);
      for (int32_t threads : {1, 3}) {
        ASSERT_EQ(Fast(in, c.brush, c.smooth, threads, k.kernel).bytes, expected.bytes)
            << c.w << "x" << c.h << " brush " << c.brush << " smooth " << c.smooth << ", kernel " << k.name << ", "
            << threads << " threads";
      }
    }
  }
}

// Tall pictures that nobody watches are cut into bands of rows as threads
// join, one a thread, at most as many as a machine of that many cores would
// use: where two bands meet, each holds back the rows the other still reads.
// The calling thread alone, cutting a new band off the largest after every
// few chunks, shows every cut: at the least height bands are cut at and
// above it, with byte and 16-bit counts, and with strips in each band.
TEST(OilFast, TallPicturesCutIntoBands) {
  const struct {
    int32_t w, h, brush, smooth, palette, cores, bands;
  } cases[] = {
      {37, 69, 1, 255, 0, 2, 1},    {37, 300, 1, 255, 0, 2, 2},  {50, 320, 7, 40, 3, 3, 3},
      {45, 330, 8, 255, 0, 3, 3},   {60, 400, 20, 20, 0, 3, 3},  {30, 900, 44, 100, 6, 5, 5},
      {25, 800, 100, 255, 0, 3, 3}, {600, 300, 3, 200, 0, 4, 4}, {33, 400, 2, 63, 2, 8, 8},
      // Two bands meet wherever their chunks do: rows between them to spare
      // or none, several strips, few levels.
      {25, 800, 100, 255, 0, 2, 2}, {31, 471, 100, 255, 5, 2, 2},  {40, 523, 20, 255, 0, 2, 2},
      {600, 251, 3, 200, 0, 2, 2},  {29, 317, 44, 100, 6, 2, 2},  {700, 331, 20, 255, 0, 2, 2},
  };
  uint32_t seed = 1300;
  for (const auto& c : cases) {
    const Picture in = RandomPicture(c.w, c.h, seed++, c.palette);
    const oil::Frame frame{in.width, in.height, in.stride};
    ASSERT_EQ(oil::FastBands(frame, c.brush, c.smooth, 0, c.cores, false), c.bands) << c.w << "x" << c.h;
    ASSERT_EQ(oil::FastBands(frame, c.brush, c.smooth, 0, c.cores, true), 1) << c.w << "x" << c.h;
    const Picture expected = Serpentine(in, c.brush, c.smooth);
    for (const auto& k : Kernels()) {
      UseKernel use(k);
      for (const int32_t splitEvery : {0, 1, 2, 3}) {
        for (Buffers buffers : {Buffers::kInPlace, Buffers::kSeparate}) {
          Picture out = in;
          const uint8_t* from = buffers == Buffers::kInPlace ? out.bytes.data() : in.bytes.data();
          oil::FastSettings settings = oil::ThreadsAndKernel(0, k.kernel);
          settings.cores = c.cores;
          settings.callerOnlyForTest = splitEvery > 0;
          settings.splitEveryForTest = splitEvery;
          oil::PaintFast(from, out.bytes.data(), frame, c.brush, c.smooth, nullptr, settings);
          ASSERT_EQ(out.bytes, expected.bytes)
              << c.w << "x" << c.h << " brush " << c.brush << " smooth " << c.smooth << ", kernel " << k.name << ", "
              << c.cores << " cores" << (buffers == Buffers::kInPlace ? ", in place" : ", separate output")
              << (splitEvery > 0 ? ", cut every " + std::to_string(splitEvery) + " chunks" : std::string());
        }
      }
    }
  }
  ASSERT_GT(oil::Strip::CacheStrips(oil::Frame{600, 300, 1800}, 3, 200), 1);
}

// With nobody watching row by row, a count of finished rows reaches the
// calling thread now and then, growing, the last call giving all rows; with
// rows reported instead it is never called.
TEST(OilFast, RowsFinishedGrowOnTheCallingThreadToAllRows) {
  const struct {
    int32_t w, h, brush, smooth, cores;
  } cases[] = {{37, 70, 1, 255, 2}, {600, 150, 3, 200, 4}, {60, 219, 20, 20, 3}, {90, 40, 5, 50, 1}};
  uint32_t seed = 1700;
  for (const auto& c : cases) {
    const Picture in = RandomPicture(c.w, c.h, seed++);
    const Picture expected = Serpentine(in, c.brush, c.smooth);
    for (const bool watched : {false, true}) {
      Picture out = in;
      std::vector<int32_t> counts;
      std::vector<std::thread::id> threads;
      oil::FastSettings settings;
      settings.cores = c.cores;
      settings.rowsFinished = [&](int32_t rows) {
        counts.push_back(rows);
        threads.push_back(std::this_thread::get_id());
      };
      int32_t reported = 0;
      oil::RowDone rowDone;
      if (watched) rowDone = [&](int32_t) { ++reported; };
      ASSERT_TRUE(oil::PaintFast(out.bytes.data(), out.bytes.data(), oil::Frame{in.width, in.height, in.stride},
                                 c.brush, c.smooth, rowDone, settings));
      const std::string what = std::to_string(c.w) + "x" + std::to_string(c.h) + (watched ? ", rows reported" : "");
      EXPECT_EQ(out.bytes, expected.bytes) << what;
      if (watched) {
        EXPECT_TRUE(counts.empty()) << what;
        EXPECT_EQ(reported, c.h) << what;
        continue;
      }
      ASSERT_FALSE(counts.empty()) << what;
      EXPECT_TRUE(std::adjacent_find(counts.begin(), counts.end(), std::greater_equal<>()) == counts.end()) << what;
      EXPECT_GT(counts.front(), 0) << what;
      EXPECT_EQ(counts.back(), c.h) << what;
      EXPECT_EQ(threads, std::vector<std::thread::id>(counts.size(), std::this_thread::get_id())) << what;
    }
  }
}

// At every Progressing event the whole picture is read: rows 0 .. y must hold
// their final values and every row below must still hold the input.
struct PromiseChecker : CimageEvents {
  const Cimage* image = nullptr;
  const Picture* input = nullptr;
  const Picture* expected = nullptr;
  std::atomic<bool>* stop = nullptr;
  int32_t stopAt = -1;
  std::vector<int32_t> rows;
  std::vector<std::thread::id> threads;
  int32_t firstBroken = -1;

  // Whether the picture is final down to row y and untouched below it.
  bool Holds(int32_t y) const {
    const size_t stride = size_t(image->Stride());
    const uint8_t* bytes = image->PixelBytes().data();
    const size_t split = size_t(y + 1) * stride;
    return std::memcmp(bytes, expected->bytes.data(), split) == 0 &&
           std::memcmp(bytes + split, input->bytes.data() + split, input->bytes.size() - split) == 0;
  }
  void Progressing(int32_t& Value) override {
    rows.push_back(Value);
    threads.push_back(std::this_thread::get_id());
    if (firstBroken < 0 && !Holds(Value)) firstBroken = Value;
    if (Value == stopAt) stop->store(true);
    Value = -1;  // must not steer anything
  }
};

void Load(Cimage& img, const Picture& in) {
  ASSERT_TRUE(img.CreateNewImage(in.width, in.height));
  std::memcpy(img.PixelBytes().data(), in.bytes.data(), in.bytes.size());
}

// Narrow and wide (several strips a thread), small and large brushes.
const struct PromiseCase {
  int32_t w, h, brush, smooth, palette;
} kPromiseCases[] = {{23, 130, 1, 9, 6}, {700, 90, 2, 200, 0}, {60, 150, 20, 20, 0}, {300, 260, 100, 255, 4}};

TEST(OilFast, EachRowIsReportedOnTheCallingThreadOnceFinalWithEveryRowBelowStillTheInput) {
  uint32_t seed = 77;
  for (const auto& c : kPromiseCases) {
    const Picture in = RandomPicture(c.w, c.h, seed++, c.palette);
    const Picture expected = Serpentine(in, c.brush, c.smooth);
    for (int32_t threads : {1, 2, 0, 256}) {
      Cimage img;
      Load(img, in);
      img.SetThreadCount(threads);
      PromiseChecker events;
      events.image = &img;
      events.input = &in;
      events.expected = &expected;
      img.SetEventSink(&events);
      int32_t b = c.brush, s = c.smooth;
      ASSERT_TRUE(img.OilPainting(b, s));
      EXPECT_FALSE(img.Stopped());
      std::vector<int32_t> order(size_t(c.h));
      for (int32_t y = 0; y < c.h; ++y) order[size_t(y)] = y;
      const std::string what = std::to_string(c.w) + "x" + std::to_string(c.h) + " brush " +
                               std::to_string(c.brush) + ", " + std::to_string(threads) + " threads";
      EXPECT_EQ(events.rows, order) << what;
      EXPECT_EQ(events.firstBroken, -1) << what;
      EXPECT_EQ(events.threads, std::vector<std::thread::id>(size_t(c.h), std::this_thread::get_id())) << what;
      EXPECT_EQ(std::memcmp(img.PixelBytes().data(), expected.bytes.data(), expected.bytes.size()), 0) << what;
    }
  }
}

// A stop flag raised during the call: it ends early with the reported rows
// final and the rest untouched; raised before, nothing changes at all.
TEST(OilFast, StopFlagEndsTheCallWithReportedRowsFinalAndTheRestUntouched) {
  uint32_t seed = 300;
  for (const auto& c : kPromiseCases) {
    const Picture in = RandomPicture(c.w, c.h, seed++, c.palette);
    const Picture expected = Serpentine(in, c.brush, c.smooth);
    for (int32_t threads : {1, 2}) {
      const std::string what = std::to_string(c.w) + "x" + std::to_string(c.h) + " brush " +
                               std::to_string(c.brush) + ", " + std::to_string(threads) + " threads";
      Cimage img;
      Load(img, in);
      img.SetThreadCount(threads);
      std::atomic<bool> stop{false};
      img.SetStopFlag(&stop);
      PromiseChecker events;
      events.image = &img;
      events.input = &in;
      events.expected = &expected;
      events.stop = &stop;
      events.stopAt = 3;
      img.SetEventSink(&events);
      int32_t b = c.brush, s = c.smooth;
      EXPECT_FALSE(img.OilPainting(b, s)) << what;
      EXPECT_TRUE(img.Stopped()) << what;
      ASSERT_FALSE(events.rows.empty()) << what;
      EXPECT_LT(events.rows.back(), c.h - 1) << what;
      EXPECT_EQ(events.firstBroken, -1) << what;
      EXPECT_TRUE(events.Holds(events.rows.back())) << what;

      // Raised before the call.
      Load(img, in);
      events.rows.clear();
      EXPECT_FALSE(img.OilPainting(b, s)) << what;
      EXPECT_TRUE(events.rows.empty()) << what;
      EXPECT_EQ(std::memcmp(img.PixelBytes().data(), in.bytes.data(), in.bytes.size()), 0) << what;

      // Lowered again, the same image paints whole.
      stop.store(false);
      events.stopAt = -1;
      Load(img, in);
      EXPECT_TRUE(img.OilPainting(b, s)) << what;
      EXPECT_FALSE(img.Stopped()) << what;
      EXPECT_EQ(std::memcmp(img.PixelBytes().data(), expected.bytes.data(), expected.bytes.size()), 0) << what;
    }
  }
}

// Calls from several threads at once share the helpers and the kept working
// memory; each must still get its own exact result.
TEST(OilFast, ConcurrentCallsFromSeveralThreadsAreEachExact) {
  const struct {
    int32_t w, h, brush, smooth, threads;
  } cases[] = {{300, 70, 3, 50, 0},   {90, 200, 20, 255, 2}, {640, 40, 2, 20, 0},  {50, 50, 100, 20, 256},
               {200, 100, 7, 31, 1},  {400, 60, 12, 100, 2}, {120, 400, 5, 60, 0}, {80, 600, 30, 20, 0}};
  std::vector<Picture> inputs, expected;
  uint32_t seed = 1234;
  for (const auto& c : cases) {
    inputs.push_back(RandomPicture(c.w, c.h, seed++, 0));
    expected.push_back(Serpentine(inputs.back(), c.brush, c.smooth));
  }
  std::vector<int> wrong(std::size(cases), 0);
  {
    std::vector<std::jthread> callers;
    for (size_t i = 0; i < std::size(cases); ++i)
      callers.emplace_back([&, i] {
        for (int round = 0; round < 4; ++round)
          if (Fast(inputs[i], cases[i].brush, cases[i].smooth, cases[i].threads, oil::Kernel::kSimd).bytes !=
              expected[i].bytes)
            ++wrong[i];
      });
  }
  EXPECT_EQ(wrong, std::vector<int>(std::size(cases), 0));
}

// Two calls at once on two cores: the helper that was painting with the
// first leaves it when the second starts, and joins neither while both
// paint; each call paints its picture exactly, the first finishing alone.
TEST(OilFast, AHelperLeavesACallAndJoinsNoneWhileCallsFillTheCores) {
  const int32_t cores = oil::DefaultThreadCount();
  if (cores != 2) GTEST_SKIP() << "laid out for two cores, this process has " << cores;
  oil::EngineContext& context = oil::EngineContext::Get();
  oil::StartHelperThreads();
  const Picture a = RandomPicture(64, 2000, 71, 0), b = RandomPicture(80, 300, 72, 0);
  const Picture wantA = Serpentine(a, 5, 40), wantB = Serpentine(b, 9, 60);
  auto waitFor = [](const std::function<bool()>& done) {
    for (int i = 0; i < 5000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return done();
  };

  // The first call stops in its report of row 100, with the helper in it.
  Picture gotA = a;
  std::atomic<bool> aParked{false}, release{false};
  std::jthread first([&] {
    const oil::RowDone rowDone = [&](int32_t y) {
      if (y != 100) return;
      aParked = true;
      while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    };
    oil::PaintFast(gotA.bytes.data(), gotA.bytes.data(), oil::Frame{a.width, a.height, a.stride}, 5, 40, rowDone,
                   oil::ThreadsAndKernel(2, oil::Kernel::kSimd));
  });
  ASSERT_TRUE(waitFor([&] { return aParked.load(); }));
  ASSERT_TRUE(waitFor([&] { return context.HelpingForTest() == 1; })) << "the helper never joined the first call";

  // The second call looks, from its own report, at what the helper does.
  const int64_t joins = context.JoinsForTest();
  bool helperLeft = false, joinedWhileBoth = false;
  Picture gotB = b;
  oil::PaintFast(gotB.bytes.data(), gotB.bytes.data(), oil::Frame{b.width, b.height, b.stride}, 9, 60,
                 [&](int32_t y) {
                   if (y == 0) helperLeft = waitFor([&] { return context.HelpingForTest() == 0; });
                   joinedWhileBoth = joinedWhileBoth || context.JoinsForTest() != joins;
                 },
                 oil::ThreadsAndKernel(2, oil::Kernel::kSimd));
  release = true;
  first.join();
  EXPECT_TRUE(helperLeft) << "the helper stayed in the first call";
  EXPECT_FALSE(joinedWhileBoth) << "a helper joined while two calls were painting on two cores";
  EXPECT_EQ(gotB.bytes, wantB.bytes);
  EXPECT_EQ(gotA.bytes, wantA.bytes);
}

// A new helper first runs away from the core of the call that starts it,
// but not for good: once running it may use every core the caller may.
TEST(OilFast, NewHelpersEndUpFreeToRunOnEveryCoreTheCallerMay) {
  if (oil::DefaultThreadCount() < 2) GTEST_SKIP() << "no helpers on one core";
  oil::EngineContext& context = oil::EngineContext::Get();
  oil::StartHelperThreads();
  Picture got = RandomPicture(64, 400, 73, 0);
  const Picture want = Serpentine(got, 5, 40);
  oil::PaintFast(got.bytes.data(), got.bytes.data(), oil::Frame{got.width, got.height, got.stride}, 5, 40, nullptr,
                 oil::ThreadsAndKernel(2, oil::Kernel::kSimd));
  EXPECT_EQ(got.bytes, want.bytes);
  ASSERT_GT(context.Helpers(), 0);
  bool free = false;
  for (int i = 0; i < 5000 && !(free = context.HelpersRunAnywhereForTest()); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  EXPECT_TRUE(free) << "a helper is still held away from some of the caller's cores";
}

#if !defined(_WIN32)
// Helper threads that cannot be started for a while (here the address space
// is too tight for their stacks) do not leave the process on one thread for
// good: a later call that wants them starts them. In a process of its own,
// which has started no helper before.
TEST(OilFast, HelpersThatCouldNotStartAreStartedByALaterCall) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the sanitizers' runtime does not run under a tight address-space limit";
#else
  const pid_t pid = fork();
  if (pid == 0) {
    execl(QUORVEL_HELPERS_AFTER_FAILED_START_EXE, QUORVEL_HELPERS_AFTER_FAILED_START_EXE, static_cast<char*>(nullptr));
    _exit(127);
  }
  ASSERT_GT(pid, 0);
  int status = 0;
  ASSERT_EQ(waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_NE(WEXITSTATUS(status), 3) << "the limit did not keep the helper from starting: nothing was shown";
  EXPECT_EQ(WEXITSTATUS(status), 0) << "4: the helper was never started";
#endif
}
#endif

// Asking for far more threads than there are cores neither takes more memory
// nor starts more threads than the cores allow.
TEST(OilFast, WorkingMemoryAndThreadsAreBoundedWhateverTheThreadCountAsked) {
  const int32_t cores = oil::DefaultThreadCount();
  for (const auto& [b, s] : {std::pair{3, 50}, {20, 255}, {100, 255}}) {
    const oil::Frame huge{16384, 16384, 3 * 16384};
    const size_t atCores = oil::FastWorkingBytes(huge, b, s, cores);
    EXPECT_EQ(oil::FastWorkingBytes(huge, b, s, 256), atCores) << b << "," << s;
    EXPECT_EQ(oil::FastWorkingBytes(huge, b, s, 0), atCores) << b << "," << s;
    // No more than one thread's strips plus a margin of 2B + 1 columns for
    // each further core, or bands of rows within 64 MiB.
    const size_t one = oil::FastWorkingBytes(huge, b, s, 1);
    const size_t margin = oil::FastWorkingBytes(oil::Frame{2 * b + 1, huge.height, huge.stride}, b, s, 1);
    EXPECT_LE(atCores, std::max(size_t{64} << 20, one + size_t(cores) * margin)) << b << "," << s;
    EXPECT_LE(oil::FastWorkingBytes(huge, b, s, 256, true), one + size_t(cores) * margin) << b << "," << s;
    EXPECT_LT(atCores, size_t{64} << 20) << b << "," << s;
  }
  // What a call really takes is what it says it takes.
  const Picture in = RandomPicture(3000, 40, 5);
  oil::EngineContext::Get().ReleaseIdle();
  Fast(in, 100, 255, 256, oil::Kernel::kSimd);
  EXPECT_EQ(oil::EngineContext::Get().IdleBytes(),
            oil::FastWorkingBytes(oil::Frame{in.width, in.height, in.stride}, 100, 255, 256));
  // One helper per further core at most.
  EXPECT_LE(oil::EngineContext::Get().Helpers(), cores - 1);
}

// A picture far wider than tall is painted turned a quarter, in a copy,
// whose histograms go with its height: a row of two million pixels takes a
// few MB, not a GB. The result is the same, rows are still reported in order
// each once final, and a stop leaves the rows below the last one reported
// untouched.
TEST(OilFast, APictureFarWiderThanTallIsPaintedTurnedWithLittleMemory) {
  const oil::Frame row{2'000'000, 1, 6'000'000};
  EXPECT_LT(oil::FastWorkingBytes(row, 1, 5, 1), size_t{16} << 20);
  EXPECT_LT(oil::FastWorkingBytes(row, 20, 255, 0, true), size_t{64} << 20);

  const Picture in = RandomPicture(30000, 3, 77, 6);
  const oil::Frame frame{in.width, in.height, in.stride};
  ASSERT_LT(oil::FastWorkingBytes(frame, 20, 255, 2), size_t{64} << 20);
  const Picture expected = Serpentine(in, 20, 255);
  for (const int32_t threads : {1, 2}) {
    Picture out = in;
    std::vector<int32_t> rows;
    oil::PaintFast(out.bytes.data(), out.bytes.data(), frame, 20, 255, [&](int32_t y) {
      // Rows above are final, rows below still the input.
      const size_t at = static_cast<size_t>(y) * static_cast<size_t>(in.stride);
      EXPECT_TRUE(std::equal(out.bytes.begin(), out.bytes.begin() + static_cast<std::ptrdiff_t>(at + in.stride),
                             expected.bytes.begin()));
      EXPECT_TRUE(std::equal(out.bytes.begin() + static_cast<std::ptrdiff_t>(at + in.stride), out.bytes.end(),
                             in.bytes.begin() + static_cast<std::ptrdiff_t>(at + in.stride)));
      rows.push_back(y);
    }, oil::ThreadsAndKernel(threads, oil::Kernel::kSimd));
    EXPECT_EQ(out.bytes, expected.bytes) << threads << " threads";
    EXPECT_EQ(rows, (std::vector<int32_t>{0, 1, 2}));

    std::atomic<bool> stop{false};
    oil::FastSettings settings = oil::ThreadsAndKernel(threads, oil::Kernel::kSimd);
    settings.stop = &stop;
    Picture stopped = in;
    EXPECT_FALSE(oil::PaintFast(stopped.bytes.data(), stopped.bytes.data(), frame, 20, 255,
                                [&](int32_t y) { stop = y >= 0; }, settings));
    const auto second = static_cast<std::ptrdiff_t>(in.stride);
    EXPECT_TRUE(std::equal(stopped.bytes.begin(), stopped.bytes.begin() + second, expected.bytes.begin()));
    EXPECT_TRUE(std::equal(stopped.bytes.begin() + second, stopped.bytes.end(), in.bytes.begin() + second));
  }
}

TEST(OilFast, WorkingMemoryThatCannotBeHadLeavesTheOutputUntouched) {
#if defined(__SANITIZE_ADDRESS__)
  GTEST_SKIP() << "AddressSanitizer aborts on allocations this large instead of failing them";
#else
  // A frame far too large for the histograms, either way up; nothing of it
  // is read before they are had.
  std::vector<uint8_t> input(64, 7), output(64, 9);
  const oil::Frame huge{400'000'000, 400'000'000, 1'200'000'000};
  int events = 0;
  EXPECT_THROW(oil::PaintFast(input.data(), output.data(), huge, 100, 255, [&](int32_t) { ++events; }),
               std::bad_alloc);
  EXPECT_EQ(output, std::vector<uint8_t>(64, 9));
  EXPECT_EQ(events, 0);
#endif
}

}  // namespace
}  // namespace quorvel
