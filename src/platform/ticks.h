// Millisecond tick count.
#pragma once

#include <cstdint>

namespace quorvel {

// Milliseconds since the system started, as an unsigned 32-bit count that wraps
// about every 49.7 days. Elapsed time is the wrapping difference of two readings.
uint32_t GetTickCount();

// Elapsed milliseconds between two readings, correct across one wrap of the count.
constexpr uint32_t TicksBetween(uint32_t start, uint32_t end) { return end - start; }

}  // namespace quorvel
