#include "image/oil_kernels.h"

#if defined(__x86_64__) || defined(__i386__)
#include <cpuid.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>

#include "image/oil_params.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "image/oil_kernels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace quorvel::oil {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

#if HWY_ARCH_X86 && HWY_TARGET <= HWY_SSE4
// The lane-wise max (or min) of a vector's 128-bit blocks, as eight 16-bit
// lanes (byte lanes are widened first).
template <bool kMax, class T, class V>
HWY_INLINE __m128i Fold128(V v) {
  auto op16 = [](__m128i a, __m128i b) { return kMax ? _mm_max_epu16(a, b) : _mm_min_epu16(a, b); };
  [[maybe_unused]] auto op = [&](__m128i a, __m128i b) {  // not needed where the vector is one block
    return sizeof(T) == 1 ? (kMax ? _mm_max_epu8(a, b) : _mm_min_epu8(a, b)) : op16(a, b);
  };
#if HWY_TARGET <= HWY_AVX3
  const __m256i lo = _mm512_castsi512_si256(v.raw), hi = _mm512_extracti64x4_epi64(v.raw, 1);
  const __m256i m = sizeof(T) == 1 ? (kMax ? _mm256_max_epu8(lo, hi) : _mm256_min_epu8(lo, hi))
                                   : (kMax ? _mm256_max_epu16(lo, hi) : _mm256_min_epu16(lo, hi));
  __m128i r = op(_mm256_castsi256_si128(m), _mm256_extracti128_si256(m, 1));
#elif HWY_TARGET == HWY_AVX2
  __m128i r = op(_mm256_castsi256_si128(v.raw), _mm256_extracti128_si256(v.raw, 1));
#else
  __m128i r = v.raw;
#endif
  if (sizeof(T) == 1) r = op16(_mm_cvtepu8_epi16(r), _mm_unpackhi_epi8(r, _mm_setzero_si128()));
  return r;
}

// The largest of eight 16-bit lanes, complemented, in the low 16 bits, and
// the first lane that holds it in the next three: PHMINPOSUW finds the
// smallest of 8 lanes, and where it is first, in one step.
HWY_INLINE __m128i LargestComplemented8(__m128i v) {
  return _mm_minpos_epu16(_mm_xor_si128(v, _mm_set1_epi32(-1)));
}

// The largest lane of v, complemented, in the low 16 bits.
template <class T, class V>
HWY_INLINE __m128i LargestComplemented(V v) {
  return LargestComplemented8(Fold128<true, T>(v));
}
#endif

// The largest lane.
template <class D>
HWY_INLINE uint16_t LargestLane(D d, hn::Vec<D> v) {
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_SSE4
  (void)d;
  return static_cast<uint16_t>(~_mm_cvtsi128_si32(LargestComplemented<hn::TFromD<D>>(v)));
#else
  return static_cast<uint16_t>(hn::GetLane(hn::MaxOfLanes(d, v)));
#endif
}

// The largest 16-bit lane in every lane, and in `n`: kept in vector
// registers, for a comparison that follows at once.
template <class D>
HWY_INLINE hn::Vec<D> LargestLaneEverywhere(D d, hn::Vec<D> v, uint16_t& n) {
  static_assert(sizeof(hn::TFromD<D>) == 2, "16-bit lanes only");
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_AVX2
  (void)d;
  const __m128i least = LargestComplemented<hn::TFromD<D>>(v);
  n = static_cast<uint16_t>(~_mm_cvtsi128_si32(least));
#if HWY_TARGET <= HWY_AVX3
  const __m512i b = _mm512_broadcastw_epi16(least);
  return hn::Vec<D>{_mm512_ternarylogic_epi32(b, b, b, 0x55)};
#else
  const __m256i b = _mm256_broadcastw_epi16(least);
  return hn::Vec<D>{_mm256_xor_si256(b, _mm256_set1_epi32(-1))};
#endif
#else
  n = LargestLane(d, v);
  return hn::Set(d, static_cast<hn::TFromD<D>>(n));
#endif
}

// The lane-wise largest of v[kFrom .. kFrom + kCount - 1], as a tree: a
// short chain of dependent instructions.
template <size_t kFrom, size_t kCount, class V>
HWY_INLINE V MaxTree(const V* v) {
  if constexpr (kCount == 1) {
    return v[kFrom];
  } else {
    return hn::Max(MaxTree<kFrom, kCount / 2>(v), MaxTree<kFrom + kCount / 2, kCount - kCount / 2>(v));
  }
}

// Where a row's window counts come from: whole columns, or with kDiffs the
// columns' differences. Kept apart from the arguments so that stores through
// byte pointers cannot make the compiler read them again for every pixel.
template <bool kDiffs>
struct Slider {
  explicit Slider(const CountRowArgs& a)
      : columns(a.columns),
        columnBytes(static_cast<size_t>(a.columnBytes)),
        diffs(a.diffs),
        levels(static_cast<size_t>(a.levels)),
        span(2 * static_cast<size_t>(a.brush) + 1) {}

  // Lanes j .. of what the window left of pixel 0 is made of, padded column
  // p = 1 .. 2B (padded column 0 is always empty).
  template <class D>
  HWY_INLINE hn::Vec<D> Lead(D d, size_t p, size_t j) const {
    if constexpr (kDiffs) {
      return hn::LoadU(d, diffs + p * levels + j);
    } else {
      return Counts(d, p, j);
    }
  }

  // Lanes j .. of what the window of pixel x has more than that of pixel
  // x - 1 (modulo the lanes' width: a count that falls wraps).
  template <class D>
  HWY_INLINE hn::Vec<D> Change(D d, size_t x, size_t j) const {
    if constexpr (kDiffs) {
      return hn::LoadU(d, diffs + (x + span) * levels + j);
    } else {
      return hn::Sub(Counts(d, x + span, j), Counts(d, x, j));
    }
  }

  // Lanes j .. of padded column p's byte counts, as lanes of the window's width.
  template <class D>
  HWY_INLINE hn::Vec<D> Counts(D d, size_t p, size_t j) const {
    const uint8_t* column = columns + p * columnBytes + j;
    if constexpr (sizeof(hn::TFromD<D>) == 1) {
      return hn::LoadU(d, column);
    } else {
      return hn::PromoteTo(d, hn::LoadU(hn::Rebind<uint8_t, D>(), column));
    }
  }

  const uint8_t* columns;
  size_t columnBytes;
  const uint16_t* diffs;
  size_t levels, span;
};

#if HWY_TARGET != HWY_SCALAR
// The largest 32-bit lane.
template <class D>
HWY_INLINE uint32_t LargestLane32(D d, hn::Vec<D> v) {
  return hn::GetLane(hn::MaxOfLanes(d, v));
}

