// Milliseconds of the fast engine for each kernel this processor runs: the
// plain C++ one and every SIMD target, one thread and all cores, on a random
// picture. No benchmark library, so that it builds wherever the engine does.
//
//   kernel_timing [WIDTH HEIGHT BRUSH SMOOTH RUNS]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <random>
#include <vector>

#include "image/oil_fast.h"
#include "image/oil_kernels.h"

using namespace quorvel;

namespace {

double Milliseconds(const std::vector<uint8_t>& input, const oil::Frame& frame, int32_t brush, int32_t smooth,
                    int32_t threads, oil::Kernel kernel, int runs) {
  std::vector<uint8_t> output(input.size());
  double best = 1e300;
  for (int r = 0; r < runs; ++r) {
    const auto start = std::chrono::steady_clock::now();
    oil::PaintFast(input.data(), output.data(), frame, brush, smooth, nullptr, oil::ThreadsAndKernel(threads, kernel));
    best = std::min(best, std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
  }
  return best;
}

}  // namespace

int main(int argc, char** argv) {
  const int32_t width = argc > 1 ? std::atoi(argv[1]) : 1024;
  const int32_t height = argc > 2 ? std::atoi(argv[2]) : 768;
  const int32_t brush = argc > 3 ? std::atoi(argv[3]) : 20;
  const int32_t smooth = argc > 4 ? std::atoi(argv[4]) : 20;
  const int runs = argc > 5 ? std::atoi(argv[5]) : 3;
  const int32_t stride = (width * 3 + 3) & ~3;
  std::vector<uint8_t> input(static_cast<size_t>(stride) * height);
  std::mt19937 random(1);
  // Smooth-ish colours with noise, so the histograms are neither flat nor single-valued.
  for (int32_t y = 0; y < height; ++y)
    for (int32_t x = 0; x < width * 3; ++x)
      input[size_t(y) * stride + x] = static_cast<uint8_t>((x / 3 + y) / 4 + random() % 32);
  const oil::Frame frame{width, height, stride};
  const int32_t cores = oil::DefaultThreadCount();
  std::printf("%d x %d, brush %d, smoothness %d, best of %d; %d cores\n", width, height, brush, smooth, runs, cores);
  std::printf("%-8s %12s %12s\n", "kernel", "1 thread", "all cores");
  const double plain1 = Milliseconds(input, frame, brush, smooth, 1, oil::Kernel::kScalar, runs);
  const double plainN = Milliseconds(input, frame, brush, smooth, cores, oil::Kernel::kScalar, runs);
  std::printf("%-8s %10.1fms %10.1fms\n", "plain", plain1, plainN);
  for (const oil::SimdTarget& t : oil::SimdTargets()) {
    oil::UseSimdTargetForTest(t.target);
    const double one = Milliseconds(input, frame, brush, smooth, 1, oil::Kernel::kSimd, runs);
    const double all = Milliseconds(input, frame, brush, smooth, cores, oil::Kernel::kSimd, runs);
    std::printf("%-8s %10.1fms %10.1fms   %.2fx the plain kernel\n", t.name, one, all, plain1 / one);
  }
  oil::UseSimdTargetForTest(0);
  return 0;
}
