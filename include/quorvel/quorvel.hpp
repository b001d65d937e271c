// Quorvel for C++: the C interface with exceptions and a lambda for progress.
// Header-only; it adds nothing to the library's ABI.
#pragma once

#include <cstdint>
#include <exception>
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

// Called with (rows done, rows); return false to stop. An exception it throws
// stops the call too, and comes out of Paint as it was thrown.
using Progress = std::function<bool(int32_t, int32_t)>;

struct PaintOptions {
  int32_t threads = 0;
  Progress progress;
};

// Paints input into output, as quorvel_paint. Returns false when progress
// asked to stop; throws Error on failure. After a stop, or an exception from
// progress, the output holds finished rows painted and the rest as input.
inline bool Paint(const Pixels& input, const Pixels& output, int32_t brush, int32_t smoothness,
                  const PaintOptions& options = {}) {
  // Exceptions do not cross the C library: progress's is kept here and
  // thrown again once the call has returned.
  struct Watcher {
    const Progress* progress;
    std::exception_ptr thrown;
  } watcher{&options.progress, nullptr};
  quorvel_paint_options c{};
  c.threads = options.threads;
  if (options.progress) {
    c.user = &watcher;
    c.progress = [](void* user, int32_t done, int32_t rows) -> int {
      Watcher& w = *static_cast<Watcher*>(user);
      // The rest of a chunk of rows is still reported after a stop is asked
      // for: progress, having thrown, hears of none of them.
      if (w.thrown) return 1;
      try {
        return (*w.progress)(done, rows) ? 0 : 1;
      } catch (...) {
        w.thrown = std::current_exception();
        return 1;
      }
    };
  }
  const int status = quorvel_paint(&input, &output, brush, smoothness, &c);
  if (watcher.thrown) std::rethrow_exception(watcher.thrown);
  if (status == QUORVEL_STOPPED) return false;
  if (status != QUORVEL_OK) throw Error(status, quorvel_last_error());
  return true;
}

// Paints in place.
inline bool Paint(const Pixels& picture, int32_t brush, int32_t smoothness, const PaintOptions& options = {}) {
  return Paint(picture, picture, brush, smoothness, options);
}

}  // namespace quorvel_api