// Histograms of kVecs vectors live in registers for the whole row. Unless
// kSearch, the dominant level is found without branches in one reduction:
// each count is paired with its inverted level index in a lane twice as wide
// (count in the high half), so the largest pair holds the largest count and,
// among equal counts, the lowest level. With kSearch (16-bit counts), the
// largest count is found first, through a tree of maxima and without leaving
// the vector registers, and then the first level that has it.
template <class T, size_t kVecs, bool kDiffs, bool kSearch>
void CountRowInRegisters(const CountRowArgs& a) {
  const hn::ScalableTag<T> d;
  using V = hn::Vec<decltype(d)>;
  const size_t N = hn::Lanes(d);
  const size_t b = static_cast<size_t>(a.brush);
  const Slider<kDiffs> slider(a);
  constexpr T kTop = static_cast<T>(~T{0});
  V w[kVecs], inverted[kVecs];
  for (size_t i = 0; i < kVecs; ++i) {
    w[i] = hn::Zero(d);
    inverted[i] = hn::Sub(hn::Set(d, kTop), hn::Iota(d, static_cast<T>(i * N)));
  }
  for (size_t p = 1; p <= 2 * b; ++p)
    for (size_t i = 0; i < kVecs; ++i) w[i] = hn::Add(w[i], slider.Lead(d, p, i * N));
  const hn::RepartitionToWide<decltype(d)> dw;
  using W = hn::Vec<decltype(dw)>;
  constexpr int kShift = 8 * sizeof(T);
  // Locals: the stores through byte pointers below could otherwise make the
  // compiler read these again for every pixel.
  uint8_t* const dominant = a.dominant;
  uint16_t* const count = a.count;
  const size_t width = static_cast<size_t>(a.width);
  for (size_t x = 0; x < width; ++x) {
    if constexpr (kSearch) {
      for (size_t i = 0; i < kVecs; ++i) w[i] = hn::Add(w[i], slider.Change(d, x, i * N));
      uint16_t n;
      const V m = LargestLaneEverywhere(d, MaxTree<0, kVecs>(w), n);
      size_t level = 0;
      for (size_t i = 0; i < kVecs; ++i) {
        const auto eq = hn::Eq(w[i], m);
        if (!hn::AllFalse(d, eq)) {
          level = i * N + hn::FindKnownFirstTrue(d, eq);
          break;
        }
      }
      dominant[x] = static_cast<uint8_t>(level);
      count[x] = n;
    } else {
      W best = hn::Zero(dw);
      for (size_t i = 0; i < kVecs; ++i) {
        w[i] = hn::Add(w[i], slider.Change(d, x, i * N));
        // Lane order does not matter: every pair carries its own level.
        best = hn::Max(best, hn::Max(hn::BitCast(dw, hn::InterleaveLower(d, inverted[i], w[i])),
                                     hn::BitCast(dw, hn::InterleaveUpper(d, inverted[i], w[i]))));
      }
      uint32_t pair;
      if constexpr (sizeof(T) == 1) {
        pair = LargestLane(dw, best);
      } else {
        pair = LargestLane32(dw, best);
      }
      dominant[x] = static_cast<uint8_t>(kTop - (pair & kTop));
      count[x] = static_cast<uint16_t>(pair >> kShift);
    }
  }
}

// With 16-bit counts, pairing costs more than the search: in one vector, and
// in many, where a large window's steady dominant level makes the search's
// branches predictable. Picked before the row, so that neither loop holds
// the other's registers.
template <class T, size_t kVecs, bool kDiffs>
void CountRowInRegisters(const CountRowArgs& a) {
  if constexpr (sizeof(T) == 2 && kVecs != 2) {
    if (kVecs == 1 || a.brush >= kSteadyBrush) return CountRowInRegisters<T, kVecs, kDiffs, true>(a);
  }
  CountRowInRegisters<T, kVecs, kDiffs, false>(a);
}

#endif  // HWY_TARGET != HWY_SCALAR

// The first of the `levels` counts at w (a multiple of the vector's lanes)
// that equals n, or 0.
template <class D>
HWY_INLINE size_t FirstLevelWith(D d, const hn::TFromD<D>* w, size_t levels, hn::TFromD<D> n) {
  const size_t N = hn::Lanes(d);
  const auto m = hn::Set(d, n);
  for (size_t j = 0; j < levels; j += N) {
    const auto eq = hn::Eq(hn::LoadU(d, w + j), m);
    if (!hn::AllFalse(d, eq)) return j + hn::FindKnownFirstTrue(d, eq);
  }
  return 0;
}

// Larger histograms (narrow vectors, many levels) stay in memory.
template <class T, bool kDiffs>
void CountRowInMemory(const CountRowArgs& a) {
  const hn::ScalableTag<T> d;
  const size_t N = hn::Lanes(d);
  const size_t L = static_cast<size_t>(a.levels);
  const size_t b = static_cast<size_t>(a.brush);
  const Slider<kDiffs> slider(a);
  T* w = static_cast<T*>(a.window);
  for (size_t j = 0; j < L; j += N) hn::StoreU(hn::Zero(d), d, w + j);
  for (size_t p = 1; p <= 2 * b; ++p)
    for (size_t j = 0; j < L; j += N) hn::StoreU(hn::Add(hn::LoadU(d, w + j), slider.Lead(d, p, j)), d, w + j);
  for (size_t x = 0; x < static_cast<size_t>(a.width); ++x) {
    auto vmax = hn::Zero(d);
    for (size_t j = 0; j < L; j += N) {
      const auto v = hn::Add(hn::LoadU(d, w + j), slider.Change(d, x, j));
      hn::StoreU(v, d, w + j);
      vmax = hn::Max(vmax, v);
    }
    const uint16_t n = LargestLane(d, vmax);
    a.dominant[x] = static_cast<uint8_t>(FirstLevelWith(d, w, L, static_cast<T>(n)));
    a.count[x] = n;
  }
}

