#include "platform/ticks.h"

#include <ctime>

namespace quorvel {

uint32_t GetTickCount() {
  timespec ts{};
  // CLOCK_MONOTONIC counts from boot and never jumps with the wall clock.
  clock_gettime(CLOCK_MONOTONIC, &ts);
  const uint64_t ms = static_cast<uint64_t>(ts.tv_sec) * 1000u + static_cast<uint64_t>(ts.tv_nsec) / 1000000u;
  return static_cast<uint32_t>(ms);
}

}  // namespace quorvel
