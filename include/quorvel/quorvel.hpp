// Quorvel for C++: the C interface with exceptions and a lambda for progress.
// Header-only; it adds nothing to the library's ABI.
#pragma once

#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "quorvel/quorvel.h"

namespace quorvel_api {

class Error : public std::runtime_error {
 public:
  Error(int status, const std::string& message) : std::runtime_error(message), status_(status) {}
  int status() const noexcept { return status_; }

 private:
  int status_;
};

using Pixels = quorvel_pixels;

// Called with (rows done, rows); return false to stop.
using Progress = std::function<bool(int32_t, int32_t)>;

struct PaintOptions {
  int32_t threads = 0;
  Progress progress;
};

// Paints input into output (the same memory, or memory not overlapping it).
// Returns false when progress asked to stop; throws Error on failure.
inline bool Paint(const Pixels& input, const Pixels& output, int32_t brush, int32_t smoothness,
                  const PaintOptions& options = {}) {
  quorvel_paint_options c{};
  c.threads = options.threads;
  if (options.progress) {
    c.user = const_cast<Progress*>(&options.progress);
    c.progress = [](void* user, int32_t done, int32_t rows) -> int {
      return (*static_cast<Progress*>(user))(done, rows) ? 0 : 1;
    };
  }
  const int status = quorvel_paint(&input, &output, brush, smoothness, &c);
  if (status == QUORVEL_STOPPED) return false;
  if (status != QUORVEL_OK) throw Error(status, quorvel_last_error());
  return true;
}

// Paints in place.
inline bool Paint(const Pixels& picture, int32_t brush, int32_t smoothness, const PaintOptions& options = {}) {
  return Paint(picture, picture, brush, smoothness, options);
}

}  // namespace quorvel_api