#if HWY_TARGET != HWY_SCALAR
// With few levels and windows of few pixels, a count and its level fit one
// 16-bit lane together: count << bits | (2^bits - 1 - level). The window's
// histogram is kept so, the columns' counts (or differences) shifted as they
// come in, and the largest lane holds the largest count and, among equal
// counts, the lowest level: no pairing and no search.
template <size_t kVecs, bool kDiffs>
void CountRowKeyed(const CountRowArgs& a, int bits) {
  const hn::ScalableTag<uint16_t> d;
  using V = hn::Vec<decltype(d)>;
  const size_t N = hn::Lanes(d);
  const size_t b = static_cast<size_t>(a.brush);
  const Slider<kDiffs> slider(a);
  const uint16_t low = static_cast<uint16_t>((1u << bits) - 1);
  V w[kVecs];
  for (size_t i = 0; i < kVecs; ++i) w[i] = hn::Sub(hn::Set(d, low), hn::Iota(d, static_cast<uint16_t>(i * N)));
  for (size_t p = 1; p <= 2 * b; ++p)
    for (size_t i = 0; i < kVecs; ++i) w[i] = hn::Add(w[i], hn::ShiftLeftSame(slider.Lead(d, p, i * N), bits));
  // Locals: the stores through byte pointers below could otherwise make the
  // compiler read these again for every pixel.
  uint8_t* const dominant = a.dominant;
  uint16_t* const count = a.count;
  const size_t width = static_cast<size_t>(a.width);
  for (size_t x = 0; x < width; ++x) {
    V top;
    for (size_t i = 0; i < kVecs; ++i) {
      // The difference wraps when a count falls; the sum it is added to does not.
      w[i] = hn::Add(w[i], hn::ShiftLeftSame(slider.Change(d, x, i * N), bits));
      top = i == 0 ? w[0] : hn::Max(top, w[i]);
    }
    const uint16_t key = LargestLane(d, top);
    dominant[x] = static_cast<uint8_t>(low - (key & low));
    count[x] = static_cast<uint16_t>(key >> bits);
  }
}

// The bits a level takes in a keyed lane, or 0 when a count of the largest
// window would not fit beside it.
int KeyedLevelBits(const CountRowArgs& a) {
  int bits = 0;
  while ((1 << bits) < a.levels) ++bits;
  const int64_t most = int64_t{2 * a.brush + 1} * (2 * a.brush + 1);
  return (most << bits) < 65536 ? bits : 0;
}
#endif

#if HWY_TARGET != HWY_SCALAR
// Pixels x0 .. x1 - 1 counting only levels lo .. lo + kVecs N - 1 (or every
// level, in memory, with kVecs 0): `window` holds the whole window of pixel
// x0 and stays as it is.
template <size_t kVecs>
HWY_INLINE void CountRunOfLevels(const CountRowArgs& a, const uint16_t* window, size_t lo, size_t x0,
                                   size_t x1) {
  const hn::ScalableTag<uint16_t> d;
  const hn::Rebind<uint8_t, decltype(d)> d8;
  using V = hn::Vec<decltype(d)>;
  const size_t N = hn::Lanes(d);
  const size_t C = static_cast<size_t>(a.columnBytes), span = 2 * static_cast<size_t>(a.brush) + 1;
  // What the window of pixel x has more than that of pixel x - 1 (as
  // Slider<false>::Change, which measured 2-4 % slower here).
  auto change = [&](size_t x, size_t j) {
    return hn::Sub(hn::PromoteTo(d, hn::LoadU(d8, a.columns + (x + span) * C + j)),
                   hn::PromoteTo(d, hn::LoadU(d8, a.columns + x * C + j)));
  };
  if constexpr (kVecs == 0) {
    const size_t L = static_cast<size_t>(a.levels);
    uint16_t* w = static_cast<uint16_t*>(a.window);
    for (size_t j = 0; j < L; j += N) hn::StoreU(hn::Load(d, window + j), d, w + j);
    for (size_t x = x0; x < x1; ++x) {
      V top = hn::Zero(d);
      for (size_t j = 0; j < L; j += N) {
        V v = hn::LoadU(d, w + j);
        if (x > x0) {
          v = hn::Add(v, change(x, j));
          hn::StoreU(v, d, w + j);
        }
        top = hn::Max(top, v);
      }
      const uint16_t n = LargestLane(d, top);
      a.dominant[x] = static_cast<uint8_t>(FirstLevelWith(d, w, L, n));
      a.count[x] = n;
    }
  } else {
    V w[kVecs];
    for (size_t i = 0; i < kVecs; ++i) w[i] = hn::LoadU(d, window + lo + i * N);
    size_t level = 0;
    for (size_t x = x0; x < x1; ++x) {
      if (x > x0)
        for (size_t i = 0; i < kVecs; ++i) w[i] = hn::Add(w[i], change(x, lo + i * N));
      uint16_t n;
      const V m = LargestLaneEverywhere(d, MaxTree<0, kVecs>(w), n);
#if HWY_TARGET <= HWY_AVX3
      if constexpr (kVecs == 2 || kVecs == 4) {
        // Without branches: which vector holds the first equal lane is not
        // predictable where two levels take turns.
        uint64_t first = 0, second = 0;
        for (size_t i = 0; i < kVecs; ++i) {
          const uint64_t bits = _cvtmask32_u32(hn::Eq(w[i], m).raw);
          (i < 2 ? first : second) |= bits << (32 * (i % 2));
        }
        level = lo + (first != 0 ? static_cast<size_t>(__builtin_ctzll(first))
                                 : 64 + static_cast<size_t>(__builtin_ctzll(second | (uint64_t{1} << 63))));
      } else
#endif
      for (size_t i = 0; i < kVecs; ++i) {
        const auto eq = hn::Eq(w[i], m);
        if (!hn::AllFalse(d, eq)) {
          level = lo + i * N + hn::FindKnownFirstTrue(d, eq);
          break;
        }
      }
      a.dominant[x] = static_cast<uint8_t>(level);
      a.count[x] = n;
    }
  }
}

#if HWY_ARCH_X86 && HWY_TARGET <= HWY_SSE4
// The same for the eight levels lo .. lo + 7, whose largest count and its
// first level come at once.
HWY_INLINE void CountRunOfEightLevels(const CountRowArgs& a, const uint16_t* window, size_t lo, size_t x0,
                                      size_t x1) {
  const size_t C = static_cast<size_t>(a.columnBytes), span = 2 * static_cast<size_t>(a.brush) + 1;
  const uint8_t* columns = a.columns + lo;
  auto counts = [&](size_t p) {
    return _mm_cvtepu8_epi16(_mm_loadl_epi64(reinterpret_cast<const __m128i*>(columns + p * C)));
  };
  __m128i w = _mm_loadu_si128(reinterpret_cast<const __m128i*>(window + lo));
  for (size_t x = x0; x < x1; ++x) {
    if (x > x0) w = _mm_add_epi16(w, _mm_sub_epi16(counts(x + span), counts(x)));
    // Low 16 bits: the complemented count; above them, its level less lo.
    const uint32_t least = static_cast<uint32_t>(_mm_cvtsi128_si32(LargestComplemented8(w)));
    a.dominant[x] = static_cast<uint8_t>(lo + (least >> 16));
    a.count[x] = static_cast<uint16_t>(~least);
  }
}
#endif

