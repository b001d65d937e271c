// The fast oil-painting engine: the same result as PaintSerpentine, byte for
// byte, at a cost per pixel that does not grow with the brush, vectorised for
// the processor it runs on and spread over several threads.
#pragma once

#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>

#include "image/oil_painting.h"

namespace quorvel::oil {

enum class Kernel {
  kSimd,    // the best SIMD target of this processor
  kScalar,  // plain C++, no SIMD code of ours
};

struct FastSettings {
  // 0: one per processor core. More than the cores are never used.
  int32_t threads = 0;
  Kernel kernel = Kernel::kSimd;
  // When set, the call stops at the next chunk of rows once it reads true.
  const std::atomic<bool>* stop = nullptr;
  // Cores the picture is laid out for; 0: the process's own. Tests set more
  // to lay a picture out as a larger machine would (no more helper threads
  // are started for it).
  int32_t cores = 0;
  // For tests: the calling thread paints alone, taking no helper, and cuts a
  // new band of rows off the largest whenever it has painted this many
  // chunks (0: never), as helpers joining one after another would; where
  // two bands meet, it then takes turns between them as often.
  bool callerOnlyForTest = false;
  int32_t splitEveryForTest = 0;
  // With no rowDone and no stop flag: called now and then on the calling
  // thread with how many rows are final so far, rows finishing in no set
  // order; the last call gives them all. It lets a progress bar follow a call
  // that nobody watches row by row.
  std::function<void(int32_t rows)> rowsFinished;
};

inline FastSettings ThreadsAndKernel(int32_t threads, Kernel kernel) {
  FastSettings settings;
  settings.threads = threads;
  settings.kernel = kernel;
  return settings;
}

// Starts the engine's helper threads now, if no call has yet. A new thread
// can take milliseconds to be first scheduled on another core, so a program
// that will paint soon (after reading a file) calls this first.
void StartHelperThreads();

// Has the working memory of a call on `frame` with these values kept for
// it, so that the call need not wait for fresh memory (a program calls this
// while idle, once it knows what it will paint). Out of memory is ignored.
void ReserveWorkingMemory(const Frame& frame, int32_t brush, int32_t smoothness, int32_t threads, bool watched);

// The number of threads that FastSettings::threads = 0 stands for: the
// processor cores this process may use.
int32_t DefaultThreadCount();

// Working memory of one PaintFast call, in bytes, `watched` when it has a
// rowDone or a stop flag. It does not grow with the thread count beyond the
// cores: see the layout in oil_fast.cpp.
size_t FastWorkingBytes(const Frame& frame, int32_t brush, int32_t smoothness, int32_t threads,
                        bool watched = false);

// The bands of rows a call may cut the picture into at most (see
// oil_fast.cpp), for `cores` cores (0: the process's own).
int32_t FastBands(const Frame& frame, int32_t brush, int32_t smoothness, int32_t threads, int32_t cores,
                  bool watched);

// As PaintSerpentine, parameters clamped, row padding of `output` never
// written; but `output` may also be `input` itself, painted in place with no
// copy of the whole picture. All working memory is taken before the first
// pixel is written (std::bad_alloc leaves `output` untouched).
//
// rowDone(y) is called on the calling thread for every row in order; when it
// is called, output rows 0 .. y hold their final values and every row below
// still holds what it held before the call (in place: the input).
//
// Returns false when stopped through settings.stop: output rows are then
// final down to the last one reported, and the rest are untouched.
bool PaintFast(const uint8_t* input, uint8_t* output, const Frame& frame, int32_t brush, int32_t smoothness,
               const RowDone& rowDone, const FastSettings& settings = {});

}  // namespace quorvel::oil
