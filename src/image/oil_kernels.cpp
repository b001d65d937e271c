#include "image/oil_kernels.h"

#undef HWY_TARGET_INCLUDE
#define HWY_TARGET_INCLUDE "image/oil_kernels.cpp"
#include <hwy/foreach_target.h>  // IWYU pragma: keep
#include <hwy/highway.h>

HWY_BEFORE_NAMESPACE();
namespace quorvel::oil {
namespace HWY_NAMESPACE {
namespace hn = hwy::HWY_NAMESPACE;

// Histograms of kVecs vectors live in registers for the whole row.
template <size_t kVecs>
void CountRowInRegisters(const CountRowArgs& a) {
  const hn::ScalableTag<uint16_t> d;
  using V = hn::Vec<decltype(d)>;
  const size_t N = hn::Lanes(d);
  const size_t L = static_cast<size_t>(a.levels);
  const size_t b = static_cast<size_t>(a.brush);
  V w[kVecs];
  for (size_t i = 0; i < kVecs; ++i) w[i] = hn::Zero(d);
  // The window left of pixel 0: padded columns 0 .. 2B, of which only B+1 .. 2B hold pixels.
  for (size_t p = b + 1; p <= 2 * b; ++p) {
    const uint16_t* col = a.columns + p * L;
    for (size_t i = 0; i < kVecs; ++i) w[i] = hn::Add(w[i], hn::LoadU(d, col + i * N));
  }
  for (size_t x = 0; x < static_cast<size_t>(a.width); ++x) {
    const uint16_t* in = a.columns + (x + 2 * b + 1) * L;
    const uint16_t* out = a.columns + x * L;
    V vmax = hn::Zero(d);
    for (size_t i = 0; i < kVecs; ++i) {
      w[i] = hn::Sub(hn::Add(w[i], hn::LoadU(d, in + i * N)), hn::LoadU(d, out + i * N));
      vmax = hn::Max(vmax, w[i]);
    }
    const V m = hn::MaxOfLanes(d, vmax);
    size_t level = 0;
    for (size_t i = 0; i < kVecs; ++i) {
      const auto eq = hn::Eq(w[i], m);
      if (!hn::AllFalse(d, eq)) {
        level = i * N + hn::FindKnownFirstTrue(d, eq);
        break;
      }
    }
    a.dominant[x] = static_cast<uint8_t>(level);
    a.count[x] = hn::GetLane(m);
  }
}

// Larger histograms (narrow vectors, many levels) stay in memory.
void CountRowInMemory(const CountRowArgs& a) {
  const hn::ScalableTag<uint16_t> d;
  const size_t N = hn::Lanes(d);
  const size_t L = static_cast<size_t>(a.levels);
  const size_t b = static_cast<size_t>(a.brush);
  uint16_t* w = a.window;
  for (size_t j = 0; j < L; j += N) hn::StoreU(hn::Zero(d), d, w + j);
  for (size_t p = b + 1; p <= 2 * b; ++p) {
    const uint16_t* col = a.columns + p * L;
    for (size_t j = 0; j < L; j += N) hn::StoreU(hn::Add(hn::LoadU(d, w + j), hn::LoadU(d, col + j)), d, w + j);
  }
  for (size_t x = 0; x < static_cast<size_t>(a.width); ++x) {
    const uint16_t* in = a.columns + (x + 2 * b + 1) * L;
    const uint16_t* out = a.columns + x * L;
    auto vmax = hn::Zero(d);
    for (size_t j = 0; j < L; j += N) {
      const auto v = hn::Sub(hn::Add(hn::LoadU(d, w + j), hn::LoadU(d, in + j)), hn::LoadU(d, out + j));
      hn::StoreU(v, d, w + j);
      vmax = hn::Max(vmax, v);
    }
    const auto m = hn::MaxOfLanes(d, vmax);
    size_t level = 0;
    for (size_t j = 0; j < L; j += N) {
      const auto eq = hn::Eq(hn::LoadU(d, w + j), m);
      if (!hn::AllFalse(d, eq)) {
        level = j + hn::FindKnownFirstTrue(d, eq);
        break;
      }
    }
    a.dominant[x] = static_cast<uint8_t>(level);
    a.count[x] = hn::GetLane(m);
  }
}

void CountRow(const CountRowArgs& a) {
  const hn::ScalableTag<uint16_t> d;
  switch (static_cast<size_t>(a.levels) / hn::Lanes(d)) {
    case 1: return CountRowInRegisters<1>(a);
    case 2: return CountRowInRegisters<2>(a);
    case 3: return CountRowInRegisters<3>(a);
    case 4: return CountRowInRegisters<4>(a);
    case 5: return CountRowInRegisters<5>(a);
    case 6: return CountRowInRegisters<6>(a);
    case 7: return CountRowInRegisters<7>(a);
    case 8: return CountRowInRegisters<8>(a);
    default: return CountRowInMemory(a);
  }
}

const char* TargetName() { return hwy::TargetName(HWY_TARGET); }

}  // namespace HWY_NAMESPACE
}  // namespace quorvel::oil
HWY_AFTER_NAMESPACE();

#if HWY_ONCE
namespace quorvel::oil {

HWY_EXPORT(CountRow);
HWY_EXPORT(TargetName);

namespace {
size_t ChosenIndex() {
  auto& chosen = hwy::GetChosenTarget();
  if (!chosen.IsInitialized()) chosen.Update(hwy::SupportedTargets());
  return chosen.GetIndex();
}
}  // namespace

CountRowFn SimdCountRow() { return HWY_DISPATCH_TABLE(CountRow)[ChosenIndex()]; }
const char* SimdTargetName() { return HWY_DISPATCH_TABLE(TargetName)[ChosenIndex()](); }

void CountRowScalar(const CountRowArgs& a) {
  const size_t L = static_cast<size_t>(a.levels);
  const size_t b = static_cast<size_t>(a.brush);
  uint16_t* w = a.window;
  for (size_t j = 0; j < L; ++j) w[j] = 0;
  for (size_t p = b + 1; p <= 2 * b; ++p)
    for (size_t j = 0; j < L; ++j) w[j] = static_cast<uint16_t>(w[j] + a.columns[p * L + j]);
  for (size_t x = 0; x < static_cast<size_t>(a.width); ++x) {
    const uint16_t* in = a.columns + (x + 2 * b + 1) * L;
    const uint16_t* out = a.columns + x * L;
    uint16_t best = 0;
    size_t level = 0;
    for (size_t j = 0; j < L; ++j) {
      const uint16_t v = static_cast<uint16_t>(w[j] + in[j] - out[j]);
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

}  // namespace quorvel::oil
#endif  // HWY_ONCE