// Large windows with many levels (SlidesByBlocks). The row is cut into runs
// of pixels, run r losing block r of columns and gaining block r + period.
// Every window of the run lies within the run's first window and the block
// it gains, which bounds each level's count from above, and holds that
// window without the block it loses, which bounds it from below: the
// dominant count of every window in the run is at least the largest lower
// bound, T. A level whose upper bound is below T is never dominant in the
// run, nor equal to the dominant one, so only the span of levels whose upper
// bound reaches T is counted pixel by pixel; with a large window it seldom
// passes one or two vectors. The whole window moves on a run at a time.
void CountRowByBlocks(const CountRowArgs& a) {
  const hn::ScalableTag<uint16_t> d;
  using V = hn::Vec<decltype(d)>;
  const size_t N = hn::Lanes(d);
  const size_t L = static_cast<size_t>(a.levels), width = static_cast<size_t>(a.width);
  const size_t period = static_cast<size_t>(a.period);
  HWY_ALIGN uint16_t window[256];
  uint8_t bits[256 / 8 + 8] = {};  // a bit per level: whether it can win
  for (size_t j = 0; j < L; j += N) {
    V v = hn::Zero(d);
    for (size_t k = 0; k < period; ++k) v = hn::Add(v, hn::Load(d, a.blocks + k * L + j));
    hn::Store(v, d, window + j);
  }
  for (size_t r = 0;; ++r) {
    const size_t x0 = static_cast<size_t>(a.blockStart[r]) - 1;
    if (x0 >= width) break;
    const size_t x1 = std::min(width, static_cast<size_t>(a.blockStart[r + 1]) - 1);
    const uint16_t* out = a.blocks + r * L;
    const uint16_t* in = a.blocks + (r + period) * L;
    V floor = hn::Zero(d);
    for (size_t j = 0; j < L; j += N) floor = hn::Max(floor, hn::Sub(hn::Load(d, window + j), hn::Load(d, out + j)));
    const V least = hn::Set(d, LargestLane(d, floor));
    for (size_t j = 0; j < L; j += N) {
      const V most = hn::Add(hn::Load(d, window + j), hn::Load(d, in + j));
      hn::StoreMaskBits(d, hn::Eq(hn::Max(most, least), most), bits + j / 8);
    }
    // The lowest and highest levels that can win (the dominant one always can).
    size_t lo = L, hi = 0;
    for (size_t j = 0; j < L; j += 64) {
      uint64_t word;
      std::memcpy(&word, bits + j / 8, 8);
      if (j + 64 > L) word &= (uint64_t{1} << (L - j)) - 1;
      if (word == 0) continue;
      if (lo == L) lo = j + static_cast<size_t>(__builtin_ctzll(word));
      hi = j + 63 - static_cast<size_t>(__builtin_clzll(word));
    }
    const size_t span = lo < L ? hi - lo + 1 : L;
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_SSE4
    if (span <= 8) {
      CountRunOfEightLevels(a, window, std::min(lo, L - 8), x0, x1);
    } else
#endif
    if (span <= N) {
      CountRunOfLevels<1>(a, window, std::min(lo, L - N), x0, x1);
    } else if (span <= 2 * N && L >= 2 * N) {
      CountRunOfLevels<2>(a, window, std::min(lo, L - 2 * N), x0, x1);
    } else if (span <= 4 * N && L >= 4 * N) {
      CountRunOfLevels<4>(a, window, std::min(lo, L - 4 * N), x0, x1);
    } else {
      switch (L / N) {
        case 5: CountRunOfLevels<5>(a, window, 0, x0, x1); break;
        case 6: CountRunOfLevels<6>(a, window, 0, x0, x1); break;
        case 7: CountRunOfLevels<7>(a, window, 0, x0, x1); break;
        case 8: CountRunOfLevels<8>(a, window, 0, x0, x1); break;
        default: CountRunOfLevels<0>(a, window, 0, x0, x1); break;
      }
    }
    for (size_t j = 0; j < L; j += N)
      hn::Store(hn::Sub(hn::Add(hn::Load(d, window + j), hn::Load(d, in + j)), hn::Load(d, out + j)), d, window + j);
  }
}
#endif

template <class T, bool kDiffs>
void CountRowOf(const CountRowArgs& a) {
#if HWY_TARGET == HWY_SCALAR
  CountRowInMemory<T, kDiffs>(a);
#else
  const hn::ScalableTag<T> d;
  if constexpr (sizeof(T) == 2) {
    if (const int bits = KeyedLevelBits(a)) {
      switch (static_cast<size_t>(a.levels) / hn::Lanes(d)) {
        case 1: return CountRowKeyed<1, kDiffs>(a, bits);
        case 2: return CountRowKeyed<2, kDiffs>(a, bits);
        case 3: return CountRowKeyed<3, kDiffs>(a, bits);
        case 4: return CountRowKeyed<4, kDiffs>(a, bits);
        default: break;
      }
    }
  }
  switch (static_cast<size_t>(a.levels) / hn::Lanes(d)) {
    case 1: return CountRowInRegisters<T, 1, kDiffs>(a);
    case 2: return CountRowInRegisters<T, 2, kDiffs>(a);
    case 3: return CountRowInRegisters<T, 3, kDiffs>(a);
    case 4: return CountRowInRegisters<T, 4, kDiffs>(a);
    case 5: return CountRowInRegisters<T, 5, kDiffs>(a);
    case 6: return CountRowInRegisters<T, 6, kDiffs>(a);
    case 7: return CountRowInRegisters<T, 7, kDiffs>(a);
    case 8: return CountRowInRegisters<T, 8, kDiffs>(a);
    default: return CountRowInMemory<T, kDiffs>(a);
  }
#endif
}

void CountRow(const CountRowArgs& a) {
#if HWY_TARGET != HWY_SCALAR
  if (a.blocks != nullptr) return CountRowByBlocks(a);
#endif
  if (a.laneBytes == 1) {
    CountRowOf<uint8_t, false>(a);
  } else if (a.diffs != nullptr) {
    CountRowOf<uint16_t, true>(a);
  } else {
    CountRowOf<uint16_t, false>(a);
  }
}

// The window's packed sums of all levels in kVecs vectors, kept in registers.
template <size_t kVecs>
void DenseSumsInRegisters(const DenseSumsArgs& a) {
  const hn::ScalableTag<uint64_t> d;
  using V = hn::Vec<decltype(d)>;
  const size_t N = hn::Lanes(d);
  const size_t L = static_cast<size_t>(a.levels);
  const size_t b = static_cast<size_t>(a.brush);
  V w[kVecs];
  for (size_t i = 0; i < kVecs; ++i) w[i] = hn::Zero(d);
  for (size_t p = 1; p <= 2 * b; ++p)
    for (size_t i = 0; i < kVecs; ++i) w[i] = hn::Add(w[i], hn::LoadU(d, a.columns + p * L + i * N));
  HWY_ALIGN uint64_t held[kVecs * hn::MaxLanes(d)];
  for (size_t x = 0; x < static_cast<size_t>(a.width); ++x) {
    const uint64_t* in = a.columns + (x + 2 * b + 1) * L;
    const uint64_t* out = a.columns + x * L;
    for (size_t i = 0; i < kVecs; ++i) {
      w[i] = hn::Sub(hn::Add(w[i], hn::LoadU(d, in + i * N)), hn::LoadU(d, out + i * N));
      hn::Store(w[i], d, held + i * N);
    }
    a.sums[x] = held[a.dominant[x]];
  }
}

