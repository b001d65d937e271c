// The fast oil-painting engine: the same result as PaintSerpentine, byte for
// byte, at a cost per pixel that does not grow with the brush, vectorised for
// the processor it runs on and spread over several threads.
#pragma once

#include <cstddef>
#include <cstdint>

#include "image/oil_painting.h"

namespace quorvel::oil {

enum class Kernel {
  kSimd,    // the best SIMD target of this processor
  kScalar,  // plain C++, no SIMD code of ours
};

struct FastSettings {
  int32_t threads = 0;  // 0: one per processor core
  Kernel kernel = Kernel::kSimd;
};

// The number of threads that FastSettings::threads = 0 stands for.
int32_t DefaultThreadCount();

// Working memory of one PaintFast call, in bytes.
size_t FastWorkingBytes(const Frame& frame, int32_t brush, int32_t smoothness, int32_t threads);

// As PaintSerpentine, parameters clamped, row padding of `output` never
// written; but `output` may also be `input` itself, painted in place with no
// copy of the whole picture. All working memory is taken before the first
// pixel is written (std::bad_alloc leaves `output` untouched). rowDone(y) is
// called on the calling thread for every row in order, each once that row is
// final; the picture is split into bands, one per thread, and the calling
// thread paints one of them.
void PaintFast(const uint8_t* input, uint8_t* output, const Frame& frame, int32_t brush, int32_t smoothness,
               const RowDone& rowDone, const FastSettings& settings = {});

}  // namespace quorvel::oil
