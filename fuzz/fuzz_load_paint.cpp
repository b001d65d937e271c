// Arbitrary bytes through the window's whole path: decode, measure, draw into
// a new image, paint. The first three bytes choose the brush (1-100), the
// smoothness and the kernel (0 the best SIMD target, 1 the plain C++ one, 2
// and on each SIMD target the processor has, with one or two threads); the
// rest is the file. On small pictures the chosen kernel's result is checked
// against the plain kernel's, byte for byte.
//
// Pictures are capped at 8 MB of pixels here so that every run stays quick;
// the cap exercises the same refusal path as the real 2 GiB limit.
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "image/cimage.h"
#include "image/oil_fast.h"
#include "image/oil_kernels.h"
#include "platform/errors.h"
#include "platform/picture_loader.h"

namespace {

struct Setup {
  Setup() : targets(quorvel::oil::SimdTargets()) { quorvel::SetPictureByteLimit(8 << 20); }
  std::vector<quorvel::oil::SimdTarget> targets;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace quorvel;
  static Setup setup;
  if (size < 3) return 0;
  const int32_t brush = 1 + data[0] % 100;
  const int32_t smoothness = data[1];
  const size_t choice = data[2] % (2 + setup.targets.size());
  const int32_t threads = 1 + (data[2] >> 7);
  const std::string file(reinterpret_cast<const char*>(data + 3), size - 3);
  try {
    Cimage image;
    if (!image.LoadPictureFromStdPicture(LoadPictureFromBytes(file, "input"))) return 0;
    const oil::Frame frame{image.Width(), image.Height(), image.Stride()};
    const std::vector<uint8_t> input(image.PixelBytes().begin(), image.PixelBytes().end());
    oil::FastSettings settings{threads, choice == 1 ? oil::Kernel::kScalar : oil::Kernel::kSimd, nullptr};
    if (choice >= 2) oil::UseSimdTargetForTest(setup.targets[choice - 2].target);
    oil::PaintFast(input.data(), image.PixelBytes().data(), frame, brush, smoothness, {}, settings);
    oil::UseSimdTargetForTest(0);
    if (choice != 1 && int64_t{frame.width} * frame.height <= 256 * 256) {
      std::vector<uint8_t> plain = input;
      oil::PaintFast(input.data(), plain.data(), frame, brush, smoothness, {}, {1, oil::Kernel::kScalar, nullptr});
      for (int32_t y = 0; y < frame.height; ++y) {
        const size_t at = static_cast<size_t>(y) * static_cast<size_t>(frame.stride);
        if (std::memcmp(plain.data() + at, image.PixelBytes().data() + at, static_cast<size_t>(frame.width) * 3) != 0) {
          std::abort();  // a kernel differs from the plain one
        }
      }
    }
  } catch (const RuntimeError&) {
    // A refused picture is the expected answer to most inputs.
  }
  return 0;
}