void DenseSums(const DenseSumsArgs& a) {
  const hn::ScalableTag<uint64_t> d;
  switch (static_cast<size_t>(a.levels) / hn::Lanes(d)) {
    case 1: return DenseSumsInRegisters<1>(a);
    case 2: return DenseSumsInRegisters<2>(a);
    case 3: return DenseSumsInRegisters<3>(a);
    case 4: return DenseSumsInRegisters<4>(a);
    case 5: return DenseSumsInRegisters<5>(a);
    case 6: return DenseSumsInRegisters<6>(a);
    case 7: return DenseSumsInRegisters<7>(a);
    case 8: return DenseSumsInRegisters<8>(a);
    default: return DenseSumsPlain(a);
  }
}

#if HWY_ARCH_X86 && HWY_TARGET <= HWY_SSSE3
// Float to int32 by truncation, for values known to be in range: the bare
// instruction, without the saturation that ConvertTo adds for those out of it.
template <class DI, class VF>
HWY_INLINE hn::Vec<DI> TruncateInRange(DI, VF v) {
#if HWY_TARGET <= HWY_AVX3
  return hn::Vec<DI>{_mm512_cvttps_epi32(v.raw)};
#elif HWY_TARGET == HWY_AVX2
  return hn::Vec<DI>{_mm256_cvttps_epi32(v.raw)};
#else
  return hn::Vec<DI>{_mm_cvttps_epi32(v.raw)};
#endif
}

// sum / count, rounded down, for sums below 2^24 and counts of at most
// (2 kBrushMax + 1)^2: both convert to single precision exactly, and the
// correctly rounded quotient then lies on the same side of every whole
// number as the true one. Where sum / count < k, the gap k - sum / count is
// at least 1 / count, while rounding moves the quotient by at most
// sum / count * 2^-24, less than 1 / count as sum < 2^24.
static_assert(int64_t{255} * (2 * kBrushMax + 1) * (2 * kBrushMax + 1) < (int64_t{1} << 24));
template <class DI, class VF>
HWY_INLINE hn::Vec<DI> ExactQuotient(DI di, hn::Vec<DI> sum, VF count) {
  const hn::RebindToFloat<DI> df;
  return TruncateInRange(di, hn::Div(hn::ConvertTo(df, sum), count));
}

// Stores the first 12 bytes of every 128-bit block of `v`, block i at
// out + 12 i; each store writes 16 bytes, so the 4 bytes after the last
// block's 12 are overwritten too.
template <class D>
HWY_INLINE void StoreTwelvesOfBlocks(D d, hn::Vec<D> v, uint8_t* out) {
  if constexpr (hn::MaxLanes(d) <= 16) {
    hn::StoreU(v, d, out);
  } else {
    const hn::Half<D> dh;
    StoreTwelvesOfBlocks(dh, hn::LowerHalf(dh, v), out);
    StoreTwelvesOfBlocks(dh, hn::UpperHalf(dh, v), out + 12 * hn::MaxLanes(dh) / 16);
  }
}
#endif

void MeanRow(const uint32_t* sums, uint8_t* out, int32_t width) {
  const size_t w = static_cast<size_t>(width);
  size_t x = 0;
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_SSSE3
  const hn::ScalableTag<int32_t> di;
  const hn::RebindToFloat<decltype(di)> df;
  const hn::Rebind<uint8_t, decltype(di)> d8;
  const size_t N = hn::Lanes(di);
  // The first three bytes of every four, then the rest: the prefix of it that
  // a narrower vector uses still puts each pixel's three bytes first.
  HWY_ALIGN static constexpr uint8_t kThreeOfFour[16] = {0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 3, 7, 11, 15};
  const auto threeOfFour = hn::LoadU(d8, kThreeOfFour);
  // N / 4 pixels a vector, each quotient by ExactQuotient. Each store runs
  // N / 4 bytes past its pixels, into those of the next two, which are
  // written again afterwards.
  for (; x + N / 4 + 2 <= w; x += N / 4) {
    const auto v = hn::LoadU(di, reinterpret_cast<const int32_t*>(sums) + 4 * x);
    const auto q = ExactQuotient(di, v, hn::ConvertTo(df, hn::Broadcast<3>(v)));
    hn::StoreU(hn::TableLookupBytes(hn::DemoteTo(d8, q), threeOfFour), d8, out + 3 * x);
  }
#endif
  for (; x < w; ++x) {
    const uint32_t* s = sums + 4 * x;
    for (size_t c = 0; c < 3; ++c) out[3 * x + c] = static_cast<uint8_t>(s[c] / s[3]);
  }
}

template <int kShift>
void MeanPackedRowOf(const uint64_t* sums, const uint16_t* count, uint8_t* out, int32_t width) {
  const size_t w = static_cast<size_t>(width);
  size_t x = 0;
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_SSSE3
  // A vector of pixels at a time, channels apart: the packed sums' low and
  // high words, then each channel's quotient (ExactQuotient); the quotients
  // go back into one word per pixel
  // (blue | green << 8 | red << 16) and each block of four pixels is
  // stored as 12 bytes.
  const hn::ScalableTag<uint32_t> du;
  const hn::RebindToSigned<decltype(du)> di;
  const hn::RebindToFloat<decltype(du)> df;
  const hn::Repartition<uint64_t, decltype(du)> d64;
  const hn::Rebind<uint16_t, decltype(du)> d16;
  const hn::Repartition<uint8_t, decltype(du)> d8;
  const size_t N = hn::Lanes(du);
  const auto mask = hn::Set(du, (1u << kShift) - 1);
  HWY_ALIGN static constexpr uint8_t kThreeOfFour[16] = {0, 1, 2, 4, 5, 6, 8, 9, 10, 12, 13, 14, 3, 7, 11, 15};
  const auto threeOfFour = hn::LoadDup128(d8, kThreeOfFour);
  // Each store runs 4 bytes past its pixels: those of two later pixels,
  // written again afterwards.
  for (; x + N + 2 <= w; x += N) {
    const auto s0 = hn::BitCast(du, hn::LoadU(d64, sums + x));
    const auto s1 = hn::BitCast(du, hn::LoadU(d64, sums + x + N / 2));
    const auto lo = hn::ConcatEven(du, s1, s0), hi = hn::ConcatOdd(du, s1, s0);
    const auto blue = hn::And(lo, mask);
    const auto green = hn::And(hn::Or(hn::ShiftRight<kShift>(lo), hn::ShiftLeft<32 - kShift>(hi)), mask);
    const auto red = hn::ShiftRight<2 * kShift - 32>(hi);
    const auto n = hn::BitCast(di, hn::PromoteTo(du, hn::LoadU(d16, count + x)));
    const auto divisor = hn::ConvertTo(df, n);
    auto quotient = [&](hn::Vec<decltype(du)> sum) {
      return hn::BitCast(du, ExactQuotient(di, hn::BitCast(di, sum), divisor));
    };
    const auto pixels = hn::Or(hn::Or(quotient(blue), hn::ShiftLeft<8>(quotient(green))),
                               hn::ShiftLeft<16>(quotient(red)));
    StoreTwelvesOfBlocks(d8, hn::TableLookupBytes(hn::BitCast(d8, pixels), threeOfFour), out + 3 * x);
  }
#endif
  constexpr uint64_t kMask = (uint64_t{1} << kShift) - 1;
  for (; x < w; ++x) {
    const uint64_t s = sums[x];
    const uint32_t n = count[x];
    out[3 * x] = static_cast<uint8_t>((s & kMask) / n);
    out[3 * x + 1] = static_cast<uint8_t>((s >> kShift & kMask) / n);
    out[3 * x + 2] = static_cast<uint8_t>((s >> 2 * kShift) / n);
  }
}

void MeanPackedRow(const uint64_t* sums, const uint16_t* count, int32_t shift, uint8_t* out, int32_t width) {
  if (shift == 16) {
    MeanPackedRowOf<16>(sums, count, out, width);
  } else {
    MeanPackedRowOf<21>(sums, count, out, width);
  }
}

#if HWY_ARCH_X86 && HWY_TARGET <= HWY_SSSE3
// Pixels p .. p + N - 1 (3 bytes each) as words blue | green << 8 | red << 16,
// in order, four to a 128-bit block. Each block is loaded from its first
// pixel on, 16 bytes, so 4 bytes past the last pixel are read.
template <class D32>
HWY_INLINE hn::Vec<D32> PixelWords(D32 d32, const uint8_t* p) {
  const hn::Repartition<uint8_t, D32> d8;
  const auto block = [p](int i) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 12 * i)); };
#if HWY_TARGET <= HWY_AVX3
  __m512i raw = _mm512_castsi128_si512(block(0));
  raw = _mm512_inserti32x4(raw, block(1), 1);
  raw = _mm512_inserti32x4(raw, block(2), 2);
  raw = _mm512_inserti32x4(raw, block(3), 3);
#elif HWY_TARGET == HWY_AVX2
  const __m256i raw = _mm256_inserti128_si256(_mm256_castsi128_si256(block(0)), block(1), 1);
#else
  const __m128i raw = block(0);
#endif
  HWY_ALIGN static constexpr uint8_t kToWords[16] = {0, 1, 2, 0x80, 3, 4, 5, 0x80, 6, 7, 8, 0x80, 9, 10, 11, 0x80};
  return hn::BitCast(d32, hn::TableLookupBytesOr0(hn::Vec<decltype(d8)>{raw}, hn::LoadDup128(d8, kToWords)));
}
#endif

template <int kShift>
void PixelRowOf(const PixelRowArgs& a) {
  const size_t n = static_cast<size_t>(a.count);
  size_t x = 0;
#if HWY_ARCH_X86 && HWY_TARGET <= HWY_SSSE3
  // A vector of pixels at a time, each widened to a word first. A level is
  // computed rather than looked up: with q = (blue + 2 green + red) / 4, the
  // table holds (2 q S + 255) div 510, which is q S / 255 rounded, and for
  // q S up to 255 * 255 that is (y + y / 256) / 256 with y = q S + 128.
  const hn::ScalableTag<uint32_t> d32;
  const hn::RebindToSigned<decltype(d32)> di32;
  const hn::Rebind<uint8_t, decltype(d32)> d8;
  const hn::Half<decltype(d32)> d32h;
  const hn::Repartition<uint64_t, decltype(d32)> d64;
  const size_t N = hn::Lanes(d32);
  const auto smoothness = hn::Set(d32, static_cast<uint32_t>(a.smoothness));
  const auto half = hn::Set(d32, 128u);
  const auto byte = hn::Set(d32, 0xFFu);
  const auto blue64 = hn::Set(d64, uint64_t{0xFF}), green64 = hn::Set(d64, uint64_t{0xFF00});
  // Four bytes are read past the last pixel of a vector: two more pixels
  // must follow it.
  for (; x + N + 2 <= n; x += N) {
    const auto v = PixelWords(d32, a.pixels + 3 * x);
    if (a.levels != nullptr) {
      const auto green = hn::And(hn::ShiftRight<8>(v), byte);
      const auto sum = hn::Add(hn::Add(hn::And(v, byte), hn::ShiftRight<16>(v)), hn::Add(green, green));
      const auto y = hn::Add(hn::Mul(hn::ShiftRight<2>(sum), smoothness), half);
      const auto level = hn::ShiftRight<8>(hn::Add(y, hn::ShiftRight<8>(y)));
      hn::StoreU(hn::DemoteTo(d8, hn::BitCast(di32, level)), d8, a.levels + x);
    }
    for (int h = 0; h < 2; ++h) {
      const auto w = hn::PromoteTo(d64, h == 0 ? hn::LowerHalf(d32h, v) : hn::UpperHalf(d32h, v));
      const auto packed = hn::Or(hn::Or(hn::And(w, blue64), hn::ShiftLeft<kShift - 8>(hn::And(w, green64))),
                                 hn::ShiftLeft<2 * kShift>(hn::ShiftRight<16>(w)));
      hn::StoreU(packed, d64, a.packed + x + h * N / 2);
    }
  }
#endif
  for (; x < n; ++x) {
    const uint8_t* p = a.pixels + 3 * x;
    if (a.levels != nullptr) a.levels[x] = a.levelTable[p[0] + 2 * p[1] + p[2]];
    a.packed[x] = uint64_t{p[0]} | uint64_t{p[1]} << kShift | uint64_t{p[2]} << 2 * kShift;
  }
}

void PixelRow(const PixelRowArgs& a) {
  if (a.shift == 16) {
    PixelRowOf<16>(a);
  } else {
    PixelRowOf<21>(a);
  }
}

uint64_t SumColumns(const uint64_t* columns, int32_t count) {
  const size_t n = static_cast<size_t>(count);
  size_t x = 0;
  uint64_t sum = 0;
#if HWY_TARGET != HWY_SCALAR
  const hn::ScalableTag<uint64_t> d;
  const size_t N = hn::Lanes(d);
  if (n >= N) {
    auto a = hn::Zero(d), b = hn::Zero(d);
    for (; x + 2 * N <= n; x += 2 * N) {
      a = hn::Add(a, hn::LoadU(d, columns + x));
      b = hn::Add(b, hn::LoadU(d, columns + x + N));
    }
    if (x + N <= n) {
      a = hn::Add(a, hn::LoadU(d, columns + x));
      x += N;
    }
    // The last few columns: the vector that ends with them, less the lanes
    // already counted.
    if (x < n) b = hn::Add(b, hn::IfThenZeroElse(hn::FirstN(d, N - (n - x)), hn::LoadU(d, columns + n - N)));
    x = n;
    sum = hn::GetLane(hn::SumOfLanes(d, hn::Add(a, b)));
  }
#endif
  for (; x < n; ++x) sum += columns[x];
  return sum;
}

void SumColumnsWide(const uint64_t* columns, int32_t count, uint32_t* out) {
  const size_t n = static_cast<size_t>(count);
  size_t x = 0;
  uint32_t sum[4] = {0, 0, 0, 0};
#if HWY_TARGET != HWY_SCALAR
  // Columns' 16-bit lanes widened to 32 bits, a vector of columns at a time:
  // every four lanes hold one column's blue, green, red and 0, so lane i
  // adds up channel i % 4 throughout, and the lanes are added up at the end.
  const hn::ScalableTag<uint32_t> d32;
  const hn::Rebind<uint16_t, decltype(d32)> d16;
  const size_t N = hn::Lanes(d32) / 4;  // columns a vector
  auto a = hn::Zero(d32), b = hn::Zero(d32);
  const uint16_t* lanes = reinterpret_cast<const uint16_t*>(columns);
  for (; x + 2 * N <= n; x += 2 * N) {
    a = hn::Add(a, hn::PromoteTo(d32, hn::LoadU(d16, lanes + 4 * x)));
    b = hn::Add(b, hn::PromoteTo(d32, hn::LoadU(d16, lanes + 4 * x + 4 * N)));
  }
  HWY_ALIGN uint32_t blocks[hn::MaxLanes(d32)];
  hn::Store(hn::Add(a, b), d32, blocks);
  for (size_t i = 0; i < hn::Lanes(d32); ++i) sum[i % 4] += blocks[i];
#endif
  for (; x < n; ++x) {
    const uint64_t v = columns[x];
    sum[0] += static_cast<uint32_t>(v & 0xFFFF);
    sum[1] += static_cast<uint32_t>(v >> 16 & 0xFFFF);
    sum[2] += static_cast<uint32_t>(v >> 32 & 0xFFFF);
  }
  for (int c = 0; c < 4; ++c) out[c] = sum[c];
}

const char* TargetName() { return hwy::TargetName(HWY_TARGET); }

RowKernels TargetKernels() {
  return {&CountRow, &DenseSums, &MeanRow, &MeanPackedRow, &PixelRow, &SumColumns, &SumColumnsWide};
}

}  // namespace HWY_NAMESPACE
}  // namespace quorvel::oil
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace quorvel::oil {

// The targets are chosen here rather than by Highway's own dispatch, whose
// library calibrates a timer when it is loaded, milliseconds of every start
// of the program; this needs nothing from that library.
namespace {

struct Compiled {
  int64_t target;
  RowKernels (*kernels)();
  const char* (*name)();
};

// Best first; the baseline target last.
constexpr Compiled kCompiled[] = {
#if HWY_TARGETS & HWY_AVX3_DL
    {HWY_AVX3_DL, &N_AVX3_DL::TargetKernels, &N_AVX3_DL::TargetName},
#endif
#if HWY_TARGETS & HWY_AVX3
    {HWY_AVX3, &N_AVX3::TargetKernels, &N_AVX3::TargetName},
#endif
#if HWY_TARGETS & HWY_AVX2
    {HWY_AVX2, &N_AVX2::TargetKernels, &N_AVX2::TargetName},
#endif
#if HWY_TARGETS & HWY_SSE4
    {HWY_SSE4, &N_SSE4::TargetKernels, &N_SSE4::TargetName},
#endif
#if HWY_TARGETS & HWY_SSSE3
    {HWY_SSSE3, &N_SSSE3::TargetKernels, &N_SSSE3::TargetName},
#endif
    {HWY_STATIC_TARGET, &HWY_STATIC_DISPATCH(TargetKernels), &HWY_STATIC_DISPATCH(TargetName)},
};

#if HWY_ARCH_X86
// The instruction sets this processor has and its system lets programs use
// (the wider registers must be saved on a switch), read once with cpuid.
struct CpuFeatures {
  bool sse2 = false, ssse3 = false, sse41 = false, sse42 = false, pclmul = false, aes = false;
  bool avx = false, avx2 = false, bmi = false, bmi2 = false, fma = false, f16c = false;
  bool avx512f = false, avx512vl = false, avx512dq = false, avx512bw = false;
  bool vbmi = false, vbmi2 = false, vnni = false, bitalg = false, vpopcntdq = false, vaes = false, vpclmulqdq = false,
       gfni = false;
};

const CpuFeatures& Cpu() {
  static const CpuFeatures features = [] {
    CpuFeatures f;
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (__get_cpuid(1, &a, &b, &c, &d) == 0) return f;
    auto bit = [](unsigned r, int i) { return (r >> i & 1u) != 0; };
    f.sse2 = bit(d, 26);
    f.ssse3 = bit(c, 9);
    f.sse41 = bit(c, 19);
    f.sse42 = bit(c, 20);
    f.pclmul = bit(c, 1);
    f.aes = bit(c, 25);
    const bool osSaves = bit(c, 27);
    uint64_t xcr0 = 0;
    if (osSaves) {
      uint32_t lo = 0, hi = 0;
      __asm__ volatile("xgetbv" : "=a"(lo), "=d"(hi) : "c"(0));
      xcr0 = uint64_t{hi} << 32 | lo;
    }
    const bool ymm = (xcr0 & 0x6) == 0x6, zmm = (xcr0 & 0xE6) == 0xE6;
    f.avx = ymm && bit(c, 28);
    f.fma = f.avx && bit(c, 12);
    f.f16c = f.avx && bit(c, 29);
    unsigned maxLeaf = 0;
    __get_cpuid(0, &maxLeaf, &b, &c, &d);
    if (maxLeaf >= 7) {
      __cpuid_count(7, 0, a, b, c, d);
      f.avx2 = f.avx && bit(b, 5);
      f.bmi = bit(b, 3);
      f.bmi2 = bit(b, 8);
      f.avx512f = zmm && bit(b, 16);
      f.avx512dq = f.avx512f && bit(b, 17);
      f.avx512bw = f.avx512f && bit(b, 30);
      f.avx512vl = f.avx512f && bit(b, 31);
      f.vbmi = f.avx512f && bit(c, 1);
      f.vbmi2 = f.avx512f && bit(c, 6);
      f.gfni = bit(c, 8);
      f.vaes = f.avx && bit(c, 9);
      f.vpclmulqdq = f.avx && bit(c, 10);
      f.vnni = f.avx512f && bit(c, 11);
      f.bitalg = f.avx512f && bit(c, 12);
      f.vpopcntdq = f.avx512f && bit(c, 14);
    }
    return f;
  }();
  return features;
}
#endif

// Whether this processor (and its system, which must save the wider
// registers) has every instruction set the target's code is compiled for.
bool Runs(int64_t target) {
#if HWY_ARCH_X86
  const CpuFeatures& f = Cpu();
  switch (target) {
    case HWY_AVX3_DL:
      return Runs(HWY_AVX3) && f.vpclmulqdq && f.vbmi && f.vbmi2 && f.vaes && f.vnni && f.bitalg && f.vpopcntdq &&
             f.gfni;
    case HWY_AVX3:
      return Runs(HWY_AVX2) && f.avx512f && f.avx512vl && f.avx512dq && f.avx512bw;
    case HWY_AVX2:
      return Runs(HWY_SSE4) && f.avx && f.avx2 && f.bmi && f.bmi2 && f.fma && f.f16c;
    case HWY_SSE4:
      return Runs(HWY_SSSE3) && f.sse41 && f.sse42 && f.pclmul && f.aes;
    case HWY_SSSE3:
      return f.sse2 && f.ssse3;
    default:
      return target == HWY_STATIC_TARGET;
  }
#else
  return target == HWY_STATIC_TARGET;
#endif
}

std::atomic<int64_t> forced{0};

const Compiled& Chosen() {
  static const Compiled* const best = [] {
#if HWY_ARCH_X86
    __builtin_cpu_init();
#endif
    for (const Compiled& c : kCompiled)
      if (Runs(c.target)) return &c;
    return &kCompiled[std::size(kCompiled) - 1];
  }();
  const int64_t f = forced.load(std::memory_order_relaxed);
  if (f != 0)
    for (const Compiled& c : kCompiled)
      if (c.target == f) return c;
  return *best;
}

}  // namespace

std::vector<SimdTarget> SimdTargets() {
  std::vector<SimdTarget> all;
  for (const Compiled& c : kCompiled)
    if (Runs(c.target)) all.push_back({c.target, c.name()});
  return all;
}

void UseSimdTargetForTest(int64_t target) { forced.store(target, std::memory_order_relaxed); }

RowKernels SimdKernels() { return Chosen().kernels(); }
const char* SimdTargetName() { return Chosen().name(); }

namespace {

void MeanRowScalar(const uint32_t* sums, uint8_t* out, int32_t width) {
  for (size_t x = 0; x < static_cast<size_t>(width); ++x) {
    const uint32_t* s = sums + 4 * x;
    for (size_t c = 0; c < 3; ++c) out[3 * x + c] = static_cast<uint8_t>(s[c] / s[3]);
  }
}

void MeanPackedRowScalar(const uint64_t* sums, const uint16_t* count, int32_t shift, uint8_t* out, int32_t width) {
  const uint64_t mask = (uint64_t{1} << shift) - 1;
  for (size_t x = 0; x < static_cast<size_t>(width); ++x) {
    const uint64_t s = sums[x];
    for (int c = 0; c < 3; ++c) out[3 * x + c] = static_cast<uint8_t>((s >> (c * shift) & mask) / count[x]);
  }
}

uint64_t SumColumnsScalar(const uint64_t* columns, int32_t count) {
  uint64_t sum = 0;
  for (int32_t x = 0; x < count; ++x) sum += columns[x];
  return sum;
}

void SumColumnsWideScalar(const uint64_t* columns, int32_t count, uint32_t* out) {
  for (int c = 0; c < 4; ++c) out[c] = 0;
  for (int32_t x = 0; x < count; ++x) {
    for (int c = 0; c < 3; ++c) out[c] += static_cast<uint32_t>(columns[x] >> (16 * c) & 0xFFFF);
  }
}

void PixelRowScalar(const PixelRowArgs& a) {
  for (size_t x = 0; x < static_cast<size_t>(a.count); ++x) {
    const uint8_t* p = a.pixels + 3 * x;
    if (a.levels != nullptr) a.levels[x] = a.levelTable[p[0] + 2 * p[1] + p[2]];
    a.packed[x] = uint64_t{p[0]} | uint64_t{p[1]} << a.shift | uint64_t{p[2]} << 2 * a.shift;
  }
}

template <class T>
void CountRowScalarOf(const CountRowArgs& a) {
  const size_t L = static_cast<size_t>(a.levels);
  const size_t b = static_cast<size_t>(a.brush);
  // Whole columns, or their differences.
  const bool diffs = a.diffs != nullptr;
  const size_t C = diffs ? L : static_cast<size_t>(a.columnBytes);
  const auto at = [&](size_t p, size_t j) -> T { return diffs ? a.diffs[p * C + j] : a.columns[p * C + j]; };
  T* w = static_cast<T*>(a.window);
  for (size_t j = 0; j < L; ++j) w[j] = 0;
  for (size_t p = 1; p <= 2 * b; ++p)
    for (size_t j = 0; j < L; ++j) w[j] = static_cast<T>(w[j] + at(p, j));
  for (size_t x = 0; x < static_cast<size_t>(a.width); ++x) {
    const size_t in = x + 2 * b + 1;
    T best = 0;
    size_t level = 0;
    for (size_t j = 0; j < L; ++j) {
      const T v = static_cast<T>(diffs ? w[j] + at(in, j) : w[j] + at(in, j) - at(x, j));
      w[j] = v;
      if (v > best) {
        best = v;
        level = j;
      }
    }
    a.dominant[x] = static_cast<uint8_t>(level);
    a.count[x] = best;
  }
}

void CountRowScalar(const CountRowArgs& a) {
  if (a.laneBytes == 1) {
    CountRowScalarOf<uint8_t>(a);
  } else {
    CountRowScalarOf<uint16_t>(a);
  }
}

}  // namespace

RowKernels ScalarKernels() {
  return {&CountRowScalar, &DenseSumsPlain, &MeanRowScalar, &MeanPackedRowScalar, &PixelRowScalar, &SumColumnsScalar,
          &SumColumnsWideScalar};
}

}  // namespace quorvel::oil
#endif  // HWY_ONCE
